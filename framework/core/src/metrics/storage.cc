/*
 * Reads the two UTC clocks used for metrics and works out the change and the elapsed time between
 * two reports of a value.
 */
#include "metrics/storage.h"

#include <time.h>

namespace zul::metrics {

std::int64_t now_utc_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t coarse_utc_micros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::pair<double, double> ReportedValue::update(double v, MonoInstant now) {
  double change = v - value;
  double interval = 0.0;
  // An equal instant leaves 0 too, so a caller that divides by the interval must test it first.
  if (now > at) interval = std::chrono::duration<double>(now - at).count();
  value = v;
  at = now;
  return {change, interval};
}

}  // namespace zul::metrics
