#include <zul/core/log-setup.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <glib.h>

#include "log/filter.h"
#include "log/log_config.h"
#include "log/logger.h"
#include "log/rotate.h"
#include "util/fatal.h"
#include "util/path.h"
#include "wuk/runtime/log.h"

namespace zul::log {

// GLib bridges (glib_bridge.cc).
void install_glib_bridges();

namespace {

std::shared_mutex g_config_mutex;
LogConfig *g_config = nullptr;  // set once, never freed

LogFilter parse_level_with_fallback(std::string_view log_level) {
  auto filter = LogFilter::from_str(log_level);
  if (filter) return std::move(filter).value();
  std::fprintf(stderr, "Unable to parse log level string '%.*s': %s - falling back to default log level '%s'\n",
               static_cast<int>(log_level.size()), log_level.data(), filter.error().c_str(), "info");
  return LogFilter(Level::Info);
}

std::string current_tag() {
  std::shared_lock lock(g_config_mutex);
  return g_config != nullptr ? g_config->tag : std::string();
}

std::string file_line(const Record &record) {
  return format_file_line(now_unix_micros(), static_cast<long>(::getpid()), current_thread_id(), record.level,
                          current_tag(), record.target, record.message);
}

void write_stdout(const std::string &text) {
  static std::mutex stdout_mutex;
  std::lock_guard lock(stdout_mutex);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    report_output_error(text, "failed to write to standard output");
}

void write_stderr(const std::string &text) {
  static std::mutex stderr_mutex;
  std::lock_guard lock(stderr_mutex);
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0)
    report_output_error(text, "failed to write to standard error");
}

// The fallback of a log file that cannot be opened: the file's lines.
class StderrLineOutput final : public Output {
 public:
  void write(const Record &record) override { write_stderr(file_line(record) + "\n"); }
};

// Console set-up: the message alone, coloured.
class ConsoleMessageOutput final : public Output {
 public:
  void write(const Record &record) override { write_stdout(colorize(record.level, record.message) + "\n"); }
};

// The file set-up's outputs: each record is formatted once into the file
// line; the console branch (first, when standard output is a terminal) shows
// it coloured, then the log file gets one write of the whole line and a
// flush.
class FileOutput final : public Output {
 public:
  FileOutput(bool console, std::unique_ptr<FileRotate> writer) : console_(console), writer_(std::move(writer)) {}
  void write(const Record &record) override {
    const std::string line = file_line(record) + "\n";
    if (console_) write_stdout(colorize(record.level, std::string_view(line).substr(0, line.size() - 1)) + "\n");
    std::lock_guard lock(mutex_);
    if (auto error = writer_->write(line)) {
      report_output_error(line, error->to_string());
      return;
    }
    if (auto error = writer_->flush()) report_output_error(line, error->to_string());
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    if (auto error = writer_->flush()) report_output_error("<flush>", error->to_string());
  }

 private:
  bool console_;
  std::mutex mutex_;
  std::unique_ptr<FileRotate> writer_;
};

class CallbackOutput final : public Output {
 public:
  explicit CallbackOutput(RecordCallback callback) : callback_(std::move(callback)) {}
  void write(const Record &record) override { callback_(record); }

 private:
  RecordCallback callback_;
};

// Steps shared by the three set-ups: install, bridge GLib, transport logs.
SetupResult install_and_bridge(std::unique_ptr<Dispatch> dispatch, bool panic_hook);

}  // namespace

void setup_panic_hook();

bool read_log_config(const std::function<void(const LogConfig &)> &fn) {
  std::shared_lock lock(g_config_mutex);
  if (g_config == nullptr) return false;
  fn(*g_config);
  return true;
}

bool write_log_config(const std::function<void(LogConfig &)> &fn) {
  std::unique_lock lock(g_config_mutex);
  if (g_config == nullptr) return false;
  fn(*g_config);
  return true;
}

