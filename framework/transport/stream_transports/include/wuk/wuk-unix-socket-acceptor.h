/* The server side of local socket streams: an acceptor listens on a socket
 * path and hands out one WukUnixSocketStream per connecting process.
 *
 * Fill a WukUnixSocketAcceptorConfig, then hand it to
 * wuk_unix_socket_acceptor_new_async, which takes it over: a settings object
 * serves one acceptor, and touching it after that stops the process. Put the
 * socket inside a directory that only its owner can enter. */
#ifndef WUK_UNIX_SOCKET_ACCEPTOR_H
#define WUK_UNIX_SOCKET_ACCEPTOR_H

#include <gio/gio.h>
#include <zul/zul-export.h>

#include <wuk/wuk-unix-socket-stream.h>

G_BEGIN_DECLS

#define WUK_TYPE_UNIX_SOCKET_ACCEPTOR_CONFIG (wuk_unix_socket_acceptor_config_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukUnixSocketAcceptorConfig, wuk_unix_socket_acceptor_config, WUK,
                              UNIX_SOCKET_ACCEPTOR_CONFIG, GObject)

#define WUK_TYPE_UNIX_SOCKET_ACCEPTOR (wuk_unix_socket_acceptor_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukUnixSocketAcceptor, wuk_unix_socket_acceptor, WUK, UNIX_SOCKET_ACCEPTOR, GObject)

/* Settings for the socket at `name` (made absolute when the acceptor is
 * created): socket mode 0600, stale socket files removed, close timeout
 * 10 s, no delivery metadata. NULL when name is not UTF-8. */
ZUL_API WukUnixSocketAcceptorConfig *wuk_unix_socket_acceptor_config_new (const char *name);
/* Permission bits of the socket file (mode & 0777); negative: leave them as
 * the bind made them. */
ZUL_API void wuk_unix_socket_acceptor_config_set_socket_mode (WukUnixSocketAcceptorConfig *config, gint socket_mode);
/* Whether a socket file nobody listens on may be removed to bind. */
ZUL_API void wuk_unix_socket_acceptor_config_set_unlink_stale (WukUnixSocketAcceptorConfig *config,
                                                               gboolean unlink_stale);
/* The close timeout of accepted streams, clamped to 1 s .. 60 s. */
ZUL_API void wuk_unix_socket_acceptor_config_set_close_timeout_ms (WukUnixSocketAcceptorConfig *config,
                                                                   guint64 close_timeout_ms);
ZUL_API void wuk_unix_socket_acceptor_config_set_carry_delivery_metadata (WukUnixSocketAcceptorConfig *config,
                                                                          gboolean carry_delivery_metadata);

/* Binds and listens; takes over the caller's reference to config. Failures:
 * wuk-bind-error-quark 0 (path in use) or 1 (address not available), else a
 * G_IO_ERROR. */
ZUL_API void wuk_unix_socket_acceptor_new_async (WukUnixSocketAcceptorConfig *config,
                                                 GCancellable *cancellable,
                                                 GAsyncReadyCallback callback,
                                                 gpointer user_data);
ZUL_API WukUnixSocketAcceptor *wuk_unix_socket_acceptor_new_finish (GAsyncResult *result, GError **error);

/* The next accepted stream; waits until a process connects (or the
 * cancellable fires). */
ZUL_API void wuk_unix_socket_acceptor_accept_async (WukUnixSocketAcceptor *acceptor,
                                                    GCancellable *cancellable,
                                                    GAsyncReadyCallback callback,
                                                    gpointer user_data);
ZUL_API WukUnixSocketStream *wuk_unix_socket_acceptor_accept_finish (WukUnixSocketAcceptor *acceptor,
                                                                     GAsyncResult *result,
                                                                     GError **error);
/* The absolute socket path; free with g_free. */
ZUL_API char *wuk_unix_socket_acceptor_local_name (WukUnixSocketAcceptor *acceptor);

G_END_DECLS

#endif /* WUK_UNIX_SOCKET_ACCEPTOR_H */
