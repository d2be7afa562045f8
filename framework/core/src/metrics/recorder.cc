/*
 * Records metrics into a registry and turns them into periodic reports, either one own-JSON line
 * or one EMF line per entry. Registration hands out handles into the registry; write_report()
 * takes a snapshot, builds and serializes the records, writes them and then removes metrics that
 * are no longer in use. Schema options, looked up by the registered name, decide on renaming,
 * rates, incremental values, durations and ignored metrics. TransformLayer wraps a recorder and
 * rewrites or drops keys before they reach it.
 */
#include "metrics/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include <zul/core/enum_text.hpp>

#include "metrics/facade/sketch.h"
#include "metrics/log.h"

namespace zul::metrics {

namespace {

constexpr std::string_view kModule = "plov_zulmetrics::json_recorder";


using TimestampedRegistry = Registry<StorageWithTimestamp>;
using PlainRegistry = Registry<AtomicStorage>;

struct Stats {
  StatisticValues values;
  QuantileSketch sketch{0.0001, 32768, 1e-9};
};

// A NaN sample counts towards the sample count and the sum but not the minimum or maximum: 1, NaN,
// 3 gives count 3, sum NaN, minimum 1 and maximum 3. Callers skip empty sample lists, for which
// the minimum and maximum would stay infinite.
Stats statistics(const std::vector<double> &samples) {
  Stats s;
  double sum = 0, mn = INFINITY, mx = -INFINITY;
  for (double v : samples) {
    sum += v;
    if (!std::isnan(v)) {
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
    s.sketch.add(v);  // ignores infinite and NaN samples
  }
  s.values = StatisticValues{samples.size(), sum, mn, mx};
  return s;
}

// The number goes to the sketch; the text forms the "_p50" style name suffix and appears in
// warnings.
constexpr std::array<std::pair<double, std::string_view>, 3> kPercentiles = {
    {{0.5, "50"}, {0.9, "90"}, {0.99, "99"}}};

constexpr auto kRecorderFormatTexts = zul::enum_texts<OutputFormat>({
    {OutputFormat::ZulJson, "ZulJson"},
    {OutputFormat::EMF, "EMF"},
});
static_assert(kRecorderFormatTexts.covers(OutputFormat::ZulJson, OutputFormat::EMF));

}  // namespace

std::string_view output_format_name(OutputFormat format) { return kRecorderFormatTexts.text(format, "ZulJson"); }

// The options, default labels, hook and clocks are filled in by Builder::build() before the
// recorder is handed out and are read without a lock from then on. Each of the two maps that
// change later has its own mutex.
struct JsonMetricsRecorder::Impl {
  OutputFormat format;
  // The alternative is fixed by the format at construction: timestamped storage for ZulJson, plain
  // storage for EMF. take_snapshot() relies on this pairing, as std::get throws on the wrong
  // alternative.
  std::variant<TimestampedRegistry, PlainRegistry> registry;
  std::vector<Label> default_labels;
  std::unordered_map<std::string, schema::Json> options;
  LabelHook label_hook;
  std::function<std::int64_t()> wall;
  std::function<MonoInstant()> mono;

  std::mutex reported_mutex;
  // Rate baselines, keyed by the registered key and not by the output key. prepare_rate() adds
  // them and remove_inactive() erases them.
  std::unordered_map<Key, ReportedValue, KeyHash> reported_values;
  std::mutex units_mutex;
  std::unordered_map<std::string, std::optional<Unit>> units;

  Impl(OutputFormat f)
      : format(f),
        registry(f == OutputFormat::EMF ? decltype(registry)(std::in_place_index<1>)
                                        : decltype(registry)(std::in_place_index<0>)) {}

  const schema::Json *options_for(const std::string &name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }

  void describe(std::string_view name, std::optional<Unit> unit) {
    std::lock_guard lock(units_mutex);
    auto &slot = units[std::string(name)];
    // A later description without a unit leaves the known unit in place.
    if (unit) slot = unit;
  }

  // Snapshots work on a copy, so units_mutex is not held while a whole table is visited and
  // describe() is not blocked for that time.
  std::unordered_map<std::string, std::optional<Unit>> copy_units() {
    std::lock_guard lock(units_mutex);
    return units;
  }

