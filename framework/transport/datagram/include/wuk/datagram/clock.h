// The datagram decoder's clock: the runtime's steady clock and sleep serve by
// default (DecoderRuntime::standard()); tests drive time by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "wuk/runtime/poll.h"

namespace wuk::datagram {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A reusable sleep until a deadline.
class ExpiryTimer {
 public:
  virtual ~ExpiryTimer() = default;
  // Ready (true) once the deadline has passed; otherwise arranges for the
  // context's task to be woken then and answers pending (false).
  virtual bool poll_until(Instant deadline, wuk::rt::Context &cx) = 0;
};
struct DecoderRuntime {
  std::function<Instant()> now;
  std::function<std::unique_ptr<ExpiryTimer>()> make_timer;
  // The runtime's clock and sleep.
  static DecoderRuntime standard();
};

}  // namespace wuk::datagram
