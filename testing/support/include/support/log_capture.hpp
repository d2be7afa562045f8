// The log records a test sees, however many tests share its process.
//
// The process logger can be installed only once per process, so a test that
// installed its own would fail whenever an earlier test of the same program
// had done so (a whole gtest program run in one process). Instead the first
// capture installs one logger (at trace, the most verbose level) and every
// capture alive gets each record from then on, up to its own level:
//
//   zul::testing::LogCapture logs(zul::log::Level::Debug);
//   ... run the code ...
//   EXPECT_THAT(logs.take_messages("ZUL:connector"), Contains("..."));
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zul/core/log-setup.hpp>
#include <zul/log.hpp>

namespace zul::testing {

struct CapturedRecord {
  zul::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Keeps the records at most as verbose as `most_verbose`.
  explicit LogCapture(zul::log::Level most_verbose = zul::log::Level::Trace) : most_verbose_(most_verbose) {
    Hub &hub = Hub::get();
    std::lock_guard lock(hub.mutex);
    hub.captures.push_back(this);
  }
  ~LogCapture() {
    zul::log::flush();
    Hub &hub = Hub::get();
    std::lock_guard lock(hub.mutex);
    hub.captures.erase(std::find(hub.captures.begin(), hub.captures.end(), this));
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // The records since the capture began or was last taken or cleared.
  std::vector<CapturedRecord> records() {
    zul::log::flush();
    std::lock_guard lock(Hub::get().mutex);
    return records_;
  }
  std::vector<CapturedRecord> take() {
    zul::log::flush();
    std::lock_guard lock(Hub::get().mutex);
    return std::exchange(records_, {});
  }
  void clear() { (void)take(); }

  // The messages of one target, in order; takes the records of every target.
  std::vector<std::string> take_messages(std::string_view target) {
    std::vector<std::string> out;
    for (auto &r : take())
      if (r.target == target) out.push_back(r.message);
    return out;
  }
  // "<target><separator><message>" of every record, in order.
  std::vector<std::string> lines(std::string_view separator = "|") {
    std::vector<std::string> out;
    for (auto &r : records()) out.push_back(r.target + std::string(separator) + r.message);
    return out;
  }

 private:
  // The one logger of the process and the captures it feeds.
  struct Hub {
    std::mutex mutex;
    std::vector<LogCapture *> captures;

    static Hub &get() {
      static Hub *hub = [] {
        auto *h = new Hub;  // lives as long as the logger that refers to it
        auto failed = zul::log::setup_logging_with_callback(
            [h](const zul::log::Record &r) {
              std::lock_guard lock(h->mutex);
              for (LogCapture *c : h->captures)
                if (r.level <= c->most_verbose_)
                  c->records_.push_back({r.level, std::string(r.target), std::string(r.message)});
            },
            "trace");
        if (failed) ADD_FAILURE() << "Cannot install the tests' logger: " << *failed;
        return h;
      }();
      return *hub;
    }
  };

  zul::log::Level most_verbose_;
  std::vector<CapturedRecord> records_;  // guarded by the hub's mutex
};

}  // namespace zul::testing
