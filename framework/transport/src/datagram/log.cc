/*
 * Sends log events to one installed sink, or to GLib when none is installed. install and
 * set_max_level change atomics that write and enabled read. write does not test the level itself,
 * so a caller must ask enabled first.
 */
#include "wuk/datagram/log.h"

#include <glib.h>

#include <atomic>
#include <string>

namespace zul::transport::datagrams::log {
namespace {

void glib_sink(Level level, std::string_view target, std::string_view message) {
  GLogLevelFlags flags = G_LOG_LEVEL_DEBUG;
  switch (level) {
    // G_LOG_LEVEL_ERROR is not used because GLib aborts the process on it.
    case Level::Error: flags = G_LOG_LEVEL_CRITICAL; break;
    case Level::Warn: flags = G_LOG_LEVEL_WARNING; break;
    case Level::Info: flags = G_LOG_LEVEL_INFO; break;
    default: flags = G_LOG_LEVEL_DEBUG; break;
  }
  // A string_view need not end in a null byte, which g_log expects of its domain.
  std::string domain(target);
  g_log(domain.c_str(), flags, "%.*s", static_cast<int>(message.size()), message.data());
}

std::atomic<Sink> g_sink{nullptr};
std::atomic<int> g_max{static_cast<int>(Level::Info)};

}  // namespace

void install(Sink sink, Level max_level) {
  g_sink.store(sink);
  g_max.store(static_cast<int>(max_level));
}

void set_max_level(Level max_level) { g_max.store(static_cast<int>(max_level)); }

bool enabled(Level level) { return static_cast<int>(level) <= g_max.load(std::memory_order_relaxed); }

void write(Level level, std::string_view message) {
  Sink sink = g_sink.load();
  (sink ? sink : glib_sink)(level, kTarget, message);
}

}  // namespace zul::transport::datagrams::log
