// A private GLib main context pushed as the test thread's thread-default
// context (the SDK context of the code under test), iterated until a
// condition holds; the same pump for any context.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace zul::testing {

// Iterates `context` (GLib's default one when null) until done() or the
// time limit, resting `rest` whenever nothing was ready (a benchmark's timed
// wait rests none); returns done(). The one pump the tests and benchmarks
// wait with.
inline bool iterate_until(const std::function<bool()> &done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10), GMainContext *context = nullptr,
                          std::chrono::microseconds rest = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(context, FALSE) && rest.count() > 0) g_usleep(static_cast<gulong>(rest.count()));
  }
  return true;
}

// Iterates `context` (GLib's default one when null) for `time`, at least
// once, resting `rest` whenever nothing was ready: what a test lets run
// before it looks. The zero time is one pass over what is ready.
inline void iterate_for(std::chrono::milliseconds time, GMainContext *context = nullptr,
                        std::chrono::microseconds rest = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + time;
  do {
    if (!g_main_context_iteration(context, FALSE) && time.count() > 0 && rest.count() > 0)
      g_usleep(static_cast<gulong>(rest.count()));
  } while (std::chrono::steady_clock::now() < end);
}

class MainLoop {
 public:
  MainLoop() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~MainLoop() {
    // Let completed jobs release what they hold.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  MainLoop(const MainLoop &) = delete;
  MainLoop &operator=(const MainLoop &) = delete;
  GMainContext *context() const { return context_; }

  // Iterates until done() or the time limit; returns done().
  bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return iterate_until(done, limit, context_);
  }

 private:
  GMainContext *context_;
};

}  // namespace zul::testing
