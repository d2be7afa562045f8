/*
 * Converts integers to and from QUIC's variable-length form: the top two bits of the first byte
 * select 1, 2, 4 or 8 bytes, and the remaining bits hold the value big-endian.
 */
#include "wuk/wire/varint.h"

#include "wire/fatal.h"

namespace wuk::wire {

std::variant<VarInt, VarIntBoundsExceeded> VarInt::from_u64(std::uint64_t value) {
  if (value > MAX) return VarIntBoundsExceeded{};
  return VarInt(value);
}

std::size_t VarInt::wire_len(std::uint64_t value) {
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 30)) return 4;
  if (value <= MAX) return 8;
  WUK_UNREACHABLE();
}

std::size_t VarInt::encode_to(std::uint8_t *dst) const {
  const std::size_t len = wire_len();
  const std::uint8_t tag = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xC0;
  for (std::size_t i = 0; i < len; ++i) {
    dst[i] = static_cast<std::uint8_t>(value_ >> (8 * (len - 1 - i)));
  }
  // The chosen length leaves the top two bits clear, so the tag overwrites nothing: 300 is 01 2C
  // in two bytes and becomes 41 2C.
  dst[0] |= tag;
  return len;
}

void VarInt::encode(std::vector<std::uint8_t> &out) const {
  std::uint8_t buf[8];
  const std::size_t n = encode_to(buf);
  out.insert(out.end(), buf, buf + n);
}

std::optional<VarInt> try_get_varint(std::span<const std::uint8_t> &cursor) {
  if (cursor.empty()) return std::nullopt;
  const std::size_t len = VarInt::parse_size(cursor[0]);
  // A cut-off integer gives none and leaves the cursor unmoved, so the same bytes can be read
  // again.
  if (cursor.size() < len) return std::nullopt;
  std::uint64_t v = cursor[0] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | cursor[i];
  cursor = cursor.subspan(len);
  return std::get<VarInt>(VarInt::from_u64(v));  // at most 62 bits
}

}  // namespace wuk::wire
