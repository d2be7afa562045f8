/*
 * Encodes and decodes base64 in two forms: the standard alphabet with padding, and the URL
 * alphabet without it. Standard decoding takes two passes: decoded_size checks the whole text and
 * gives the exact output length, then decode_to writes the bytes and reports no errors, so the
 * first must succeed before the second is used. A caller can run both on its own buffer or let
 * decode join them. A fault carries both the offset in the text and the index among the symbols,
 * which differ once white space is skipped.
 */
#include "zul/core/base64.hpp"

namespace zul::base64 {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The symbol's value, -1 for the padding and anything else.
int base64_symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

DecodeError base64_fault(DecodeFault fault, std::size_t offset, std::size_t symbol_index, unsigned char byte = 0) {
  return DecodeError{fault, offset, symbol_index, byte};
}

}  // namespace

// Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// `out` must have room for encoded_size(in.size()) characters; no terminator is written.
void encode_to(std::span<const std::uint8_t> in, char *out) {
  std::size_t i = 0, o = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
    out[o++] = kBase64Alphabet[v >> 18];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    // Absent bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose first two
    // symbols are 19 and 16, so the output is "TQ==".
    const std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | (two ? static_cast<std::uint32_t>(in[i + 1]) << 8 : 0);
    out[o++] = kBase64Alphabet[v >> 18];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = two ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> in) {
  std::string out(encoded_size(in.size()), '\0');
  encode_to(in, out.data());
  return out;
}

wuk::Result<std::size_t, DecodeError> decoded_size(std::string_view text, DecodeRules rules) {
  std::size_t symbols = 0, pad = 0, first_pad = 0;
  std::size_t last_offset = 0, last_index = 0;
  int last_value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (rules.skip_white_space && base64_white_space(c)) continue;
    if (c == '=') {
      if (pad++ == 0) first_pad = i;
      // Padding counts as a symbol, so the length test below sees complete groups of four.
      ++symbols;
      continue;
    }
    const int v = base64_symbol_value(c);
    // A symbol after padding is refused as well, so "TQ==TQ==" fails at offset 4.
    if (v < 0 || pad > 0)
      return wuk::err(base64_fault(DecodeFault::InvalidSymbol, i, symbols, static_cast<unsigned char>(c)));
    last_offset = i;
    last_index = symbols;
    last_value = v;
    ++symbols;
  }
  if (symbols % 4 != 0) return wuk::err(base64_fault(DecodeFault::InvalidLength, text.size(), symbols));
  // Three or more would leave the last group fewer than two data symbols, too few for a byte.
  // "T===" is reported at offset 1.
  if (pad > 2) return wuk::err(base64_fault(DecodeFault::InvalidPadding, first_pad, symbols - pad));
  // One padding symbol leaves 2 unused bits in the last symbol, two leave 4.
  if (rules.canonical && pad > 0 && (last_value & ((1 << (2 * pad)) - 1)) != 0)
    return wuk::err(base64_fault(DecodeFault::TrailingBits, last_offset, last_index));
  // "TQ==" gives 4 / 4 * 3 - 2 = 1 byte, and an empty text gives 0. Padding implies at least one
  // full group, so this cannot wrap.
  return symbols / 4 * 3 - pad;
}

// Bytes beyond the end of `out` are dropped silently.
void decode_to(std::string_view text, std::span<std::uint8_t> out) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (const char c : text) {
    const int v = base64_symbol_value(c);
    if (v < 0) continue;  // white space and padding
    // At most 6 unwritten bits wait here before a symbol adds its own; the mask sheds older ones.
    // For "TQ", 19 << 6 | 16 is 1232, and with 12 bits held, 1232 >> 4 gives 0x4D.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o < out.size()) out[o++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // The last bits may belong to a secret: nothing of them stays behind.
  volatile std::uint32_t *wipe = &acc;
  *wipe = 0;
}

wuk::Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, DecodeRules rules) {
  auto size = decoded_size(text, rules);
  if (size.is_err()) return wuk::err(size.error());
  std::vector<std::uint8_t> out(size.value());
  decode_to(text, out);
  return out;
}

namespace {

constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64_url_symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string url_encode(std::span<const std::uint8_t> in) {
  std::string out;
  // The exact length, rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
    out += kBase64UrlAlphabet[v >> 18];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | (two ? static_cast<std::uint32_t>(in[i + 1]) << 8 : 0);
    out += kBase64UrlAlphabet[v >> 18];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    if (two) out += kBase64UrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

wuk::Result<std::vector<std::uint8_t>, DecodeError> url_decode(std::string_view text) {
  // Checking the whole text first lets the loop at the end use each value untested. Padding and
  // white space are refused too, so offset and symbol index are the same.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (base64_url_symbol_value(text[i]) < 0)
      return wuk::err(base64_fault(DecodeFault::InvalidSymbol, i, i, static_cast<unsigned char>(text[i])));
  const std::size_t rest = text.size() % 4;
  // A single symbol over holds 6 bits, short of a byte.
  if (rest == 1) return wuk::err(base64_fault(DecodeFault::InvalidLength, text.size(), text.size()));
  // Two symbols over carry one byte (4 unused bits), three carry two (2).
  if (rest != 0) {
    const int last = base64_url_symbol_value(text.back());
    // "TQ" passes since 16 & 15 is 0, but "TR" fails since 17 & 15 is 1; otherwise both would
    // decode to the same byte.
    if ((last & (rest == 2 ? 15 : 3)) != 0)
      return wuk::err(base64_fault(DecodeFault::TrailingBits, text.size() - 1, text.size() - 1));
  }
  std::vector<std::uint8_t> out;
  // The 2 covers the longest tail, three symbols over.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    acc = (acc << 6 | static_cast<std::uint32_t>(base64_url_symbol_value(c))) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace zul::base64
