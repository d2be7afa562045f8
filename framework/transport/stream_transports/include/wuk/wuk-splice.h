/* Joins two transport streams (WukNetworkStream or WukUnixSocketStream) so
 * that every complete message read from one is written to the other, in both
 * directions, until one stream stops the relay; then both streams are closed
 * and the result says which stream ended the splice and why.
 *
 * A stream failing or being closed by its peer is not an error of the splice:
 * wuk_splice_finish returns a WukSpliceEnd. Cancelling stops the relay,
 * closes both streams and reports G_IO_ERROR_CANCELLED. */
#ifndef WUK_SPLICE_H
#define WUK_SPLICE_H

#include <gio/gio.h>
#include <zul/zul-export.h>

/* WukStream is <wuk/wuk-stream.h>; declared here so that the generated enum
 * header, which includes this one, needs no order among the headers. */
typedef struct _WukStream WukStream;

G_BEGIN_DECLS

/* Which stream of a splice, by argument position. */
typedef enum {
  WUK_SPLICE_SIDE_FIRST = 0,
  WUK_SPLICE_SIDE_SECOND = 1,
} WukSpliceSide;

/* Why a splice ended; free with wuk_splice_end_free. */
typedef struct _WukSpliceEnd WukSpliceEnd;

/* Relays between first and second until one of them stops it. The task's
 * source object is first. Anything but a transport stream gives
 * G_IO_ERROR_INVALID_ARGUMENT. */
ZUL_API void wuk_splice_async (WukStream *first,
                               WukStream *second,
                               GCancellable *cancellable,
                               GAsyncReadyCallback callback,
                               gpointer user_data);
ZUL_API WukSpliceEnd *wuk_splice_finish (GAsyncResult *result, GError **error);

ZUL_API WukSpliceEnd *wuk_splice_end_copy (const WukSpliceEnd *end);
ZUL_API void wuk_splice_end_free (WukSpliceEnd *end);
/* The text of the stream error that ended the splice (owned by the record). */
ZUL_API const char *wuk_splice_end_message (const WukSpliceEnd *end);
/* The log name of the stream it occurred on, or NULL when it had none. */
ZUL_API const char *wuk_splice_end_stream_name (const WukSpliceEnd *end);
ZUL_API WukSpliceSide wuk_splice_end_side (const WukSpliceEnd *end);

G_END_DECLS

#endif /* WUK_SPLICE_H */
