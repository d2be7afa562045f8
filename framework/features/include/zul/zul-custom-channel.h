/* ZulCustomChannel: a "custom" data channel (class name zul::custom,
 * protocol 1.0) that carries opaque payloads under its own channel name
 * (construct property "channel-name"). Every message is an empty protobuf
 * body plus the payload. "is-extension" marks the channels opened for an
 * extension's virtual channel.
 *
 * ZulExtensionCustomChannel: what an extension relay needs of such a
 * channel: send_message, close, and the signals "message-received" (GBytes)
 * and "channel-disconnected". Lives on the main context that connected it. */
#ifndef ZUL_CUSTOM_CHANNEL_H
#define ZUL_CUSTOM_CHANNEL_H

#include <zul/zul-channel.h>

G_BEGIN_DECLS

#define ZUL_TYPE_EXTENSION_CUSTOM_CHANNEL (zul_extension_custom_channel_get_type ())
ZUL_API G_DECLARE_INTERFACE (ZulExtensionCustomChannel, zul_extension_custom_channel, ZUL, EXTENSION_CUSTOM_CHANNEL,
                             GObject)

struct _ZulExtensionCustomChannelInterface
{
  GTypeInterface parent_iface;
  void (*send_message) (ZulExtensionCustomChannel *self, GBytes *payload);
  void (*close) (ZulExtensionCustomChannel *self);
};

/* Queues the payload; the caller keeps its reference. */
ZUL_API void zul_extension_custom_channel_send_message (ZulExtensionCustomChannel *self, GBytes *payload);
/* Only logged: the connection closes the channel itself. */
ZUL_API void zul_extension_custom_channel_close (ZulExtensionCustomChannel *self);

#define ZUL_TYPE_CUSTOM_CHANNEL (zul_custom_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulCustomChannel, zul_custom_channel, ZUL, CUSTOM_CHANNEL, ZulDataChannel)

ZUL_API gboolean zul_custom_channel_is_extension (ZulCustomChannel *self);
/* Queues one payload (taking over the caller's reference). */
ZUL_API void zul_custom_channel_send_message (ZulCustomChannel *self, GBytes *payload);

G_END_DECLS

#endif /* ZUL_CUSTOM_CHANNEL_H */