bool with_log_config_slots(const std::function<void(LogConfigSlots &)> &fn) {
  return write_log_config([&](LogConfig &config) { fn(config.slots); });
}

namespace {

SetupResult install_and_bridge(std::unique_ptr<Dispatch> dispatch, bool panic_hook) {
  if (!install_logger(std::move(dispatch))) return "Unable to install the logger: a logger is already set";
  install_glib_bridges();
  if (panic_hook) setup_panic_hook();
  if (wuk::log::init_tracing_logging(false).is_err()) return "Unable to setup tracing logging";
  return std::nullopt;
}

}  // namespace

SetupResult setup_logging(std::string_view basename, const std::string &logdir, std::string_view log_level,
                          std::uint32_t max_size, std::uint32_t max_rotations, std::uint32_t rotation_suffix,
                          std::uint32_t rotation_interval, bool rotate_at_startup, std::uint32_t access_mode) {
  auto config = std::make_unique<LogConfig>();
  config->filter = parse_level_with_fallback(log_level);
  config->directory = logdir;
  config->basename = std::string(basename);
  config->max_size = max_size;
  config->max_rotations = max_rotations;
  config->rotation_suffix = rotation_suffix;
  config->access_mode = access_mode;
  config->rotation_interval = rotation_interval;
  config->rotate_at_startup = rotate_at_startup;
  config->console = ::isatty(1) == 1;
  {
    std::unique_lock lock(g_config_mutex);
    if (g_config != nullptr) return "Unable to setup logging config";
    g_config = config.release();
  }

  std::string directory;
  bool console;
  {
    std::shared_lock lock(g_config_mutex);
    directory = g_config->directory;
    console = g_config->console;
  }
  const std::string file_path = path_join(directory, fmt::format("{}.log", basename));
  if (auto error = create_dir_all_with_permissions(directory, 0755)) return error->to_string();

  auto dispatch = std::make_unique<Dispatch>(Level::Trace, [](Level level, std::string_view target) {
    std::shared_lock lock(g_config_mutex);
    return g_config->filter.filter(level, target);
  });

  FileRotate::Options options;
  options.path = file_path;
  options.size_rotation = max_size != 0;
  options.max_size = static_cast<std::uint64_t>(max_size) * 1000000u;
  options.max_rotations = max_rotations;
  options.rotation_suffix = rotation_suffix;
  options.rotation_interval = rotation_interval;
  options.rotate_at_startup = rotate_at_startup;
  options.access_mode = access_mode;
  IoError io_error;
  auto writer = FileRotate::open(options, io_error);
  if (!writer) return io_error.to_string();
  dispatch->add_output(std::make_unique<FileOutput>(console, std::move(writer)));
  return install_and_bridge(std::move(dispatch), true);
}

SetupResult setup_logging_with_callback(RecordCallback callback, std::string_view log_level) {
  auto filter = std::make_shared<const LogFilter>(parse_level_with_fallback(log_level));
  auto dispatch = std::make_unique<Dispatch>(
      Level::Trace, [filter](Level level, std::string_view target) { return filter->filter(level, target); });
  dispatch->add_output(std::make_unique<CallbackOutput>(std::move(callback)));
  return install_and_bridge(std::move(dispatch), true);
}

SetupResult setup_stderr_logging(std::string_view log_level) {
  auto filter = std::make_shared<const LogFilter>(parse_level_with_fallback(log_level));
  auto dispatch = std::make_unique<Dispatch>(
      Level::Trace, [filter](Level level, std::string_view target) { return filter->filter(level, target); });
  dispatch->add_output(std::make_unique<StderrLineOutput>());
  return install_and_bridge(std::move(dispatch), true);
}

SetupResult setup_console_logging() {
  auto dispatch = std::make_unique<Dispatch>(Level::Debug, nullptr);
  dispatch->add_output(std::make_unique<ConsoleMessageOutput>());
  return install_and_bridge(std::move(dispatch), false);
}

}  // namespace zul::log
