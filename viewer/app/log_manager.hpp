// The viewer's one log sink: every line of the viewer and of the framework
// goes, when its level passes, to the run's log file (0600, 4 MiB buffered,
// rotated by size at most once a minute; "viewer.log" links to it), to standard error in colour when
// that is a terminal, and to the system log (syslog). One lock guards all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/options.hpp"

namespace zul::viewer {

class Preferences;

class LogManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Config {
    std::string directory;
    LogLevel level = LogLevel::Info;
    std::int64_t rotation_count = 10;
    std::optional<std::int64_t> max_file_size_mb;
    bool rotate_with_timestamp = false;
    // Every line also on standard error (plain) when that is no terminal.
    bool to_stderr = false;
    // Each run its own file, "viewer-<UTC yyyymmdd-HHMMSS>-<pid>.log", held
    // locked while the run lasts, with "viewer.log" a link to it; at set-up
    // the ended runs' files beyond `rotation_count` go, oldest first, and a
    // file still locked by a running instance is never touched. Without it
    // "viewer.log" itself is rotated at set-up.
    bool per_run_files = false;
  };

  // What the framework's metrics reporters are given when reporters are
  // configured.
  struct MetricsConfiguration {
    std::string reporters;
    std::string directory;
    std::uint32_t max_files = 0;
    std::uint32_t max_reports_emf = 0;
    std::uint32_t report_interval_emf = 0;
    std::uint32_t max_reports_json = 0;
    std::uint32_t report_interval_json = 0;
  };
  // The framework's metrics set-up, until the client interface provides it.
  static void set_metrics_sink(std::function<void(const MetricsConfiguration &)> sink);

  // From here until the set-up, every record (the framework's too) is kept
  // and written to the log by the set-up, at the log's level; a process
  // that ends before the set-up (--version, --help, a command-line error,
  // the hand-over to the running instance) shows the warnings and errors it
  // kept on standard error as it exits. Nothing is written to disk.
  static void hold_early_records();
  // Sets ZUL_LOG_DIR, creates the folder, rotates and opens "viewer.log",
  // then writes what was kept before; the first call also takes in the
  // framework's log records.
  static void setup(const Preferences &preferences);
  static void setup(const Config &config);

  // Levels are the framework's: debug 0, info 1, warn 2, error 3. The
  // message is written as it is (never used as a format).
  static void write(std::uint32_t level, std::string_view domain, std::string_view message);
  static void write_at(std::chrono::system_clock::time_point timestamp, std::uint32_t level, std::string_view domain,
                       std::string_view message);
  static void flush();
  // The file this run logs to ("" before set-up).
  static std::string file_path();
  static void teardown();
  // Flushes only when the lock is free right now; for a signal handler.
  static void crash_teardown() noexcept;

  // "yyyy-MM-dd HH:mm:ss,uuuuuu [pid:tid] LEVEL domain - message"
  static std::string format_line(std::chrono::system_clock::time_point timestamp, long pid, std::uint64_t tid,
                                 std::uint32_t level, std::string_view domain, std::string_view message);

  static constexpr std::string_view kDefaultDomain = "zulviewer";

  // For tests: the clock of rotations, whether standard error counts as a
  // terminal, and a stand-in for the system log (priority, domain, message).
  static void set_clock(Clock clock);
  static void set_terminal(std::optional<bool> terminal);
  static void set_system_log(std::function<void(int, std::string_view, std::string_view)> sink);
};

}  // namespace zul::viewer
