// Helpers shared by the QUIC library tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quic::test {

// "0a ff 01" (spaces and '|' ignored) to bytes.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<uint8_t> &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

inline std::string hexof(std::span<const uint8_t> b) { return to_hex({b.begin(), b.end()}); }
// A hex text in the spaced form to_hex gives.
inline std::string compact(std::string_view s) { return to_hex(hex(s)); }

// The client's first Destination Connection ID of RFC 9001 appendix A.
inline const std::vector<uint8_t> &rfc9001_dcid() {
  static const std::vector<uint8_t> id = hex("8394c8f03e515708");
  return id;
}

}  // namespace quic::test
