/*
 * Gives the decoder its standard clock and expiry timer, both from the runtime. SleepTimer creates
 * its sleep at the first poll and resets it only when the deadline changes, so repeated polls keep
 * one running sleep.
 */
#include "wuk/datagram/clock.h"


#include "wuk/runtime/runtime.h"

namespace wuk::datagram {

namespace {
class SleepTimer final : public ExpiryTimer {
 public:
  bool poll_until(Instant deadline, wuk::rt::Context &cx) override {
    if (!sleep_) sleep_.emplace(deadline);
    else if (sleep_->deadline() != deadline) sleep_->reset(deadline);
    return sleep_->poll(cx).ready();
  }

 private:
  std::optional<wuk::rt::Sleep> sleep_;
};
}  // namespace

DecoderRuntime DecoderRuntime::standard() {
  DecoderRuntime r;
  r.now = [] { return wuk::rt::Clock::now(); };
  r.make_timer = [] { return std::unique_ptr<ExpiryTimer>(std::make_unique<SleepTimer>()); };
  return r;
}

}  // namespace wuk::datagram
