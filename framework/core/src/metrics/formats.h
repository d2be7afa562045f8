// Report records and their text: own-JSON lines (one per report) and EMF lines
// (one per metric entry).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zul/metrics/facade.h"

namespace zul::metrics {

enum class OmbrelayUnit {
  None = 0,
  Seconds,
  Microseconds,
  Milliseconds,
  Bytes,
  Kilobytes,
  Megabytes,
  Gigabytes,
  Terabytes,
  Bits,
  Kilobits,
  Megabits,
  Gigabits,
  Terabits,
  Percent,
  Count,
  BytesPerSecond,
  KilobytesPerSecond,
  MegabytesPerSecond,
  GigabytesPerSecond,
  TerabytesPerSecond,
  BitsPerSecond,
  KilobitsPerSecond,
  MegabitsPerSecond,
  GigabitsPerSecond,
  TerabitsPerSecond,
  CountPerSecond,
};

std::string_view ombrelay_unit_text(OmbrelayUnit unit);
// Report unit of a described unit (none for no unit and for nanoseconds).
OmbrelayUnit report_unit(std::optional<Unit> unit);
// Unit of a rate derived from a metric of the given unit.
OmbrelayUnit rate_unit(std::optional<Unit> unit);

struct StatisticValues {
  std::uint64_t sample_count = 0;
  double sum = 0, minimum = 0, maximum = 0;
};
using MetricValues = std::variant<double, StatisticValues>;

// One own-JSON record.
struct ZulJsonMetric {
  std::string metric_name;
  std::int64_t timestamp_us = 0;  // time of the value
  OmbrelayUnit unit = OmbrelayUnit::None;
  MetricValues values;
  std::vector<Label> dimensions;
};

// One EMF record, assembled from an entry.
struct ZulEmfMetric {
  std::int64_t timestamp_ms = 0;
  std::vector<std::string> dimension_names;
  std::vector<std::pair<std::string, std::string>> dimensions;  // unique keys, first-insertion order
  std::vector<std::pair<std::string, OmbrelayUnit>> definitions;
  std::vector<std::pair<std::string, double>> values;  // unique names, first-insertion order
};

// Builds an EMF record from an entry's output key, unit, values and
// percentiles, with the report's timestamp (milliseconds since the epoch).
ZulEmfMetric make_emf_metric(const Key &key, OmbrelayUnit unit, const MetricValues &values,
                             const std::vector<std::pair<double, double>> &percentiles,
                             std::int64_t timestamp_ms);

// Compact JSON texts.
std::string json_string(std::string_view text);
std::string json_double(double value);
std::string serialize(const ZulJsonMetric &metric);
std::string serialize(const std::vector<ZulJsonMetric> &metrics);
std::string serialize(const ZulEmfMetric &metric);

// "%F %T,%6f" and "%Y-%m-%dT%H:%M:%SZ" of a UTC time in microseconds.
std::string format_reporting_timestamp(std::int64_t micros);
std::string format_record_timestamp(std::int64_t micros);

}  // namespace zul::metrics
