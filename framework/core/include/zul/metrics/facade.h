// The metrics facade: how every part of the framework records counters,
// gauges and histograms.
//
// Code that records a metric asks the facade for a handle once
// (`register_counter(Key{"read_bytes", {{"channel", "display"}}})`) and then
// updates it as often as it likes. The handle forwards to whatever recorder was
// in effect when it was registered: the recorder set for the current thread
// (LocalRecorderGuard), else the process-wide recorder (set once with
// set_global_recorder), else nothing, in which case the handle is a no-op for
// its whole life. Updating a handle takes no lock in the facade itself.
//
// Recorders implement the Recorder interface; FanoutRecorder passes every
// registration and description on to several of them and hands out handles
// that update all of theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zul/core/enum_text.hpp>

namespace zul::metrics {

enum class MetricKind { Counter = 0, Gauge = 1, Histogram = 2 };

// The units a metric may be described with, in the metric schema's order.
enum class Unit {
  Count,
  Percent,
  Seconds,
  Milliseconds,
  Microseconds,
  Nanoseconds,
  Tebibytes,
  Gibibytes,
  Mebibytes,
  Kibibytes,
  Bytes,
  TerabitsPerSecond,
  GigabitsPerSecond,
  MegabitsPerSecond,
  KilobitsPerSecond,
  BitsPerSecond,
  CountPerSecond,
};

// The schema texts of the kinds and units: the metric schema parses them,
// metric_kind_text and unit_text read them.
inline constexpr auto kMetricKindTexts = zul::enum_texts<MetricKind>({
    {MetricKind::Counter, "counter"},
    {MetricKind::Gauge, "gauge"},
    {MetricKind::Histogram, "histogram"},
});
static_assert(kMetricKindTexts.covers(MetricKind::Counter, MetricKind::Histogram));

inline constexpr auto kUnitTexts = zul::enum_texts<Unit>({
    {Unit::Count, "count"},
    {Unit::Percent, "percent"},
    {Unit::Seconds, "seconds"},
    {Unit::Milliseconds, "milliseconds"},
    {Unit::Microseconds, "microseconds"},
    {Unit::Nanoseconds, "nanoseconds"},
    {Unit::Tebibytes, "tebibytes"},
    {Unit::Gibibytes, "gibibytes"},
    {Unit::Mebibytes, "mebibytes"},
    {Unit::Kibibytes, "kibibytes"},
    {Unit::Bytes, "bytes"},
    {Unit::TerabitsPerSecond, "terabits_per_second"},
    {Unit::GigabitsPerSecond, "gigabits_per_second"},
    {Unit::MegabitsPerSecond, "megabits_per_second"},
    {Unit::KilobitsPerSecond, "kilobits_per_second"},
    {Unit::BitsPerSecond, "bits_per_second"},
    {Unit::CountPerSecond, "count_per_second"},
});
static_assert(kUnitTexts.covers(Unit::Count, Unit::CountPerSecond));

// Schema texts: "count", "percent", ..., "count_per_second".
std::string_view unit_text(Unit unit);
std::optional<Unit> unit_from_text(std::string_view text);
// Debug name, e.g. "Milliseconds".
std::string_view unit_debug_name(Unit unit);
std::string_view metric_kind_text(MetricKind kind);

struct Label {
  std::string key;
  std::string value;
  friend bool operator==(const Label &, const Label &) = default;
  friend auto operator<=>(const Label &, const Label &) = default;
};

// A metric name with an ordered list of labels.
class Key {
 public:
  Key() = default;
  explicit Key(std::string name, std::vector<Label> labels = {})
      : name_(std::move(name)), labels_(std::move(labels)) {}

  const std::string &name() const { return name_; }
  const std::vector<Label> &labels() const { return labels_; }
  std::vector<Label> &labels() { return labels_; }
  std::size_t hash() const;

  friend bool operator==(const Key &, const Key &) = default;

 private:
  std::string name_;
  std::vector<Label> labels_;
};

struct KeyHash {
  std::size_t operator()(const Key &key) const { return key.hash(); }
};

// Where a registration comes from; recorders may ignore it.
struct Metadata {
  std::string_view target;
  std::string_view module;
};

// What a handle forwards its updates to.
class CounterFn {
 public:
  virtual ~CounterFn() = default;
  virtual void increment(std::uint64_t value) = 0;
  // Raises the counter to `value` if that is larger; never lowers it.
  virtual void absolute(std::uint64_t value) = 0;
};

class GaugeFn {
 public:
  virtual ~GaugeFn() = default;
  virtual void increment(double value) = 0;
  virtual void decrement(double value) = 0;
  virtual void set(double value) = 0;
};

class HistogramFn {
 public:
  virtual ~HistogramFn() = default;
  virtual void record(double value) = 0;
  virtual void record_many(double value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) record(value);
  }
};

