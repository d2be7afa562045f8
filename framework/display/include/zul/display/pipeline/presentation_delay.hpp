// What the display-link clock decides without a toolkit: which screen it
// follows, and the presentation delay a tick reports (the time from now until
// the frame being prepared reaches the screen). Delays delivered are always
// 0 .. 100000 µs; a tick whose timing is missing or out of range delivers 0,
// and each kind of such drop is warned about once (per process by default).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zul::display::pipeline {

inline constexpr std::string_view kClockTarget = "ZUL:cocoa-clock";
inline constexpr std::int64_t kMaxPresentationDelayUs = 100000;
// The timer that paces rendering while no screen's refresh can be followed.
inline constexpr std::int64_t kFallbackTimerIntervalMs = 16;
// Refresh rate assumed for a screen that does not report one.
inline constexpr double kDefaultRefreshHz = 60.0;

enum class DelayDrop {
  NullTimestamp,  // "CVDisplayLink gave no timestamp"
  NoHostTime,     // "CVDisplayLink host time is not valid"
  OutOfRange,     // "delay out of range"
};
std::string_view delay_drop_text(DelayDrop kind) noexcept;

// The once-flags of the three drop kinds. `process()` is the one the clocks
// use; tests make their own to see the first warning of each kind.
class DelayReports {
 public:
  static DelayReports &process() noexcept;
  // Logs "Dropping presentation delay samples: <text>" the first time a kind is seen.
  void report(DelayDrop kind) noexcept;

 private:
  std::atomic<bool> seen_[3] = {false, false, false};
};

// `delay_us` when it is within 0 .. 100000, else 0 with an out-of-range report.
std::int64_t checked_delay(std::int64_t delay_us, DelayReports &reports = DelayReports::process()) noexcept;

// The delay of a tick from the predicted presentation time and the current
// time of the same clock, both µs; a missing presentation time (none or 0,
// as a frame clock gives before it has timings) is a null-timestamp report.
std::int64_t delay_from_times(std::optional<std::int64_t> presentation_us, std::int64_t now_us,
                              DelayReports &reports = DelayReports::process()) noexcept;

// The delay from a target and a current time in seconds (a display link's
// media times): converted with saturation, NaN giving 0 before the range check.
std::int64_t delay_from_seconds(double target_s, double now_s,
                                DelayReports &reports = DelayReports::process()) noexcept;

struct ScreenInfo {
  std::string name;
  double refresh_hz = 0;  // 0: the screen does not report its rate
};

// The screen to follow: the highest refresh rate, the first of equals; none
// (with "No screens available") when there is no screen.
std::optional<std::size_t> select_screen(std::span<const ScreenInfo> screens);

}  // namespace zul::display::pipeline
