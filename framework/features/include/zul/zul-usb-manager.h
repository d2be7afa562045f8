/* ZulUsbManager: the client's USB redirection feature object. It connects
 * to the local USB sharing daemon while the server's "usb" channel is
 * attached, lists the local devices in a model of ZulUsbDevice items,
 * shares and unshares them (on request or automatically for enrolled
 * kinds) and relays their request blocks between the daemon's data socket
 * and the channel. Read-only properties "service-status" (a
 * ZulUsbServiceStatus), "sharing-allowed" and "sharing-available"; signal
 * "device-list-updated" once per change of the model. Lives on the
 * framework's main context. */
#ifndef ZUL_USB_MANAGER_H
#define ZUL_USB_MANAGER_H

#include <glib-object.h>
#include <zul/zul-export.h>

#include <zul/zul-channel-enums.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_USB_SERVICE_STATUS_NOT_INSTALLED = 0,
  ZUL_USB_SERVICE_STATUS_NOT_RUNNING = 1,
  ZUL_USB_SERVICE_STATUS_UNAUTHORIZED = 2,
  ZUL_USB_SERVICE_STATUS_CONNECTED = 3,
  ZUL_USB_SERVICE_STATUS_IN_USE = 4,
} ZulUsbServiceStatus;

/* The GEnum "ZulUsbServiceStatus". The client interface registers the
 * same name with the same values when it needs it first, so whichever
 * comes first serves both. */
ZUL_API GType zul_usb_service_status_get_type (void);
#define ZUL_TYPE_USB_SERVICE_STATUS (zul_usb_service_status_get_type ())

#define ZUL_TYPE_USB_MANAGER (zul_usb_manager_get_type ())
ZUL_API GType zul_usb_manager_get_type (void);
G_DECLARE_FINAL_TYPE (ZulUsbManager, zul_usb_manager, ZUL, USB_MANAGER, GObject)

G_END_DECLS

#endif /* ZUL_USB_MANAGER_H */
