#pragma once

// The metrics an extension declares in its manifest ("metrics"): each entry
// is checked, and what does not pass is logged and left out, never failing
// the manifest.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zul::features::extensions {

enum class ExtensionMetricKind { Counter = 0, Gauge = 1, Histogram = 2 };

struct ExtensionMetricDefinition {
  std::string name;
  std::string description;
  std::optional<std::string> unit;
  bool incremental = false;
  bool rate = false;
  ExtensionMetricKind kind = ExtensionMetricKind::Counter;
};

inline constexpr std::size_t kMaxMetrics = 16;

// `duplicates` names, by entry index, a key an entry repeats (the JSON
// document itself keeps only one of them).
std::vector<ExtensionMetricDefinition> parse_definitions(const std::string &extension_name,
                                                         const std::optional<nlohmann::json> &metrics,
                                                         const std::map<std::size_t, std::string> &duplicates = {});

}  // namespace zul::features::extensions
