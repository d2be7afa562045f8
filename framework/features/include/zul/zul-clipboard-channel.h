/* ZulClipboardChannel: the client end of the "clipboard" data channel
 * (zul.clipboard, protocol 1.0). "ready" tells that the server's targets of
 * the current protocol iteration arrived; the signals "request-data",
 * "store-data" and "update-event" carry what the server sends. Lives on the
 * main context that connected it. */
#ifndef ZUL_CLIPBOARD_CHANNEL_H
#define ZUL_CLIPBOARD_CHANNEL_H

#include <zul/zul-channel.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_CLIPBOARD_CHANNEL (zul_clipboard_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulClipboardChannel, zul_clipboard_channel, ZUL, CLIPBOARD_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_CLIPBOARD_CHANNEL_H */
