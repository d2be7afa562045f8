// What the SDK thread and the connect procedure share: the cell through
// which a connect in flight is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <glib.h>

#include <zul/zul-client.h>

namespace zul::cocoa {

struct ConnectCanceller {
  std::mutex lock;
  GMainContext *context = nullptr;  // the SDK thread's
  ZulClient *client = nullptr;      // the client being connected (a reference)
  bool cancelled = false;
  // The handle was released while its shutdown could not be posted: the
  // loop ends as for a Shutdown once the running command is done.
  std::atomic<bool> shutting_down{false};
};

// Set by the SDK thread as the last thing it does: the process's end waits
// for it a bounded time before it joins the thread.
struct ThreadEnd {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  // The fault that ended the command loop, when one did (set on the SDK
  // thread before `set`): the join drops it with a warning.
  std::atomic<bool> faulted{false};
  void set() {
    {
      std::lock_guard hold(lock);
      ended = true;
    }
    changed.notify_all();
  }
  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock hold(lock);
    return changed.wait_until(hold, deadline, [this] { return ended; });
  }
};

// On the SDK thread: closes every session whose connection loop runs (the
// protocol's close, as a person's disconnect), ends each loop once its
// session is closed (its client released), and calls `done` there once no
// loop is left.
void end_connections(std::function<void()> done);

}  // namespace zul::cocoa
