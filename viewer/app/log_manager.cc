#include "app/log_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

#include <fmt/format.h>

#include "model/preferences.hpp"
#include "platform/private_file.hpp"
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

constexpr std::size_t kLogBufferSize = 4 * 1024 * 1024;

struct LogLevelRow {
  const char *name;
  const char *colour;
};
constexpr LogLevelRow kLogLevels[] = {
    {"DEBUG", "\x1b[36m"}, {"INFO ", "\x1b[32m"}, {"WARN ", "\x1b[33m"}, {"ERROR", "\x1b[31m"}};

struct LogState {
  std::int64_t bytes_written = 0;
  std::string file_path;
  bool flush_pending = false;
  std::chrono::steady_clock::time_point flush_due;
  std::chrono::system_clock::time_point last_rotation;
  std::uint32_t level = 1;
  std::int64_t max_file_size = 0;
  FILE *pointer = nullptr;
  std::int64_t rotation_count = 10;
  bool use_timestamp_suffix = false;
  bool framework_plugged = false;
  LogManager::Clock clock;
  std::optional<bool> terminal_override;
  bool to_stderr = false;
  bool per_run = false;
  std::function<void(int, std::string_view, std::string_view)> system_log;
  std::function<void(const LogManager::MetricsConfiguration &)> metrics_sink;
  bool flusher_started = false;
  std::condition_variable flush_wake;
  // The log file could not be written (a full disk, a folder gone read-only):
  // said once, then the run logs to the system log (and standard error when
  // asked) only.
  bool write_failed = false;
  // Before the set-up (the stores load before the command line is read,
  // and the preferences name the log's folder and level): the records are
  // kept and the set-up writes them to the log; a process that ends before
  // it (--version, --help, a command-line error, the hand-over to the
  // running instance) shows their warnings and errors on standard error.
  struct Held {
    std::chrono::system_clock::time_point timestamp;
    std::uint32_t level;
    std::string domain;
    std::string message;
  };
  bool holding = false;
  std::vector<Held> held;
  std::size_t held_dropped = 0;
};

// What is kept before the set-up, at most: the stores' few lines fit many
// times over.
constexpr std::size_t kHeldRecords = 1000;

std::mutex &log_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogState &log_state() {
  static LogState *state = [] {
    auto *s = new LogState();  // lives to the end of the process, signal handlers included
    s->last_rotation = std::chrono::system_clock::now();
    return s;
  }();
  return *state;
}

std::chrono::system_clock::time_point log_now(const LogState &s) {
  return s.clock ? s.clock() : std::chrono::system_clock::now();
}

bool log_is_terminal(const LogState &s) {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return s.terminal_override.value_or(terminal);
}

std::string log_stamp(std::chrono::system_clock::time_point when, const char *format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

void log_rotate_locked(LogState &s) {
  if (::access(s.file_path.c_str(), F_OK) != 0) return;
  if (!s.use_timestamp_suffix) {
    const std::int64_t n = s.rotation_count;
    ::unlink(fmt::format("{}.{}", s.file_path, n).c_str());
    for (std::int64_t k = n; k >= 2; --k) {
      ::rename(fmt::format("{}.{}", s.file_path, k - 1).c_str(), fmt::format("{}.{}", s.file_path, k).c_str());
    }
    ::rename(s.file_path.c_str(), (s.file_path + ".1").c_str());
    ::unlink(s.file_path.c_str());
    return;
  }
  const auto slash = s.file_path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : s.file_path.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? s.file_path : s.file_path.substr(slash + 1)) + ".";
  const std::string stamp = log_stamp(log_now(s), "%Y-%m-%d-%H-%M");
  std::vector<std::string> suffixes;
  GDir *listing = g_dir_open(dir.c_str(), 0, nullptr);
  if (listing) {
    while (const char *name = g_dir_read_name(listing)) {
      const std::string_view entry(name);
      if (entry.substr(0, prefix.size()) == prefix) suffixes.emplace_back(entry.substr(prefix.size()));
    }
    g_dir_close(listing);
    std::sort(suffixes.begin(), suffixes.end());
    if (!suffixes.empty() && suffixes.back() == stamp) return;
  }
  ::rename(s.file_path.c_str(), (s.file_path + "." + stamp).c_str());
  if (listing && static_cast<std::int64_t>(suffixes.size()) >= s.rotation_count) {
    const std::size_t remove = suffixes.size() - static_cast<std::size_t>(s.rotation_count) + 1;
    for (std::size_t i = 0; i < remove; ++i) ::unlink((dir + "/" + prefix + suffixes[i]).c_str());
  }
}

