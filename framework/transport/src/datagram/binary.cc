/*
 * Reads and writes the integers of datagram headers and moves bytes between one range and two
 * ranges laid end to end. The fixed-width functions and the varint writer panic on a short range,
 * so callers must test lengths first; read_u64_varlen instead returns nothing, which lets it run
 * directly on received bytes. Header lengths are computed with sizeof_u64_varlen and must match
 * what write_u64_varlen emits.
 */
#include "datagram/binary.h"

#include <algorithm>
#include <cstring>

#include "wuk/runtime/panic.h"
#include "wuk/wire/varint.h"

namespace wuk::datagram::binary {

namespace {
void need(std::size_t have, std::size_t want) {
  if (have < want) wuk::panic("range too short for the field width");
}
}  // namespace

std::uint16_t read_u16_le(std::span<const std::uint8_t> in) {
  need(in.size(), 2);
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint64_t read_u64_le(std::span<const std::uint8_t> in) {
  need(in.size(), 8);
  std::uint64_t v = 0;
  // Starts at the most significant byte, in[7], so the result does not depend on the host's byte
  // order.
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

// The datagram fields use the same variable-length integer as the stream
// framing; only the bounds checks (and their texts) are this module's own.
std::optional<std::pair<std::uint64_t, std::size_t>> read_u64_varlen(std::span<const std::uint8_t> in) {
  std::span<const std::uint8_t> cursor = in;
  auto v = wuk::wire::try_get_varint(cursor);
  if (!v) return std::nullopt;
  // The varint reader advances its cursor, so the drop in size is the number of bytes consumed.
  return std::make_pair(v->value(), in.size() - cursor.size());
}

std::size_t sizeof_u64_varlen(std::uint64_t value) {
  if (value > wuk::wire::VarInt::MAX) wuk::panic("val > 0x3FFF_FFFF_FFFF_FFFF in sizeof_u64_varlen");
  return wuk::wire::VarInt::wire_len(value);
}

std::size_t write_u64_varlen(std::uint64_t value, std::span<std::uint8_t> out) {
  auto v = wuk::wire::VarInt::from_u64(value);
  if (!std::holds_alternative<wuk::wire::VarInt>(v)) wuk::panic("val > 0x3FFF_FFFF_FFFF_FFFF in write_u64_varlen");
  const wuk::wire::VarInt varint = std::get<wuk::wire::VarInt>(v);
  need(out.size(), varint.wire_len());
  return varint.encode_to(out.data());
}

// The offset counts across a and then b; what does not fit is dropped. With a of 4 bytes, b of 6,
// offset 2 and 5 source bytes, 2 go to a[2..3] and 3 to b[0..2].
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
  // With b empty its data pointer may be null, which memcpy does not allow even for zero bytes.
  if (n) std::memcpy(b.data() + pos_b, src.data(), n);
}

// The reverse copy, which fills dst completely: bytes past the end of b become zero. With a of 4
// bytes, b of 3, offset 6 and dst of 4, one byte comes from b[2] and three are zeros.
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

}  // namespace wuk::datagram::binary
