// The report recorder: keeps the registered metrics and writes periodic
// reports of their values, as own-JSON lines or EMF lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "metrics/facade/registry.h"
#include "metrics/formats.h"
#include "metrics/schema.h"
#include "metrics/storage.h"
#include "zul/metrics/facade.h"

namespace zul::metrics {

enum class OutputFormat { ZulJson = 0, EMF = 1 };
std::string_view output_format_name(OutputFormat format);

// Where a report goes. One call is one whole line.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes the whole piece; on failure returns false and sets `error`.
  virtual bool write(std::string_view piece, std::string &error) = 0;
};

using LabelHook = std::function<void(std::string_view name, std::vector<Label> &labels)>;

// One entry of a report snapshot.
struct SnapshotEntry {
  MetricValues values;
  std::optional<std::string> percentile;                // own JSON: "50", "90", "99"
  std::vector<std::pair<double, double>> percentiles;   // EMF: (percentile, value)
  Key key;                                              // output key
  std::int64_t timestamp_us = 0;                        // own JSON: time of the value
  OmbrelayUnit unit = OmbrelayUnit::None;
};

struct MetricSnapshot {
  std::string reporting_timestamp;
  std::vector<SnapshotEntry> zuljson_metrics;
  std::vector<SnapshotEntry> emf_metrics;
};

class JsonMetricsRecorder final : public Recorder {
 public:
  class Builder {
   public:
    Builder(OutputFormat format, const schema::Schema *schema) : format_(format), schema_(schema) {}
    Builder &default_label(std::string key, std::string value);
    Builder &label_hook(LabelHook hook);
    // Clocks, for tests: wall time in microseconds since the epoch, and the
    // monotonic clock of rate computations.
    Builder &clocks(std::function<std::int64_t()> wall_micros, std::function<MonoInstant()> mono);
    std::shared_ptr<JsonMetricsRecorder> build();

   private:
    OutputFormat format_;
    const schema::Schema *schema_;
    std::vector<Label> default_labels_;
    LabelHook hook_;
    std::function<std::int64_t()> wall_;
    std::function<MonoInstant()> mono_;
  };

  void describe_counter(std::string_view name, std::optional<Unit> unit,
                        std::string_view description) override;
  void describe_gauge(std::string_view name, std::optional<Unit> unit,
                      std::string_view description) override;
  void describe_histogram(std::string_view name, std::optional<Unit> unit,
                          std::string_view description) override;
  Counter register_counter(const Key &key, const Metadata &metadata) override;
  Gauge register_gauge(const Key &key, const Metadata &metadata) override;
  Histogram register_histogram(const Key &key, const Metadata &metadata) override;

  OutputFormat format() const;
  void write_report(ByteSink &writer);
  MetricSnapshot take_snapshot();
  static std::pair<std::string, std::vector<ZulJsonMetric>> build_metrics_zuljson(MetricSnapshot snapshot);
  static std::vector<ZulEmfMetric> build_metrics_emf(MetricSnapshot snapshot);
  Key output_key(MetricKind kind, const Key &key) const;
  void remove_inactive_counters();
  void remove_inactive_gauges();
  void remove_inactive_histograms();

  struct Impl;
  explicit JsonMetricsRecorder(std::unique_ptr<Impl> impl);
  ~JsonMetricsRecorder() override;

 private:
  std::unique_ptr<Impl> impl_;
};

using Transform = std::function<std::optional<Key>(const Key &key)>;

// Rewrites (or drops) the keys of chosen metric names before they reach the
// inner recorder.
class TransformLayer {
 public:
  TransformLayer &add(std::string name, Transform transform);
  std::shared_ptr<Recorder> layer(std::shared_ptr<Recorder> inner) const;

 private:
  std::unordered_map<std::string, Transform> transforms_;
};

}  // namespace zul::metrics