void log_open_locked(LogState &s) {
  const int fd = ::open(s.file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *stream = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!stream) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    const std::string message =
        fmt::format("Failed to open log file '{}': {} ({})\n", s.file_path, saved, g_strerror(saved));
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    return;
  }
  // The run holds its file locked: another instance's clean-up sees it is
  // in use and leaves it.
  if (s.per_run) (void)::flock(fd, LOCK_EX | LOCK_NB);
  // The buffer lives as long as the stream; a failed allocation leaves the
  // stream's own buffering in place.
  std::setvbuf(stream, nullptr, _IOFBF, kLogBufferSize);
  // Keep log output out of the page cache.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  s.pointer = stream;
}

// A run's file that no running instance holds locked.
bool log_file_ended(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The run's own file, the "viewer.log" link to it, and the ended runs'
// files beyond the count removed (their size rotations with them).
void log_start_run_locked(LogState &s, const std::string &directory) {
  const std::string link = directory + "/viewer.log";
  // A plain "viewer.log" of an older version is an ended run of its own.
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto when = std::chrono::system_clock::from_time_t(st.st_mtime);
    ::rename(link.c_str(), fmt::format("{}/viewer-{}-0.log", directory, log_stamp(when, "%Y%m%d-%H%M%S")).c_str());
  }
  const std::string name =
      fmt::format("viewer-{}-{}.log", log_stamp(log_now(s), "%Y%m%d-%H%M%S"), static_cast<long>(::getpid()));
  s.file_path = directory + "/" + name;
  const std::string temporary = fmt::format("{}/.viewer.log.{}", directory, static_cast<long>(::getpid()));
  ::unlink(temporary.c_str());
  if (::symlink(name.c_str(), temporary.c_str()) == 0 && ::rename(temporary.c_str(), link.c_str()) != 0)
    ::unlink(temporary.c_str());

  std::vector<std::string> ended;
  if (GDir *listing = g_dir_open(directory.c_str(), 0, nullptr)) {
    while (const char *entry = g_dir_read_name(listing)) {
      const std::string_view n(entry);
      if (!n.starts_with("viewer-") || !n.ends_with(".log") || n == name) continue;
      if (log_file_ended(directory + "/" + std::string(n))) ended.emplace_back(n);
    }
    g_dir_close(listing);
  }
  // The names sort by start time; the newest are kept.
  std::sort(ended.begin(), ended.end(), std::greater<>());
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(s.rotation_count, 1)); i < ended.size(); ++i) {
    const std::string path = directory + "/" + ended[i];
    ::unlink(path.c_str());
    for (std::int64_t k = 1; k <= s.rotation_count; ++k) ::unlink(fmt::format("{}.{}", path, k).c_str());
  }
}

void log_close_locked(LogState &s) {
  if (!s.pointer) return;
  std::fflush(s.pointer);
  std::fclose(s.pointer);
  s.pointer = nullptr;
}

// A write or flush of the log file failed: one line on standard error that
// says why and where, and no further attempt this run (every later line
// would fail the same way).
void log_write_failed_locked(LogState &s, int error) {
  if (s.pointer) {
    std::fclose(s.pointer);
    s.pointer = nullptr;
  }
  if (s.write_failed) return;
  s.write_failed = true;
  const std::string message = fmt::format(
      "{}: cannot write the log file {}: {}; this run logs no more to it (free space there or make the folder "
      "writable)\n",
      g_get_prgname() ? g_get_prgname() : "zulviewer", s.file_path, g_strerror(error));
  (void)!::write(STDERR_FILENO, message.data(), message.size());
}

void log_flusher_main() {
  LogState &s = log_state();
  std::unique_lock lock(log_mutex());
  for (;;) {
    if (!s.flush_pending) {
      s.flush_wake.wait(lock);
      continue;
    }
    if (s.flush_wake.wait_until(lock, s.flush_due) == std::cv_status::timeout ||
        std::chrono::steady_clock::now() >= s.flush_due) {
      if (s.flush_pending) {
        s.flush_pending = false;
        if (s.pointer && std::fflush(s.pointer) == EOF) log_write_failed_locked(s, errno);
      }
    }
  }
}

