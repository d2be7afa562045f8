#include "metrics/log.h"

#include <glib.h>

#include <atomic>

namespace zul::metrics {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void set_log_sink_for_testing(LogSink sink) { g_sink.store(sink); }

bool log_enabled(LogLevel level, std::string_view) {
  return g_sink.load() != nullptr || level <= LogLevel::Info;
}

void log(LogLevel level, std::string_view target, std::string_view, std::string_view message) {
  if (LogSink sink = g_sink.load()) sink(level, target, message);
  GLogLevelFlags flags = G_LOG_LEVEL_DEBUG;
  switch (level) {
    case LogLevel::Error: flags = G_LOG_LEVEL_CRITICAL; break;
    case LogLevel::Warn: flags = G_LOG_LEVEL_WARNING; break;
    case LogLevel::Info: flags = G_LOG_LEVEL_INFO; break;
    default: flags = G_LOG_LEVEL_DEBUG; break;
  }
  std::string domain(target);
  std::string text(message);
  g_log(domain.c_str(), flags, "%s", text.c_str());
}

}  // namespace zul::metrics
