#pragma once

// Extension manifests: reading one JSON manifest file into an immutable,
// reference-counted record, with every field checked.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <map>
#include <vector>

#include "extension_metrics.hpp"
#include "wuk/runtime/result.h"
#include "zul/zul-extension-manifest.h"

struct _ZulExtensionManifest {
  std::atomic<int> refs{1};
  std::string name;
  std::string description;
  std::string path;  // the executable, resolved
  std::optional<std::string> virtual_channel_namespace;
  std::optional<std::uint32_t> termination_timeout;
  std::optional<nlohmann::json> metrics;
  bool start_on_server = false;
  bool start_on_client = false;
  std::string manifest_path;
  std::vector<zul::features::extensions::ExtensionMetricDefinition> definitions;
};

namespace zul::features::extensions {

// The values of a manifest text, before the executable path is resolved.
struct ManifestFields {
  std::string name;
  std::string description;
  std::string path;
  bool start_on_server = false;
  bool start_on_client = false;
  std::optional<std::string> virtual_channel_namespace;
  std::optional<std::uint32_t> termination_timeout;
  std::optional<nlohmann::json> metrics;
  // Entries of "metrics" (by index) that repeat a key, and the key.
  std::map<std::size_t, std::string> metric_entry_duplicates;
};

// Parses a manifest text: one JSON object (or an array of the eight values
// in key order) followed only by whitespace. The failure names the missing,
// repeated or wrong key or value and ends with its line and column.
wuk::Result<ManifestFields, std::string> parse_manifest_text(std::string_view text);

enum class Party { First, Third };

// How a relative executable path is resolved: refused for third-party
// manifests; for first-party ones joined to the manifest's folder and kept
// only below bundle_root, both as written and with symbolic links resolved.
struct ManifestRules {
  Party party = Party::Third;
  std::string bundle_root;  // first party only; empty: none known
};

// Reads one manifest file into a record with one reference (the caller
// unrefs it), or the failure text.
wuk::Result<ZulExtensionManifest *, std::string> read_manifest(const std::string &manifest_path,
                                                               const ManifestRules &rules);

}  // namespace zul::features::extensions
