/*
 * Converts bytes to lower-case hex text and back. Both decoders collect digit values and leave the
 * joining to pack. They differ on other characters: decode fails at the first one, decode_dirty
 * skips it.
 */
#include "quzlc/api/hex.h"

namespace quzlc::api::hex {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digit values two at a time; an odd last digit is a high nibble.
std::vector<uint8_t> pack(const std::vector<uint8_t> &digits) {
  // Rounds up so an odd digit gets a byte of its own: "abc" gives the bytes ab and c0.
  std::vector<uint8_t> out((digits.size() + 1) / 2, 0);
  for (size_t i = 0; i < digits.size(); i++)
    out[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? digits[i] << 4 : digits[i]);
  return out;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

wuk::Result<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  std::vector<uint8_t> digits;
  digits.reserve(text.size());
  for (char c : text) {
    const int v = digit_value(c);
    if (v < 0) return wuk::err(std::string("Invalid hex string"));
    digits.push_back(static_cast<uint8_t>(v));
  }
  return pack(digits);
}

std::vector<uint8_t> decode_dirty(std::string_view text) {
  std::vector<uint8_t> digits;
  for (char c : text) {
    const int v = digit_value(c);
    // Separators vanish before pairing, so "a:bc" packs exactly like "abc".
    if (v >= 0) digits.push_back(static_cast<uint8_t>(v));
  }
  return pack(digits);
}

}  // namespace quzlc::api::hex
