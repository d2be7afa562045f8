/* The transport's log events in GLib logging: one installation per process,
 * and a handle that changes the maximum level at run time. */
#ifndef WUK_LOGGING_H
#define WUK_LOGGING_H

#include <glib-object.h>
#include <zul/zul-export.h>

#include <wuk/wuk-errors.h>

G_BEGIN_DECLS

/* A maximum level lets through its own level and every more severe one. */
typedef enum {
  WUK_TRACING_LEVEL_TRACE = 0,
  WUK_TRACING_LEVEL_DEBUG = 1,
  WUK_TRACING_LEVEL_INFO = 2,
  WUK_TRACING_LEVEL_WARN = 3,
  WUK_TRACING_LEVEL_ERROR = 4,
} WukTracingLevel;

#define WUK_TYPE_MAX_LEVEL_HANDLE (wuk_max_level_handle_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukMaxLevelHandle, wuk_max_level_handle, WUK, MAX_LEVEL_HANDLE, GObject)

/* Installs the transport's subscriber for the whole process (maximum level
 * DEBUG), writing through g_log: on the emitting thread, or with buffered
 * TRUE from a background thread. Only the first installation in a process
 * succeeds; later ones return NULL with WUK_LOGGING_ERROR code 0. */
ZUL_API WukMaxLevelHandle *wuk_logging_init_tracing (gboolean buffered, GError **error);
/* Sets the maximum level; FALSE when it cannot be changed. */
ZUL_API gboolean wuk_max_level_handle_update (WukMaxLevelHandle *handle, WukTracingLevel level);

G_END_DECLS

#include <wuk/wuk-enum-types.h>

#endif /* WUK_LOGGING_H */