void log_schedule_flush_locked(LogState &s) {
  if (s.flush_pending) return;
  s.flush_pending = true;
  s.flush_due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (!s.flusher_started) {
    s.flusher_started = true;
    std::thread(log_flusher_main).detach();
  }
  s.flush_wake.notify_one();
}

int log_syslog_priority(std::uint32_t level) {
  if (level == 0) return LOG_DEBUG;
  if (level >= 2) return LOG_ERR;
  return LOG_INFO;
}

// The date text of one whole second, kept per thread for the next line of
// the same second.
std::string_view log_second_text(std::int64_t seconds) {
  thread_local std::int64_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  if (seconds != cached) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    cached = seconds;
  }
  return std::string_view(text, length);
}

void log_format_to(fmt::memory_buffer &out, std::chrono::system_clock::time_point timestamp, long pid,
                   std::uint64_t tid, std::uint32_t level, std::string_view domain, std::string_view message) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timestamp.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  fmt::format_to(std::back_inserter(out), "{},{:06} [{:6}:{:<8}] {} {} - ", log_second_text(seconds), fraction, pid,
                 tid, kLogLevels[std::min<std::uint32_t>(level, 3)].name, domain);
  // One record, one line: a line break inside the message (a server's text,
  // a multi-line error) is written "\n", so that every line of the file
  // starts with its header and a reader (grep, journeys) never takes the
  // second half for a record of its own.
  for (std::size_t at = 0; at < message.size(); ++at) {
    const char c = message[at];
    if (c == '\r' && at + 1 < message.size() && message[at + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out.append(std::string_view("\\n"));
      continue;
    }
    out.push_back(c);
  }
}

void log_write_locked(LogState &s, std::chrono::system_clock::time_point timestamp, std::uint32_t level,
                      std::string_view domain, std::string_view message) {
  if (s.holding) {
    if (s.held.size() < kHeldRecords)
      s.held.push_back({timestamp, level, std::string(domain), std::string(message)});
    else
      ++s.held_dropped;
    return;
  }
  if (level < s.level) return;
  static const long pid = static_cast<long>(::getpid());
  thread_local const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  thread_local fmt::memory_buffer line;
  line.clear();
  log_format_to(line, timestamp, pid, tid, level, domain, message);
  const LogLevelRow &row = kLogLevels[std::min<std::uint32_t>(level, 3)];
  if (log_is_terminal(s)) {
    const std::string coloured = fmt::format("{}{}\x1b[0m\n", row.colour, std::string_view(line.data(), line.size()));
    (void)!::write(STDERR_FILENO, coloured.data(), coloured.size());
  } else if (s.to_stderr) {
    line.push_back('\n');
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    line.resize(line.size() - 1);
  }
  if (s.pointer) {
    line.push_back('\n');
    // The line and its line feed in one write.
    const std::size_t n = std::fwrite(line.data(), 1, line.size(), s.pointer);
    if (n > 0) s.bytes_written += static_cast<std::int64_t>(n);
    if (n < line.size()) log_write_failed_locked(s, errno);
    const bool full = s.max_file_size > 0 && s.bytes_written >= s.max_file_size;
    const auto now = full ? log_now(s) : std::chrono::system_clock::time_point{};
    if (!s.pointer) {
      // Failed just now: nothing to rotate or flush.
    } else if (full && now - s.last_rotation > std::chrono::seconds(60)) {
      log_close_locked(s);
      s.bytes_written = 0;
      s.last_rotation = now;
      log_rotate_locked(s);
      log_open_locked(s);
    } else {
      log_schedule_flush_locked(s);
    }
  }
  if (s.system_log) {
    s.system_log(log_syslog_priority(level), domain, message);
  } else {
    static const bool opened = [] {
      ::openlog(g_get_prgname() ? g_get_prgname() : "zulviewer", LOG_PID, LOG_USER);
      return true;
    }();
    (void)opened;
    const std::string text(message);
    ::syslog(log_syslog_priority(level), "%s", text.c_str());
  }
}