// Handles are cheap to copy; copies update the same metric. A default
// constructed handle is a no-op.
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterFn> fn) : fn_(std::move(fn)) {}
  void increment(std::uint64_t value = 1) const {
    if (fn_) fn_->increment(value);
  }
  void absolute(std::uint64_t value) const {
    if (fn_) fn_->absolute(value);
  }
  bool is_noop() const { return !fn_; }
  const std::shared_ptr<CounterFn> &fn() const { return fn_; }

 private:
  std::shared_ptr<CounterFn> fn_;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::shared_ptr<GaugeFn> fn) : fn_(std::move(fn)) {}
  void increment(double value) const {
    if (fn_) fn_->increment(value);
  }
  void decrement(double value) const {
    if (fn_) fn_->decrement(value);
  }
  void set(double value) const {
    if (fn_) fn_->set(value);
  }
  bool is_noop() const { return !fn_; }
  const std::shared_ptr<GaugeFn> &fn() const { return fn_; }

 private:
  std::shared_ptr<GaugeFn> fn_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<HistogramFn> fn) : fn_(std::move(fn)) {}
  void record(double value) const {
    if (fn_) fn_->record(value);
  }
  void record_many(double value, std::size_t count) const {
    if (fn_) fn_->record_many(value, count);
  }
  // Duration measurement points: both record the current wall-clock time in
  // seconds since 1970-01-01 UTC (0 before that). A recorder that knows the
  // histogram is a duration reports the time between a start and its stop.
  void start() const;
  void stop() const;
  bool is_noop() const { return !fn_; }
  const std::shared_ptr<HistogramFn> &fn() const { return fn_; }

 private:
  std::shared_ptr<HistogramFn> fn_;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void describe_counter(std::string_view name, std::optional<Unit> unit,
                                std::string_view description) = 0;
  virtual void describe_gauge(std::string_view name, std::optional<Unit> unit,
                              std::string_view description) = 0;
  virtual void describe_histogram(std::string_view name, std::optional<Unit> unit,
                                  std::string_view description) = 0;
  virtual Counter register_counter(const Key &key, const Metadata &metadata) = 0;
  virtual Gauge register_gauge(const Key &key, const Metadata &metadata) = 0;
  virtual Histogram register_histogram(const Key &key, const Metadata &metadata) = 0;
};

// Passes every call on to each member in order. Members that return no-op
// handles are left out of the combined handle, so a metric that only one
// member keeps costs one indirection.
class FanoutRecorder final : public Recorder {
 public:
  explicit FanoutRecorder(std::vector<std::shared_ptr<Recorder>> members)
      : members_(std::move(members)) {}
  void describe_counter(std::string_view name, std::optional<Unit> unit,
                        std::string_view description) override;
  void describe_gauge(std::string_view name, std::optional<Unit> unit,
                      std::string_view description) override;
  void describe_histogram(std::string_view name, std::optional<Unit> unit,
                          std::string_view description) override;
  Counter register_counter(const Key &key, const Metadata &metadata) override;
  Gauge register_gauge(const Key &key, const Metadata &metadata) override;
  Histogram register_histogram(const Key &key, const Metadata &metadata) override;

 private:
  std::vector<std::shared_ptr<Recorder>> members_;
};

// Installs the process-wide recorder. Returns false (and keeps the old one)
// when one is already installed; it can never be replaced or removed.
bool set_global_recorder(std::shared_ptr<Recorder> recorder);
Recorder *global_recorder();

// Makes `recorder` the current thread's recorder until destroyed.
class LocalRecorderGuard {
 public:
  explicit LocalRecorderGuard(Recorder &recorder);
  ~LocalRecorderGuard();
  LocalRecorderGuard(const LocalRecorderGuard &) = delete;
  LocalRecorderGuard &operator=(const LocalRecorderGuard &) = delete;

 private:
  Recorder *previous_;
};

// The thread's recorder, else the global one, else null.
Recorder *current_recorder();

// Registration and description through the current recorder; no-op handles
// (and nothing described) when there is none.
Counter register_counter(const Key &key, const Metadata &metadata = {});
Gauge register_gauge(const Key &key, const Metadata &metadata = {});
Histogram register_histogram(const Key &key, const Metadata &metadata = {});
void describe_counter(std::string_view name, std::optional<Unit> unit, std::string_view description);
void describe_gauge(std::string_view name, std::optional<Unit> unit, std::string_view description);
void describe_histogram(std::string_view name, std::optional<Unit> unit,
                        std::string_view description);

// Seconds since the Unix epoch as a double, 0 before it.
double wall_clock_seconds();

}  // namespace zul::metrics
