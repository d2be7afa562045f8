/*
 * Writes a log file and moves it aside when it grows too large or its interval has passed.
 * FileRotate::open prepares the file; write and flush then both ask should_rotate and, if it
 * agrees, go through trigger_rotation, which renames the file and opens a fresh one. A timer on
 * the main context flushes the logger, so a quiet log rotates as well. The object takes no lock of
 * its own, so callers must not use it from two threads at once.
 */
#include "log/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include <zul/log.hpp>
#include <zul/core/main-context.hpp>
#include <zul/core/utf8.hpp>

#include "util/path.h"
#include "util/utc_time.h"

namespace zul::log {

namespace {

// Keeps a fast-growing log from rotating by size more than once a minute.
constexpr std::chrono::seconds kMinSizeRotationInterval{60};

// Elapsed time comes from the monotonic clock, which a change of the system time does not disturb;
// wall time serves only for the stamps in file names.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() override { return std::chrono::steady_clock::now(); }
  std::int64_t utc_seconds() override { return static_cast<std::int64_t>(::time(nullptr)); }
};

bool is_regular_file(const std::string &path, bool &exists) {
  struct stat st;
  exists = ::stat(path.c_str(), &st) == 0;
  return exists && S_ISREG(st.st_mode);
}

gboolean on_interval_timer(gpointer) {
  // The logger's flush reaches the writer, which rotates when it is due.
  zul::log::flush();
  // The flush may already have replaced this timer through replace_timer; for a destroyed source
  // the return value has no effect.
  return G_SOURCE_CONTINUE;
}

}  // namespace

Clock &system_clock() noexcept {
  static SystemClock clock;
  return clock;
}

// Splits "<stamp>.<counter>" at the first dot; without a dot the counter is 0. Anything else gives
// nullopt, which keeps unrelated files out of the clean-up in rotate.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_timestamp_suffix(std::string_view text) {
  std::uint32_t counter = 0;
  std::string_view stamp = text;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    const std::string_view digits = text.substr(dot + 1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
      if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    counter = static_cast<std::uint32_t>(value);
    stamp = text.substr(0, dot);
  }
  const auto when = parse_minute_stamp(stamp);
  if (!when) return std::nullopt;
  return std::make_pair(*when, counter);
}

// The first rotation in a minute gets the bare stamp, the next ".1". If the stamp exists alone and
// with ".1" and ".4", the result ends in ".5", as gaps are not filled. The counter stops at its
// maximum.
std::string next_timestamp_suffix(std::int64_t now_utc, const RotatedSet &rotated) {
  const std::string t = format_minute_stamp(now_utc);
  bool found = false;
  std::uint32_t largest = 0;
  for (const auto &[when, counter, text] : rotated) {
    if (format_minute_stamp(when) != t) continue;
    found = true;
    largest = std::max(largest, counter);
  }
  if (!found) return t;
  const std::uint32_t next = largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
  return t + "." + std::to_string(next);
}

std::optional<std::uint32_t> rotation_interval_seconds(std::uint32_t interval) noexcept {
  switch (interval) {
    case 1: return 60;
    case 2: return 1200;
    case 3: return 3600;
    case 4: return 86400;
    default: return std::nullopt;
  }
}

std::optional<IoError> FileRotate::rotate(const std::string &path, std::uint32_t rotation_suffix,
                                          std::uint64_t max_rotations, std::int64_t now_utc) {
  bool exists = false;
  // A missing path, or one that is not a regular file, leaves nothing to rotate and is not an
  // error.
  if (!is_regular_file(path, exists)) return std::nullopt;

  if (rotation_suffix != 1) {
    rotate_counter_suffix(path, max_rotations);
    return std::nullopt;
  }

  const std::string_view name = path_file_name(path);
  if (name.empty() || name == "." || name == "..")
    return IoError::custom(IoError::Kind::Other, "Unable to get filename");
  const std::string prefix = std::string(name) + ".";
  std::string dir = path_parent(path);
  // A bare file name has no parent, and opendir cannot open an empty path.
  if (dir.empty()) dir = ".";
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return IoError::last_os_error();
  RotatedSet rotated;
  while (struct dirent *entry = ::readdir(d)) {
    const std::string entry_name = utf8_lossy(entry->d_name);
    if (!entry_name.starts_with(prefix)) continue;
    bool entry_exists = false;
    // The lookup uses the raw name from the directory; the converted one serves only for matching
    // and might not exist on disk.
    if (!is_regular_file(path_join(dir, entry->d_name), entry_exists)) continue;
    const std::string remainder = entry_name.substr(prefix.size());
    if (const auto parsed = parse_timestamp_suffix(remainder))
      rotated.emplace(parsed->first, parsed->second, remainder);
  }
  ::closedir(d);

  const std::string suffix = next_timestamp_suffix(now_utc, rotated);
  ::rename(path.c_str(), add_extension(path, suffix).c_str());
  // The set does not contain the file just renamed, hence >=: with max_rotations 3 and three older
  // files, one is deleted and two remain beside the new one. The set must sort by time and then
  // counter, since deletion starts at its front. The empty() test ends the loop when max_rotations
  // is 0.
  while (!rotated.empty() && rotated.size() >= max_rotations) {
    ::unlink(add_extension(path, std::get<2>(*rotated.begin())).c_str());
    rotated.erase(rotated.begin());
  }
  return std::nullopt;
}

