/* ZulUsbChannel: the client end of the "usb" data channel (zul.usb,
 * protocol 1.1). It keeps the server's last allow-list ("allowlist-updated")
 * and turns the server's other messages into the signals "data-packet"
 * (device id, request block), "add-virtual-device-response" and
 * "remove-virtual-device-response" (id, result, error text). It holds no
 * per-device state. Lives on the main context that connected it. */
#ifndef ZUL_USB_CHANNEL_H
#define ZUL_USB_CHANNEL_H

#include <zul/zul-channel.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_USB_CHANNEL (zul_usb_channel_get_type ())
ZUL_API GType zul_usb_channel_get_type (void);
G_DECLARE_FINAL_TYPE (ZulUsbChannel, zul_usb_channel, ZUL, USB_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_USB_CHANNEL_H */
