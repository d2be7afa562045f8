// The rotating writer behind the framework's log file, and the directory
// helpers of the logging set-up.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "util/create_dir.h"
#include "util/io_error.h"
#include "util/rotation.h"

namespace zul::log {

// Time as the writer sees it; tests inject their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  virtual std::int64_t utc_seconds() = 0;  // seconds since the epoch, UTC
};
Clock &system_clock() noexcept;

// One rotated file of the timestamp scheme: (time in seconds, counter, suffix).
using RotatedEntry = std::tuple<std::int64_t, std::uint32_t, std::string>;
using RotatedSet = std::set<RotatedEntry>;

// "2025-03-04-10-15" -> (time, 0); "2025-03-04-10-15.2" -> (time, 2).
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_timestamp_suffix(std::string_view text);
std::string next_timestamp_suffix(std::int64_t now_utc, const RotatedSet &rotated);

// Period of a rotation interval value in seconds; none for 0 and for values
// outside the enumeration.
std::optional<std::uint32_t> rotation_interval_seconds(std::uint32_t interval) noexcept;

class FileRotate {
 public:
  struct Options {
    std::string path;
    bool size_rotation = false;
    std::uint64_t max_size = 0;  // bytes
    std::uint64_t max_rotations = 0;
    std::uint32_t rotation_suffix = 0;
    std::uint32_t rotation_interval = 0;
    bool rotate_at_startup = false;
    std::uint32_t access_mode = 0;
  };

  // Opens the live file (rotating first as the options ask). `clock` and
  // `context` default to the system clock and zul::main_context().
  static std::unique_ptr<FileRotate> open(const Options &options, IoError &error,
                                          Clock *clock = nullptr, GMainContext *context = nullptr);
  ~FileRotate();
  FileRotate(const FileRotate &) = delete;
  FileRotate &operator=(const FileRotate &) = delete;

  std::optional<IoError> write(std::string_view bytes);
  std::optional<IoError> flush();
  bool should_rotate();
  std::optional<IoError> trigger_rotation();

  std::uint64_t current_size() const noexcept { return current_size_; }
  bool has_timer() const noexcept { return timer_ != nullptr; }
  // Seconds of the running timer's period (0 when none).
  std::uint32_t timer_period() const noexcept { return timer_period_; }

  // Moves the live file `path` to its rotated name and drops the oldest
  // rotated files; never opens the live file.
  static std::optional<IoError> rotate(const std::string &path, std::uint32_t rotation_suffix,
                                       std::uint64_t max_rotations, std::int64_t now_utc);

 private:
  FileRotate(const Options &options, Clock &clock, GMainContext *context);
  std::optional<IoError> open_file(int &fd) const;
  void read_size();
  void replace_timer();

  Options options_;
  Clock &clock_;
  GMainContext *context_;
  std::chrono::steady_clock::time_point last_rotation_;
  std::optional<std::chrono::seconds> interval_;
  std::uint64_t current_size_ = 0;
  int fd_ = -1;
  GSource *timer_ = nullptr;
  std::uint32_t timer_period_ = 0;
};

}  // namespace zul::log
