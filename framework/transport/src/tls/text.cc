/*
 * Turns bytes into text and back for the TLS layer: checked UTF-8, printable forms, UTC times, PEM
 * blocks and DER elements. The UTF-8 functions all step through their input with decode_utf8,
 * which reports a bad sequence as length 0, so each caller picks its own reaction: stop, refuse,
 * replace or escape. parse_pem finds the block frames and hands each body to base64_decode, while
 * to_pem builds the reverse with base64_len and base64_encode. Functions returning views or spans,
 * such as split and der_element, point into the caller's bytes, which must outlive the result.
 */
#include "tls/text.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <glib.h>

#include "zul/core/base64.hpp"

namespace wuk::tls::detail {

namespace {
// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// length 0 when invalid.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // Lead bytes 0x80 to 0xC1 give 0: they are continuation bytes, or could only start an overlong
  // form of an ASCII character.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {0, 0};
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates. E0 80 80, for example, has the
  // right shape but decodes to 0, below the 0x800 that needs three bytes.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = decode_utf8(s, i);
    // Length 0 must end the loop here, or i would stop advancing. Bytes that aren't UTF-8 are
    // therefore kept, not trimmed.
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: walk back to the start of the last character.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes, since a character has at most four bytes
    // in all.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto [cp, n] = decode_utf8(s, start);
    // The decoded character must end exactly at the end of the text. With a space followed by a
    // stray 0x80, the space decodes with length 1 where 2 is needed, so nothing is trimmed.
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Empty pieces are kept: "a,,b" gives three pieces, "a," gives "a" and an empty one, and an empty
// text gives one empty piece, so the result never is an empty vector.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode_utf8(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode_utf8(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances by a single byte, so a cut sequence gives one replacement for each of its bytes:
      // E2 82 at the end becomes two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode_utf8(s, i);
    // Tests the length and not the code point, because a real NUL also has code point 0, but with
    // length 1; it reaches the switch and becomes \0.
    if (n == 0) {  // not UTF-8: show the byte
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string rfc3339(std::int64_t t) {
  // Days from civil (proleptic Gregorian), valid for any year.
  std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  std::int64_t secs = t - days * 86400;
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day falls at the end of a
  // year and the month lengths follow one formula.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Year within the 400-year era of 146097 days, with the leap days taken out. For t = 0, z is
  // 719468, era 4, doe 135080 and yoe 369, so y is 1969; doy 306 then gives mp 10 and d 1.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one more:
  // 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
  char buf[64];
  if (y < 0)
    std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-y));
  else
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  char rest[128];
  std::snprintf(rest, sizeof rest, "-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(m),
                static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return std::string(buf) + rest;
}

std::string hex_colon(std::span<const std::uint8_t> bytes) {
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// The alternate layout puts each field on its own line with a trailing comma. Without fields the
// plain form is "Name {}", while the alternate one still breaks the line before the brace.
std::string debug_struct(std::string_view name, const std::vector<std::pair<std::string, std::string>> &fields,
                         bool alternate) {
  std::string out(name);
  if (alternate) {
    out += " {\n";
    for (auto &[k, v] : fields) {
      // Nested multi-line values are indented too.
      std::string val;
      for (char c : v) {
        val += c;
        // Indents only what follows a line break, as the first line of the value comes after its
        // key. Nesting adds up, because an inner structure's text is indented again by each outer
        // one.
        if (c == '\n') val += "    ";
      }
      out += "    " + k + ": " + val + ",\n";
    }
    out += "}";
    return out;
  }
  out += " {";
  bool first = true;
  for (auto &[k, v] : fields) {
    out += first ? " " : ", ";
    first = false;
    out += k + ": " + v;
  }
  out += fields.empty() ? "}" : " }";
  return out;
}

namespace {
// Decodes a PEM body (white space skipped; the unused bits of the last
// symbol are not checked) into a secret buffer sized once.
Result<SecretBytes, std::string> base64_decode(std::string_view in) {
  // A first pass validates the text and gives the exact size, so the secret bytes are written
  // straight into their final buffer and no grown or copied buffer is left behind.
  auto size = zul::base64::decoded_size(in, {.skip_white_space = true, .canonical = false});
  if (size.is_err()) {
    const auto &e = size.error();
    if (e.fault == zul::base64::DecodeFault::InvalidSymbol)
      return err(std::string("Invalid symbol ") + std::to_string(e.byte) + ", offset " +
                 std::to_string(e.symbol_index) + ".");
    return err(std::string("Invalid padding"));
  }
  SecretBytes out(size.value());
  zul::base64::decode_to(in, std::span<std::uint8_t>(out.data(), out.size()));
  return out;
}
}  // namespace

std::size_t base64_len(std::size_t n) { return zul::base64::encoded_size(n); }

// Writes to a caller's buffer with no size passed along: out must have room for
// base64_len(in.size()) characters.
void base64_encode(std::span<const std::uint8_t> in, char *out) { zul::base64::encode_to(in, out); }

// The first bad block fails the whole call, and blocks already decoded are dropped. A text without
// any BEGIN gives an empty list, not an error, so callers must check for that themselves.
Result<std::vector<PemBlock>, std::string> parse_pem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  for (;;) {
    auto b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    auto label_start = b + kBegin.size();
    auto label_end = text.find(kDashes, label_start);
    // A line break within the label is looked for there only: looking up to
    // the next one made a text without line breaks cost time quadratic in
    // its number of blocks.
    if (label_end == std::string_view::npos ||
        text.substr(label_start, label_end - label_start).find('\n') != std::string_view::npos)
      return err(std::string("malformedframing"));
    std::string label(text.substr(label_start, label_end - label_start));
    auto body_start = label_end + kDashes.size();
    auto e = text.find(kEnd, body_start);
    if (e == std::string_view::npos) return err(std::string("missing END tag"));
    auto end_label_start = e + kEnd.size();
    auto end_label_end = text.find(kDashes, end_label_start);
    if (end_label_end == std::string_view::npos) return err(std::string("malformedframing"));
    std::string end_label(text.substr(end_label_start, end_label_end - end_label_start));
    if (end_label != label)
      return err("mismatching BEGIN (\"" + label + "\") and END (\"" + end_label + "\") tags");
    std::string_view body = text.substr(body_start, e - body_start);
    // Skip RFC 1421 headers ("Name: value" lines before an empty line).
    if (body.find(':') != std::string_view::npos) {
      auto blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
      if (blank == std::string_view::npos) return err(std::string("invalid header: no blank line after headers"));
      // Skipping two characters suits both endings: after "\r\n\r\n" a "\r\n" stays in front of
      // the data, and the decoder skips it as white space.
      body = body.substr(blank + 2);
    }
    auto decoded = base64_decode(body);
    if (decoded.is_err()) return err("invalid data: " + decoded.error());
    blocks.push_back(PemBlock{std::move(label), std::move(decoded.value())});
    pos = end_label_end + kDashes.size();
  }
  return blocks;
}

std::string to_pem(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64(base64_len(der.size()), '\0');
  base64_encode(der, b64.data());
  std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
  // Lines hold 64 characters, which is 48 bytes of input; the last may be shorter. Empty input
  // gives just the BEGIN and END lines.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  out += "-----END " + std::string(label) + "-----\r\n";
  return out;
}

std::optional<DerElement> der_element(std::span<const std::uint8_t> der) {
  if (der.size() < 2) return std::nullopt;
  std::size_t i = 1;
  unsigned long tag = der[0] & 0x1F;
  if (tag == 0x1F) {  // high tag number, base 128
    tag = 0;
    for (;;) {
      // Checked before the shift, so that a long tag number is refused instead of losing its top
      // bits. 1F 81 00 reads as tag 128.
      if (i >= der.size() || tag > (ULONG_MAX >> 7)) return std::nullopt;
      tag = (tag << 7) | (der[i] & 0x7F);
      if (!(der[i++] & 0x80)) break;
    }
  }
  if (i >= der.size()) return std::nullopt;
  std::size_t len = der[i++];
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    // From here on i never exceeds der.size(), so the subtraction can't wrap, whereas adding an
    // untrusted length to i could.
    if (n == 0 || der.size() - i < n) return std::nullopt;  // indefinite, or cut
    len = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (len > (SIZE_MAX >> 8)) return std::nullopt;
      // Big-endian length: 30 82 01 0A has n = 2 and len = 266, so the content starts at offset 4
      // and the whole size is 270.
      len = (len << 8) | der[i++];
    }
  }
  if (der.size() - i < len) return std::nullopt;
  return DerElement{der[0], tag, der.subspan(i, len), i + len};
}

std::optional<std::size_t> der_element_length(std::span<const std::uint8_t> der) {
  auto e = der_element(der);
  if (!e) return std::nullopt;
  return e->size;
}

Result<std::string, std::string> read_text_file(const std::string &path) {
  GError *error = nullptr;
  gchar *contents = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &len, &error)) {
    // The message is copied before g_error_free releases it.
    std::string text = error->message;
    g_error_free(error);
    return err(std::move(text));
  }
  // Built with the length, so NUL bytes within the file don't cut the text.
  std::string out(contents, len);
  g_free(contents);
  return out;
}

}  // namespace wuk::tls::detail
