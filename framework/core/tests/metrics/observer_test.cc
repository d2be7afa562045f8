/*
 * Checks the in-process observer, the statistics of its snapshots, and the two containers for
 * samples, QuantileSketch and AtomicBucket. In the observer tests, values go in through handles
 * registered with the recorder and come out through the observer built together with it; a
 * hand-moved clock drives time windows and gauge rates. The rate logic is also compared with a
 * small independent model over a random walk. The sketch is measured against sorted data, and the
 * bucket is drained while four threads write to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "metrics/facade/bucket.h"
#include "metrics/facade/sketch.h"
#include "metrics/observer.h"

namespace zul::metrics {
namespace {

// Time that moves only when told to. It starts an hour after the epoch, which leaves room to step
// backwards.
struct FakeClock {
  MonoInstant now = MonoInstant{} + std::chrono::hours(1);
  MonoNow fn() {
    // The returned function captures this, so the clock must stay at its address and outlive
    // whatever was built with it.
    return [this] { return now; };
  }
  void advance(double seconds) {
    now += std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(seconds));
  }
};

// One metric per observer setting: a small ring, a time window, all defaults, explicitly disabled,
// and no observer table at all.
schema::Schema observed_schema() {
  return schema::parse_toml(R"(
[h3]
kind = "histogram"
observer = { max_size = 3 }
[win]
kind = "histogram"
observer = { max_size = 100, time_window = 10 }
[plain]
kind = "histogram"
observer = {}
[g]
kind = "gauge"
observer = {}
[c]
kind = "counter"
observer = {}
[off]
kind = "counter"
observer = { enabled = false }
[unobserved]
kind = "histogram"
)").value();
}

class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() {
    auto [obs, rec] = ObserverBuilder().schema(observed_schema()).clock(clock_.fn()).build();
    observer_ = std::make_unique<Observer>(obs);
    recorder_ = rec;
  }
  // Declared before the observer and recorder so that it is destroyed after them; both were built
  // with a function that points into it.
  FakeClock clock_;
  std::unique_ptr<Observer> observer_;
  std::shared_ptr<ObserverRecorder> recorder_;
};

// The same labels in a different order must lead to the same stored metric.
TEST_F(ObserverTest, LabelOrderDoesNotMatter) {
  Histogram h = recorder_->register_histogram(Key("plain", {{"connection", "a"}, {"channel", "b"}}), {});
  h.record(4);
  auto found = observer_->get_histogram(Key("plain", {{"channel", "b"}, {"connection", "a"}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->snapshot().values(), std::vector<double>{4});
}

TEST_F(ObserverTest, RingKeepsTheNewestSamples) {
  Histogram h = recorder_->register_histogram(Key("h3"), {});
  // The ring holds 3 samples, so the fourth pushes out the 1.
  for (double v : {1, 2, 3, 4}) h.record(v);
  EXPECT_EQ(observer_->get_histogram(Key("h3"))->snapshot().values(), (std::vector<double>{2, 3, 4}));
  Histogram p = recorder_->register_histogram(Key("plain"), {});
  for (int i = 0; i < 100; ++i) p.record(i);
  EXPECT_EQ(observer_->get_histogram(Key("plain"))->snapshot().size(), 60u);  // default size
}

// Samples are recorded at 0, 5 and 10 s with a 10 s window. A sample whose age has reached the
// window is out, so the limit itself is exclusive.
TEST_F(ObserverTest, TimeWindowDropsOldSamplesForGood) {
  Histogram h = recorder_->register_histogram(Key("win"), {});
  h.record(1);
  clock_.advance(5);
  h.record(2);
  clock_.advance(5);  // the first sample is exactly 10 s old now
  h.record(3);
  auto obs = observer_->get_histogram(Key("win"));
  EXPECT_EQ(obs->snapshot().values(), (std::vector<double>{2, 3}));
  clock_.advance(-9);  // the clock cannot bring a dropped sample back
  EXPECT_EQ(obs->snapshot().values(), (std::vector<double>{2, 3}));
  // The clock stood at 1 s and now reads 15 s: the sample from 5 s is exactly 10 s old and goes,
  // the one from 10 s stays.
  clock_.advance(9 + 5);
  EXPECT_EQ(obs->snapshot().values(), (std::vector<double>{3}));
}

TEST_F(ObserverTest, CountersAndUnobservedMetrics) {
  Counter c = recorder_->register_counter(Key("c"), {});
  c.increment(8);
  // An absolute value below the current one is ignored: the counter stays at 8 here and rises to
  // 10 with the next call.
  c.absolute(5);
  EXPECT_EQ(observer_->get_counter(Key("c"))->value(), 8u);
  c.absolute(10);
  EXPECT_EQ(observer_->get_counter(Key("c"))->value(), 10u);
  EXPECT_TRUE(recorder_->register_counter(Key("off"), {}).is_noop());
  EXPECT_TRUE(recorder_->register_histogram(Key("unobserved"), {}).is_noop());
  EXPECT_FALSE(observer_->get_histogram(Key("unobserved")));
  EXPECT_FALSE(observer_->get_gauge(Key("g")));  // observed but not registered yet
}

// The rate the gauge should report, computed independently: an exponential
// moving average with a 60 s time constant, updated at most once a second,
// whose weight never exceeds 1.
struct ReferenceRate {
  // Both are empty until the first step, which only starts the measurement.
  std::optional<double> rate;
  std::optional<double> last;
  // Sum of the gauge changes since the last step that updated the rate.
  double pending = 0;
  void step(double t) {
    if (!last) {
      // Leaves pending alone, so the change that started the rate counts in the next interval.
      rate = 0;
      last = t;
      return;
    }
    double e = t - *last;
    // Neither pending nor last moves here, so short steps add up until a full second has passed.
    if (e < 1) return;
    double r = pending / e;
    // The weight reaches 1 after 60 s. Without the cap, a longer pause would carry the average
    // beyond the measured rate.
    r = *rate + (r - *rate) * std::min(1.0, e / 60);
    // A falling gauge reports 0 instead of a negative rate.
    rate = r > 0 ? r : 0;
    pending = 0;
    last = t;
  }
};

TEST_F(ObserverTest, GaugeRatesFollowTheReference) {
  Gauge g = recorder_->register_gauge(Key("g"), {});
  auto obs = observer_->get_gauge(Key("g"));
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->rate(), 0.0);  // never updated: no rate yet

  g.set(5);
  EXPECT_EQ(obs->rate(), 0.0);
  clock_.advance(1);
  g.set(7);
  // The change to 5 started the rate and is still pending, so the whole 7 counts over one second:
  // 0 + (7 - 0) * 1/60.
  EXPECT_NEAR(obs->rate(), 7.0 / 60.0, 1e-12);
  clock_.advance(0.5);
  EXPECT_NEAR(obs->rate(), 7.0 / 60.0, 1e-12);  // same second: unchanged
  clock_.advance(29.5);
  // Nothing changed in 30 s, so the measured rate is 0 with weight 30/60: 7/60 * (1 - 0.5) =
  // 7/120.
  EXPECT_NEAR(obs->rate(), 7.0 / 120.0, 1e-12);  // 30 quiet seconds halve it
  clock_.advance(90);
  EXPECT_EQ(obs->rate(), 0.0);  // a long pause: the measured rate, 0

  // Random walk against the reference.
  ReferenceRate ref;
  // A separate clock and observer keep the gauge history above out of the random walk.
  FakeClock clock2;
  auto [obs2, rec2] = ObserverBuilder().schema(observed_schema()).clock(clock2.fn()).build();
  Gauge g2 = rec2->register_gauge(Key("g"), {});
  std::mt19937 rng(7);
  // Steps of 0 to 5 s cover both those under a second, which must not update the rate, and longer
  // ones. Changes lean upwards so that the rate is often above 0.
  std::uniform_real_distribution<double> dv(-3, 10), dt(0, 5);
  double t = 0, value = 0;
  for (int i = 0; i < 500; ++i) {
    double dtv = dt(rng);
    t += dtv;
    clock2.advance(dtv);
    double x = dv(rng);
    switch (i % 3) {
      // A set contributes the difference from the previous value, while increments and decrements
      // contribute their argument.
      case 0: ref.pending += x - value; value = x; g2.set(x); break;
      case 1: ref.pending += x; value += x; g2.increment(x); break;
      default: ref.pending -= x; value -= x; g2.decrement(x); break;
    }
    ref.step(t);
    ASSERT_NEAR(obs2.get_gauge(Key("g"))->value(), value, 1e-9);
  }
  // The comma expression steps the model to the current time before its rate is read.
  EXPECT_NEAR(obs2.get_gauge(Key("g"))->rate(), (ref.step(t), *ref.rate), 1e-9);
}

TEST_F(ObserverTest, LongPauseNeverExtrapolatesPastTheMeasuredRate) {
  Gauge g = recorder_->register_gauge(Key("g"), {});
  g.set(0);  // starts the rate at 0
  clock_.advance(120);
  g.increment(120);  // 1 per second over the pause
  // 120 over 120 s is 1 per second. An uncapped weight of 120/60 = 2 would give 2.
  EXPECT_DOUBLE_EQ(observer_->get_gauge(Key("g"))->rate(), 1.0);
}

TEST_F(ObserverTest, DecreasingGaugeHasNoRate) {
  Gauge g = recorder_->register_gauge(Key("g"), {});
  for (int i = 0; i < 5; ++i) {
    g.decrement(3);
    clock_.advance(2);
  }
  EXPECT_EQ(observer_->get_gauge(Key("g"))->rate(), 0.0);
}

TEST(Snapshot, Statistics) {
  Snapshot s({40, 10, 30, 20});
  EXPECT_EQ(s.quantile(0.5), 25);
  EXPECT_EQ(s.quantile(0), 10);
  EXPECT_EQ(s.quantile(1), 40);
  EXPECT_NEAR(s.quantile(0.9), 37, 1e-12);
  EXPECT_EQ(s.min(), 10);
  EXPECT_EQ(s.max(), 40);
  Snapshot one({7});
  // Values of q outside 0 to 1 are accepted too; with one sample the answer is that sample.
  for (double q : {-1.0, 0.0, 0.3, 1.0, 2.0}) EXPECT_EQ(one.quantile(q), 7);
  Snapshot empty;
  EXPECT_EQ(empty.quantile(0.5), 0);
  // The sum and average of nothing are negative zero. An equality check could not show this, as
  // -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(empty.sum()));
  EXPECT_TRUE(std::signbit(empty.average()));
  EXPECT_EQ(empty.min(), 0);
  EXPECT_EQ(empty.max(), 0);
  Snapshot odd({3, 1, 2});
  EXPECT_EQ(odd.sum(), 6);
  EXPECT_EQ(odd.average(), 2);
  EXPECT_EQ(odd.quantile(0.25), 1.5);
}

// Samples are sorted by a total order in which the sign counts even for zeros and NaNs. The checks
// use isnan and signbit because NaN equals nothing and the two zeros compare equal.
TEST(Snapshot, TotalOrder) {
  double nan = std::nan("");
  Snapshot s({1.0, -nan, INFINITY, -0.0, nan, 0.0, -INFINITY});
  const auto &v = s.values();
  ASSERT_EQ(v.size(), 7u);
  EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
  EXPECT_EQ(v[1], -INFINITY);
  EXPECT_TRUE(v[2] == 0 && std::signbit(v[2]));
  EXPECT_TRUE(v[3] == 0 && !std::signbit(v[3]));
  EXPECT_EQ(v[4], 1.0);
  EXPECT_EQ(v[5], INFINITY);
  EXPECT_TRUE(std::isnan(v[6]) && !std::signbit(v[6]));
}

// The summary answers each quantile within its relative accuracy of the true
// sample at rank floor(q * (n - 1)).
TEST(QuantileSketch, RelativeAccuracyOnRandomData) {
  // A fixed seed makes the data repeatable. The first round is positive and strongly skewed, the
  // second mixes both signs.
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> pos(3.0, 2.0);
  std::uniform_real_distribution<double> mixed(-1000, 1000);
  for (int round = 0; round < 2; ++round) {
    QuantileSketch sketch;
    std::vector<double> data;
    for (int i = 0; i < 20000; ++i) {
      double v = round == 0 ? pos(rng) : mixed(rng);
      data.push_back(v);
      sketch.add(v);
    }
    std::sort(data.begin(), data.end());
    for (double q : {0.0, 0.01, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0}) {
      // The cast cuts off the fraction: for q = 0.25 the rank is 4999.75, so the sample at index
      // 4999 is the true answer.
      double truth = data[static_cast<std::size_t>(q * (data.size() - 1))];
      double got = *sketch.quantile(q);
      // The bound is relative to the true value, with a little room above 1e-4 for rounding.
      EXPECT_LE(std::fabs(got - truth), std::fabs(truth) * 1.0001e-4) << "q=" << q << " round " << round;
    }
  }
  QuantileSketch none;
  none.add(INFINITY);
  none.add(std::nan(""));
  // Infinities and NaNs are left out of the sketch, so it still counts as empty and has no
  // quantile.
  EXPECT_FALSE(none.quantile(0.5));
  QuantileSketch tiny;
  tiny.add(1e-12);
  // Values this close to zero are answered as exactly 0.
  EXPECT_EQ(*tiny.quantile(0.5), 0.0);
}

TEST(QuantileSketch, BinLimitOnlyCostsLowEndAccuracy) {
  QuantileSketch sketch(0.0001, 100);
  for (int i = 1; i <= 100000; ++i) sketch.add(static_cast<double>(i));
  // 100000 distinct values do not fit into 100 bins at this accuracy, yet the highest quantiles
  // must keep their 1e-4 relative bound.
  EXPECT_NEAR(*sketch.quantile(1.0), 100000.0, 100000.0 * 1e-4);
  EXPECT_NEAR(*sketch.quantile(0.9999), 99991.0, 99991.0 * 1e-4);
}

// Each writer pushes its own range of 10000 numbers, so the sorted result must be exactly 0 to
// 39999; a lost or repeated sample shows up in the size or as a mismatch.
TEST(AtomicBucket, EverySampleIsTakenExactlyOnce) {
  AtomicBucket bucket;
  std::atomic<bool> done{false};
  std::vector<double> taken;
  std::thread reader([&] {
    while (!done.load()) {
      auto part = bucket.take();
      taken.insert(taken.end(), part.begin(), part.end());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&bucket, t] {
      for (int i = 0; i < 10000; ++i) bucket.push(t * 10000 + i);
    });
  }
  for (auto &w : writers) w.join();
  // Set only after the writers have finished. The reader may still leave after a take that missed
  // the last pushes, so the bucket is drained once more below.
  done = true;
  // From here on the main thread may use taken, which until now belonged to the reader.
  reader.join();
  auto rest = bucket.take();
  taken.insert(taken.end(), rest.begin(), rest.end());
  std::sort(taken.begin(), taken.end());
  ASSERT_EQ(taken.size(), 40000u);
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(taken[i], i);
}

}  // namespace
}  // namespace zul::metrics
