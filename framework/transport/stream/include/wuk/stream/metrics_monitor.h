// Aggregates samples of a connection's statistics per metric and writes one
// summary line per report. One tracker per monitored connection, used by one
// task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wuk::transport {

// Typed samples are folded into running statistics, and the metric's type fixes its name, unit,
// sample type and aggregation at compile time. MetricsTracker::update looks up the aggregator
// under the metric's name, creating it on first use, and hands it the sample as a double. A
// counter's aggregator turns successive readings into differences, while a gauge's takes them
// unchanged; both feed an AggregatorState, which the section writers render as text. Nothing here
// locks, so updates and reports on one tracker must not overlap.
enum class MetricUnit : std::uint8_t { Bytes = 0, Count = 1, Milliseconds = 2 };
std::string_view to_text(MetricUnit unit);

enum class Aggregation { Counter, Gauge };

// Unit and Agg are bare enumerator names that the macro qualifies itself, so a misspelt one fails
// to compile.
#define WUK_METRIC(Type, Name, Unit, Sample, Agg)                        \
  struct Type {                                                          \
    static constexpr std::string_view NAME = Name;                       \
    static constexpr MetricUnit UNIT = MetricUnit::Unit;                 \
    static constexpr Aggregation AGGREGATION = Aggregation::Agg;         \
    using Sample_ = Sample;                                              \
  };
WUK_METRIC(PacketsLost, "pkts_lost", Count, std::uint64_t, Counter)
WUK_METRIC(PacketsSent, "pkts_sent", Count, std::uint64_t, Counter)
WUK_METRIC(SmoothedRtt, "srtt", Milliseconds, double, Gauge)
WUK_METRIC(BytesReceived, "bytes_recv", Bytes, std::uint64_t, Counter)
WUK_METRIC(PacketsReceived, "pkts_recv", Count, std::uint64_t, Counter)
WUK_METRIC(CongestionEvents, "cong_events", Count, std::uint64_t, Counter)
WUK_METRIC(Mss, "mss", Bytes, std::uint16_t, Gauge)
WUK_METRIC(Mtu, "mtu", Bytes, std::uint16_t, Gauge)
WUK_METRIC(Rtt, "rtt", Milliseconds, double, Gauge)
WUK_METRIC(Cwnd, "cwnd", Bytes, std::uint64_t, Gauge)
WUK_METRIC(BytesLost, "bytes_lost", Bytes, std::uint64_t, Counter)
WUK_METRIC(BytesSent, "bytes_sent", Bytes, std::uint64_t, Counter)
#undef WUK_METRIC

// Interface through which the tracker drives the aggregator of any metric.
class MetricAggregatorExt {
 public:
  // Virtual because the tracker owns its aggregators through pointers to this base.
  virtual ~MetricAggregatorExt() = default;
  virtual void reset() = 0;
  virtual void update_raw(double sample) = 0;
  virtual void write_report(std::string &out) const = 0;
};

// Running statistics of one metric (Welford's method).
struct AggregatorState {
  // The previous raw reading of a counter, from which the next difference is taken; update_raw
  // leaves it unset for gauges.
  std::optional<double> last;
  double min = 0;
  double max = 0;
  std::uint64_t count = 0;
  double mean = 0;
  // Sum of squared deviations from the mean, not yet a variance: samples 2, 4 and 6 have mean 4
  // and a sum of 8.
  double m2 = 0;

  AggregatorState() { reset(); }
  void reset();
  void add(double v);
};

template <typename Metric>
class MetricAggregator final : public MetricAggregatorExt {
 public:
  void reset() override { state_.reset(); }
  void update_raw(double x) override;
  void write_report(std::string &out) const override;
  const AggregatorState &state() const { return state_; }

 private:
  AggregatorState state_;
};

class MetricsTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // Sample_ is a nested type, so Metric cannot be deduced and callers must name it, as in
  // update<Mss>(1400).
  template <typename Metric>
  void update(typename Metric::Sample_ sample) {
    find_or_create(Metric::NAME, [] { return std::make_unique<MetricAggregator<Metric>>(); })
        .update_raw(static_cast<double>(sample));
  }

  // The report text, valid until the tracker's next change.
  const std::string &report() { return report_at(Clock::now()); }
  const std::string &report_at(Clock::time_point now);

  std::size_t num_aggregators() const { return aggregators_.size(); }
  std::string debug_text() const;

 private:
  template <typename Make>
  MetricAggregatorExt &find_or_create(std::string_view name, Make make) {
    for (auto &[n, agg] : aggregators_) {
      if (n.size() == name.size() && n == name) return *agg;
    }
    // Reached only for a name not seen before, so the vector keeps the order of first updates. The
    // aggregator sits behind a unique_ptr, so its address survives growth of the vector.
    aggregators_.emplace_back(name, make());
    return *aggregators_.back().second;
  }

  std::vector<std::pair<std::string_view, std::unique_ptr<MetricAggregatorExt>>> aggregators_;
  std::string buffer_;
  std::optional<Clock::time_point> last_report_tick_;
};

// Appends one report section for a metric with the given statistics.
void write_counter_section(std::string &out, std::string_view name, MetricUnit unit, const AggregatorState &s);
void write_gauge_section(std::string &out, std::string_view name, MetricUnit unit, const AggregatorState &s);

template <typename Metric>
void MetricAggregator<Metric>::update_raw(double x) {
  double v = x;
  if constexpr (Metric::AGGREGATION == Aggregation::Counter) {
    // Must run before last is overwritten. Readings 10, 15 and 18 add 10, 5 and 3: with no
    // previous reading the first counts in full, and a falling reading adds a negative value.
    if (state_.last) v = x - *state_.last;
    state_.last = x;
  }
  state_.add(v);
}

template <typename Metric>
void MetricAggregator<Metric>::write_report(std::string &out) const {
  if constexpr (Metric::AGGREGATION == Aggregation::Counter) {
    write_counter_section(out, Metric::NAME, Metric::UNIT, state_);
  } else {
    write_gauge_section(out, Metric::NAME, Metric::UNIT, state_);
  }
}

}  // namespace wuk::transport
