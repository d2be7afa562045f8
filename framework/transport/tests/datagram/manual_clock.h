// A hand-driven clock for the datagram decoder, shared by its tests, its
// fuzzer and its benchmark: time moves only when the caller moves `now`, so
// recovery waits and expiries happen at exact, repeatable points.
#pragma once

#include <chrono>
#include <memory>

#include "wuk/datagram/clock.h"

namespace dgtest {

struct ManualClock {
  explicit ManualClock(zul::transport::datagrams::Duration start = std::chrono::seconds(100))
      : now(zul::transport::datagrams::Instant{} + start) {}
  zul::transport::datagrams::Instant now;
  // The waker of the last timer left pending, and how many times one was.
  wuk::rt::Waker waker;
  int armed = 0;
};

class ManualTimer final : public zul::transport::datagrams::ExpiryTimer {
 public:
  explicit ManualTimer(ManualClock *c) : c_(c) {}
  bool poll_until(zul::transport::datagrams::Instant deadline, wuk::rt::Context &cx) override {
    if (c_->now >= deadline) return true;
    c_->waker = cx.waker();
    ++c_->armed;
    return false;
  }

 private:
  ManualClock *c_;
};

// A decoder runtime reading and sleeping on the clock, which must outlive it.
inline zul::transport::datagrams::DecoderRuntime manual_runtime(ManualClock *c) {
  zul::transport::datagrams::DecoderRuntime r;
  r.now = [c] { return c->now; };
  r.make_timer = [c] {
    return std::unique_ptr<zul::transport::datagrams::ExpiryTimer>(std::make_unique<ManualTimer>(c));
  };
  return r;
}

}  // namespace dgtest
