/* ZulChannel: the base of every protocol channel (a ZulMessageStream with an
 * identity, asynchronous initialisation through GAsyncInitable, an orderly
 * close and a "disconnected" signal emitted at most once), and
 * ZulDataChannel, whose initialisation is the setup handshake of a data
 * channel. */
#ifndef ZUL_CHANNEL_H
#define ZUL_CHANNEL_H

#include <gio/gio.h>
#include <zul/zul-channel-enums.h>
#include <zul/zul-export.h>
#include <zul/zul-message-stream.h>
#include <zul/zul-stats.h>
#include <zul/zul-values.h>

G_BEGIN_DECLS

#define ZUL_TYPE_CHANNEL (zul_channel_get_type ())
ZUL_API G_DECLARE_DERIVABLE_TYPE (ZulChannel, zul_channel, ZUL, CHANNEL, ZulMessageStream)

struct _ZulChannelClass
{
  ZulMessageStreamClass parent_class;

  /* The class's default name and the highest protocol version it speaks. */
  ZulChannelName *channel_name;
  ZulProtocolVersion *protocol_version;

  /* The connection step: completes a GTask whose result is a boolean. */
  void (*connect_async) (ZulChannel *self, GCancellable *cancellable, GAsyncReadyCallback callback,
                         gpointer user_data);
  void (*connected) (ZulChannel *self);
  void (*run) (ZulChannel *self);
  /* For classes whose name varies per instance. */
  ZulChannelName *(*get_channel_name) (ZulChannel *self);
  /* Class handler of "disconnected". */
  void (*disconnected) (ZulChannel *self, ZulDisconnectionReason reason);
};

ZUL_API guint zul_channel_get_id (ZulChannel *channel);
ZUL_API const char *zul_channel_get_session_id (ZulChannel *channel);
ZUL_API const char *zul_channel_get_authentication_token (ZulChannel *channel);
ZUL_API const char *zul_channel_get_extension_data (ZulChannel *channel);
ZUL_API ZulStats *zul_channel_get_stats (ZulChannel *channel);
ZUL_API const char *const *zul_channel_get_metric_dimensions (ZulChannel *channel);
ZUL_API GCancellable *zul_channel_get_cancellable (ZulChannel *channel);
ZUL_API ZulChannelName *zul_channel_get_name (ZulChannel *channel);
ZUL_API void zul_channel_run (ZulChannel *channel);
ZUL_API void zul_channel_close (ZulChannel *channel, ZulDisconnectionReason reason);
ZUL_API void zul_channel_handle_stream_error (ZulChannel *channel, const GError *error, const char *format, ...)
    G_GNUC_PRINTF (3, 4);
ZUL_API void zul_channel_handle_protocol_error (ZulChannel *channel, const char *format, ...) G_GNUC_PRINTF (2, 3);

#define ZUL_TYPE_DATA_CHANNEL (zul_data_channel_get_type ())
ZUL_API G_DECLARE_DERIVABLE_TYPE (ZulDataChannel, zul_data_channel, ZUL, DATA_CHANNEL, ZulChannel)

struct _ZulDataChannelClass
{
  ZulChannelClass parent_class;
};

/* NULL before the handshake succeeded. */
ZUL_API ZulProtocolVersion *zul_data_channel_get_negotiated_protocol_version (ZulDataChannel *self);

G_END_DECLS

#endif /* ZUL_CHANNEL_H */