  // The steps build on each other: the schema name replaces the registered one, default labels
  // fill in only label keys the metric lacks, and the hook runs last, on the finished name and
  // labels. A metric's own label therefore wins over a default with the same key.
  Key output_key(const Key &key) const {
    std::string name = key.name();
    if (const auto *o = options_for(key.name()); o && o->output_name) name = *o->output_name;
    std::vector<Label> labels = key.labels();
    for (const auto &d : default_labels) {
      bool present = std::any_of(labels.begin(), labels.end(),
                                 [&](const Label &l) { return l.key == d.key; });
      if (!present) labels.push_back(d);
    }
    if (label_hook) label_hook(name, labels);
    return Key(std::move(name), std::move(labels));
  }

  void prepare_rate(const Key &key) {
    const auto *o = options_for(key.name());
    if (!o || !o->rate) return;
    std::lock_guard lock(reported_mutex);
    // The baseline starts at value 0 and the time of registration, so the first report already has
    // an interval to divide by. Registering the same key again keeps the existing baseline.
    if (!reported_values.contains(key)) reported_values.emplace(key, ReportedValue{0.0, mono()});
  }

  void push_rate(std::vector<SnapshotEntry> &out, const Key &key, std::optional<Unit> unit,
                 double value, std::int64_t timestamp_us, bool incremental) {
    const auto *o = options_for(key.name());
    if (!o || !o->rate) return;
    std::lock_guard lock(reported_mutex);
    auto it = reported_values.find(key);
    if (it == reported_values.end()) return;
    // The baseline is updated for incremental metrics too, because they need the interval. Their
    // value already is the delta, so the computed change is ignored. A delta of 60 over an
    // interval of 30 gives a rate of 2.
    auto [change, interval] = it->second.update(value, mono());
    double delta = incremental ? value : change;
    double rate = delta / interval;
    SnapshotEntry e;
    e.values = rate;
    // The rate is an entry of its own, with the source's labels. Since output_key() gets the
    // rate's name, a configured output name is looked up under that name, not under the source
    // metric's.
    e.key = output_key(Key(*o->rate, key.labels()));
    e.timestamp_us = timestamp_us;
    e.unit = rate_unit(unit);
    out.push_back(std::move(e));
  }

  template <class Reg>
  void snapshot_counters_and_gauges(Reg &reg, std::vector<SnapshotEntry> &out) {
    // Counters and gauges are reported alike; only reading the value differs.
    auto snapshot = [&](auto &metrics, auto read) {
      auto units_copy = copy_units();
      metrics.visit([&](const Key &key, const auto &metric) {
        const auto *o = options_for(key.name());
        const bool incremental = o && o->incremental;
        const auto unit_it = units_copy.find(key.name());
        const std::optional<Unit> unit = unit_it == units_copy.end() ? std::nullopt : unit_it->second;
        const double value = read(*metric, incremental);
        SnapshotEntry e;
        e.values = value;
        e.key = output_key(key);
        e.unit = report_unit(unit);
        // Only the timestamped storage knows when a value last changed. For EMF the field is left
        // alone, as build_metrics_emf() stamps each record with the report time.
        if constexpr (std::decay_t<decltype(*metric)>::kHasTimestamp) e.timestamp_us = metric->last_update.load();
        out.push_back(std::move(e));
        // Runs after the value is pushed, so a rate follows its metric in the report. The
        // timestamp is passed by value, because push_rate() appends to the same vector and may
        // reallocate it.
        push_rate(out, key, unit, value, out.back().timestamp_us, incremental);
      });
    };
    snapshot(reg.counters(), [](auto &counter, bool incremental) {
      return static_cast<double>(incremental ? counter.take() : counter.read());
    });
    snapshot(reg.gauges(), [](auto &gauge, bool incremental) { return incremental ? gauge.take() : gauge.read(); });
  }

