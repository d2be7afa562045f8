/*
 * Summarises timestamped samples over a sliding window and derives buffering times in microseconds
 * from them. Recording also expires old samples; the statistics themselves drop nothing, so they
 * reflect the last record or expire call. Mean, maximum and variance use magnitudes, while
 * percentile keeps the sign. The free functions turn the mean pull interval into limits, with
 * fixed fallbacks when it is not positive.
 */
#include <zul/display/pipeline/jitter_stats.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zul::display::pipeline {

namespace {
// Magnitudes as doubles: |INT64_MIN| has no i64.
double magnitude(std::int64_t v) noexcept { return std::fabs(static_cast<double>(v)); }
bool mean_usable(const JitterStats &s) noexcept { return !s.empty() && s.mean() > 0; }
}  // namespace

void JitterStats::record(std::int64_t now_us, std::int64_t value) {
  samples_.emplace_back(now_us, value);
  expire(now_us);
}

// Samples must be in time order, as the scan stops at the first one young enough. One exactly
// window_us_ old is kept.
void JitterStats::expire(std::int64_t now_us) {
  // now - window saturates: a window reaching before the clock's origin drops nothing.
  std::int64_t oldest = 0;
  if (__builtin_sub_overflow(now_us, window_us_, &oldest)) oldest = std::numeric_limits<std::int64_t>::min();
  while (!samples_.empty() && samples_.front().first < oldest) samples_.pop_front();
}

double JitterStats::mean() const noexcept {
  if (samples_.empty()) return 0;
  double sum = 0;
  for (const auto &s : samples_) sum += magnitude(s.second);
  return sum / static_cast<double>(samples_.size());
}

// llabs is undefined for INT64_MIN, so that value counts as INT64_MAX.
std::int64_t JitterStats::max() const noexcept {
  std::int64_t m = 0;
  for (const auto &s : samples_) {
    const std::int64_t a = s.second == std::numeric_limits<std::int64_t>::min()
                               ? std::numeric_limits<std::int64_t>::max()
                               : std::llabs(s.second);
    m = std::max(m, a);
  }
  return m;
}

// Divides by n - 1, hence the minimum of two samples: 10 and -14 have mean magnitude 12 and
// variance 8.
double JitterStats::variance() const noexcept {
  if (samples_.size() < 2) return 0;
  const double m = mean();
  double sum = 0;
  for (const auto &s : samples_) sum += (magnitude(s.second) - m) * (magnitude(s.second) - m);
  return sum / static_cast<double>(samples_.size() - 1);
}

// p is a fraction, and the nearest rank is taken: with 5 samples, 0.9 gives round(3.6) = 4, the
// largest.
double JitterStats::percentile(double p) const {
  if (samples_.empty()) return 0;
  std::vector<std::int64_t> v;
  v.reserve(samples_.size());
  for (const auto &s : samples_) v.push_back(s.second);
  std::sort(v.begin(), v.end());
  const double at = std::round(p * static_cast<double>(v.size() - 1));
  const std::size_t i = at <= 0 ? 0 : std::min(v.size() - 1, static_cast<std::size_t>(at));
  return static_cast<double>(v[i]);
}

std::int64_t half_pull_interval(const JitterStats &pull_interval) noexcept {
  if (!mean_usable(pull_interval)) return 8333;
  const double h = pull_interval.mean() * 0.5;
  // The comparison comes before the cast, so a huge mean cannot overflow the integer. A mean of
  // 3000 gives 1500, raised to 2000.
  return std::clamp<std::int64_t>(h >= 17000 ? 17000 : static_cast<std::int64_t>(h), 2000, 17000);
}

std::int64_t min_buffer(const JitterStats &pull_interval) noexcept {
  if (!mean_usable(pull_interval)) return 16666;
  return std::max<std::int64_t>(8000, 2 * half_pull_interval(pull_interval));
}

std::int64_t audio_delay_limit(const JitterStats &pull_interval) noexcept {
  if (!mean_usable(pull_interval)) return 983334;
  return 1'000'000 - 2 * half_pull_interval(pull_interval);
}

std::int64_t recent_cadence(std::vector<std::int64_t> intervals) {
  if (intervals.empty()) return 0;
  std::sort(intervals.begin(), intervals.end());
  // For an even count this is the upper of the two middle values.
  return intervals[intervals.size() / 2];
}

// Moves at most 500 up or 200 down per call, without overshooting: from 10000, a target of 12000
// gives 10500.
std::int64_t ramp_buffer(std::int64_t buffer_us, std::int64_t target_us) noexcept {
  // The gap in unsigned arithmetic: a buffer taken from the server's times
  // (a fixed buffer, an audio delay) may lie anywhere in 64 bits, and the
  // signed difference of two such values overflows; the unsigned one is
  // exact for the larger minus the smaller.
  const auto gap = [](std::int64_t hi, std::int64_t lo) {
    return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  };
  if (target_us > buffer_us) return gap(target_us, buffer_us) > 500 ? buffer_us + 500 : target_us;
  if (target_us < buffer_us) return gap(buffer_us, target_us) > 200 ? buffer_us - 200 : target_us;
  return buffer_us;
}

}  // namespace zul::display::pipeline
