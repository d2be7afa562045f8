// Helpers of the input tests: hex texts of byte vectors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zul::input::test {

// "A2 0B 00" -> bytes (blanks ignored).
inline std::vector<std::uint8_t> hex(const std::string &text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  char buffer[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%s%02X", i ? " " : "", bytes[i]);
    out += buffer;
  }
  return out;
}

}  // namespace zul::input::test
