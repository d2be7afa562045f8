// Readers of DER elements over a read cursor: one element (short form and
// the minimal one- and two-byte long forms only), a BIT STRING without
// unused bits, and non-negative INTEGERs in minimal form. Each reader moves
// the cursor past what it read, also when it then fails; a failed cursor is
// meant to be dropped.
#pragma once

#include <stdint.h>

#include <span>
#include <utility>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::io::der {

using Unspecified = error::Unspecified;
using Value = std::span<const uint8_t>;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : input_(input) {}
  bool at_end() const { return pos_ == input_.size(); }
  size_t position() const { return pos_; }
  std::span<const uint8_t> remaining() const { return input_.subspan(pos_); }
  // The next byte, or nothing at the end.
  bool read_byte(uint8_t &out);
  // The next n bytes, or nothing (the cursor then stands at the end).
  bool read_bytes(size_t n, Value &out);

 private:
  std::span<const uint8_t> input_;
  size_t pos_ = 0;
};

namespace tag {
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kSequence = 0x30;
}  // namespace tag

wuk::Result<std::pair<uint8_t, Value>, Unspecified> read_tag_and_get_value(Reader &input);
wuk::Result<Value, Unspecified> expect_tag_and_get_value(Reader &input, uint8_t expected_tag);
wuk::Result<Value, Unspecified> bit_string_with_no_unused_bits(Reader &input);
// The big-endian magnitude (a single 00 for zero); a one-byte result below
// `min_value` fails.
wuk::Result<Value, Unspecified> nonnegative_integer(Reader &input, uint8_t min_value);
wuk::Result<Value, Unspecified> positive_integer(Reader &input);

}  // namespace quzlc::api::io::der
