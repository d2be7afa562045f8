/* One running extension program of a connection, as the host sees it. */
#ifndef ZUL_EXTENSIONS_EXTENSION_H
#define ZUL_EXTENSIONS_EXTENSION_H

#include <gio/gio.h>
#include <zul/zul-export.h>
#include <zul/zul-extension-info.h>
#include <zul/zul-extension-manifest.h>
#include <zul/zul-extensions-api.h>
#include <zul/zul-values.h>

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

/* One extension program of one connection: it speaks the extension protocol
 * over the child's standard input and output, answers each request through
 * the API processor and forwards the processor's virtual-channel and
 * streaming-view notifications as events. Atomically reference-counted;
 * everything else belongs to the main context that started it. */
typedef struct _ZulExtensionsExtension ZulExtensionsExtension;
#define ZUL_TYPE_EXTENSIONS_EXTENSION (zul_extensions_extension_get_type ())
ZUL_API GType zul_extensions_extension_get_type (void);
ZUL_API ZulExtensionsExtension *zul_extensions_extension_new (guint32 extension_id, ZulExtensionManifest *manifest,
                                                              ZulSoftwareInfo *server_info,
                                                              ZulSoftwareInfo *client_info, guint32 connection_id,
                                                              gboolean is_server, const char *connection_tag,
                                                              gboolean first_party);
ZUL_API ZulExtensionsExtension *zul_extensions_extension_ref (ZulExtensionsExtension *self);
ZUL_API void zul_extensions_extension_unref (ZulExtensionsExtension *self);
ZUL_API gboolean zul_extensions_extension_start (ZulExtensionsExtension *self, ZulExtensionsApiProcessor *api_processor,
                                                 GError **error);
ZUL_API gboolean zul_extensions_extension_stop (ZulExtensionsExtension *self, ZulExtensionsExtensionStopReason reason);
/* The child's process id in decimal, or NULL (not running, or reaped). */
ZUL_API char *zul_extensions_extension_get_pid (ZulExtensionsExtension *self);
ZUL_API ZulExtensionInfo *zul_extensions_extension_get_info (ZulExtensionsExtension *self);

G_END_DECLS

#endif