// The framework's records, through the runtime's log front-end.
class LogFrameworkSink final : public zul::log::ProcessLogger {
 public:
  bool enabled(zul::log::Level level, std::string_view) const noexcept override {
    std::lock_guard lock(log_mutex());
    // Before the set-up the level is not known yet: all is kept.
    return log_state().holding || framework_level(level) >= log_state().level;
  }
  void write(const zul::log::Record &record) noexcept override {
    try {
      std::lock_guard lock(log_mutex());
      log_write_locked(log_state(), std::chrono::system_clock::now(), framework_level(record.level), record.target,
                       record.message);
    } catch (...) {
    }
  }
  void flush() noexcept override { LogManager::flush(); }
  static std::uint32_t framework_level(zul::log::Level level) {
    switch (level) {
      case zul::log::Level::Error:
        return 3;
      case zul::log::Level::Warn:
        return 2;
      case zul::log::Level::Info:
        return 1;
      default:
        return 0;
    }
  }
};

// Never destroyed: the framework's threads (the SDK thread among them) are
// not joined before exit and may still log while the exit handlers run; a
// static sink would be torn down under them.
zul::log::ProcessLogger *log_framework_sink() {
  static auto *sink = new LogFrameworkSink();
  return sink;
}

}  // namespace

std::string LogManager::format_line(std::chrono::system_clock::time_point timestamp, long pid, std::uint64_t tid,
                                    std::uint32_t level, std::string_view domain, std::string_view message) {
  fmt::memory_buffer out;
  log_format_to(out, timestamp, pid, tid, level, domain, message);
  return fmt::to_string(out);
}

void LogManager::setup(const Preferences &preferences) {
  Config config;
  config.directory = preferences.log_directory();
  config.level = preferences.log_level();
  config.rotation_count = preferences.log_rotation_count();
  config.max_file_size_mb = preferences.log_max_file_size_mb();
  config.rotate_with_timestamp = preferences.log_rotate_with_timestamp();
  config.to_stderr = preferences.cli().log_to_stderr;
  config.per_run_files = true;
  setup(config);
  const auto reporters = preferences.metrics_reporters();
  if (reporters && !reporters->empty()) {
    MetricsConfiguration metrics;
    metrics.reporters = *reporters;
    metrics.directory = config.directory;
    // The rotation count as clamped above, bounded to the field's width.
    metrics.max_files =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(config.rotation_count, 1, std::numeric_limits<std::uint32_t>::max()));
    metrics.max_reports_emf = preferences.metrics_emf_max_reports();
    metrics.report_interval_emf = preferences.metrics_emf_report_interval();
    metrics.max_reports_json = preferences.metrics_json_max_reports();
    metrics.report_interval_json = preferences.metrics_json_report_interval();
    std::function<void(const MetricsConfiguration &)> sink;
    {
      std::lock_guard lock(log_mutex());
      sink = log_state().metrics_sink;
    }
    if (sink) sink(metrics);
  }
}

void LogManager::set_metrics_sink(std::function<void(const MetricsConfiguration &)> sink) {
  std::lock_guard lock(log_mutex());
  log_state().metrics_sink = std::move(sink);
}

