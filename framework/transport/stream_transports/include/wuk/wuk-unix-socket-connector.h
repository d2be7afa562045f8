/* The client side of local socket streams: each connect opens one new
 * stream to the process listening on a socket path.
 *
 * The settings apply until the first connect runs; from then on every
 * connect uses the settings of that moment, and changes are ignored with a
 * warning. */
#ifndef WUK_UNIX_SOCKET_CONNECTOR_H
#define WUK_UNIX_SOCKET_CONNECTOR_H

#include <gio/gio.h>
#include <zul/zul-export.h>

#include <wuk/wuk-unix-socket-stream.h>

G_BEGIN_DECLS

#define WUK_TYPE_UNIX_SOCKET_CONNECTOR (wuk_unix_socket_connector_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukUnixSocketConnector, wuk_unix_socket_connector, WUK, UNIX_SOCKET_CONNECTOR, GObject)

/* A connector to the socket at `name` (resolved against the working
 * directory at each connect); connect_timeout_ms 0 means no limit on waiting
 * for room in the listener's backlog. NULL when name is not UTF-8. */
ZUL_API WukUnixSocketConnector *wuk_unix_socket_connector_new (const char *name, guint64 connect_timeout_ms);
/* The name as given; free with g_free. */
ZUL_API char *wuk_unix_socket_connector_name (WukUnixSocketConnector *connector);
/* The close timeout of new streams, clamped to 1 s .. 60 s (default 10 s). */
ZUL_API void wuk_unix_socket_connector_set_close_timeout_ms (WukUnixSocketConnector *connector,
                                                             guint64 close_timeout_ms);
/* Whether new streams carry each message's delivery strategy and status
 * (default FALSE); both ends must agree. */
ZUL_API void wuk_unix_socket_connector_set_carry_delivery_metadata (WukUnixSocketConnector *connector,
                                                                    gboolean carry_delivery_metadata);

/* Opens one new stream; failures are wuk-connector-error-quark code 2. */
ZUL_API void wuk_unix_socket_connector_connect_async (WukUnixSocketConnector *connector,
                                                      GCancellable *cancellable,
                                                      GAsyncReadyCallback callback,
                                                      gpointer user_data);
ZUL_API WukUnixSocketStream *wuk_unix_socket_connector_connect_finish (WukUnixSocketConnector *connector,
                                                                       GAsyncResult *result,
                                                                       GError **error);

G_END_DECLS

#endif /* WUK_UNIX_SOCKET_CONNECTOR_H */
