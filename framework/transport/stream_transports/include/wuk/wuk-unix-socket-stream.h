/* A transport stream over one connected local (Unix-domain) stream socket,
 * made by the local socket connector or acceptor, and the credentials of the
 * process at its other end.
 *
 * WukUnixSocketStream implements WukStream: messages are read and written
 * exactly as on a network stream. The socket names of both ends and the peer
 * credentials are read once, when the stream is made, and never change.
 *
 * The peer credentials are what the kernel recorded when the peer connected.
 * They are only reported here: check them (for example, that the user id is
 * your own) before you mark the peer as trusted. */
#ifndef WUK_UNIX_SOCKET_STREAM_H
#define WUK_UNIX_SOCKET_STREAM_H

#include <gio/gio.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define WUK_TYPE_UNIX_SOCKET_STREAM (wuk_unix_socket_stream_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukUnixSocketStream, wuk_unix_socket_stream, WUK, UNIX_SOCKET_STREAM, GObject)

/* The credentials of the peer process; free with wuk_peer_credentials_free. */
typedef struct _WukPeerCredentials WukPeerCredentials;

/* The text of the local or the peer socket path (bytes that are not UTF-8
 * shown as U+FFFD; free with g_free), or NULL when that end has no path. */
ZUL_API char *wuk_unix_socket_stream_local_name (WukUnixSocketStream *stream);
ZUL_API char *wuk_unix_socket_stream_peer_name (WukUnixSocketStream *stream);

/* The peer credentials, or NULL when the system did not give them. */
ZUL_API WukPeerCredentials *wuk_unix_socket_stream_try_peer_credentials (WukUnixSocketStream *stream);

/* The same as an asynchronous operation on the caller's thread-default main
 * context; _finish gives NULL without an error when the stream has none, and
 * G_IO_ERROR_CANCELLED when the cancellable fired first. */
ZUL_API void wuk_unix_socket_stream_peer_credentials_async (WukUnixSocketStream *stream,
                                                            GCancellable *cancellable,
                                                            GAsyncReadyCallback callback,
                                                            gpointer user_data);
ZUL_API WukPeerCredentials *wuk_unix_socket_stream_peer_credentials_finish (WukUnixSocketStream *stream,
                                                                            GAsyncResult *result,
                                                                            GError **error);

ZUL_API WukPeerCredentials *wuk_peer_credentials_copy (const WukPeerCredentials *credentials);
ZUL_API void wuk_peer_credentials_free (WukPeerCredentials *credentials);
ZUL_API guint32 wuk_peer_credentials_user_id (const WukPeerCredentials *credentials);
/* TRUE with the value stored when the id is known; FALSE, nothing stored,
 * otherwise. */
ZUL_API gboolean wuk_peer_credentials_group_id (const WukPeerCredentials *credentials, guint32 *group_id);
ZUL_API gboolean wuk_peer_credentials_process_id (const WukPeerCredentials *credentials, guint32 *process_id);
/* "uid: 501 (gid: 20) (pid: 4242)"; free with g_free. */
ZUL_API char *wuk_peer_credentials_description (const WukPeerCredentials *credentials);

G_END_DECLS

#endif /* WUK_UNIX_SOCKET_STREAM_H */
