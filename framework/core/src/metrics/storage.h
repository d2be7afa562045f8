// Metric storage for the report recorders: plain atomics (EMF reports) and
// atomics that also remember when they were last updated (own-JSON reports).
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "metrics/facade/bucket.h"
#include "metrics/facade/sharded_counter.h"
#include "zul/metrics/facade.h"

namespace zul::metrics {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

// Microseconds since 1970-01-01 00:00:00 UTC.
std::int64_t now_utc_micros();
// The same from the kernel's tick-granular clock (a few milliseconds): cheap
// enough for every metric update.
std::int64_t coarse_utc_micros();

inline double bits_to_double(std::uint64_t bits) { return std::bit_cast<double>(bits); }
inline std::uint64_t double_to_bits(double value) { return std::bit_cast<std::uint64_t>(value); }

class AtomicTimestamp {
 public:
  AtomicTimestamp() : micros_(coarse_utc_micros()) {}
  // The time of an update is taken from the coarse clock (report records show
  // whole seconds), and the write is skipped while that clock has not moved
  // on, so that threads updating the same metric do not fight over the cache
  // line.
  void store() {
    std::int64_t now = coarse_utc_micros();
    if (micros_.load(std::memory_order_relaxed) != now) micros_.store(now, std::memory_order_relaxed);
  }
  std::int64_t load() const { return micros_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> micros_;
};

namespace detail {
inline void atomic_max(std::atomic<std::uint64_t> &a, std::uint64_t value) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < value && !a.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}
inline void atomic_add_double(std::atomic<std::uint64_t> &a, double delta) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, double_to_bits(bits_to_double(cur) + delta),
                                  std::memory_order_relaxed)) {
  }
}
}  // namespace detail

// Plain atomic storage.
class AtomicCounter final : public CounterFn {
 public:
  static constexpr bool kHasTimestamp = false;
  void increment(std::uint64_t v) override { value.add(v); }
  void absolute(std::uint64_t v) override { value.raise_to(v); }
  std::uint64_t read() const { return value.load(); }
  std::uint64_t take() { return value.exchange_zero(); }
  ShardedCounter value;
};

class AtomicGauge final : public GaugeFn {
 public:
  static constexpr bool kHasTimestamp = false;
  void increment(double v) override { detail::atomic_add_double(bits, v); }
  void decrement(double v) override { detail::atomic_add_double(bits, -v); }
  void set(double v) override { bits.store(double_to_bits(v), std::memory_order_relaxed); }
  double read() const { return bits_to_double(bits.load(std::memory_order_relaxed)); }
  double take() { return bits_to_double(bits.exchange(double_to_bits(0.0), std::memory_order_relaxed)); }
  std::atomic<std::uint64_t> bits{double_to_bits(0.0)};
};

class AtomicHistogram final : public HistogramFn {
 public:
  static constexpr bool kHasTimestamp = false;
  void record(double v) override { samples.push(v); }
  AtomicBucket samples;
};

struct AtomicStorage {
  static constexpr bool kTimestamped = false;
  using Counter = AtomicCounter;
  using Gauge = AtomicGauge;
  using Histogram = AtomicHistogram;
  std::shared_ptr<Counter> make_counter() const { return std::make_shared<Counter>(); }
  std::shared_ptr<Gauge> make_gauge() const { return std::make_shared<Gauge>(); }
  std::shared_ptr<Histogram> make_histogram() const { return std::make_shared<Histogram>(); }
};

// Timestamped storage: every update changes the value, then stores the time.
class CounterWithTimestamp final : public CounterFn {
 public:
  static constexpr bool kHasTimestamp = true;
  void increment(std::uint64_t v) override {
    value.add(v);
    last_update.store();
  }
  void absolute(std::uint64_t v) override {
    value.raise_to(v);
    last_update.store();
  }
  std::uint64_t read() const { return value.load(); }
  std::uint64_t take() { return value.exchange_zero(); }
  AtomicTimestamp last_update;
  ShardedCounter value;
};

class GaugeWithTimestamp final : public GaugeFn {
 public:
  static constexpr bool kHasTimestamp = true;
  void increment(double v) override {
    detail::atomic_add_double(bits, v);
    last_update.store();
  }
  void decrement(double v) override {
    detail::atomic_add_double(bits, -v);
    last_update.store();
  }
  void set(double v) override {
    bits.exchange(double_to_bits(v), std::memory_order_relaxed);
    last_update.store();
  }
  double read() const { return bits_to_double(bits.load(std::memory_order_relaxed)); }
  double take() { return bits_to_double(bits.exchange(double_to_bits(0.0), std::memory_order_relaxed)); }
  AtomicTimestamp last_update;
  std::atomic<std::uint64_t> bits{double_to_bits(0.0)};
};

class HistogramWithTimestamp final : public HistogramFn {
 public:
  static constexpr bool kHasTimestamp = true;
  void record(double v) override {
    samples.push(v);
    last_update.store();
  }
  void record_many(double v, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      samples.push(v);
      last_update.store();
    }
  }
  AtomicTimestamp last_update;
  AtomicBucket samples;
};

struct StorageWithTimestamp {
  static constexpr bool kTimestamped = true;
  using Counter = CounterWithTimestamp;
  using Gauge = GaugeWithTimestamp;
  using Histogram = HistogramWithTimestamp;
  std::shared_ptr<Counter> make_counter() const { return std::make_shared<Counter>(); }
  std::shared_ptr<Gauge> make_gauge() const { return std::make_shared<Gauge>(); }
  std::shared_ptr<Histogram> make_histogram() const { return std::make_shared<Histogram>(); }
};

// The recorder's memory of the value it used at the previous rate computation.
struct ReportedValue {
  double value = 0.0;
  MonoInstant at = MonoClock::now();
  // Returns (v - previous value, seconds since the previous computation, 0 if
  // the clock went backwards), then remembers v and `now`.
  std::pair<double, double> update(double v, MonoInstant now = MonoClock::now());
};

}  // namespace zul::metrics