  // Gives one entry per histogram, with the percentiles inside it. The JSON variant below makes
  // separate entries of them instead.
  void snapshot_histograms_emf(PlainRegistry &reg, std::vector<SnapshotEntry> &out) {
    auto units_copy = copy_units();
    reg.histograms().visit([&](const Key &key, const auto &histogram) {
      Key okey = output_key(key);
      auto it = units_copy.find(key.name());
      OmbrelayUnit unit = report_unit(it == units_copy.end() ? std::nullopt : it->second);
      // Each report covers only the samples recorded since the one before, and a histogram without
      // new samples is left out.
      std::vector<double> samples = histogram->samples.take();
      if (samples.empty()) return;
      Stats s = statistics(samples);
      SnapshotEntry e;
      e.values = s.values;
      for (const auto &[q, text] : kPercentiles) {
        if (auto v = s.sketch.quantile(q)) {
          e.percentiles.emplace_back(q * 100.0, *v);
        } else {
          ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kModule, "Failed to calculate p{} for metric '{}'", text,
                     okey.name());
        }
      }
      e.key = std::move(okey);
      e.unit = unit;
      out.push_back(std::move(e));
    });
  }

  // A histogram yields one entry with its statistics and one per percentile, all sharing key,
  // timestamp and unit. One named "latency" can so become "latency", "latency_p50", "latency_p90"
  // and "latency_p99".
  void snapshot_histograms_json(TimestampedRegistry &reg, std::vector<SnapshotEntry> &out) {
    auto units_copy = copy_units();
    reg.histograms().visit([&](const Key &key, const auto &histogram) {
      Key okey = output_key(key);
      auto it = units_copy.find(key.name());
      std::optional<Unit> described = it == units_copy.end() ? std::nullopt : it->second;
      const auto *o = options_for(key.name());
      // Has to come before the samples are taken below, because a duration histogram needs its
      // last start or start and stop again in the next report.
      if (o && o->duration) {
        snapshot_duration(*histogram, std::move(okey), described, out);
        return;
      }
      std::vector<double> samples = histogram->samples.take();
      if (samples.empty()) return;
      Stats s = statistics(samples);
      std::int64_t ts = histogram->last_update.load();
      OmbrelayUnit unit = report_unit(described);
      SnapshotEntry e;
      e.values = s.values;
      e.key = okey;
      e.timestamp_us = ts;
      e.unit = unit;
      out.push_back(std::move(e));
      for (const auto &[q, text] : kPercentiles) {
        if (auto v = s.sketch.quantile(q)) {
          SnapshotEntry p;
          p.values = *v;
          p.percentile = std::string(text);
          p.key = okey;
          p.timestamp_us = ts;
          p.unit = unit;
          out.push_back(std::move(p));
        } else {
          ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kModule, "Could not calculate p{} for metric '{}'", text,
                     okey.name());
        }
      }
    });
  }

  // A duration histogram holds alternating start and stop times. Only the last
  // start (odd count) or the last start and stop (even count) are kept.
  void snapshot_duration(HistogramWithTimestamp &h, Key okey, std::optional<Unit> described,
                         std::vector<SnapshotEntry> &out) {
    // Taking the samples out and putting the kept ones back loses nothing
    // recorded meanwhile. The samples are wall-clock times, so ascending order
    // is the order in which they were taken, across recording threads too.
    std::vector<double> samples = h.samples.take();
    std::sort(samples.begin(), samples.end());
    // Samples 10, 12, 20 keep only 20, a start still waiting for its stop; 10, 12, 20, 25 keep 20
    // and 25, a finished run of 5 seconds. One or two samples are kept as they are.
    std::size_t keep = samples.size() >= 3 ? (samples.size() % 2 == 1 ? 1 : 2) : samples.size();
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
    // Pushed straight into the sample store, so last_update still holds the time of the last real
    // recording, which is used below. A start put back here pairs up with a stop that arrives
    // before the next report.
    for (double v : samples) h.samples.push(v);
    double seconds = 0;
    std::int64_t ts = 0;
    if (samples.size() == 2) {
      seconds = samples[1] - samples[0];
      ts = h.last_update.load();
    } else if (samples.size() == 1) {
      // Still running: the duration is the time from the recorded start until now and grows from
      // report to report. The clock counts microseconds, so a difference of 2500000 gives 2.5
      // seconds. A wall clock that was set back gives 0 and not a negative duration.
      std::int64_t now = wall();
      std::int64_t last = h.last_update.load();
      seconds = now > last ? static_cast<double>(now - last) / 1e6 : 0.0;
      ts = now;
    } else {
      // Nothing has been recorded yet, so there is no entry.
      return;
    }
    // The samples are in seconds, and the factor converts the result to the described unit: 5
    // seconds described as milliseconds are reported as 5000.
    double factor = 1.0;
    OmbrelayUnit unit = OmbrelayUnit::Seconds;
    if (described == Unit::Seconds) {
      factor = 1.0;
    } else if (described == Unit::Milliseconds) {
      factor = 1e3;
      unit = OmbrelayUnit::Milliseconds;
    } else if (described == Unit::Microseconds) {
      factor = 1e6;
      unit = OmbrelayUnit::Microseconds;
    } else if (described == Unit::Nanoseconds) {
      factor = 1e9;
      // The value is scaled to nanoseconds, but the report has no such unit, so it goes out
      // without one.
      unit = OmbrelayUnit::None;
    } else {
      std::string shown = described ? fmt::format("Some({})", unit_debug_name(*described)) : "None";
      ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kModule,
                 "Invalid unit {} for metric with duration=true, using \"Seconds\"", shown);
    }
    SnapshotEntry e;
    e.values = seconds * factor;
    e.key = std::move(okey);
    e.timestamp_us = ts;
    e.unit = unit;
    out.push_back(std::move(e));
  }

  // The keys are collected first and each is checked again on removal, since a metric may have
  // come back into use in between; such a metric keeps its rate baseline. For a removed metric the
  // baseline goes too, so reported_values does not grow with metrics that are gone.
  template <class Table>
  void remove_inactive(Table &table, MetricKind) {
    for (const Key &key : table.unused_keys()) {
      if (!table.remove_if_unused(key)) continue;
      const auto *o = options_for(key.name());
      if (o && o->rate) {
        std::lock_guard lock(reported_mutex);
        reported_values.erase(key);
      }
    }
  }
};

}  // namespace zul::metrics

