// The one base64 codec: RFC 4648's vectors both ways, and one table of what
// the decoder accepts and refuses under the strict rules (proxy challenges,
// channel envelopes) and the PEM rules (white space skipped, the last
// symbol's unused bits not checked).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <zul/core/base64.hpp>

namespace {

using zul::base64::DecodeFault;
using zul::base64::DecodeRules;

std::span<const std::uint8_t> base64_test_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[plain, text] : vectors) {
    SCOPED_TRACE(std::string(plain));
    EXPECT_EQ(zul::base64::encode(base64_test_bytes(plain)), text);
    EXPECT_EQ(zul::base64::encoded_size(plain.size()), text.size());
    for (const DecodeRules rules : {DecodeRules{}, DecodeRules{.skip_white_space = true, .canonical = false}}) {
      auto d = zul::base64::decode(text, rules);
      ASSERT_TRUE(d.is_ok());
      EXPECT_EQ(std::string(d.value().begin(), d.value().end()), plain);
    }
  }
}

// Every byte value in every position of the last group, and sizes around
// the group boundaries.
TEST(Base64, EncodesAndDecodesBackEveryByte) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256 + 5; ++i) {
    auto text = zul::base64::encode(bytes);
    auto size = zul::base64::decoded_size(text);
    ASSERT_TRUE(size.is_ok()) << text;
    EXPECT_EQ(size.value(), bytes.size());
    std::vector<std::uint8_t> back(size.value());
    zul::base64::decode_to(text, back);
    ASSERT_EQ(back, bytes) << text;
    bytes.push_back(static_cast<std::uint8_t>(255 - i % 256));
  }
}

