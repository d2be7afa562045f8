// The one logging front-end of every layer:
//
//   ZUL_LOG_WARN("ZUL:display", "Unexpected head {}", id);
//   ZUL_LOG_AT(zul::log::Level::Warn, "ZUL:unix_utils", "zulcore::unix_utils::path", "...");
//   ZUL_LOG_INFO(wuk::transport::log_target(span), "New stream: {}", id);
//
// A record carries a level, a target ("ZUL:" + area for the framework's own
// records), the message and its origin (module path, file, line). The message
// is formatted ({fmt} syntax) only when the record would be written.
//
// It sits at the bottom layer, below the runtime, so that the runtime and
// everything above it log the same way. Records go to the process logger that
// the logging set-up plugs in (plug_process_logger); until then every record
// is discarded.
//
// The runtime adds one more kind of target, zul::log::SpanTarget
// (wuk/runtime/log.h): its records are emitted inside a span of the runtime's
// structured logging and rendered with the span's fields on their way to the
// same process logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace zul::log {

// The five levels, most severe first. A record passes a threshold when its
// level is at least as severe, i.e. numerically not greater.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
__attribute__((visibility("default"))) std::string_view level_name(Level level) noexcept;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view module_path;
  std::string_view file;
  std::uint32_t line;
};

// The facade's maximum level: records more verbose than this are dropped
// before anything else happens. 0 (nothing passes) until a logger is plugged in.
__attribute__((visibility("default"))) int max_level() noexcept;

// True when a record of this level and target would be written: below the
// maximum level and admitted by the process logger's filter.
__attribute__((visibility("default"))) bool enabled(Level level, std::string_view target) noexcept;

// Hands one record to the process logger (no-op without one).
__attribute__((visibility("default"))) void write(const Record &record) noexcept;
__attribute__((visibility("default"))) void write(Level level, std::string_view target, std::string_view module_path, const char *file,
           std::uint32_t line, const std::string &message) noexcept;

// Flushes the process logger's outputs (no-op without one).
__attribute__((visibility("default"))) void flush() noexcept;

// The facade is exported from libZulCocoaFramework.so: a program linking it
// logs through the one process logger the library holds.

// The log-sink interface: what the logging set-up plugs in. Called
// concurrently from any thread; never throws into the code that logs.
class ProcessLogger {
 public:
  virtual ~ProcessLogger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void write(const Record &record) noexcept = 0;
  virtual void flush() noexcept = 0;
};

// Plugs in the process logger for the life of the process and sets the
// maximum level to `most_verbose`. False (nothing changed) when a logger is
// plugged in already.
__attribute__((visibility("default"))) bool plug_process_logger(ProcessLogger *logger, Level most_verbose) noexcept;

}  // namespace zul::log

#define ZUL_LOG_AT(level, target, module, ...)                                              \
  do {                                                                                      \
    const ::zul::log::Level zul_log_level_ = (level);                                       \
    const auto &zul_log_target_ = (target);                                                 \
    if (::zul::log::enabled(zul_log_level_, zul_log_target_))                               \
      ::zul::log::write(zul_log_level_, zul_log_target_, (module), __FILE__, __LINE__,      \
                        ::fmt::format(__VA_ARGS__));                                        \
  } while (0)

#define ZUL_LOG(level, target, ...) ZUL_LOG_AT(level, target, "", __VA_ARGS__)
#define ZUL_LOG_ERROR(target, ...) ZUL_LOG(::zul::log::Level::Error, target, __VA_ARGS__)
#define ZUL_LOG_WARN(target, ...) ZUL_LOG(::zul::log::Level::Warn, target, __VA_ARGS__)
#define ZUL_LOG_INFO(target, ...) ZUL_LOG(::zul::log::Level::Info, target, __VA_ARGS__)
#define ZUL_LOG_DEBUG(target, ...) ZUL_LOG(::zul::log::Level::Debug, target, __VA_ARGS__)
#define ZUL_LOG_TRACE(target, ...) ZUL_LOG(::zul::log::Level::Trace, target, __VA_ARGS__)
