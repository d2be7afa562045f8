/* One running extension program of a connection, as the host sees it. */
#ifndef ZUL_EXTENSIONS_EXTENSION_H
#define ZUL_EXTENSIONS_EXTENSION_H

#include <gio/gio.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* Why an extension is stopped. */
typedef enum {
  ZUL_EXTENSIONS_EXTENSION_STOP_REASON_NONE = 0,
  ZUL_EXTENSIONS_EXTENSION_STOP_REASON_DISCONNECTION = 1,
  ZUL_EXTENSIONS_EXTENSION_STOP_REASON_READ_ERROR = 2,
  ZUL_EXTENSIONS_EXTENSION_STOP_REASON_WRITE_TIMEOUT = 3,
  ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_REQUESTS = 4,
  ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_ERRORS = 5,
} ZulExtensionsExtensionStopReason;

#define ZUL_TYPE_EXTENSIONS_EXTENSION_STOP_REASON (zul_extensions_extension_stop_reason_get_type ())
ZUL_API GType zul_extensions_extension_stop_reason_get_type (void);

/* Starts argv with its standard input (and, when stdout_stream is given,
 * its standard output) on pipes; standard error stays the host's. The child
 * gets the host's environment without "ZUL_CONNECT_URL" (it can carry an
 * authentication token), with "ZUL_LOG_DIR" and "ZUL_LOG_CONNECTION_TAG" set
 * when the values are non-empty, and receives SIGTERM when the host dies. */
ZUL_API gboolean zul_extensions_launch_process_with_redirected_io (const char *const *argv, GSubprocess **child,
                                                                   GOutputStream **stdin_stream,
                                                                   GInputStream **stdout_stream,
                                                                   const char *log_dir, const char *connection_tag,
                                                                   GError **error);

G_END_DECLS

#endif
