// A private GLib main context pushed as the test thread's thread-default
// context, iterated until a condition holds.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace wuk::capi::test {

class MainLoopFixture {
 public:
  MainLoopFixture() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~MainLoopFixture() {
    // Let completed jobs release what they hold.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext *context() const { return context_; }

  // Iterates until done() or the time limit; returns done().
  bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!g_main_context_iteration(context_, FALSE)) g_usleep(1000);
    }
    return true;
  }

 private:
  GMainContext *context_;
};

// Death tests fork a fresh process: the runtime's threads of earlier
// statements must not be inherited half-way.
class ThreadsafeDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace wuk::capi::test
