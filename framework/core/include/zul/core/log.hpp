// The framework's logging facade: every component logs through these macros.
//
//   ZUL_LOG_WARN("ZUL:display", "Unexpected head {}", id);
//   ZUL_LOG_AT(zul::log::Level::Warn, "ZUL:unix_utils", "zulcore::unix_utils::path", "...");
//
// A record carries a level, a target ("ZUL:" + area for the framework's own
// records), the message and its origin (module path, file, line). Until a
// logger is installed (see log-setup.hpp) every record is discarded, and the
// message is formatted ({fmt} syntax) only when the record would pass the
// installed logger's filter.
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
std::string_view level_name(Level level) noexcept;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view module_path;
  std::string_view file;
  std::uint32_t line;
};

// The facade's maximum level: records more verbose than this are dropped
// before anything else happens. 0 (nothing passes) until a logger is installed.
int max_level() noexcept;

// True when a record of this level and target would be written: below the
// maximum level and admitted by the installed logger's filter.
bool enabled(Level level, std::string_view target) noexcept;

// Hands one record to the installed logger (no-op without one).
void write(const Record &record) noexcept;
void write(Level level, std::string_view target, std::string_view module_path, const char *file,
           std::uint32_t line, const std::string &message) noexcept;

// Flushes the installed logger's outputs (no-op without one).
void flush() noexcept;

}  // namespace zul::log

#define ZUL_LOG_AT(level, target, module, ...)                                              \
  do {                                                                                      \
    const ::zul::log::Level zul_log_level_ = (level);                                       \
    const ::std::string_view zul_log_target_ = (target);                                    \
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
