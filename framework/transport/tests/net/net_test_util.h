// Shared helpers of the network tests: captured log lines and running a
// future on the shared runtime.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "wuk/runtime/log.h"
#include "wuk/runtime/runtime.h"

namespace wuk::net::testing {

struct Line {
  log::Level level;
  std::string message;
  std::string span;
};

// Captures every log event while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_event_capture([this](log::Level l, std::string_view, std::string_view m, const std::string &s) {
      std::lock_guard g(m_);
      lines_.push_back({l, std::string(m), s});
    });
  }
  ~LogCapture() { log::set_event_capture({}); }
  std::vector<Line> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto &l : lines()) out.push_back(l.message);
    return out;
  }
  bool has(std::string_view m) {
    auto ms = messages();
    return std::find(ms.begin(), ms.end(), m) != ms.end();
  }
  bool has_at(log::Level level, std::string_view m) {
    for (auto &l : lines())
      if (l.level == level && l.message == m) return true;
    return false;
  }
  int count(std::string_view m) {
    auto ms = messages();
    return static_cast<int>(std::count(ms.begin(), ms.end(), m));
  }
  bool has_prefix(std::string_view p) {
    for (auto &m : messages())
      if (m.starts_with(p)) return true;
    return false;
  }
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<Line> lines_;
};

template <class F>
auto run(F f) {
  return rt::runtime().block_on(std::move(f));
}

}  // namespace wuk::net::testing
