// The log lines of the client tests' process, captured once for every test
// file of the program ("target|message" each).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

struct ClientLogs {
  zul::testing::LogCapture capture{zul::log::Level::Debug};

  int count(const std::string &line) {
    auto lines = capture.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> matching(const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &l : capture.lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void clear() { capture.clear(); }
};

inline ClientLogs &client_logs() {
  static ClientLogs *logs = new ClientLogs;
  return *logs;
}
