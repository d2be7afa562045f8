// Process-wide metrics set-up: reporter settings, the observer, the global
// fan-out recorder, report timers and connection tags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "metrics/observer.h"
#include "metrics/recorder.h"
#include "metrics/rotate.h"

namespace zul::metrics {

struct JsonRecorderConfig {
  std::optional<std::uint64_t> max_file_size;
  std::filesystem::path basename;
  std::filesystem::path logdir;
  std::vector<std::string> default_labels;
  std::uint64_t max_files = 0;
  std::uint64_t max_reports = 0;
  RotationSuffix suffix = RotationSuffix::Counter;
  std::uint32_t report_interval = 0;
  bool rotate_at_startup = false;
};

// Stores the reporter of one format; a second one for the same format ends the
// process.
void setup_json_recorder(OutputFormat format, JsonRecorderConfig config);
void initialize(std::optional<std::string> connection_tag_dimension);
// The observer once initialised.
const Observer *observer();

// Own-JSON key rewrite of the process resource metrics.
Key json_transform_layer(const Key &key);

namespace connection_tag {
void set_connection_tag_dimension(std::optional<std::string> dimension);
void set_connection_tag(std::uint32_t connection_id, std::optional<std::string> tag);
void json_recorder_label_hook(std::string_view name, std::vector<Label> &labels);
}  // namespace connection_tag

}  // namespace zul::metrics
