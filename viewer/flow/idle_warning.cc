/*
 * Decides what an idle warning leads to, with a withdrawn deadline checked before running
 * transfers, and formats the time left.
 */
#include "flow/idle_warning.hpp"

#include <cmath>
#include <cstdio>

namespace zul::viewer {

std::string idle_countdown_text(double seconds) {
  // Zero, negative and NaN input all give 0:00; 125.9 seconds is cut to 125 and reads 2:05.
  long long r = seconds > 0 ? static_cast<long long>(std::trunc(seconds)) : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", r / 60, r % 60);
  return buf;
}

IdleWarningAction idle_warning_action(std::optional<std::int64_t> deadline_us, std::int64_t now_us,
                                      bool transfers_running) {
  if (!deadline_us) return {IdleWarningAction::Kind::Withdraw, {}};
  if (transfers_running) return {IdleWarningAction::Kind::ResetTimer, {}};
  // Whole seconds first, so a microsecond's rounding never shows.
  return {IdleWarningAction::Kind::Warn, idle_countdown_text(static_cast<double>((*deadline_us - now_us) / 1'000'000))};
}

}  // namespace zul::viewer