namespace {

// The framework takes one logger for the life of the process: when another
// was plugged in first, the framework's records never reach this log, and
// the person reading it must know why they are missing.
void log_plug_framework() {
  if (zul::log::plug_process_logger(log_framework_sink(), zul::log::Level::Trace)) return;
  static constexpr char kRefused[] =
      "Warning: another logger was set up first: the framework's log lines go there, not to the viewer's log\n";
  (void)!::write(STDERR_FILENO, kRefused, sizeof kRefused - 1);
}

// A process that ends before the log's set-up: what it kept of warnings
// and errors goes to standard error (the lock is only tried: a thread may
// hold it while the process exits).
void log_show_held_at_exit() {
  if (!log_mutex().try_lock()) return;
  LogState &s = log_state();
  if (s.holding) {
    static const long pid = static_cast<long>(::getpid());
    const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    for (const auto &record : s.held) {
      if (record.level < 2) continue;
      fmt::memory_buffer line;
      log_format_to(line, record.timestamp, pid, tid, record.level, record.domain, record.message);
      const std::string text =
          log_is_terminal(s) ? fmt::format("{}{}\x1b[0m\n", kLogLevels[std::min<std::uint32_t>(record.level, 3)].colour,
                                           std::string_view(line.data(), line.size()))
                             : fmt::format("{}\n", std::string_view(line.data(), line.size()));
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
    s.held.clear();
  }
  log_mutex().unlock();
}

}  // namespace

void LogManager::hold_early_records() {
  {
    std::lock_guard lock(log_mutex());
    LogState &s = log_state();
    if (s.framework_plugged) return;
    s.holding = true;
    s.framework_plugged = true;
  }
  std::atexit(log_show_held_at_exit);
  log_plug_framework();
}

void LogManager::setup(const Config &config) {
  ::setenv("ZUL_LOG_DIR", config.directory.c_str(), 1);
  // The programs the framework starts (the extensions) log at this level
  // too: a person who turns the log up to debug gets theirs as well.
  ::setenv("ZUL_LOG_LEVEL", std::string(raw_value(config.level)).c_str(), 1);
  if (auto made = make_private_dirs(config.directory); made.is_err()) {
    const int saved = errno;
    const std::string message =
        fmt::format("Failed to create log directory '{}': {} ({})\n", config.directory, saved, g_strerror(saved));
    (void)!::write(STDERR_FILENO, message.data(), message.size());
  }
  bool plug = false;
  {
    std::lock_guard lock(log_mutex());
    LogState &s = log_state();
    s.level = sdk_level(config.level);
    s.rotation_count = std::max<std::int64_t>(config.rotation_count, 1);
    if (config.max_file_size_mb) s.max_file_size = std::max<std::int64_t>(*config.max_file_size_mb, 0) * 1000000;
    s.use_timestamp_suffix = config.rotate_with_timestamp;
    s.to_stderr = config.to_stderr;
    log_close_locked(s);
    s.bytes_written = 0;
    s.per_run = config.per_run_files;
    if (s.per_run) {
      log_start_run_locked(s, config.directory);
    } else {
      s.file_path = config.directory + "/viewer.log";
      log_rotate_locked(s);
    }
    log_open_locked(s);
    plug = !s.framework_plugged;
    s.framework_plugged = true;
    if (s.holding) {
      s.holding = false;
      std::vector<LogState::Held> held;
      held.swap(s.held);
      for (const auto &record : held)
        log_write_locked(s, record.timestamp, record.level, record.domain, record.message);
      if (s.held_dropped > 0)
        log_write_locked(s, std::chrono::system_clock::now(), 2, LogManager::kDefaultDomain,
                         fmt::format("{} log lines written before the log was set up were dropped", s.held_dropped));
      s.held_dropped = 0;
    }
  }
  if (plug) log_plug_framework();
}

void LogManager::write(std::uint32_t level, std::string_view domain, std::string_view message) {
  std::lock_guard lock(log_mutex());
  LogState &s = log_state();
  log_write_locked(s, std::chrono::system_clock::now(), level, domain, message);
}

void LogManager::write_at(std::chrono::system_clock::time_point timestamp, std::uint32_t level, std::string_view domain,
                          std::string_view message) {
  std::lock_guard lock(log_mutex());
  log_write_locked(log_state(), timestamp, level, domain, message);
}

void LogManager::flush() {
  std::lock_guard lock(log_mutex());
  LogState &s = log_state();
  s.flush_pending = false;
  if (s.pointer && std::fflush(s.pointer) == EOF) log_write_failed_locked(s, errno);
}

std::string LogManager::file_path() {
  std::lock_guard lock(log_mutex());
  return log_state().file_path;
}

void LogManager::teardown() {
  std::lock_guard lock(log_mutex());
  log_close_locked(log_state());
}

void LogManager::crash_teardown() noexcept {
  if (!log_mutex().try_lock()) return;
  if (log_state().pointer) std::fflush(log_state().pointer);
  log_mutex().unlock();
}

void LogManager::set_clock(Clock clock) {
  std::lock_guard lock(log_mutex());
  log_state().clock = std::move(clock);
  log_state().last_rotation = log_now(log_state());
}

void LogManager::set_terminal(std::optional<bool> terminal) {
  std::lock_guard lock(log_mutex());
  log_state().terminal_override = terminal;
}

void LogManager::set_system_log(std::function<void(int, std::string_view, std::string_view)> sink) {
  std::lock_guard lock(log_mutex());
  log_state().system_log = std::move(sink);
}

}  // namespace zul::viewer
