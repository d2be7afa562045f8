/* ZulMessageStream: one transport stream (a WukStream) carrying ZulMessages,
 * written, read and closed asynchronously on the caller's main context. The
 * base of every channel. */
#ifndef ZUL_MESSAGE_STREAM_H
#define ZUL_MESSAGE_STREAM_H

#include <gio/gio.h>
#include <protobuf-c/protobuf-c.h>
#include <wuk/wuk-stream.h>
#include <zul/zul-export.h>
#include <zul/zul-message.h>

/* Declares a GObject base class that puts whole messages on a WukStream through pairs of GIO-style
   calls. An operation starts with its _async function, and the callback hands the GAsyncResult to
   the _finish function of the same name, which yields the outcome. Writing accepts either a
   finished ZulMessage or the parts of one, while reading yields a ZulMessage. Derived classes can
   follow the incoming volume through the bytes_read slot. */
G_BEGIN_DECLS

#define ZUL_TYPE_MESSAGE_STREAM (zul_message_stream_get_type ())
ZUL_API G_DECLARE_DERIVABLE_TYPE (ZulMessageStream, zul_message_stream, ZUL, MESSAGE_STREAM, GObject)

struct _ZulMessageStreamClass
{
  /* Must stay the first member, because GObject casts between parent and derived class pointers.
     ZulChannelClass embeds this struct in turn, so adding a slot moves the slots of every derived
     class, and all of them must be rebuilt together. */
  GObjectClass parent_class;

  /* After every message the read path receives: the packed body, its padding
   * and the payload, header excluded. */
  void (*bytes_read) (ZulMessageStream *self, gsize count);
};

ZUL_API WukStream *zul_message_stream_get_stream (ZulMessageStream *self);
ZUL_API int zul_message_stream_get_io_priority (ZulMessageStream *self);
/* Takes the same union descriptor, body, payload and flags as zul_message_new_wrapped, but has no
   argument for valid ranges; a message that carries them goes through
   zul_message_stream_write_message_async. */
ZUL_API void zul_message_stream_write_parts_async (ZulMessageStream *self,
                                                   const ProtobufCMessageDescriptor *union_descriptor,
                                                   const ProtobufCMessage *body,
                                                   GBytes *binary_payload,
                                                   ZulReliabilityFlags reliability_flags,
                                                   GCancellable *cancellable,
                                                   GAsyncReadyCallback callback,
                                                   gpointer user_data);
ZUL_API gboolean zul_message_stream_write_parts_finish (ZulMessageStream *self, GAsyncResult *result,
                                                        GError **error);
ZUL_API void zul_message_stream_write_message_async (ZulMessageStream *self, ZulMessage *message,
                                                     GCancellable *cancellable, GAsyncReadyCallback callback,
                                                     gpointer user_data);
ZUL_API gboolean zul_message_stream_write_message_finish (ZulMessageStream *self, GAsyncResult *result,
                                                          GError **error);
/* With a 13-byte body, 3 bytes of padding and a 100-byte payload, bytes_read counts 116, not the
   124 bytes of the whole frame. */
ZUL_API void zul_message_stream_read_message_async (ZulMessageStream *self,
                                                    const ProtobufCMessageDescriptor *descriptor,
                                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                                    gpointer user_data);
ZUL_API ZulMessage *zul_message_stream_read_message_finish (ZulMessageStream *self, GAsyncResult *result,
                                                            GError **error);
/* The priority is given per call here, whereas the read and write functions have no such argument. */
ZUL_API void zul_message_stream_close_async (ZulMessageStream *self, int io_priority, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
/* The error location receives how the stream ended whenever the transport
 * tells (also after a clean close). */
ZUL_API void zul_message_stream_close_finish (ZulMessageStream *self, GAsyncResult *result, GError **error);
ZUL_API const char *zul_message_stream_get_remote_address (ZulMessageStream *self);
ZUL_API const char *zul_message_stream_get_remote_description (ZulMessageStream *self);

G_END_DECLS

#endif /* ZUL_MESSAGE_STREAM_H */
