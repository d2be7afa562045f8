/* ZulUsbDevice: one local USB device as the device list shows it. Its eight
 * properties, in order: "name", "device-spec" (the daemon's devname, the key
 * of share and unshare requests), "vendor-id", "product-id", "status" (the
 * device's sharing status, the only one writable after construction),
 * "supports-auto-share", "auto-share-key" and "filter-string". The string
 * properties always hold text. */
#ifndef ZUL_USB_DEVICE_H
#define ZUL_USB_DEVICE_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_USB_DEVICE (zul_usb_device_get_type ())
ZUL_API GType zul_usb_device_get_type (void);
G_DECLARE_FINAL_TYPE (ZulUsbDevice, zul_usb_device, ZUL, USB_DEVICE, GObject)

G_END_DECLS

#endif /* ZUL_USB_DEVICE_H */
