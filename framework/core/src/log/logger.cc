#include "log/logger.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "util/utc_time.h"

namespace zul::log {

namespace {

std::atomic<int> g_max_level{0};
std::atomic<Dispatch *> g_logger{nullptr};
std::mutex g_install_mutex;
// Counts each warning and error record that is written (set by the metrics
// set-up; see zul_log_setup_metrics).
std::atomic<void (*)(Level)> g_severity_counter{nullptr};

}  // namespace

void set_severity_counter(void (*count)(Level)) noexcept { g_severity_counter.store(count); }

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

int max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > max_level()) return false;
  Dispatch *logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(const Record &record) noexcept {
  if (static_cast<int>(record.level) > max_level()) return;
  if (Dispatch *logger = g_logger.load(std::memory_order_acquire)) {
    try {
      if (record.level <= Level::Warn && logger->enabled(record.level, record.target)) {
        if (auto count = g_severity_counter.load(std::memory_order_acquire)) count(record.level);
      }
      logger->log(record);
    } catch (...) {
      // A logger never throws into the code that logs.
    }
  }
}

void write(Level level, std::string_view target, std::string_view module_path, const char *file,
           std::uint32_t line, const std::string &message) noexcept {
  write(Record{level, target, message, module_path, file != nullptr ? file : "", line});
}

void flush() noexcept {
  if (Dispatch *logger = g_logger.load(std::memory_order_acquire)) {
    try {
      logger->flush();
    } catch (...) {
    }
  }
}

bool install_logger(std::unique_ptr<Dispatch> dispatch) {
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load() != nullptr) return false;
  const int level = static_cast<int>(dispatch->most_verbose());
  // Installed for the life of the process.
  g_logger.store(dispatch.release(), std::memory_order_release);
  g_max_level.store(level);
  return true;
}

std::string format_file_line(std::int64_t unix_micros, long pid, long tid, Level level,
                             std::string_view tag, std::string_view target, std::string_view message) {
  if (target.starts_with("ZUL:")) target.remove_prefix(4);
  return fmt::format("{} [{:>6}:{:<6}] {:<5} {}{} - {}", format_utc_micros(unix_micros), pid, tid,
                     level_name(level), tag, target, message);
}

std::string colorize(Level level, std::string_view text) {
  std::string_view colour;
  switch (level) {
    case Level::Error: colour = "31"; break;
    case Level::Warn: colour = "33"; break;
    case Level::Info:
    case Level::Debug: colour = "32"; break;
    case Level::Trace: colour = "37"; break;
  }
  return fmt::format("\x1b[1;{}m{}\x1b[0m", colour, text);
}

long current_thread_id() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

std::int64_t now_unix_micros() noexcept {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void report_output_error(std::string_view what, std::string_view error) {
  std::fprintf(stderr, "Error performing logging.\n    msg: %.*s\n    err: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(error.size()), error.data());
}

}  // namespace zul::log