namespace zul::metrics {

JsonMetricsRecorder::Builder &JsonMetricsRecorder::Builder::default_label(std::string key,
                                                                          std::string value) {
  // A second value for the same label key replaces the first, so default labels have unique keys.
  std::erase_if(default_labels_, [&](const Label &l) { return l.key == key; });
  default_labels_.push_back(Label{std::move(key), std::move(value)});
  return *this;
}

JsonMetricsRecorder::Builder &JsonMetricsRecorder::Builder::label_hook(LabelHook hook) {
  hook_ = std::move(hook);
  return *this;
}

JsonMetricsRecorder::Builder &JsonMetricsRecorder::Builder::clocks(
    std::function<std::int64_t()> wall_micros, std::function<MonoInstant()> mono) {
  wall_ = std::move(wall_micros);
  mono_ = std::move(mono);
  return *this;
}

// Moves the labels, hook and clocks out of the builder, so a builder is good for one recorder.
// Without a schema there are no options, and metrics are reported under their own names without
// rates.
std::shared_ptr<JsonMetricsRecorder> JsonMetricsRecorder::Builder::build() {
  auto impl = std::make_unique<Impl>(format_);
  if (schema_) impl->options = schema::options_from_schema(*schema_);
  impl->default_labels = std::move(default_labels_);
  impl->label_hook = std::move(hook_);
  impl->wall = wall_ ? std::move(wall_) : std::function<std::int64_t()>(now_utc_micros);
  impl->mono = mono_ ? std::move(mono_) : std::function<MonoInstant()>([] { return MonoClock::now(); });
  return std::make_shared<JsonMetricsRecorder>(std::move(impl));
}

JsonMetricsRecorder::JsonMetricsRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonMetricsRecorder::~JsonMetricsRecorder() = default;

OutputFormat JsonMetricsRecorder::format() const { return impl_->format; }

void JsonMetricsRecorder::describe_counter(std::string_view name, std::optional<Unit> unit,
                                           std::string_view) {
  impl_->describe(name, unit);
}
void JsonMetricsRecorder::describe_gauge(std::string_view name, std::optional<Unit> unit,
                                         std::string_view) {
  impl_->describe(name, unit);
}
void JsonMetricsRecorder::describe_histogram(std::string_view name, std::optional<Unit> unit,
                                             std::string_view) {
  impl_->describe(name, unit);
}

Counter JsonMetricsRecorder::register_counter(const Key &key, const Metadata &) {
  // An ignored metric gets an empty handle and never enters the registry, so it does not show up
  // in snapshots.
  if (const auto *o = impl_->options_for(key.name()); o && o->ignored) return Counter();
  // The baseline is set before the metric enters the registry, so that a snapshot running at the
  // same time finds it as soon as it sees the metric.
  impl_->prepare_rate(key);
  return std::visit([&](auto &reg) { return Counter(reg.counter(key)); }, impl_->registry);
}

Gauge JsonMetricsRecorder::register_gauge(const Key &key, const Metadata &) {
  if (const auto *o = impl_->options_for(key.name()); o && o->ignored) return Gauge();
  impl_->prepare_rate(key);
  return std::visit([&](auto &reg) { return Gauge(reg.gauge(key)); }, impl_->registry);
}

// There is no prepare_rate() here, because rates are derived from counters and gauges only.
Histogram JsonMetricsRecorder::register_histogram(const Key &key, const Metadata &) {
  if (const auto *o = impl_->options_for(key.name()); o && o->ignored) return Histogram();
  return std::visit([&](auto &reg) { return Histogram(reg.histogram(key)); }, impl_->registry);
}

Key JsonMetricsRecorder::output_key(MetricKind, const Key &key) const { return impl_->output_key(key); }

// Taking a snapshot uses up data: histogram samples and incremental values are taken out, so they
// appear in one snapshot only. A caller who discards the result loses them.
MetricSnapshot JsonMetricsRecorder::take_snapshot() {
  MetricSnapshot snap;
  std::int64_t now = impl_->wall();
  if (impl_->format == OutputFormat::EMF) {
    // Milliseconds since the epoch, rounded towards minus infinity.
    std::int64_t ms = now / 1000 - ((now % 1000 < 0) ? 1 : 0);
    // For example, -1500 microseconds give -1 - 1 = -2. build_metrics_emf() parses this text back
    // into a number.
    snap.reporting_timestamp = fmt::format("{}", ms);
    auto &reg = std::get<PlainRegistry>(impl_->registry);
    impl_->snapshot_counters_and_gauges(reg, snap.emf_metrics);
    impl_->snapshot_histograms_emf(reg, snap.emf_metrics);
  } else {
    snap.reporting_timestamp = format_reporting_timestamp(now);
    auto &reg = std::get<TimestampedRegistry>(impl_->registry);
    impl_->snapshot_counters_and_gauges(reg, snap.zuljson_metrics);
    impl_->snapshot_histograms_json(reg, snap.zuljson_metrics);
  }
  return snap;
}

std::pair<std::string, std::vector<ZulJsonMetric>> JsonMetricsRecorder::build_metrics_zuljson(
    MetricSnapshot snapshot) {
  std::vector<ZulJsonMetric> out;
  out.reserve(snapshot.zuljson_metrics.size());
  for (auto &e : snapshot.zuljson_metrics) {
    ZulJsonMetric m;
    m.metric_name = e.key.name();
    // The suffix is added after renaming and the label hook, so neither of them sees it.
    if (e.percentile) m.metric_name += "_p" + *e.percentile;
    m.timestamp_us = e.timestamp_us;
    m.unit = e.unit;
    m.values = e.values;
    m.dimensions = std::move(e.key.labels());
    out.push_back(std::move(m));
  }
  return {std::move(snapshot.reporting_timestamp), std::move(out)};
}

// Needs a snapshot taken in EMF format, as only there is the reporting timestamp a plain number of
// milliseconds.
std::vector<ZulEmfMetric> JsonMetricsRecorder::build_metrics_emf(MetricSnapshot snapshot) {
  std::int64_t ms = std::stoll(snapshot.reporting_timestamp);
  std::vector<ZulEmfMetric> out;
  out.reserve(snapshot.emf_metrics.size());
  for (const auto &e : snapshot.emf_metrics) {
    out.push_back(make_emf_metric(e.key, e.unit, e.values, e.percentiles, ms));
  }
  return out;
}

// A failed write is logged and not repeated, and the values taken for it are gone. For EMF the
// remaining lines are still tried, and without entries nothing is written; own-JSON writes its
// line even when the list of records is empty.
void JsonMetricsRecorder::write_report(ByteSink &writer) {
  MetricSnapshot snap = take_snapshot();
  std::string error;
  if (impl_->format == OutputFormat::EMF) {
    for (const auto &record : build_metrics_emf(std::move(snap))) {
      // One write per line, so that a line is never split across two files.
      std::string line = serialize(record);
      line += '\n';
      if (!writer.write(line, error))
        ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kModule, "Error writing metric report. Error: {}", error);
    }
  } else {
    auto [timestamp, records] = build_metrics_zuljson(std::move(snap));
    std::string line = timestamp;
    line += ' ';
    line += serialize(records);
    line += '\n';
    if (!writer.write(line, error))
      ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kModule, "Error writing metric report. Error: {}", error);
  }
  // Removal comes after the snapshot, so that a metric whose last handle was dropped since the
  // previous report still has its final value reported.
  remove_inactive_counters();
  remove_inactive_gauges();
  remove_inactive_histograms();
}

