/*
 * Computes SHA-1 and SHA-256 hashes and converts 32-byte digests to and from text. Parsing gathers
 * bytes in one of three notations, with parse_u8 reading each number, and accepts the result if
 * exactly 32 bytes came out. Formatting builds on the colon form or on a decimal list, and debug
 * output reuses the decimal notation.
 */
#include "wuk/tls/digest.h"

#include <quzlc/sha.h>

#include <optional>

#include "tls/text.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

// The array length has to match the 20 bytes that SHA1 writes through the raw pointer.
std::array<std::uint8_t, 20> sha1_digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// Code 4 marks digest parse errors within the shared TLS domain.
GError *to_gerror(const ParseDigestError &e) {
  return g_error_new_literal(tls_error_quark(), 4, e.display().c_str());
}

namespace {
// An unsigned number in the given radix, optionally after one '+'; at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view s, int radix) {
  // Drops a single sign: "+7" reads as 7, a lone "+" is left empty and refused, and "++7" fails
  // because the second sign is not a digit.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * radix + d;
    // Checking after each digit keeps v small, at most 255 * 16 + 15 = 4095 before the test, so
    // long input cannot wrap it. For "256" the values are 2, 25 and 256, and the last is refused.
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}
}  // namespace

Result<Digest, ParseDigestError> Digest::from_str_fmt(std::string_view text, DigestFormat format) {
  std::vector<std::uint8_t> bytes;
  // Stores a parsed byte, or returns false when parse_u8 gave nothing, which lets each format stop
  // at its first bad piece.
  auto push = [&](std::optional<std::uint8_t> b) {
    if (!b) return false;
    bytes.push_back(*b);
    return true;
  };
  switch (format) {
    // Brackets at the ends are optional and stripped before splitting; "[1, 2]" and "1,2" both
    // yield the pieces 1 and 2 once spaces are trimmed.
    case DigestFormat::ByteList: {
      while (!text.empty() && text.front() == '[') text.remove_prefix(1);
      while (!text.empty() && text.back() == ']') text.remove_suffix(1);
      for (auto piece : detail::split(text, ','))
        if (!push(parse_u8(detail::trim_unicode_space(piece), 10))) return err(ParseDigestError{});
      break;
    }
    case DigestFormat::ColonHex:
      for (auto piece : detail::split(text, ':'))
        if (!push(parse_u8(detail::trim_unicode_space(piece), 16))) return err(ParseDigestError{});
      break;
    case DigestFormat::Hex:
      for (std::size_t i = 0; i < text.size(); i += 2) {
        auto piece = text.substr(i, 2);
        if (!detail::valid_utf8(piece) || !push(parse_u8(piece, 16))) return err(ParseDigestError{});
      }
      break;
    default:
      return err(ParseDigestError{});
  }
  // Applies to all formats and also guards the copy below, which writes into a fixed array without
  // a bounds check of its own.
  if (bytes.size() != 32) return err(ParseDigestError{});
  Digest d;
  std::copy(bytes.begin(), bytes.end(), d.digest.begin());
  return d;
}

std::string Digest::fmt(DigestFormat format) const {
  if (format == DigestFormat::ColonHex) return detail::hex_colon(digest);
  std::string out;
  if (format == DigestFormat::Hex) {
    out = detail::hex_colon(digest);
    // Derives the plain form from the colon form, "ab:cd" becoming "abcd", so both use the same
    // letter case.
    std::erase(out, ':');
    return out;
  }
  out = "[";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Puts the separator before each number but the first: bytes 1 and 255 give "[1, 255]".
    // from_str_fmt reads this notation back, since it trims each piece.
    if (i) out += ", ";
    out += std::to_string(digest[i]);
  }
  return out + "]";
}

// The alternate form lists one number per line with a trailing comma; the short form reuses the
// byte list from fmt.
std::string Digest::debug(bool alternate) const {
  if (!alternate) return detail::debug_struct("Digest", {{"digest", fmt(DigestFormat::ByteList)}}, false);
  std::string list = "[\n";
  for (auto b : digest) list += "    " + std::to_string(b) + ",\n";
  list += "]";
  return detail::debug_struct("Digest", {{"digest", list}}, true);
}

}  // namespace wuk::tls
