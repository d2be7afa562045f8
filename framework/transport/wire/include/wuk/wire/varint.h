// The QUIC variable-length integer (RFC 9000, section 16), written in its
// shortest form: two high bits of the first byte give the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wuk::wire {

struct VarIntBoundsExceeded {
  static constexpr std::string_view text() { return "varint value is out of bounds"; }
  static constexpr std::string_view debug_text() { return "VarIntBoundsExceeded"; }
};

class VarInt {
 public:
  static constexpr std::uint64_t MAX = (std::uint64_t{1} << 62) - 1;

  constexpr VarInt() = default;
  // Refuses values of 2^62 and more.
  static std::variant<VarInt, VarIntBoundsExceeded> from_u64(std::uint64_t value);
  static constexpr VarInt from_u32(std::uint32_t value) { return VarInt(value); }

  constexpr std::uint64_t value() const { return value_; }

  // 1, 2, 4 or 8; a value of 2^62 or more is a programming error.
  static std::size_t wire_len(std::uint64_t value);
  std::size_t wire_len() const { return wire_len(value_); }
  // Length announced by the first byte of an encoded varint.
  static constexpr std::size_t parse_size(std::uint8_t first_byte) {
    return std::size_t{1} << (first_byte >> 6);
  }

  // Appends the shortest encoding.
  void encode(std::vector<std::uint8_t> &out) const;
  // Writes the shortest encoding at dst (which holds wire_len() bytes);
  // returns the number of bytes written.
  std::size_t encode_to(std::uint8_t *dst) const;

  std::string text() const { return std::to_string(value_); }

  friend constexpr bool operator==(VarInt, VarInt) = default;
  friend constexpr auto operator<=>(VarInt, VarInt) = default;

 private:
  constexpr explicit VarInt(std::uint64_t v) : value_(v) {}
  std::uint64_t value_ = 0;
};

// Reads one varint from the front of the cursor and advances it past the
// bytes read. None when the cursor is empty or holds fewer bytes than the
// first byte announces; nothing is consumed then.
std::optional<VarInt> try_get_varint(std::span<const std::uint8_t> &cursor);

}  // namespace wuk::wire
