/*
 * Turns collected metric values into two JSON forms: flat records holding one value or one set of
 * statistics, and EMF objects that declare their metrics first and carry the values as top-level
 * members. make_emf_metric() builds the second form from a key, its values and percentiles. The
 * serialize() overloads assemble the text by hand and leave escaping and number formatting to
 * json_string() and json_double(). report_unit() and rate_unit() translate facade units into the
 * ones written out. No state is kept between calls.
 */
#include "metrics/formats.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <zul/core/enum_text.hpp>

#include "util/utc_time.h"

namespace zul::metrics {

namespace {

// These texts are written verbatim as the Unit members of the output, so editing one changes what
// consumers receive.
constexpr auto kOmbrelayTexts = zul::enum_texts<OmbrelayUnit>({
    {OmbrelayUnit::None, "None"},
    {OmbrelayUnit::Seconds, "Seconds"},
    {OmbrelayUnit::Microseconds, "Microseconds"},
    {OmbrelayUnit::Milliseconds, "Milliseconds"},
    {OmbrelayUnit::Bytes, "Bytes"},
    {OmbrelayUnit::Kilobytes, "Kilobytes"},
    {OmbrelayUnit::Megabytes, "Megabytes"},
    {OmbrelayUnit::Gigabytes, "Gigabytes"},
    {OmbrelayUnit::Terabytes, "Terabytes"},
    {OmbrelayUnit::Bits, "Bits"},
    {OmbrelayUnit::Kilobits, "Kilobits"},
    {OmbrelayUnit::Megabits, "Megabits"},
    {OmbrelayUnit::Gigabits, "Gigabits"},
    {OmbrelayUnit::Terabits, "Terabits"},
    {OmbrelayUnit::Percent, "Percent"},
    {OmbrelayUnit::Count, "Count"},
    {OmbrelayUnit::BytesPerSecond, "Bytes/Second"},
    {OmbrelayUnit::KilobytesPerSecond, "Kilobytes/Second"},
    {OmbrelayUnit::MegabytesPerSecond, "Megabytes/Second"},
    {OmbrelayUnit::GigabytesPerSecond, "Gigabytes/Second"},
    {OmbrelayUnit::TerabytesPerSecond, "Terabytes/Second"},
    {OmbrelayUnit::BitsPerSecond, "Bits/Second"},
    {OmbrelayUnit::KilobitsPerSecond, "Kilobits/Second"},
    {OmbrelayUnit::MegabitsPerSecond, "Megabits/Second"},
    {OmbrelayUnit::GigabitsPerSecond, "Gigabits/Second"},
    {OmbrelayUnit::TerabitsPerSecond, "Terabits/Second"},
    {OmbrelayUnit::CountPerSecond, "Count/Second"},
});
static_assert(kOmbrelayTexts.covers(OmbrelayUnit::None, OmbrelayUnit::CountPerSecond));

// Overwrites the value of a key already present but keeps its position, so a=1, b=2, a=3 ends as
// a=3, b=2. The search is linear, which suits short lists and preserves insertion order.
template <class T>
void put_unique(std::vector<std::pair<std::string, T>> &list, const std::string &key, T value) {
  for (auto &[k, v] : list) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(key, std::move(value));
}

}  // namespace

std::string_view ombrelay_unit_text(OmbrelayUnit unit) { return kOmbrelayTexts.text(unit); }

// Picks the unit for a value reported as it stands. Only the label is translated; no number is
// rescaled here.
OmbrelayUnit report_unit(std::optional<Unit> unit) {
  if (!unit) return OmbrelayUnit::None;
  switch (*unit) {
    case Unit::Count: return OmbrelayUnit::Count;
    case Unit::Percent: return OmbrelayUnit::Percent;
    case Unit::Seconds: return OmbrelayUnit::Seconds;
    case Unit::Milliseconds: return OmbrelayUnit::Milliseconds;
    case Unit::Microseconds: return OmbrelayUnit::Microseconds;
    // OmbrelayUnit has no entry for nanoseconds, so such values go out without a unit.
    case Unit::Nanoseconds: return OmbrelayUnit::None;
    case Unit::Tebibytes: return OmbrelayUnit::Terabytes;
    case Unit::Gibibytes: return OmbrelayUnit::Gigabytes;
    case Unit::Mebibytes: return OmbrelayUnit::Megabytes;
    case Unit::Kibibytes: return OmbrelayUnit::Kilobytes;
    case Unit::Bytes: return OmbrelayUnit::Bytes;
    case Unit::TerabitsPerSecond: return OmbrelayUnit::TerabitsPerSecond;
    case Unit::GigabitsPerSecond: return OmbrelayUnit::GigabitsPerSecond;
    case Unit::MegabitsPerSecond: return OmbrelayUnit::MegabitsPerSecond;
    case Unit::KilobitsPerSecond: return OmbrelayUnit::KilobitsPerSecond;
    case Unit::BitsPerSecond: return OmbrelayUnit::BitsPerSecond;
    case Unit::CountPerSecond: return OmbrelayUnit::CountPerSecond;
  }
  // Reached only by a value outside the enumerators above. Leaving out a default case lets
  // compilers with switch warnings point to a Unit added later.
  return OmbrelayUnit::None;
}

// Picks the unit for a change per second, so Bytes becomes Bytes/Second. Times, percentages and
// units that are already rates have no such counterpart and give None.
OmbrelayUnit rate_unit(std::optional<Unit> unit) {
  if (!unit) return OmbrelayUnit::None;
  switch (*unit) {
    case Unit::Count: return OmbrelayUnit::CountPerSecond;
    case Unit::Bytes: return OmbrelayUnit::BytesPerSecond;
    case Unit::Kibibytes: return OmbrelayUnit::KilobytesPerSecond;
    case Unit::Mebibytes: return OmbrelayUnit::MegabytesPerSecond;
    case Unit::Gibibytes: return OmbrelayUnit::GigabytesPerSecond;
    case Unit::Tebibytes: return OmbrelayUnit::TerabytesPerSecond;
    default: return OmbrelayUnit::None;
  }
}

ZulEmfMetric make_emf_metric(const Key &key, OmbrelayUnit unit, const MetricValues &values,
                             const std::vector<std::pair<double, double>> &percentiles,
                             std::int64_t timestamp_ms) {
  ZulEmfMetric m;
  m.timestamp_ms = timestamp_ms;
  for (const auto &l : key.labels()) {
    // Names are appended for each label, while put_unique keeps one value per name, the last one
    // given.
    m.dimension_names.push_back(l.key);
    put_unique(m.dimensions, l.key, l.value);
  }
  // Adds the definition and its value together, so that each declared metric has a member carrying
  // its number.
  auto add = [&m](const std::string &name, OmbrelayUnit u, double v) {
    m.definitions.emplace_back(name, u);
    put_unique(m.values, name, v);
  };
  const std::string &name = key.name();
  if (const double *v = std::get_if<double>(&values)) {
    add(name, unit, *v);
  } else {
    // Statistics are spread over several metrics derived from the name: "latency" gives
    // latency_count, latency_sum, latency_min and latency_max, and a percentile of 99.9 adds
    // latency_p99.9. The count uses the Count unit whatever unit the samples have.
    const auto &s = std::get<StatisticValues>(values);
    add(name + "_count", OmbrelayUnit::Count, static_cast<double>(s.sample_count));
    add(name + "_sum", unit, s.sum);
    add(name + "_min", unit, s.minimum);
    add(name + "_max", unit, s.maximum);
    for (const auto &[p, v] : percentiles) add(fmt::format("{}_p{}", name, p), unit, v);
  }
  return m;
}

// Returns the text quoted and escaped. With the replace handler, invalid UTF-8 becomes U+FFFD; the
// default handler would throw, and one bad label would abort the whole serialization.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// NaN and infinity have no JSON form and are written as null by the library, so the surrounding
// document stays parseable.
std::string json_double(double value) { return nlohmann::json(value).dump(); }

std::string serialize(const ZulJsonMetric &m) {
  std::string out = "{\"MetricName\":" + json_string(m.metric_name) +
                    ",\"Timestamp\":" + json_string(format_record_timestamp(m.timestamp_us));
  // A missing unit is left out here, whereas the EMF form writes it as "None".
  if (m.unit != OmbrelayUnit::None) out += ",\"Unit\":" + json_string(ombrelay_unit_text(m.unit));
  if (const double *v = std::get_if<double>(&m.values)) {
    out += ",\"Value\":" + json_double(*v);
  } else {
    const auto &s = std::get<StatisticValues>(m.values);
    // Doubled braces are how fmt writes a literal brace. The count is formatted directly as an
    // integer, while the other figures go through json_double().
    out += fmt::format(",\"StatisticValues\":{{\"SampleCount\":{},\"Sum\":{},\"Minimum\":{},\"Maximum\":{}}}",
                       s.sample_count, json_double(s.sum), json_double(s.minimum),
                       json_double(s.maximum));
  }
  if (!m.dimensions.empty()) {
    out += ",\"Dimensions\":[";
    for (std::size_t i = 0; i < m.dimensions.size(); ++i) {
      if (i) out += ',';
      out += "{\"Name\":" + json_string(m.dimensions[i].key) +
             ",\"Value\":" + json_string(m.dimensions[i].value) + "}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

// An empty list gives "[]".
std::string serialize(const std::vector<ZulJsonMetric> &metrics) {
  std::string out = "[";
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    if (i) out += ',';
    out += serialize(metrics[i]);
  }
  out += ']';
  return out;
}

// Written by hand: a label key may equal a metric name or "_quz", and both
// members are then written, which a JSON object type would not allow.
std::string serialize(const ZulEmfMetric &m) {
  // The timestamp is a bare number of milliseconds here, unlike the quoted text in the flat
  // records. Dimensions is a list of lists with a single inner list, which stays empty when the
  // metric has no labels.
  std::string out = fmt::format("{{\"_quz\":{{\"Timestamp\":{},\"OmbrelayMetrics\":[{{\"Namespace\":\"QUZ/QZP\",\"Dimensions\":[[",
                                m.timestamp_ms);
  for (std::size_t i = 0; i < m.dimension_names.size(); ++i) {
    if (i) out += ',';
    out += json_string(m.dimension_names[i]);
  }
  out += "]],\"Metrics\":[";
  for (std::size_t i = 0; i < m.definitions.size(); ++i) {
    if (i) out += ',';
    out += "{\"Name\":" + json_string(m.definitions[i].first) +
           ",\"Unit\":" + json_string(ombrelay_unit_text(m.definitions[i].second)) + "}";
  }
  // Closes the Metrics list, its enclosing object, the OmbrelayMetrics list and the "_quz" object.
  // The outermost object stays open for the members appended next.
  out += "]}]}";
  // Each member can start with a comma because "_quz" always precedes it. Dimension values are
  // written as strings, metric values as numbers.
  for (const auto &[k, v] : m.dimensions) out += "," + json_string(k) + ":" + json_string(v);
  for (const auto &[k, v] : m.values) out += "," + json_string(k) + ":" + json_double(v);
  out += '}';
  return out;
}

std::string format_reporting_timestamp(std::int64_t micros) { return format_utc_micros(micros); }

// Has whole-second resolution: the fraction is not printed, so 1500000 microseconds gives
// 1970-01-01T00:00:01Z. The offsets are needed because tm_year counts from 1900 and tm_mon from 0.
std::string format_record_timestamp(std::int64_t micros) {
  const UtcTime c = utc_time(micros);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                     c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
}

}  // namespace zul::metrics
