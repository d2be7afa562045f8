// The log lines of the client tests' process, installed once for every test
// file of the program ("target|message" each).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <zul/core/log-setup.hpp>
#include <zul/log.hpp>

struct ClientLogs {
  std::mutex mutex;
  std::vector<std::string> lines;

  int count(const std::string &line) {
    zul::log::flush();
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> matching(const std::string &prefix) {
    zul::log::flush();
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto &l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void clear() {
    zul::log::flush();
    std::lock_guard lock(mutex);
    lines.clear();
  }
};

inline ClientLogs &client_logs() {
  static ClientLogs *logs = [] {
    auto *out = new ClientLogs();
    zul::log::setup_logging_with_callback(
        [out](const zul::log::Record &r) {
          std::lock_guard lock(out->mutex);
          out->lines.push_back(std::string(r.target) + "|" + std::string(r.message));
        },
        "debug");
    return out;
  }();
  return *logs;
}
