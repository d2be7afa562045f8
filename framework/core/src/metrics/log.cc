/*
 * Passes a metrics log message to the sink, if one is set, and also to the framework logger when
 * that has the level enabled for the target.
 */
#include "metrics/log.h"

#include <zul/core/log.hpp>

#include <atomic>

namespace zul::metrics {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void set_log_sink_for_testing(LogSink sink) { g_sink.store(sink); }

// A set sink makes every level count as enabled, whatever the framework logger says.
bool log_enabled(LogLevel level, std::string_view target) {
  return g_sink.load() != nullptr || zul::log::enabled(static_cast<zul::log::Level>(level), target);
}

void log(LogLevel level, std::string_view target, std::string_view module, std::string_view message) {
  if (LogSink sink = g_sink.load()) sink(level, target, message);
  auto lvl = static_cast<zul::log::Level>(level);
  if (zul::log::enabled(lvl, target)) {
    zul::log::write(lvl, target, module, __FILE__, __LINE__, std::string(message));
  }
}

}  // namespace zul::metrics
