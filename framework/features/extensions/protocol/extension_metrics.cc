/*
 * Turns the raw "metrics" JSON of a manifest into checked definitions and holds copies of them in
 * the C metrics object. Each entry passes a type check and then a value check; one that fails is
 * logged and skipped while its neighbours go on. The survivors are then compared by name, because
 * a metric also claims derived names such as "latency_sum", which a second metric must not use.
 * The result keeps the manifest's order. The C object copies the definitions and the dimension
 * texts, so it does not depend on the manifest's lifetime.
 */
#include "extension_metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "zul/core/enum_text.hpp"
#include "zul/log.hpp"

namespace zul::features::extensions {

namespace {

using nlohmann::json;

constexpr std::string_view kMetricsTarget = "ZUL:extensions";
// Units are matched by exact text, so "Bytes" or "byte" is refused. Adding one means raising the
// array size too.
constexpr std::array<std::string_view, 17> kUnits = {
    "count",        "bytes",           "percent",          "seconds",             "tebibytes",
    "gibibytes",    "mebibytes",       "kibibytes",        "nanoseconds",         "milliseconds",
    "microseconds", "bits_per_second", "count_per_second", "terabits_per_second", "gigabits_per_second",
    "megabits_per_second", "kilobits_per_second"};
// The manifest's "kind" values.
constexpr auto kMetricKindTexts = zul::enum_texts<ExtensionMetricKind>({
    {ExtensionMetricKind::Counter, "counter"},
    {ExtensionMetricKind::Gauge, "gauge"},
    {ExtensionMetricKind::Histogram, "histogram"},
});
// The check ends at Histogram, so a kind added after it needs a row above and a new upper bound
// here.
static_assert(kMetricKindTexts.covers(ExtensionMetricKind::Counter, ExtensionMetricKind::Histogram));
// The order is a contract: it gives the positions of the array form, and read_entry uses the same
// indexes 0 to 5 as literals.
constexpr std::array<std::string_view, 6> kEntryKeys = {"name", "kind", "unit", "description", "incremental", "rate"};

// Names the JSON type for the problem texts, with the value for booleans, numbers and strings: 5
// gives "integer `5`". Strings go through dump(), so they appear quoted and escaped.
std::string json_type(const json &v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Accepts 1 to 64 bytes: "frame_time2" passes, while "2fast", "_x" and "Fps" fail on their first
// character.
bool valid_name(const std::string &n) {
  if (n.empty() || n.size() > 64 || !(n[0] >= 'a' && n[0] <= 'z')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// One entry, object or array form; the problem text on failure.
std::optional<std::string> read_entry(const json &entry, ExtensionMetricDefinition &d) {
  // Pointers into `entry`, one per key in kEntryKeys order; null means the key is absent. Both
  // forms fill this table, so the checks below are written once.
  std::array<const json *, 6> values{};
  if (entry.is_object()) {
    // Looks up the known keys, so an unknown key in an object passes unnoticed.
    for (std::size_t i = 0; i < kEntryKeys.size(); ++i)
      if (auto it = entry.find(std::string(kEntryKeys[i])); it != entry.end()) values[i] = &*it;
  } else if (entry.is_array()) {
    if (entry.size() < 2 || entry.size() > kEntryKeys.size())
      return fmt::format("invalid length {}, expected 2 to {} values", entry.size(), kEntryKeys.size());
    // ["fps", "gauge", null, "Frames"] fills slots 0 to 3 and leaves `incremental` and `rate`
    // absent.
    for (std::size_t i = 0; i < entry.size(); ++i) values[i] = &entry[i];
  } else {
    return fmt::format("invalid type: {}, expected a metric definition", json_type(entry));
  }
  // Can fail for the object form only, as an array has at least two values by now.
  for (std::size_t i : {0u, 1u})
    if (!values[i]) return fmt::format("missing field `{}`", kEntryKeys[i]);
  // Dereferences values[i] on failure, so it may be called only for a key that is present.
  const auto expect = [&](std::size_t i, bool ok, std::string_view what) -> std::optional<std::string> {
    if (ok) return std::nullopt;
    return fmt::format("invalid type: {}, expected {} for `{}`", json_type(*values[i]), what, kEntryKeys[i]);
  };
  if (auto p = expect(0, values[0]->is_string(), "a string")) return p;
  if (auto p = expect(1, values[1]->is_string(), "a string")) return p;
  // `unit` alone may be null, which means the same as leaving it out; a null for another key is a
  // type error.
  if (values[2] && !values[2]->is_null())
    if (auto p = expect(2, values[2]->is_string(), "a string or null")) return p;
  if (values[3])
    if (auto p = expect(3, values[3]->is_string(), "a string")) return p;
  for (std::size_t i : {4u, 5u})
    if (values[i])
      if (auto p = expect(i, values[i]->is_boolean(), "a boolean")) return p;

  // The types are settled by now, so the get calls below cannot throw a type error.
  d.name = values[0]->get<std::string>();
  const auto kind = values[1]->get<std::string>();
  if (values[2] && values[2]->is_string()) d.unit = values[2]->get<std::string>();
  if (values[3]) d.description = values[3]->get<std::string>();
  if (values[4]) d.incremental = values[4]->get<bool>();
  if (values[5]) d.rate = values[5]->get<bool>();

  // The name is checked first because the later texts quote it to identify the metric.
  if (!valid_name(d.name)) return fmt::format("invalid name '{}'", d.name);
  const std::optional<ExtensionMetricKind> parsed = kMetricKindTexts.parse(kind);
  if (!parsed) return fmt::format("invalid kind '{}' of metric '{}'", kind, d.name);
  d.kind = *parsed;
  if (d.unit && std::find(kUnits.begin(), kUnits.end(), *d.unit) == kUnits.end())
    return fmt::format("invalid unit '{}' of metric '{}'", *d.unit, d.name);
  if (d.kind == ExtensionMetricKind::Histogram && (d.incremental || d.rate))
    return fmt::format("'incremental' and 'rate' are not supported by histogram '{}'", d.name);
  return std::nullopt;
}

// The candidate's name is the name of a value that `m` reports.
bool reports_value_named(const ExtensionMetricDefinition &m, const std::string &candidate) {
  // The candidate must be strictly longer than the metric's name and begin with it; equal names
  // were already dropped as duplicates.
  if (candidate.size() <= m.name.size() || candidate.compare(0, m.name.size(), m.name) != 0) return false;
  const std::string_view suffix = std::string_view(candidate).substr(m.name.size());
  // A counter or gauge "cpu" claims "cpu_rate" when its rate is set, and no derived name
  // otherwise.
  if (m.kind != ExtensionMetricKind::Histogram) return m.rate && suffix == "_rate";
  if (suffix == "_sum" || suffix == "_min" || suffix == "_max" || suffix == "_count") return true;
  // For a histogram "latency" the candidate "latency_p99" clashes, while "latency_p" has no digits
  // and does not.
  if (suffix.size() > 2 && suffix.substr(0, 2) == "_p")
    return std::all_of(suffix.begin() + 2, suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
  return false;
}

}  // namespace

// An absent or null value gives an empty list silently; a value that is not an array gives one
// with a warning.
std::vector<ExtensionMetricDefinition> parse_definitions(const std::string &extension_name,
                                                         const std::optional<json> &metrics,
                                                         const std::map<std::size_t, std::string> &duplicates) {
  if (!metrics || metrics->is_null()) return {};
  if (!metrics->is_array()) {
    ZUL_LOG_WARN(kMetricsTarget, "Ignoring the metrics of extension '{}': 'metrics' is not an array", extension_name);
    return {};
  }
  // This only warns; the cut is the min below. Of 20 entries, 0 to 15 are read, and a refused
  // entry still uses up its place.
  if (metrics->size() > kMaxMetrics)
    ZUL_LOG_WARN(kMetricsTarget,
                 "Ignoring the metrics of extension '{}' after the first {}: at most {} metrics can be declared",
                 extension_name, kMaxMetrics, kMaxMetrics);
  std::vector<ExtensionMetricDefinition> kept;
  const std::size_t n = std::min(metrics->size(), kMaxMetrics);
  for (std::size_t i = 0; i < n; ++i) {
    ExtensionMetricDefinition d;
    std::optional<std::string> problem;
    if (auto dup = duplicates.find(i); dup != duplicates.end())
      problem = fmt::format("duplicate field `{}`", dup->second);
    else
      problem = read_entry((*metrics)[i], d);
    if (problem) {
      ZUL_LOG_WARN(kMetricsTarget, "Ignoring metric of extension '{}': {}", extension_name, *problem);
      continue;
    }
    // The first valid declaration wins; a refused entry was never added, so it does not block a
    // later one of the same name.
    if (std::any_of(kept.begin(), kept.end(), [&](const auto &k) { return k.name == d.name; })) {
      ZUL_LOG_WARN(kMetricsTarget, "Ignoring metric of extension '{}': '{}' is declared more than once",
                   extension_name, d.name);
      continue;
    }
    kept.push_back(std::move(d));
  }

  // Shortest names first (stable), each checked against those accepted so far.
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A derived name is longer than the name it starts with, so the metric that claims it is decided
  // before the candidate.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return kept[a].name.size() < kept[b].name.size(); });
  std::vector<std::size_t> accepted;
  std::vector<bool> keep(kept.size(), false);
  for (const std::size_t c : order) {
    // A refused metric claims nothing: with histograms "a", "a_sum" and "a_sum_max", "a_sum" loses
    // to "a", and "a_sum_max" then stays because "_sum_max" is not a suffix that "a" claims.
    const auto clash = std::find_if(accepted.begin(), accepted.end(),
                                    [&](std::size_t m) { return reports_value_named(kept[m], kept[c].name); });
    if (clash != accepted.end()) {
      ZUL_LOG_WARN(kMetricsTarget,
                   "Ignoring metric of extension '{}': '{}' is also the name of a value reported for metric '{}'",
                   extension_name, kept[c].name, kept[*clash].name);
      continue;
    }
    accepted.push_back(c);
    keep[c] = true;
  }
  std::vector<ExtensionMetricDefinition> out;
  // Walking by index restores the manifest's order. Moving out is possible because the name
  // comparisons are over.
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (keep[i]) out.push_back(std::move(kept[i]));
  return out;
}

}  // namespace zul::features::extensions

#include "extension_manifest.hpp"
#include "zul/core/fatal.hpp"
#include "zul/zul-extension-metrics.h"

struct _ZulExtensionMetrics {
  std::vector<zul::features::extensions::ExtensionMetricDefinition> definitions;
  std::vector<std::pair<std::string, std::string>> dimensions;
};

// Pairs are read up to the first NULL: {"a", "1", "b", NULL} gives the one pair a, 1, and NULL
// dimensions give none. The caller releases the object with zul_extension_metrics_free.
ZulExtensionMetrics *zul_extension_metrics_new(ZulExtensionManifest *manifest, const char *const *dimensions) {
  ZUL_REQUIRE_NON_NULL(manifest);
  auto *m = new ZulExtensionMetrics();
  m->definitions = manifest->definitions;
  for (std::size_t i = 0; dimensions && dimensions[i] && dimensions[i + 1]; i += 2)
    m->dimensions.emplace_back(dimensions[i], dimensions[i + 1]);
  return m;
}

// Leaves the name, operation and value unread, so an undeclared name gets the same answer as a
// declared one.
int zul_extension_metrics_update(ZulExtensionMetrics *metrics, const char *, int, double) {
  ZUL_REQUIRE_THIS(metrics);
  return ZUL_EXTENSION_METRICS_NOT_ENABLED;
}

// NULL is accepted, as delete ignores it.
void zul_extension_metrics_free(ZulExtensionMetrics *metrics) { delete metrics; }
