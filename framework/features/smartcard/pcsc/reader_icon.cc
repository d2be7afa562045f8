#include "pcsc/reader_icon.hpp"

namespace zul::features::smartcard {

namespace {

constexpr int kReaderIconSide = 72;
constexpr std::uint32_t kReaderIconFileSize = 20792;
constexpr std::uint32_t kReaderIconImageSize = 20738;

void reader_icon_u32(ByteVec &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void reader_icon_u16(ByteVec &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Light shapes on dark grey: a reader's body with a card slot, and a card
// half inserted. x, y from the top left.
std::uint8_t reader_icon_shade(int x, int y) {
  bool body = x >= 10 && x < 62 && y >= 34 && y < 62;
  bool slot = body && x >= 18 && x < 54 && y >= 38 && y < 41;
  bool card = x >= 22 && x < 50 && y >= 8 && y < 39;
  bool chip = card && x >= 27 && x < 36 && y >= 14 && y < 22;
  if (chip) return 0x9A;
  if (slot) return 0x30;
  if (card || body) return 0xD8;
  return 0x47;
}

ByteVec reader_icon_build() {
  ByteVec out;
  out.reserve(kReaderIconFileSize);
  out.push_back('B');
  out.push_back('M');
  reader_icon_u32(out, kReaderIconFileSize);
  reader_icon_u32(out, 0);
  reader_icon_u32(out, 54);
  reader_icon_u32(out, 40);
  reader_icon_u32(out, kReaderIconSide);
  reader_icon_u32(out, kReaderIconSide);
  reader_icon_u16(out, 1);
  reader_icon_u16(out, 32);
  reader_icon_u32(out, 0);
  reader_icon_u32(out, kReaderIconImageSize);
  reader_icon_u32(out, 2834);
  reader_icon_u32(out, 2834);
  reader_icon_u32(out, 0);
  reader_icon_u32(out, 0);
  for (int row = kReaderIconSide - 1; row >= 0; --row)
    for (int x = 0; x < kReaderIconSide; ++x) {
      std::uint8_t v = reader_icon_shade(x, row);
      out.insert(out.end(), {v, v, v, 0});
    }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

const ByteVec &builtin_reader_icon() {
  static const ByteVec icon = reader_icon_build();
  return icon;
}

}  // namespace zul::features::smartcard