FileRotate::FileRotate(const Options &options, Clock &clock, GMainContext *context)
    : options_(options), clock_(clock), context_(g_main_context_ref(context)) {
  if (const auto seconds = rotation_interval_seconds(options.rotation_interval))
    interval_ = std::chrono::seconds(*seconds);
}

FileRotate::~FileRotate() {
  if (timer_ != nullptr) {
    g_source_destroy(timer_);
    g_source_unref(timer_);
  }
  if (fd_ >= 0) ::close(fd_);
  g_main_context_unref(context_);
}

std::unique_ptr<FileRotate> FileRotate::open(const Options &options, IoError &error, Clock *clock,
                                             GMainContext *context) {
  std::unique_ptr<FileRotate> self(
      new FileRotate(options, clock != nullptr ? *clock : system_clock(),
                     context != nullptr ? context : zul::main_context()));
  if (options.rotate_at_startup) {
    // Runs before the file is opened, so that the descriptor belongs to the new file.
    if (auto e = rotate(options.path, options.rotation_suffix, options.max_rotations, self->clock_.utc_seconds())) {
      error = *e;
      return nullptr;
    }
  }
  // The interval counts from this moment, not from the age of an existing file.
  self->last_rotation_ = self->clock_.monotonic();
  if (auto e = self->open_file(self->fd_)) {
    error = *e;
    return nullptr;
  }
  self->read_size();
  // A file already too large is rotated at once, without the one-minute wait of should_rotate. The
  // open descriptor would follow the renamed file, so the path is opened again.
  if (options.size_rotation && self->current_size_ > options.max_size) {
    if (auto e = rotate(options.path, options.rotation_suffix, options.max_rotations, self->clock_.utc_seconds())) {
      error = *e;
      return nullptr;
    }
    int fd = -1;
    if (auto e = self->open_file(fd)) {
      error = *e;
      return nullptr;
    }
    ::close(self->fd_);
    self->fd_ = fd;
    self->read_size();
  }
  if (self->interval_) self->replace_timer();
  return self;
}

std::optional<IoError> FileRotate::open_file(int &fd) const {
  // Applies only when the file is created: mode 0 leaves access to the umask, any other value
  // restricts it to the owner.
  const mode_t mode = options_.access_mode == 0 ? 0666 : 0600;
  fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return IoError::last_os_error();
  return std::nullopt;
}

void FileRotate::read_size() {
  struct stat st;
  current_size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool FileRotate::should_rotate() {
  const auto elapsed = clock_.monotonic() - last_rotation_;
  // With an interval set, size plays no part in this decision.
  if (interval_) return elapsed > *interval_;
  return options_.size_rotation && current_size_ > options_.max_size && elapsed > kMinSizeRotationInterval;
}

void FileRotate::replace_timer() {
  if (timer_ != nullptr) {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
    timer_period_ = 0;
  }
  if (!interval_) return;
  // Arms the timer for the rest of the interval: with 1200 seconds and 500 elapsed, it fires in
  // 700. An overdue rotation gives 0 instead of a negative period.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic() - last_rotation_);
  const auto left = std::max<std::int64_t>(0, (*interval_ - elapsed).count());
  timer_period_ = static_cast<std::uint32_t>(left);
  timer_ = g_timeout_source_new_seconds(timer_period_);
  g_source_set_callback(timer_, on_interval_timer, nullptr, nullptr);
  g_source_attach(timer_, context_);
}

std::optional<IoError> FileRotate::trigger_rotation() {
  if (auto e = rotate(options_.path, options_.rotation_suffix, options_.max_rotations, clock_.utc_seconds()))
    return e;
  last_rotation_ = clock_.monotonic();
  int fd = -1;
  // The new file is opened before the old one is closed, so if opening fails, fd_ still refers to
  // an open file.
  if (auto e = open_file(fd)) return e;
  ::close(fd_);
  fd_ = fd;
  read_size();
  return std::nullopt;
}

std::optional<IoError> FileRotate::write(std::string_view bytes) {
  if (should_rotate()) {
    // If rotation fails, the bytes are not written and the caller gets the error.
    if (auto e = trigger_rotation()) return e;
    replace_timer();
  }
  std::size_t written = 0;
  if (const int err = write_all(fd_, bytes, written)) return IoError::from_errno(err);
  current_size_ += bytes.size();
  return std::nullopt;
}

// Bytes go straight to the descriptor in write, so nothing is buffered here. The call only rotates
// when due and arms the timer again, which also covers a timer that fired slightly early.
std::optional<IoError> FileRotate::flush() {
  std::optional<IoError> result;
  if (should_rotate()) result = trigger_rotation();
  if (!result) replace_timer();
  return result;
}

}  // namespace zul::log
