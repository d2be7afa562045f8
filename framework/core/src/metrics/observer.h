// The metrics observer: recent values of the metrics the schema marks as
// observed, kept in memory so the framework can read them back while a session
// runs (dashboard, responsiveness summary, C callers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "metrics/facade/bucket.h"
#include "metrics/facade/registry.h"
#include "metrics/schema.h"
#include "metrics/storage.h"
#include "zul/metrics/facade.h"

namespace zul::metrics {

using MonoNow = std::function<MonoInstant()>;

// Sorted samples with their statistics.
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::vector<double> values);
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  double min() const { return values_.empty() ? 0.0 : values_.front(); }
  double max() const { return values_.empty() ? 0.0 : values_.back(); }
  double sum() const;
  double average() const;
  double quantile(double q) const;
  const std::vector<double> &values() const { return values_; }

 private:
  std::vector<double> values_;
};

// Sorts ascending by the IEEE 754 total order, stably.
void sort_total_order(std::vector<double> &values);

// Key with labels sorted by key, then value.
Key normalize(const Key &key);

class ObservedCounter final : public CounterFn {
 public:
  void increment(std::uint64_t v) override { value_.fetch_add(v, std::memory_order_relaxed); }
  void absolute(std::uint64_t v) override { detail::atomic_max(value_, v); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class GaugeImpl final : public GaugeFn {
 public:
  explicit GaugeImpl(MonoNow now) : now_(std::move(now)) {}
  void increment(double v) override;
  void decrement(double v) override;
  void set(double v) override;
  double value() const;
  // Brings the rate up to date and returns it (0 when there is none yet).
  double rate();

 private:
  void rate_step();  // caller holds mutex_
  MonoNow now_;
  mutable std::mutex mutex_;
  std::optional<double> rate_;
  std::optional<MonoInstant> last_rate_update_;
  double value_ = 0.0;
  double pending_delta_ = 0.0;
};

class HistogramImpl final : public HistogramFn {
 public:
  HistogramImpl(std::size_t capacity, std::optional<std::chrono::nanoseconds> window, MonoNow now);
  void record(double v) override;
  // Current samples, sorted; drops those older than the window for good.
  std::vector<double> read();

 private:
  struct Sample {
    double value;
    MonoInstant at;
  };
  MonoNow now_;
  std::optional<std::chrono::nanoseconds> window_;
  SpinLock mutex_;  // held only for a ring write or a copy
  std::vector<Sample> ring_;  // fixed capacity, allocated once
  std::size_t head_ = 0;      // oldest sample
  std::size_t size_ = 0;
};

struct HistogramSettings {
  std::size_t max_size = 60;
  std::optional<std::chrono::nanoseconds> time_window;
};

class CounterObserver {
 public:
  explicit CounterObserver(std::shared_ptr<ObservedCounter> h) : h_(std::move(h)) {}
  std::uint64_t value() const { return h_->value(); }

 private:
  std::shared_ptr<ObservedCounter> h_;
};

class GaugeObserver {
 public:
  explicit GaugeObserver(std::shared_ptr<GaugeImpl> h) : h_(std::move(h)) {}
  double value() const { return h_->value(); }
  double rate() const { return h_->rate(); }

 private:
  std::shared_ptr<GaugeImpl> h_;
};

class HistogramObserver {
 public:
  explicit HistogramObserver(std::shared_ptr<HistogramImpl> h) : h_(std::move(h)) {}
  Snapshot snapshot() const { return Snapshot(h_->read()); }

 private:
  std::shared_ptr<HistogramImpl> h_;
};

struct ObserverStorage {
  using Counter = ObservedCounter;
  using Gauge = GaugeImpl;
  using Histogram = HistogramImpl;
};

struct ObserverInner {
  MonoNow now;
  std::unordered_map<std::string, HistogramSettings> histogram_settings;
  std::unordered_set<std::string> counter_names, gauge_names, histogram_names;
  ShardedTable<ObservedCounter> counters;
  ShardedTable<GaugeImpl> gauges;
  ShardedTable<HistogramImpl> histograms;
};

class Observer {
 public:
  explicit Observer(std::shared_ptr<ObserverInner> inner) : inner_(std::move(inner)) {}
  std::optional<CounterObserver> get_counter(const Key &key) const;
  std::optional<GaugeObserver> get_gauge(const Key &key) const;
  std::optional<HistogramObserver> get_histogram(const Key &key) const;
  const std::shared_ptr<ObserverInner> &inner() const { return inner_; }

 private:
  std::shared_ptr<ObserverInner> inner_;
};

// The observer seen as a metrics recorder.
class ObserverRecorder final : public Recorder {
 public:
  explicit ObserverRecorder(std::shared_ptr<ObserverInner> inner) : inner_(std::move(inner)) {}
  void describe_counter(std::string_view, std::optional<Unit>, std::string_view) override {}
  void describe_gauge(std::string_view, std::optional<Unit>, std::string_view) override {}
  void describe_histogram(std::string_view, std::optional<Unit>, std::string_view) override {}
  Counter register_counter(const Key &key, const Metadata &metadata) override;
  Gauge register_gauge(const Key &key, const Metadata &metadata) override;
  Histogram register_histogram(const Key &key, const Metadata &metadata) override;

 private:
  std::shared_ptr<ObserverInner> inner_;
};

class ObserverBuilder {
 public:
  ObserverBuilder();
  ObserverBuilder &schema(const schema::Schema &schema);
  // Tests drive time themselves.
  ObserverBuilder &clock(MonoNow now);
  std::pair<Observer, std::shared_ptr<ObserverRecorder>> build();

 private:
  std::shared_ptr<ObserverInner> inner_;
};

}  // namespace zul::metrics
