// The extension's log: a sink of the log front-end (zul/log.hpp) that
// formats every record as one line with a process-wide tag and writes the
// lines on a background thread into one live file of a log folder. The live
// file is rotated when a new time slot begins or when it reaches its size
// limit, and only the newest files of its name stay. Several processes may
// log into one folder: rotation takes an advisory lock on the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <zul/log.hpp>

#include "wuk/runtime/result.h"

namespace zul::webrtc::logging {

using SystemTime = std::chrono::system_clock::time_point;
using WallClock = std::function<SystemTime()>;

// Whole seconds and nanoseconds.
struct Interval {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

struct LoggingConfig {
  std::optional<zul::log::Level> level;  // none: nothing is written
  std::string directory;
  Interval rotation_interval{1200, 0};
  std::uint64_t max_file_size = 10000000;
  std::uint64_t max_files = 20;
};

namespace defaults {
// Level info, the per-user state folder "$XDG_STATE_HOME/zulviewer/logs",
// 20-minute slots, 10000000 bytes, 20 files.
LoggingConfig logging();
}  // namespace defaults

// A failed file operation: the system's code and the text a warning shows.
struct LogIoError {
  std::error_code code;
  std::string text;
};
using LogResult = wuk::Result<wuk::Ok, LogIoError>;

// Number of whole rotation intervals between the Unix epoch and `t`, in
// double precision: slots start at multiples of the interval since the epoch.
struct FrequencyRollingCondition {
  static double whole_intervals(Interval interval, SystemTime t);
};

// An open descriptor holding an exclusive advisory lock on the folder, or -1
// (the folder cannot be opened, or locking failed).
int acquire_rotate_lock(const std::string &directory);

// The live file "<directory>/<file name>" and its rotated copies
// "<live>.<YYYY-MM-DD-HH-MM>" (UTC), "<live>.<n>.<stamp>" on a clash.
class CustomRollingFileAppender {
 public:
  CustomRollingFileAppender(std::string directory, std::string file_name, const LoggingConfig &settings,
                            WallClock clock = {});
  ~CustomRollingFileAppender();
  CustomRollingFileAppender(const CustomRollingFileAppender &) = delete;
  CustomRollingFileAppender &operator=(const CustomRollingFileAppender &) = delete;

  // Prunes the oldest files of the name down to max_files, renames every
  // remaining ".log" file to its stamp and moves the live file aside.
  LogResult rotate_files();
  // Opens the live file for appending when no writer is open.
  LogResult open_writer_if_needed();
  // Rotates first when the line starts a new slot or the file is full,
  // then writes it. The count written, or why not.
  wuk::Result<std::size_t, LogIoError> write(std::span<const char> line);
  LogResult flush();
  // Flush, close, rotate (what closing the log does); once.
  void close();

  const std::string &live_path() const noexcept { return live_path_; }
  std::uint64_t bytes_written() const noexcept { return bytes_written_; }

 private:
  void close_writer();

  std::string directory_;
  std::string file_name_;
  std::string live_path_;
  LoggingConfig settings_;
  WallClock clock_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::optional<SystemTime> last_write_;
  std::uint64_t bytes_written_ = 0;
  bool closed_ = false;
};

// One event as a line: time (UTC, "%F %T,%6f"), "[pid:tid] ", the level in
// five columns, "[tag] ", the target followed by ":" only while the filter
// stands at trace, the message, a newline.
struct EventFormatter {
  static std::string format(const zul::log::Record &record, SystemTime now, bool filter_at_trace);
};

// Ends the writer thread when dropped: the lines queued before are written,
// the file flushed, closed and rotated (up to 1 s is waited for that).
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard &&) noexcept;
  LogGuard &operator=(LogGuard &&) noexcept;
  ~LogGuard();
  struct State;
  explicit LogGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Creates the folder, rotates a live file left by an earlier run, opens the
// live file and plugs the sink in as the process logger. Ends the process
// ("Logging initialization failed...") when any of that fails, or on a
// second call. With `console`, every line also goes to standard output.
LogGuard init_logging(const LoggingConfig &config, bool console, std::string_view file_name,
                      WallClock clock = {});

// Replaces the tag of every later line (none: "no_session").
void change_log_tag(std::optional<std::string> tag);
std::optional<std::string> current_log_tag();

}  // namespace zul::webrtc::logging
