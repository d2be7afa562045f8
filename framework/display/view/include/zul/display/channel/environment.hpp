// Where the display channel and the display component take their time and
// their timers from. The default is the monotonic clock and GLib timeout
// sources attached to the framework's main context (zul::main_context());
// tests install a clock they advance and timers they fire by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zul::display {

// A running timer; destroying it cancels it.
class PendingTimer {
 public:
  virtual ~PendingTimer() = default;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // Calls fire after delay_ms, and again every delay_ms for as long as it
  // returns true.
  virtual std::unique_ptr<PendingTimer> start(std::uint32_t delay_ms, std::function<bool()> fire) = 0;
};

struct Environment {
  std::function<std::int64_t()> now_us;  // g_get_monotonic_time when empty
  std::shared_ptr<TimerSource> timers;   // GLib timeouts on zul::main_context() when null
};

// The environment of channels and components created from now on (tests).
void set_display_environment(Environment environment);
// The current one, with its defaults filled in.
Environment display_environment();

}  // namespace zul::display