void JsonMetricsRecorder::remove_inactive_counters() {
  std::visit([&](auto &reg) { impl_->remove_inactive(reg.counters(), MetricKind::Counter); },
             impl_->registry);
}
void JsonMetricsRecorder::remove_inactive_gauges() {
  std::visit([&](auto &reg) { impl_->remove_inactive(reg.gauges(), MetricKind::Gauge); },
             impl_->registry);
}
void JsonMetricsRecorder::remove_inactive_histograms() {
  std::visit([&](auto &reg) { impl_->remove_inactive(reg.histograms(), MetricKind::Histogram); },
             impl_->registry);
}

// Transform layer ------------------------------------------------------------

namespace {

// Applies the transform registered for a metric's name and passes the result to the inner
// recorder. Names without a transform go through unchanged; a transform that returns no key drops
// the metric, and its caller gets an empty handle.
class TransformRecorder final : public Recorder {
 public:
  TransformRecorder(std::unordered_map<std::string, Transform> transforms, std::shared_ptr<Recorder> inner)
      : transforms_(std::move(transforms)), inner_(std::move(inner)) {}

  void describe_counter(std::string_view name, std::optional<Unit> unit, std::string_view d) override {
    describe(name, [&](std::string_view n) { inner_->describe_counter(n, unit, d); });
  }
  void describe_gauge(std::string_view name, std::optional<Unit> unit, std::string_view d) override {
    describe(name, [&](std::string_view n) { inner_->describe_gauge(n, unit, d); });
  }
  void describe_histogram(std::string_view name, std::optional<Unit> unit, std::string_view d) override {
    describe(name, [&](std::string_view n) { inner_->describe_histogram(n, unit, d); });
  }
  Counter register_counter(const Key &key, const Metadata &md) override {
    auto k = rewrite(key);
    return k ? inner_->register_counter(*k, md) : Counter();
  }
  Gauge register_gauge(const Key &key, const Metadata &md) override {
    auto k = rewrite(key);
    return k ? inner_->register_gauge(*k, md) : Gauge();
  }
  Histogram register_histogram(const Key &key, const Metadata &md) override {
    auto k = rewrite(key);
    return k ? inner_->register_histogram(*k, md) : Histogram();
  }

 private:
  std::optional<Key> rewrite(const Key &key) const {
    auto it = transforms_.find(key.name());
    if (it == transforms_.end()) return key;
    return it->second(key);
  }
  template <class F>
  void describe(std::string_view name, F f) const {
    auto it = transforms_.find(std::string(name));
    if (it == transforms_.end()) {
      f(name);
      return;
    }
    // A description has no labels, so the transform gets a key with the name alone and only the
    // resulting name is used. Transforms must therefore cope with missing labels.
    if (auto k = it->second(Key(std::string(name)))) f(k->name());
  }

  std::unordered_map<std::string, Transform> transforms_;
  std::shared_ptr<Recorder> inner_;
};

}  // namespace

TransformLayer &TransformLayer::add(std::string name, Transform transform) {
  // Adding a second transform for the same name replaces the first; they are not chained.
  transforms_[std::move(name)] = std::move(transform);
  return *this;
}

std::shared_ptr<Recorder> TransformLayer::layer(std::shared_ptr<Recorder> inner) const {
  // The recorder gets its own copy of the table, so later add() calls do not affect it and the
  // layer can be applied again.
  return std::make_shared<TransformRecorder>(transforms_, std::move(inner));
}

}  // namespace zul::metrics
