// The metric schema: the catalogue of every metric the client records, read
// from a TOML document compiled into the framework.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include "wuk/runtime/result.h"
#include <vector>

#include "zul/metrics/facade.h"

namespace zul::metrics::schema {

struct Observer {
  std::optional<std::size_t> max_size;
  std::optional<std::chrono::nanoseconds> time_window;
  bool enabled = true;
};

struct Json {
  std::optional<std::string> output_name;
  std::optional<std::string> rate;
  bool ignored = false;
  bool incremental = false;
  bool duration = false;
};

struct Direct {
  friend bool operator==(const Direct &, const Direct &) = default;
};
struct IntegerScale {
  std::uint64_t numerator;
  std::uint64_t denominator;
  friend bool operator==(const IntegerScale &, const IntegerScale &) = default;
};
struct FloatScale {
  double factor;
  friend bool operator==(const FloatScale &, const FloatScale &) = default;
};
struct Average {
  std::string base;
  double factor;
  std::uint64_t multiplier;
  friend bool operator==(const Average &, const Average &) = default;
};
struct Minimum {
  double factor;
  friend bool operator==(const Minimum &, const Minimum &) = default;
};
struct Monotonic {
  friend bool operator==(const Monotonic &, const Monotonic &) = default;
};
struct ElapsedTime {
  std::string timer;
  std::string frequency;
  friend bool operator==(const ElapsedTime &, const ElapsedTime &) = default;
};
using PerformanceCounterTransform =
    std::variant<Direct, IntegerScale, FloatScale, Average, Minimum, Monotonic, ElapsedTime>;

struct PerformanceCounter {
  std::string name;
  std::string instance;
  PerformanceCounterTransform transform;
};

struct Metric {
  std::string name;
  MetricKind kind = MetricKind::Counter;
  std::optional<Unit> unit;
  std::vector<std::string> labels;
  std::string description;
  std::optional<Observer> observer;
  std::optional<Json> json;
  std::vector<PerformanceCounter> performance_counters;
};

struct Schema {
  std::vector<Metric> metrics;
  const Metric *find(std::string_view name) const;
};

struct ParseError {
  std::string message;
};

// Parses a schema document. Never stops the program: every problem comes back
// as the error, whose text names it and where it is.
wuk::Result<Schema, ParseError> parse_toml(std::string_view text);

// The report options of every metric that has some, by metric name.
std::unordered_map<std::string, Json> options_from_schema(const Schema &schema);

// Announces every metric's kind, unit and description to the recorder in
// effect (see the facade), then drops the schema.
void describe_metrics(Schema schema);

// The built-in schema text ("zul_metrics_schema.toml").
std::string_view builtin_schema_text();

}  // namespace zul::metrics::schema
