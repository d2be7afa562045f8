// Shared helpers of the display tests: reading the shared log capture, hex bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lz4.h>

#include "support/log_capture.hpp"

namespace zul::display::test {

using zul::testing::CapturedRecord;
using zul::testing::LogCapture;

// The records of one target so far, left in the capture for later checks.
inline std::vector<CapturedRecord> records_of(LogCapture &log, std::string_view target) {
  std::vector<CapturedRecord> out;
  for (auto &r : log.records())
    if (r.target == target) out.push_back(std::move(r));
  return out;
}
inline std::vector<std::string> messages_of(LogCapture &log, std::string_view target) {
  std::vector<std::string> out;
  for (auto &r : records_of(log, target)) out.push_back(std::move(r.message));
  return out;
}

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t> &bytes) {
  static const char *digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// One LZ4 block of the bytes, as a server sends an LZ4 tile.
inline std::vector<std::uint8_t> lz4(const std::vector<std::uint8_t> &raw) {
  std::vector<std::uint8_t> out(LZ4_compressBound(static_cast<int>(raw.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char *>(raw.data()), reinterpret_cast<char *>(out.data()),
                                     static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(n);
  return out;
}

}  // namespace zul::display::test
