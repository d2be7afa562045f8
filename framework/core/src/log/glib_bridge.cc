// GLib's own logging (unstructured, structured and printerr) bridged into
// the framework's logger.
#include <glib.h>

#include <cstring>
#include <string_view>

#include <zul/log.hpp>

namespace zul::log {

namespace {

constexpr std::string_view kGlibBridgeModule = "zulcore::log";

// Tests bits instead of comparing values, because GLib may add flags such as G_LOG_FLAG_FATAL to
// the level. The most severe match wins, and whatever is left, G_LOG_LEVEL_DEBUG included, becomes
// Debug.
Level map_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

// A cheap check against the front-end's maximum level, made before any message is assembled. The
// filter by target still applies afterwards.
bool level_allowed(Level level) { return static_cast<int>(level) <= max_level(); }

void emit(Level level, std::string_view target, std::string_view message) {
  // The file and line are those of this bridge, not of the code that called GLib.
  write(Record{level, target, message, kGlibBridgeModule, __FILE__, static_cast<std::uint32_t>(__LINE__)});
}

}  // namespace

}  // namespace zul::log

extern "C" {

// GLib's default log handler.
static void zul_unstructured_log_handler(const gchar *domain, GLogLevelFlags level_flags, const gchar *message,
                                         gpointer) {
  const auto level = zul::log::map_level(level_flags);
  if (!zul::log::level_allowed(level)) return;
  // Without a domain the target is "ZUL", which falls under the filter's default level. Other
  // domains, such as "GLib-GIO", have the Warn threshold unless the filter string names them.
  zul::log::emit(level, domain != nullptr ? domain : "ZUL", message != nullptr ? message : "");
}

// GLib's structured-log writer function.
static GLogWriterOutput zul_structured_log_handler(GLogLevelFlags level_flags, const GLogField *fields,
                                                   gsize n_fields, gpointer) {
  const auto level = zul::log::map_level(level_flags);
  // Suppressed entries are reported as handled too; otherwise GLib would print them through its
  // fallback writer.
  if (!zul::log::level_allowed(level)) return G_LOG_WRITER_HANDLED;
  const char *message = nullptr;
  const char *domain = nullptr;
  for (gsize i = 0; i < n_fields; ++i) {
    // Text values have length -1 (NUL-terminated).
    if (fields[i].length != -1) continue;
    if (std::strcmp(fields[i].key, "MESSAGE") == 0)
      message = static_cast<const char *>(fields[i].value);
    else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
      domain = static_cast<const char *>(fields[i].value);
  }
  // An entry without a text MESSAGE produces no record but still counts as handled.
  if (message != nullptr) zul::log::emit(level, domain != nullptr ? domain : "ZUL", message);
  return G_LOG_WRITER_HANDLED;
}

// GLib's printerr handler.
static void zul_printerr_handler(const gchar *text) {
  if (!zul::log::level_allowed(zul::log::Level::Info)) return;
  zul::log::emit(zul::log::Level::Info, "ZUL:stderr", text != nullptr ? text : "");
}

}  // extern "C"

namespace zul::log {

// Call this once per process: GLib accepts a single writer function and treats setting it again as
// a programming error.
void install_glib_bridges() {
  g_log_set_default_handler(zul_unstructured_log_handler, nullptr);
  g_log_set_writer_func(zul_structured_log_handler, nullptr, nullptr);
  g_set_printerr_handler(zul_printerr_handler);
}

}  // namespace zul::log
