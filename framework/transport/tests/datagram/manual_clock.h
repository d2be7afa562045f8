// A hand-driven clock for the datagram decoder, shared by its tests, its
// fuzzer and its benchmark: time moves only when the caller moves `now`, so
// recovery waits and expiries happen at exact, repeatable points.
#pragma once

#include <chrono>
#include <memory>

#include "wuk/datagram/clock.h"

namespace dgtest {

struct ManualClock {
  explicit ManualClock(wuk::datagram::Duration start = std::chrono::seconds(100))
      : now(wuk::datagram::Instant{} + start) {}
  wuk::datagram::Instant now;
  // The waker of the last timer left pending, and how many times one was.
  wuk::rt::Waker waker;
  int armed = 0;
};

class ManualTimer final : public wuk::datagram::ExpiryTimer {
 public:
  explicit ManualTimer(ManualClock *c) : c_(c) {}
  bool poll_until(wuk::datagram::Instant deadline, wuk::rt::Context &cx) override {
    if (c_->now >= deadline) return true;
    c_->waker = cx.waker();
    ++c_->armed;
    return false;
  }

 private:
  ManualClock *c_;
};

// A decoder runtime reading and sleeping on the clock, which must outlive it.
inline wuk::datagram::DecoderRuntime manual_runtime(ManualClock *c) {
  wuk::datagram::DecoderRuntime r;
  r.now = [c] { return c->now; };
  r.make_timer = [c] {
    return std::unique_ptr<wuk::datagram::ExpiryTimer>(std::make_unique<ManualTimer>(c));
  };
  return r;
}

}  // namespace dgtest
