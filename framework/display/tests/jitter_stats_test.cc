// The statistics of smooth playback on a clock moved by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <zul/display/pipeline/jitter_stats.hpp>

namespace {

using namespace zul::display::pipeline;

// In microseconds, like the times handed to record, so 10 s.
constexpr std::int64_t kWindow = 10'000'000;

// Records the values in the order given, one step apart, the first at step_us rather than 0. At
// the default 1 ms step these short lists span a few milliseconds, so none of their samples ages
// out of kWindow.
JitterStats series(std::vector<std::int64_t> values, std::int64_t step_us = 1000) {
  JitterStats s(kWindow);
  std::int64_t t = 0;
  for (std::int64_t v : values) s.record(t += step_us, v);
  return s;
}

// The index is p x (n - 1), rounded. With the two samples {1, 2} and p 0.5 that is 0.5, which
// rounds up to index 1, value 2. No samples give 0.
TEST(JitterStats, PercentileTakesTheNearestSortedIndex) {
  struct Case { std::vector<std::int64_t> values; double p; double want; };
  std::vector<std::int64_t> twelve;  // 11, 10, ..., 0: sorted index i holds i
  for (int i = 11; i >= 0; --i) twelve.push_back(i);
  for (const Case &c : {Case{twelve, 0.95, 10},  // 0.95 x 11 = 10.45
                        Case{twelve, 0.5, 6},    // 5.5 rounds away from zero
                        Case{twelve, 0.9, 10},   // 9.9
                        Case{twelve, 0.0, 0}, Case{twelve, 1.0, 11},
                        Case{{}, 0.95, 0},
                        Case{{-5}, 0.95, -5},
                        Case{{-30, 10, -20}, 0.5, -20},  // signed values sort as they are
                        Case{{1, 2}, 0.5, 2}}) {
    EXPECT_EQ(series(c.values).percentile(c.p), c.want) << c.values.size() << " samples, p " << c.p;
  }
}

// The variance divides by n - 1: {-2, 2, 4, -4} has magnitudes 2, 2, 4, 4, mean 3 and squared
// deviations summing to 4, hence 4 / 3. A single sample gives 0. The magnitude of INT64_MIN is
// 2^63, which a double holds but int64 does not, so max stops at INT64_MAX.
TEST(JitterStats, MomentsAreOfTheAbsoluteValues) {
  struct Case { std::vector<std::int64_t> values; double mean; std::int64_t max; double variance; };
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (const Case &c : {Case{{}, 0, 0, 0}, Case{{-4}, 4, 4, 0}, Case{{-2, 2, 4, -4}, 3, 4, 4.0 / 3},
                        Case{{1, 2, 3}, 2, 3, 1}, Case{{min}, 9223372036854775808.0, std::numeric_limits<std::int64_t>::max(), 0}}) {
    const JitterStats s = series(c.values);
    EXPECT_DOUBLE_EQ(s.mean(), c.mean);
    EXPECT_EQ(s.max(), c.max);
    EXPECT_DOUBLE_EQ(s.variance(), c.variance);
  }
}

TEST(JitterStats, WindowKeepsASampleExactlyItsAgeOld) {
  JitterStats s(2'000'000);
  s.record(1'000'000, 1);
  s.record(2'000'000, 2);
  s.record(3'000'000, 3);  // the first sample is exactly 2 s old: kept
  EXPECT_EQ(s.size(), 3u);
  // One microsecond later the first sample falls out as the new one comes in, so the count stays 3
  // and the smallest value left is 2.
  s.record(3'000'001, 4);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.percentile(0), 2);
  // Moves the window forward without adding a sample.
  s.expire(100'000'000);
  EXPECT_TRUE(s.empty());
  // A window reaching before the clock's origin drops nothing and does not overflow.
  JitterStats early(kWindow);
  // Here time minus window lies below INT64_MIN, and signed overflow is undefined behaviour.
  early.record(std::numeric_limits<std::int64_t>::min() + 5, 1);
  early.record(std::numeric_limits<std::int64_t>::min() + 6, 2);
  EXPECT_EQ(early.size(), 2u);
}

// Half is the mean magnitude / 2, truncated and held within 2000 to 17000; no samples or a zero
// mean give 8333. The buffer is twice half but at least 8000, while the limit is 1000000 minus
// twice half without that floor: for {2000} that is 996000, not 992000.
TEST(JitterStats, DerivedFromThePullInterval) {
  struct Case { std::vector<std::int64_t> pulls; std::int64_t half, min_buffer, limit; };
  for (const Case &c : {Case{{}, 8333, 16666, 983334}, Case{{0, 0}, 8333, 16666, 983334},
                        Case{{16667}, 8333, 16666, 983334}, Case{{16666, 16668}, 8333, 16666, 983334},
                        Case{{8333}, 4166, 8332, 991668},
                        Case{{2000}, 2000, 8000, 996000},      // half floored at 2000
                        Case{{100000}, 17000, 34000, 966000},  // capped at 17000
                        Case{{-33334}, 16667, 33334, 966666}}) {  // the mean is of magnitudes
    const JitterStats s = series(c.pulls);
    EXPECT_EQ(half_pull_interval(s), c.half) << c.pulls.size();
    EXPECT_EQ(min_buffer(s), c.min_buffer) << c.pulls.size();
    EXPECT_EQ(audio_delay_limit(s), c.limit) << c.pulls.size();
  }
}

// Takes index n / 2 of the sorted values. The eight sort to 16, 16, 16, 17, 17, 18, 33, 50, and
// index 4 is 17, so the late 33 and 50 do not pull it up.
TEST(JitterStats, RecentCadenceIsTheUpperMedian) {
  EXPECT_EQ(recent_cadence({}), 0);
  EXPECT_EQ(recent_cadence({7}), 7);
  EXPECT_EQ(recent_cadence({30, 10}), 30);
  EXPECT_EQ(recent_cadence({16, 50, 17, 16, 18, 17, 16, 33}), 17);
}

// A step that would pass the target stops on it, as 17666 -> 18000 does.
TEST(JitterStats, BufferRampsUp500AndDown200PerPull) {
  struct Case { std::int64_t from, target; std::vector<std::int64_t> want; };
  for (const Case &c : {Case{16666, 18000, {17166, 17666, 18000, 18000}},
                        Case{9000, 8000, {8800, 8600, 8400, 8200, 8000, 8000}},
                        Case{70000, 69950, {69950}}, Case{8000, 8000, {8000}},
                        // Buffers a server's times put at the ends of the range.
                        Case{INT64_MIN + 1, 8000, {INT64_MIN + 501, INT64_MIN + 1001}},
                        Case{INT64_MAX, -8000, {INT64_MAX - 200, INT64_MAX - 400}}}) {
    std::int64_t b = c.from;
    // The assignment feeds each result into the next step, so the wanted values form one chain.
    for (std::int64_t w : c.want) EXPECT_EQ(b = ramp_buffer(b, c.target), w) << c.from << " -> " << c.target;
  }
  // From the smallest buffer to the largest adaptive one and back.
  std::int64_t b = 8000;
  // The distance is 62000: 62000 / 500 = 124 steps up and 62000 / 200 = 310 down. The loops end
  // only when the target is hit exactly.
  int up = 0, down = 0;
  while (b != 70000) b = ramp_buffer(b, 70000), ++up;
  while (b != 8000) b = ramp_buffer(b, 8000), ++down;
  EXPECT_EQ(up, 124);
  EXPECT_EQ(down, 310);
}

}  // namespace
