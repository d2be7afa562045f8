/*
 * Reads DER elements from a byte span with a cursor that moves forward only. Each element is split
 * into tag, length and value, and the typed readers build on that to check the tag and the content
 * rules. Returned values are views into the input, not copies, so the input must outlive them.
 */
#include "quzlc/api/io/der.h"

namespace quzlc::api::io::der {

bool Reader::read_byte(uint8_t &out) {
  if (pos_ >= input_.size()) return false;
  out = input_[pos_++];
  return true;
}

bool Reader::read_bytes(size_t n, Value &out) {
  // Subtracting from the size avoids the overflow that pos_ + n could hit; pos_ never passes the
  // end. On a short read the rest is consumed, so a following read_byte fails too.
  if (n > input_.size() - pos_) {
    pos_ = input_.size();
    return false;
  }
  out = input_.subspan(pos_, n);
  pos_ += n;
  return true;
}

wuk::Result<std::pair<uint8_t, Value>, Unspecified> read_tag_and_get_value(Reader &input) {
  uint8_t tag_byte = 0;
  if (!input.read_byte(tag_byte)) return wuk::err(Unspecified{});
  // High tag numbers are not read.
  if ((tag_byte & 0x1F) == 0x1F) return wuk::err(Unspecified{});
  uint8_t first = 0;
  if (!input.read_byte(first)) return wuk::err(Unspecified{});
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x81) {
    uint8_t b = 0;
    // DER demands the shortest length form, so a value below 0x80 has to use the single byte.
    if (!input.read_byte(b) || b < 0x80) return wuk::err(Unspecified{});
    length = b;
  } else if (first == 0x82) {
    uint8_t hi = 0, lo = 0;
    if (!input.read_byte(hi) || !input.read_byte(lo) || hi == 0) return wuk::err(Unspecified{});
    // 82 01 00 gives 256; a zero high byte is refused because 0x81 would do. The longest accepted
    // value is thus 65535 bytes.
    length = size_t{hi} << 8 | lo;
  } else {
    return wuk::err(Unspecified{});
  }
  Value value;
  if (!input.read_bytes(length, value)) return wuk::err(Unspecified{});
  return std::pair<uint8_t, Value>(tag_byte, value);
}

wuk::Result<Value, Unspecified> expect_tag_and_get_value(Reader &input, uint8_t expected_tag) {
  auto element = read_tag_and_get_value(input);
  // The element has been consumed even when its tag doesn't match, so the caller can't retry it
  // with another tag.
  if (element.is_err() || element.value().first != expected_tag) return wuk::err(Unspecified{});
  return element.value().second;
}

wuk::Result<Value, Unspecified> bit_string_with_no_unused_bits(Reader &input) {
  auto value = expect_tag_and_get_value(input, tag::kBitString);
  // The first content byte counts the unused bits at the end; it must be present and zero, and is
  // dropped from the result.
  if (value.is_err() || value.value().empty() || value.value()[0] != 0) return wuk::err(Unspecified{});
  return value.value().subspan(1);
}

// Returns the magnitude without its sign byte: 00 80 yields 80, while 00 7F (needless zero) and 80
// (negative) are refused.
wuk::Result<Value, Unspecified> nonnegative_integer(Reader &input, uint8_t min_value) {
  auto got = expect_tag_and_get_value(input, tag::kInteger);
  if (got.is_err() || got.value().empty()) return wuk::err(Unspecified{});
  Value v = got.value();
  if (v[0] == 0x00) {
    if (v.size() == 1) {
      if (min_value != 0) return wuk::err(Unspecified{});
      return v;
    }
    // A leading zero only where the next byte would read as negative.
    if ((v[1] & 0x80) == 0) return wuk::err(Unspecified{});
    v = v.subspan(1);
  } else if ((v[0] & 0x80) != 0) {
    return wuk::err(Unspecified{});
  }
  // Longer values need no check: with a non-zero first byte they are at least 256, above any
  // min_value.
  if (v.size() == 1 && v[0] < min_value) return wuk::err(Unspecified{});
  return v;
}

wuk::Result<Value, Unspecified> positive_integer(Reader &input) { return nonnegative_integer(input, 1); }

}  // namespace quzlc::api::io::der
