/* The framework's logging, for C and Objective-C callers.
 *
 * Texts passed in are NUL-terminated and read as UTF-8 (invalid sequences
 * become U+FFFD). Texts returned are newly allocated; free them with g_free().
 * Functions that return gboolean report success with TRUE. */
#ifndef ZUL_LOG_H
#define ZUL_LOG_H

#include <glib.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_LOG_LEVEL_ERROR = 0,
  ZUL_LOG_LEVEL_WARNING = 1,
  ZUL_LOG_LEVEL_INFO = 2,
  ZUL_LOG_LEVEL_DEBUG = 3,
} ZulLogLevel;

typedef enum {
  ZUL_ROTATION_INTERVAL_NONE = 0,
  ZUL_ROTATION_INTERVAL_EVERY_MINUTE = 1,
  ZUL_ROTATION_INTERVAL_EVERY_TWENTY_MINUTES = 2,
  ZUL_ROTATION_INTERVAL_EVERY_HOUR = 3,
  ZUL_ROTATION_INTERVAL_EVERY_DAY = 4,
} ZulRotationInterval;

typedef enum {
  ZUL_ROTATION_SUFFIX_COUNTER = 0,
  ZUL_ROTATION_SUFFIX_TIMESTAMP = 1,
} ZulRotationSuffix;

/* File logging: <logdir>/<basename>.log, rotated by size (max_size megabytes
 * of 1,000,000 bytes, 0 = no limit) and/or interval, keeping max_rotations
 * rotated files. log_level is a filter string ("info", "info,display@debug");
 * NULL means "info". access_mode 0 creates files 0666 (before the umask),
 * any other value 0600. Only the first logging set-up of a process succeeds;
 * a failure is printed on standard error and reported as FALSE. */
ZUL_API gboolean zul_log_setup (const char *basename, const char *logdir, const char *log_level,
                                guint32 max_size, guint32 max_rotations, guint32 rotation_suffix,
                                guint32 rotation_interval, gboolean rotate_at_startup,
                                guint32 access_mode);
/* Coloured messages on standard output only. */
ZUL_API gboolean zul_log_setup_with_console (void);
/* The same console set-up under its plain exported name. */
ZUL_API gboolean setup_console_logging (void);
/* Installs the transport's log bridge alone; FALSE when already installed. */
ZUL_API gboolean zul_log_init_transport_logs (void);

/* These need a successful zul_log_setup(); before it they return FALSE. */
ZUL_API gboolean zul_log_set_levels (const char *log_level);
ZUL_API gboolean zul_log_set_tag (const char *tag);
ZUL_API gboolean zul_log_get_level (ZulLogLevel *level);
ZUL_API gboolean zul_log_get_console (gboolean *console);
ZUL_API gboolean zul_log_get_logdir (char **logdir);

/* At most 128 characters, control characters as spaces, with " [truncated]"
 * and/or " [contains control characters]" appended. */
ZUL_API char *zul_log_escape (const char *text);
/* Rotates <logdir>/<basename>.log once, now; failures are logged. */
ZUL_API void zul_log_rotate (const char *basename, const char *logdir, guint32 max_rotations,
                             guint32 rotation_suffix);

G_END_DECLS

#include <zul/zul-core-enum-types.h>

#endif /* ZUL_LOG_H */
