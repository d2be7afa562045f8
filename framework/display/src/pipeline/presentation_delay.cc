/*
 * Turns presentation times into delays in microseconds and picks the screen with the highest
 * refresh rate. Both delay functions end in one range check, which replaces an unusable delay with
 * 0 and reports it. Reports go through a DelayReports object that warns once for each kind of
 * problem, so a clock that keeps failing does not flood the log.
 */
#include <zul/display/pipeline/presentation_delay.hpp>

#include <cmath>
#include <limits>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

namespace zul::display::pipeline {

constexpr auto kDelayDropTexts = zul::enum_texts<DelayDrop>({
    {DelayDrop::NullTimestamp, "CVDisplayLink gave no timestamp"},
    {DelayDrop::NoHostTime, "CVDisplayLink host time is not valid"},
    {DelayDrop::OutOfRange, "delay out of range"},
});
static_assert(kDelayDropTexts.covers(DelayDrop::NullTimestamp, DelayDrop::OutOfRange));

std::string_view delay_drop_text(DelayDrop kind) noexcept { return kDelayDropTexts.text(kind, "delay out of range"); }

DelayReports &DelayReports::process() noexcept {
  static DelayReports reports;
  return reports;
}

void DelayReports::report(DelayDrop kind) noexcept {
  auto &seen = seen_[static_cast<int>(kind)];
  // The exchange sets the flag and reads its old value in one step, so when threads race only one
  // of them logs.
  if (seen.exchange(true, std::memory_order_relaxed)) return;
  ZUL_LOG_WARN(kClockTarget, "Dropping presentation delay samples: {}", delay_drop_text(kind));
}

// Both ends of the range are accepted. A negative delay, meaning a time already past, becomes 0
// and is reported.
std::int64_t checked_delay(std::int64_t delay_us, DelayReports &reports) noexcept {
  if (delay_us >= 0 && delay_us <= kMaxPresentationDelayUs) return delay_us;
  reports.report(DelayDrop::OutOfRange);
  return 0;
}

std::int64_t delay_from_times(std::optional<std::int64_t> presentation_us, std::int64_t now_us,
                              DelayReports &reports) noexcept {
  // A timestamp of 0 is treated like a missing one.
  if (!presentation_us || *presentation_us == 0) {
    reports.report(DelayDrop::NullTimestamp);
    return 0;
  }
  std::int64_t d = 0;
  // Subtraction overflows only when the two signs differ, so the sign of the presentation time
  // tells which limit to use. A presentation time of 5000 at 7000 gives -2000, which the check
  // turns into 0.
  if (__builtin_sub_overflow(*presentation_us, now_us, &d))
    d = *presentation_us < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return checked_delay(d, reports);
}

std::int64_t delay_from_seconds(double target_s, double now_s, DelayReports &reports) noexcept {
  const double us = (target_s - now_s) * 1'000'000.0;
  std::int64_t d = 0;
  // Casting NaN or a value outside the 64-bit range to an integer is undefined, so those cases are
  // settled before the cast. NaN becomes a delay of 0 without a report.
  if (std::isnan(us)) d = 0;
  else if (us >= 9223372036854775807.0) d = std::numeric_limits<std::int64_t>::max();
  else if (us <= -9223372036854775808.0) d = std::numeric_limits<std::int64_t>::min();
  else d = static_cast<std::int64_t>(us);
  return checked_delay(d, reports);
}

std::optional<std::size_t> select_screen(std::span<const ScreenInfo> screens) {
  if (screens.empty()) {
    ZUL_LOG_INFO(kClockTarget, "No screens available");
    return std::nullopt;
  }
  std::size_t best = 0;
  double best_hz = 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    double hz = screens[i].refresh_hz;
    // Written as a negation so that NaN is caught along with zero and negative rates.
    if (!(hz > 0)) {
      ZUL_LOG_DEBUG(kClockTarget, "Screen refresh rate not available for '{}', defaulting to {} Hz", screens[i].name,
                    kDefaultRefreshHz);
      hz = kDefaultRefreshHz;
    }
    // The strict comparison keeps the earliest screen on a tie: rates of 60, 144 and 144 select
    // index 1.
    if (i == 0 || hz > best_hz) {
      best = i;
      best_hz = hz;
    }
  }
  ZUL_LOG_INFO(kClockTarget, "Selected screen '{}' ({:.2f} Hz)", screens[best].name, best_hz);
  return best;
}

}  // namespace zul::display::pipeline
