/*
 * Connects a Dispatch, meaning a filter with its outputs, to the logging front-end and supplies
 * the helpers that outputs use to format lines. install_logger wraps the dispatch in a
 * DispatchLogger and plugs that in; from then on the front-end calls its enabled, write and flush.
 * Exceptions from filters and outputs stop there, so logging cannot throw into the caller.
 */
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

// Counts each warning and error record that is written (set by the metrics
// set-up; see zul_log_setup_metrics).
std::atomic<void (*)(Level)> g_severity_counter{nullptr};

// The process logger as the front-end's log sink.
class DispatchLogger final : public ProcessLogger {
 public:
  explicit DispatchLogger(std::unique_ptr<Dispatch> dispatch) : dispatch_(std::move(dispatch)) {}
  bool enabled(Level level, std::string_view target) const noexcept override {
    try {
      return dispatch_->enabled(level, target);
    } catch (...) {
      return false;
    }
  }
  void write(const Record &record) noexcept override {
    try {
      // Checks the filter before counting, so that a warning or error the dispatch would drop is
      // not counted. Dispatch::log checks again for itself.
      if (record.level <= Level::Warn && dispatch_->enabled(record.level, record.target)) {
        if (auto count = g_severity_counter.load(std::memory_order_acquire)) count(record.level);
      }
      dispatch_->log(record);
    } catch (...) {
      // A logger never throws into the code that logs.
    }
  }
  void flush() noexcept override {
    try {
      dispatch_->flush();
    } catch (...) {
    }
  }

 private:
  std::unique_ptr<Dispatch> dispatch_;
};

}  // namespace

// A null pointer turns counting off. The function may be called from whichever thread logs.
void set_severity_counter(void (*count)(Level)) noexcept { g_severity_counter.store(count); }

bool install_logger(std::unique_ptr<Dispatch> dispatch) {
  // Must be read before the move below, which leaves dispatch null.
  const Level most_verbose = dispatch->most_verbose();
  // Plugged in for the life of the process.
  auto logger = std::make_unique<DispatchLogger>(std::move(dispatch));
  if (!plug_process_logger(logger.get(), most_verbose)) return false;
  // Gives up ownership only once the front-end holds the pointer. The logger is then never
  // destroyed, so records written late in the process still find it; if plugging in fails, the
  // unique_ptr frees it.
  logger.release();
  return true;
}

std::string format_file_line(std::int64_t unix_micros, long pid, long tid, Level level,
                             std::string_view tag, std::string_view target, std::string_view message) {
  if (target.starts_with("ZUL:")) target.remove_prefix(4);
  // The pid is right-aligned and the tid left-aligned in six columns, and the level is padded to
  // five: pid 1234 and tid 1250 at Info give "[  1234:1250  ] INFO  ". Longer values widen the
  // line and are not cut.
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

// The kernel's thread id, which equals the pid in the main thread; a pthread_t would not match
// what system tools show.
long current_thread_id() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

std::int64_t now_unix_micros() noexcept {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void report_output_error(std::string_view what, std::string_view error) {
  // Writes to standard error directly, since logging the failure could reach the same failing
  // output again. The views need not be NUL-terminated, hence the explicit lengths.
  std::fprintf(stderr, "Error performing logging.\n    msg: %.*s\n    err: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(error.size()), error.data());
}

}  // namespace zul::log