TEST(Base64, WhatTheDecoderAcceptsAndRefuses) {
  const DecodeRules strict{};
  const DecodeRules pem{.skip_white_space = true, .canonical = false};
  struct Fault {
    DecodeFault fault;
    std::size_t offset, symbol_index;
    unsigned char byte = 0;
  };
  struct Case {
    const char *name;
    std::string text;
    DecodeRules rules;
    std::optional<std::string> decoded;  // none: refused with `fault`
    Fault fault{};
  };
  const Case cases[] = {
      // Bad padding.
      {"padding in place of a group", "====", strict, {}, {DecodeFault::InvalidPadding, 0, 0}},
      {"three padding symbols", "Zm9vZ===", strict, {}, {DecodeFault::InvalidPadding, 5, 5}},
      {"padding inside a group", "Zm=v", strict, {}, {DecodeFault::InvalidSymbol, 3, 3, 'v'}},
      {"a group after the padding", "Zg==Zg==", strict, {}, {DecodeFault::InvalidSymbol, 4, 4, 'Z'}},
      {"padding missing", "Zm9vYg", strict, {}, {DecodeFault::InvalidLength, 6, 6}},
      {"one padding symbol short", "Zg=", strict, {}, {DecodeFault::InvalidLength, 3, 3}},
      // Truncated groups.
      {"one symbol", "Z", strict, {}, {DecodeFault::InvalidLength, 1, 1}},
      {"a group and one symbol", "Zm9vY", strict, {}, {DecodeFault::InvalidLength, 5, 5}},
      {"a group and one padded symbol", "Zm9vY===", strict, {}, {DecodeFault::InvalidPadding, 5, 5}},
      // Bad characters: a symbol fault comes before a length fault.
      {"not of the alphabet", "Zm9v!A==", strict, {}, {DecodeFault::InvalidSymbol, 4, 4, '!'}},
      {"the URL-safe alphabet", "Zm9-", strict, {}, {DecodeFault::InvalidSymbol, 3, 3, '-'}},
      {"NUL", std::string("Zm9\0", 4), strict, {}, {DecodeFault::InvalidSymbol, 3, 3, 0}},
      {"a byte above ASCII", "Zm9\xc3\xa9", strict, {}, {DecodeFault::InvalidSymbol, 3, 3, 0xc3}},
      {"a space, strict", "Zm9v Yg==", strict, {}, {DecodeFault::InvalidSymbol, 4, 4, ' '}},
      {"a line break, strict", "Zm9v\r\n", strict, {}, {DecodeFault::InvalidSymbol, 4, 4, '\r'}},
      // The unused bits of the last symbol.
      {"non-zero bits after one byte", "Zh==", strict, {}, {DecodeFault::TrailingBits, 1, 1}},
      {"non-zero bits after two bytes", "Zm9=", strict, {}, {DecodeFault::TrailingBits, 2, 2}},
      {"non-zero bits, PEM", "Zh==", pem, "f"},
      {"zero bits", "Zm8=", strict, "fo"},
      // PEM bodies: white space anywhere, offsets counted both ways.
      {"PEM lines", "Zm9v\r\nYmFy\n", pem, "foobar"},
      {"white space in the padding", " Zg = =\t", pem, "f"},
      {"only white space", "\r\n \t", pem, ""},
      {"a bad symbol after a line break", "Zm9v\nY!==", pem, {}, {DecodeFault::InvalidSymbol, 6, 5, '!'}},
      {"a symbol after the padding, PEM", "Zg==\nZg==", pem, {}, {DecodeFault::InvalidSymbol, 5, 4, 'Z'}},
      {"a short group, PEM", "Zm9v\nYmE\n", pem, {}, {DecodeFault::InvalidLength, 9, 7}},
      {"three padding symbols, PEM", "Zm9v\nZ===", pem, {}, {DecodeFault::InvalidPadding, 6, 5}},
      {"vertical tab is no white space", "Zm9v\vYmFy", pem, {}, {DecodeFault::InvalidSymbol, 4, 4, '\v'}},
      {"empty", "", strict, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto size = zul::base64::decoded_size(c.text, c.rules);
    auto d = zul::base64::decode(c.text, c.rules);
    if (c.decoded) {
      ASSERT_TRUE(d.is_ok());
      EXPECT_EQ(std::string(d.value().begin(), d.value().end()), *c.decoded);
      ASSERT_TRUE(size.is_ok());
      EXPECT_EQ(size.value(), c.decoded->size());
      continue;
    }
    ASSERT_TRUE(size.is_err());
    ASSERT_TRUE(d.is_err());
    const auto &e = size.error();
    EXPECT_EQ(e.fault, c.fault.fault);
    EXPECT_EQ(e.offset, c.fault.offset);
    EXPECT_EQ(e.symbol_index, c.fault.symbol_index);
    if (e.fault == DecodeFault::InvalidSymbol) {
      EXPECT_EQ(e.byte, c.fault.byte);
    }
  }
}

// The URL-safe alphabet without padding: the RFC's vectors, every byte
// round trip, and the strict decoder's refusals with their places.
TEST(Base64, UrlAlphabetWithoutPadding) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const auto &[plain, text] : vectors) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(zul::base64::url_encode(base64_test_bytes(plain)), text);
    auto d = zul::base64::url_decode(text);
    ASSERT_TRUE(d.is_ok());
    EXPECT_EQ(std::string(d.value().begin(), d.value().end()), plain);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const auto span = std::span<const std::uint8_t>(all.data(), n);
    auto d = zul::base64::url_decode(zul::base64::url_encode(span));
    ASSERT_TRUE(d.is_ok());
    EXPECT_EQ(d.value(), std::vector<std::uint8_t>(span.begin(), span.end()));
  }
  struct Refused {
    std::string_view text;
    DecodeFault fault;
    std::size_t offset;
  };
  const Refused refused[] = {
      {"Zg==", DecodeFault::InvalidSymbol, 2}, {"Zm+v", DecodeFault::InvalidSymbol, 2},
      {"Zm/v", DecodeFault::InvalidSymbol, 2}, {"Zm9vY", DecodeFault::InvalidLength, 5},
      {"Zh", DecodeFault::TrailingBits, 1},    {"Zm9", DecodeFault::TrailingBits, 2},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.text));
    auto d = zul::base64::url_decode(r.text);
    ASSERT_TRUE(d.is_err());
    EXPECT_EQ(d.error().fault, r.fault);
    EXPECT_EQ(d.error().offset, r.offset);
  }
}

}  // namespace
