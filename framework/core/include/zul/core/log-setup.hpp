// Setting up the process-wide logger. The first set-up that succeeds wins;
// each returns std::nullopt on success or the error's message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zul/log.hpp>

namespace zul::log {

using SetupResult = std::optional<std::string>;

// Rotating log file <logdir>/<basename>.log (and coloured standard output
// when it is a terminal). max_size in megabytes of 1,000,000 bytes.
SetupResult setup_logging(std::string_view basename, const std::string &logdir,
                          std::string_view log_level, std::uint32_t max_size,
                          std::uint32_t max_rotations, std::uint32_t rotation_suffix,
                          std::uint32_t rotation_interval, bool rotate_at_startup,
                          std::uint32_t access_mode);

// Every admitted record, unformatted, to `callback` (called on the logging
// thread; the record's texts are valid only during the call).
using RecordCallback = std::function<void(const Record &)>;
SetupResult setup_logging_with_callback(RecordCallback callback, std::string_view log_level);

// Coloured messages (debug and above) on standard output.
SetupResult setup_console_logging();

// The records `log_level` admits, as the log file's lines, on standard
// error: where a program's log goes when its log file cannot be opened.
SetupResult setup_stderr_logging(std::string_view log_level);

// Runs `fn` on the file set-up's configuration under its write lock; false
// (and `fn` not run) while no file set-up has recorded one. The metrics
// set-up keeps its process-wide warning and error counters here. `fn` must
// not log: every record takes the same lock to read the filter.
struct LogConfigSlots {
  std::shared_ptr<void> process_warnings;
  std::shared_ptr<void> process_errors;
};
bool with_log_config_slots(const std::function<void(LogConfigSlots &)> &fn);

}  // namespace zul::log
