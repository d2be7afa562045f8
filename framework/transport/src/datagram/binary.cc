#include "wuk/datagram/binary.h"

#include <algorithm>
#include <cstring>

#include "wuk/datagram/seam.h"

namespace zul::transport::datagrams::fwx::binary {

namespace {
constexpr std::uint64_t kVarintMax = 0x3FFFFFFFFFFFFFFFull;
void need(std::size_t have, std::size_t want) {
  if (have < want) panic("range too short for the field width");
}
}  // namespace

std::uint16_t read_u16_le(std::span<const std::uint8_t> in) {
  need(in.size(), 2);
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint64_t read_u64_le(std::span<const std::uint8_t> in) {
  need(in.size(), 8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

void write_u16_le(std::uint16_t value, std::span<std::uint8_t> out) {
  need(out.size(), 2);
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

void write_u64_le(std::uint64_t value, std::span<std::uint8_t> out) {
  need(out.size(), 8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<std::pair<std::uint64_t, std::size_t>> read_u64_varlen(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  std::size_t len = std::size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = in[0] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return std::make_pair(v, len);
}

std::size_t sizeof_u64_varlen(std::uint64_t value) {
  if (value < 64) return 1;
  if (value < 0x4000) return 2;
  if (value < 0x40000000) return 4;
  if (value <= kVarintMax) return 8;
  panic("val > 0x3FFF_FFFF_FFFF_FFFF in sizeof_u64_varlen");
}

std::size_t write_u64_varlen(std::uint64_t value, std::span<std::uint8_t> out) {
  if (value > kVarintMax) panic("val > 0x3FFF_FFFF_FFFF_FFFF in write_u64_varlen");
  std::size_t len = sizeof_u64_varlen(value);
  need(out.size(), len);
  for (std::size_t i = 0; i < len; ++i) out[len - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  static constexpr std::uint8_t marks[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  out[0] |= marks[len];
  return len;
}

void copy_slice_to_split_slices(std::span<const std::uint8_t> src, std::span<std::uint8_t> a,
                                std::span<std::uint8_t> b, std::size_t offset) {
  if (src.empty()) return;
  std::size_t pos_b;
  if (offset < a.size()) {
    std::size_t n = std::min(src.size(), a.size() - offset);
    std::memcpy(a.data() + offset, src.data(), n);
    if (n == src.size()) return;
    src = src.subspan(n);
    pos_b = 0;
  } else {
    pos_b = offset - a.size();
    if (pos_b >= b.size()) return;
  }
  std::size_t n = std::min(src.size(), b.size() - pos_b);
  if (n) std::memcpy(b.data() + pos_b, src.data(), n);
}

void copy_split_slices_to_slice(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                std::span<std::uint8_t> dst, std::size_t offset) {
  if (dst.empty()) return;
  std::size_t written = 0;
  std::size_t pos_b;
  if (offset < a.size()) {
    std::size_t n = std::min(dst.size(), a.size() - offset);
    std::memcpy(dst.data(), a.data() + offset, n);
    written = n;
    if (written == dst.size()) return;
    pos_b = 0;
  } else {
    pos_b = offset - a.size();
  }
  if (pos_b < b.size()) {
    std::size_t n = std::min(b.size() - pos_b, dst.size() - written);
    std::memcpy(dst.data() + written, b.data() + pos_b, n);
    written += n;
  }
  if (written < dst.size()) std::memset(dst.data() + written, 0, dst.size() - written);
}

}  // namespace zul::transport::datagrams::fwx::binary
