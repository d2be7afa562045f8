// Base64 of RFC 4648 (the standard alphabet, "=" padding): the one encoder
// and decoder of the tree. The decoder checks a text first (its decoded size
// or its first fault) and then decodes it straight into the caller's buffer,
// so that a secret (a PEM key) is never copied through a buffer of its own.
#pragma once

#include <zul/zul-export.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/result.h"

namespace zul::base64 {

// Characters that n bytes encode to (padding included).
ZUL_API std::size_t encoded_size(std::size_t n);
// Writes encoded_size(in.size()) characters to out.
void encode_to(std::span<const std::uint8_t> in, char *out);
ZUL_API std::string encode(std::span<const std::uint8_t> in);

enum class DecodeFault {
  InvalidSymbol,   // not of the alphabet, or a symbol after the padding
  InvalidLength,   // the symbols do not fill whole groups of four
  InvalidPadding,  // more than two "=", or padding where none may be
  TrailingBits,    // the last symbol's unused bits are not zero
};

struct DecodeError {
  DecodeFault fault;
  // Where: the index in the text (InvalidLength: the text's length;
  // InvalidPadding: the first "="; TrailingBits: the last symbol), and the
  // same place counted in symbols, white space that was skipped left out.
  std::size_t offset = 0;
  std::size_t symbol_index = 0;
  unsigned char byte = 0;  // the refused byte (InvalidSymbol)
};

struct DecodeRules {
  // Spaces, tabs, CR and LF anywhere are skipped (PEM bodies); otherwise
  // they are invalid symbols.
  bool skip_white_space = false;
  // Only the canonical encoding of some bytes: the unused bits of the last
  // symbol must be zero.
  bool canonical = true;
};

// The decoded size of the text, or its first fault reading left to right
// (a symbol fault before a length or padding fault before trailing bits).
wuk::Result<std::size_t, DecodeError> decoded_size(std::string_view text, DecodeRules rules = {});
// Decodes a text that decoded_size accepted under the same white-space rule
// into out, which holds exactly the decoded size.
void decode_to(std::string_view text, std::span<std::uint8_t> out);
ZUL_API wuk::Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, DecodeRules rules = {});

// The URL- and file-safe alphabet ("-" and "_" for "+" and "/") without
// padding, as WebAuthn writes its binary values. The decoder is strict:
// "=" and symbols outside that alphabet are InvalidSymbol, a length that
// leaves one symbol over is InvalidLength (offset: the text's length), and
// unused bits of the last symbol that are not zero are TrailingBits.
std::string url_encode(std::span<const std::uint8_t> in);
wuk::Result<std::vector<std::uint8_t>, DecodeError> url_decode(std::string_view text);

}  // namespace zul::base64
