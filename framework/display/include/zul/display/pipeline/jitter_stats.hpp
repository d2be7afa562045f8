// The timing statistics of smooth playback: a time-windowed series of signed
// samples (arrival jitter, grab intervals, clock offsets, lateness, pull
// intervals), and the quantities the playout delay is derived from. Every
// time is µs of the monotonic clock, passed in by the caller.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace zul::display::pipeline {

class JitterStats {
 public:
  explicit JitterStats(std::int64_t window_us) noexcept : window_us_(window_us) {}

  // Appends (now, value) and drops the samples older than now - window (one
  // exactly a window old stays).
  void record(std::int64_t now_us, std::int64_t value);
  // Drops the samples older than now - window.
  void expire(std::int64_t now_us);
  void clear() noexcept { samples_.clear(); }

  std::size_t size() const noexcept { return samples_.size(); }
  bool empty() const noexcept { return samples_.empty(); }
  // Of the absolute values: the mean, the largest, and the sample variance
  // (0 with fewer than two samples). An empty series gives 0 for each.
  double mean() const noexcept;
  std::int64_t max() const noexcept;
  double variance() const noexcept;
  // The signed value at the sorted index nearest to p x (n - 1), halves away
  // from zero (p = 0.95 of 12 samples is index 10); 0 when empty.
  double percentile(double p) const;

 private:
  std::int64_t window_us_;
  std::deque<std::pair<std::int64_t, std::int64_t>> samples_;  // (time, value), oldest first
};

// Derived from the pull intervals: half a pull interval (2000 .. 17000,
// 8333 without samples), the smallest playout buffer, and the limit of the
// audio delay video follows.
std::int64_t half_pull_interval(const JitterStats &pull_interval) noexcept;
std::int64_t min_buffer(const JitterStats &pull_interval) noexcept;
std::int64_t audio_delay_limit(const JitterStats &pull_interval) noexcept;
// The upper median of the last grab intervals; 0 when there are none.
std::int64_t recent_cadence(std::vector<std::int64_t> intervals);
// One pull's step of the buffer toward its target: up by at most 500 µs,
// down by at most 200 µs.
std::int64_t ramp_buffer(std::int64_t buffer_us, std::int64_t target_us) noexcept;

}  // namespace zul::display::pipeline
