// Shared helpers of the display tests: log capture and hex bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zul/core/log-setup.hpp>

namespace zul::display::test {

struct CapturedRecord {
  zul::log::Level level;
  std::string target;
  std::string message;
};

// Installs the process logger once (every level) and collects the records.
class LogCapture {
 public:
  LogCapture() {
    install();
    std::lock_guard l(mutex());
    records().clear();
  }
  std::vector<CapturedRecord> take(std::string_view target) const {
    std::lock_guard l(mutex());
    std::vector<CapturedRecord> out;
    for (const auto &r : records())
      if (r.target == target) out.push_back(r);
    return out;
  }
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto &r : take(target)) out.push_back(r.message);
    return out;
  }

 private:
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<CapturedRecord> &records() {
    static std::vector<CapturedRecord> r;
    return r;
  }
  static void install() {
    static const bool installed = [] {
      return !zul::log::setup_logging_with_callback(
                  [](const zul::log::Record &r) {
                    std::lock_guard l(mutex());
                    records().push_back({r.level, std::string(r.target), std::string(r.message)});
                  },
                  "trace")
                  .has_value();
    }();
    (void)installed;
  }
};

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

}  // namespace zul::display::test
