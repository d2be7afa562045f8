// The logging C interface.
#include <zul/zul-log.h>

#include <cstdio>

#include <zul/core/log-setup.hpp>
#include <zul/core/utf8.hpp>

#include "log/log_config.h"
#include "log/rotate.h"
#include "log/sanitize.h"
#include "util/c_interface.h"
#include "wuk/runtime/log.h"
#include "util/path.h"

using namespace zul::log;

namespace {

// A SetupResult holds the error text, so an empty one means success. The text goes to standard
// error because the logger it would otherwise use has just failed to start.
gboolean report_setup(const SetupResult &result) {
  if (!result) return TRUE;
  std::fprintf(stderr, "Could not setup logging: %s\n", result->c_str());
  return FALSE;
}

}  // namespace

extern "C" {

gboolean zul_log_setup(const char *basename, const char *logdir, const char *log_level, guint32 max_size,
                       guint32 max_rotations, guint32 rotation_suffix, guint32 rotation_interval,
                       gboolean rotate_at_startup, guint32 access_mode) {
  ZUL_REQUIRE_NON_NULL(basename);
  ZUL_REQUIRE_NON_NULL(logdir);
  // A null level means "info"; the other two texts must not be null.
  const std::string level = log_level != nullptr ? zul::utf8_lossy(log_level) : std::string("info");
  return report_setup(setup_logging(zul::utf8_lossy(basename), zul::utf8_lossy(logdir), level, max_size, max_rotations,
                                    rotation_suffix, rotation_interval, rotate_at_startup != 0, access_mode));
}

gboolean zul_log_setup_with_console(void) { return report_setup(zul::log::setup_console_logging()); }

// Unlike zul_log_setup_with_console, prints nothing on failure; the caller learns of it only from
// the return value.
gboolean setup_console_logging(void) { return zul::log::setup_console_logging() ? FALSE : TRUE; }

gboolean zul_log_init_transport_logs(void) {
  return wuk::log::init_tracing_logging(false).is_ok() ? TRUE : FALSE;
}

// Replaces the whole filter, default level and per-target levels alike. It returns FALSE both when
// no configuration is recorded and when the text does not parse; in the second case the old filter
// stays, as the assignment happens only after a successful parse.
gboolean zul_log_set_levels(const char *log_level) {
  const std::string text = ZUL_REQUIRE_TEXT(log_level);
  bool parsed = false;
  const bool set = write_log_config([&](LogConfig &config) {
    if (auto filter = LogFilter::from_str(text)) {
      config.filter = std::move(filter).value();
      parsed = true;
    }
  });
  return set && parsed ? TRUE : FALSE;
}

// "viewer" is stored as "[viewer]::", which format_file_line puts straight before the target. A
// null tag clears it.
gboolean zul_log_set_tag(const char *tag) {
  const std::string text = tag != nullptr ? "[" + zul::utf8_lossy(tag) + "]::" : std::string();
  return write_log_config([&](LogConfig &config) { config.tag = text; }) ? TRUE : FALSE;
}

// Reports the default level only, not the per-target ones. Leaves *level untouched and returns
// FALSE while no configuration is recorded.
gboolean zul_log_get_level(ZulLogLevel *level) {
  ZUL_REQUIRE_NON_NULL(level);
  return read_log_config([&](const LogConfig &config) {
           switch (config.filter.default_level()) {
             case Level::Error: *level = ZUL_LOG_LEVEL_ERROR; break;
             case Level::Warn: *level = ZUL_LOG_LEVEL_WARNING; break;
             case Level::Info: *level = ZUL_LOG_LEVEL_INFO; break;
             case Level::Debug:
             // The C enumeration gets Debug for Trace too, so a filter set to "trace" reads back
             // as debug.
             case Level::Trace: *level = ZUL_LOG_LEVEL_DEBUG; break;
           }
         })
             ? TRUE
             : FALSE;
}

gboolean zul_log_get_console(gboolean *console) {
  ZUL_REQUIRE_NON_NULL(console);
  return read_log_config([&](const LogConfig &config) { *console = config.console ? TRUE : FALSE; }) ? TRUE
                                                                                                     : FALSE;
}

gboolean zul_log_get_logdir(char **logdir) {
  ZUL_REQUIRE_NON_NULL(logdir);
  // The directory is copied while the read lock is held, so the caller's string does not depend on
  // later changes; it is released with g_free. A directory that is not valid UTF-8 yields null,
  // yet the call still returns TRUE.
  return read_log_config([&](const LogConfig &config) {
           *logdir = zul::utf8_valid(config.directory)
                         ? g_strndup(config.directory.data(), config.directory.size())
                         : nullptr;
         })
             ? TRUE
             : FALSE;
}

char *zul_log_escape(const char *text) {
  ZUL_REQUIRE_NON_NULL(text);
  const std::string escaped = log_escape(zul::utf8_lossy(text));
  return g_strndup(escaped.data(), escaped.size());
}

// Rotates <logdir>/<basename>.log from its arguments alone, without consulting the recorded
// configuration, so it also works before any set-up. A missing file is no error, since
// FileRotate::rotate then does nothing. A failure is only logged, as there is no return value.
void zul_log_rotate(const char *basename, const char *logdir, guint32 max_rotations, guint32 rotation_suffix) {
  const std::string name = ZUL_REQUIRE_TEXT(basename);
  const std::string path = zul::path_join(ZUL_REQUIRE_TEXT(logdir), name + ".log");
  if (auto error = FileRotate::rotate(path, rotation_suffix, max_rotations, system_clock().utc_seconds()))
    ZUL_LOG_AT(Level::Warn, "zulcore::log::ffi", "zulcore::log::ffi", "Unable to rotate log file {}: {}", name,
               error->to_string());
}

}  // extern "C"
