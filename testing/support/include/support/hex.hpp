// Bytes as hexadecimal text and back, for test expectations and vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::test {

// Lower-case digits, no separator: "00ff10". With a separator, one between
// bytes; upper case on request ("00 FF 10").
inline std::string to_hex(const void *data, std::size_t size, std::string_view separator = {}, bool upper = false) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  std::string out;
  out.reserve(size * (2 + separator.size()));
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

template <typename Bytes>
std::string to_hex(const Bytes &bytes, std::string_view separator = {}, bool upper = false) {
  return to_hex(std::data(bytes), std::size(bytes), separator, upper);
}

// Pairs of digits in either case; white space between pairs is skipped.
// Nothing for an odd count or another character.
inline std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (high < 0 && (c == ' ' || c == '\n' || c == '\t')) continue;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace zul::test
