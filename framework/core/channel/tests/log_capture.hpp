// Captures the log records of one test process (each test runs alone).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zul/core/log-setup.hpp>

struct CapturedRecord {
  zul::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  void install(const char *level = "debug") {
    ASSERT_EQ(zul::log::setup_logging_with_callback(
                  [this](const zul::log::Record &r) {
                    std::lock_guard lock(mutex_);
                    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
                  },
                  level),
              std::nullopt);
  }
  std::vector<CapturedRecord> take() {
    zul::log::flush();
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }
  std::vector<std::string> messages(const std::string &target) {
    std::vector<std::string> out;
    for (auto &r : take())
      if (r.target == target) out.push_back(r.message);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};
