/* ZulSmartcardChannel: the client end of the "smartcard" data channel
 * (zul.smartcard, protocol 1.4). The properties "status" (ZulFeatureStatus)
 * and "cache-enabled" follow the server's status updates and the client's
 * own attach and release requests; the signals "pcsc-request" (application
 * id, connection id, command id, request record) and "app-disconnected"
 * (application id) carry what remote applications do. Lives on the main
 * context that connected it. */
#ifndef ZUL_SMARTCARD_CHANNEL_H
#define ZUL_SMARTCARD_CHANNEL_H

#include <zul/zul-channel.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_SMARTCARD_CHANNEL (zul_smartcard_channel_get_type ())
ZUL_API GType zul_smartcard_channel_get_type (void);
G_DECLARE_FINAL_TYPE (ZulSmartcardChannel, zul_smartcard_channel, ZUL, SMARTCARD_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_SMARTCARD_CHANNEL_H */
