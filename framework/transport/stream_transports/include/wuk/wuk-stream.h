/* WukStream: the interface through which every user of the transport reads
 * and writes transport messages on one stream, closes it or waits for its
 * end, negotiates stream features, learns its capabilities and names it,
 * whatever transport carries it. Implemented by WukNetworkStream (QUIC or
 * WebSocket) and WukUnixSocketStream (local socket).
 *
 * Every function runs on the thread that owns the main context the stream
 * belongs to; the _async functions complete on the calling thread's
 * thread-default main context, never inside the call. A NULL stream, a NULL
 * message and a _finish given anything but its task stop the process. */
#ifndef WUK_STREAM_H
#define WUK_STREAM_H

#include <gio/gio.h>
#include <zul/zul-export.h>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-features.h>
#include <wuk/wuk-message.h>

G_BEGIN_DECLS

/* A pending operation of the transport (read or write), driven by the
 * asynchronous bridge; opaque to C. */
typedef struct _WukPendingOperation WukPendingOperation;

#define WUK_TYPE_STREAM (wuk_stream_get_type ())
ZUL_API G_DECLARE_INTERFACE (WukStream, wuk_stream, WUK, STREAM, GObject)

/* The operation table; an implementing class installs all 14 slots. */
struct _WukStreamInterface
{
  GTypeInterface g_iface;

  WukPendingOperation *(*read_message) (WukStream *self);
  WukPendingOperation *(*write_message) (WukStream *self, WukMessage *message);
  GError *(*try_write_message) (WukStream *self, WukMessage *message);
  gsize (*write_capacity) (WukStream *self);
  gsize (*max_write_capacity) (WukStream *self);
  void (*close_async) (WukStream *self, int io_priority, GCancellable *cancellable,
                       GAsyncReadyCallback callback, gpointer user_data);
  void (*closed_async) (WukStream *self, GCancellable *cancellable, GAsyncReadyCallback callback,
                        gpointer user_data);
  WukFeatures *(*supported_features) (WukStream *self);
  WukFeatures *(*enabled_features) (WukStream *self);
  void (*enable_features) (WukStream *self, WukFeatures *features);
  void (*mark_peer_as_trusted) (WukStream *self);
  WukCapabilities *(*capabilities) (WukStream *self);
  void (*set_name) (WukStream *self, const char *name);
  char *(*name) (WukStream *self);
};

/* The next application message. Fails with WUK_STREAM_ERROR (code 0
 * application closed, 1 protocol closed, 2 interrupted by the peer) once the
 * stream has ended, or G_IO_ERROR_CANCELLED. */
ZUL_API void wuk_stream_read_async (WukStream *stream, GCancellable *cancellable,
                                    GAsyncReadyCallback callback, gpointer user_data);
ZUL_API WukMessage *wuk_stream_read_finish (WukStream *stream, GAsyncResult *result, GError **error);
/* message: transfer full. TRUE once the stream's writer took the message. */
ZUL_API void wuk_stream_write_async (WukStream *stream, WukMessage *message, GCancellable *cancellable,
                                     GAsyncReadyCallback callback, gpointer user_data);
ZUL_API gboolean wuk_stream_write_finish (WukStream *stream, GAsyncResult *result, GError **error);
/* message: transfer full. Queues without waiting: FALSE with
 * WUK_TRY_WRITE_STREAM_ERROR code 0 (full) or 1 (stream ended); the message
 * is then dropped. */
ZUL_API gboolean wuk_stream_try_write (WukStream *stream, WukMessage *message, GError **error);
/* Messages that can be queued now without waiting (0 ... max). */
ZUL_API gsize wuk_stream_write_capacity (WukStream *stream);
/* The largest write capacity: 1024. */
ZUL_API gsize wuk_stream_max_write_capacity (WukStream *stream);
/* Closes the stream and waits for its end. io_priority is not used (pass 0). */
ZUL_API void wuk_stream_close_async (WukStream *stream, int io_priority, GCancellable *cancellable,
                                     GAsyncReadyCallback callback, gpointer user_data);
/* How the stream ended, as a WUK_STREAM_ERROR (never NULL; after a local
 * close: code 0 "application closed the stream (origin: Local): application
 * has been closed"), or the cancellation error. Transfer full. */
ZUL_API GError *wuk_stream_close_finish (WukStream *stream, GAsyncResult *result);
/* Waits for the end of the stream, whatever ended it. */
ZUL_API void wuk_stream_closed_async (WukStream *stream, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data);
ZUL_API GError *wuk_stream_closed_finish (WukStream *stream, GAsyncResult *result);
ZUL_API WukFeatures *wuk_stream_supported_features (WukStream *stream);
ZUL_API WukFeatures *wuk_stream_enabled_features (WukStream *stream);
/* features: transfer full. Enables what the local end supports, logs the rest. */
ZUL_API void wuk_stream_enable_features (WukStream *stream, WukFeatures *features);
/* Raises the stream's decoder limits to 64 MiB. */
ZUL_API void wuk_stream_mark_peer_as_trusted (WukStream *stream);
/* Free with wuk_capabilities_free. */
ZUL_API WukCapabilities *wuk_stream_capabilities (WukStream *stream);
/* name: UTF-8, not NULL, copied; used in the stream's log lines. */
ZUL_API void wuk_stream_set_name (WukStream *stream, const char *name);
/* A copy of the name (free with g_free), or NULL while none was set. */
ZUL_API char *wuk_stream_name (WukStream *stream);

G_END_DECLS

#endif /* WUK_STREAM_H */
