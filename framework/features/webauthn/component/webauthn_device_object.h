// ZulWebauthnDevice: the security key's side of the component as a GObject.
// It emits the running request's prompts as its own signals; the
// component (ZulWebauthn) relays each, with a log line, as its signal of the
// same name. Private to the feature: the client interface sees ZulWebauthn.
#pragma once

#include <glib-object.h>

#include <zul/zul-webauthn.h>

G_BEGIN_DECLS

// Which touch the key waits for, as the device's signal gives it; it
// mirrors ZulWebauthnTouchRequestType value for value.
typedef enum {
  ZUL_TOUCH_REQUEST_TYPE_DEVICE_SELECTION = 0,
  ZUL_TOUCH_REQUEST_TYPE_VERIFICATION = 1,
  ZUL_TOUCH_REQUEST_TYPE_FINISH = 2,
} ZulTouchRequestType;

#define ZUL_TYPE_TOUCH_REQUEST_TYPE (zul_touch_request_type_get_type())
GType zul_touch_request_type_get_type(void);

#define ZUL_TYPE_WEBAUTHN_DEVICE (zul_webauthn_device_get_type())
G_DECLARE_FINAL_TYPE(ZulWebauthnDevice, zul_webauthn_device, ZUL, WEBAUTHN_DEVICE, GObject)

G_END_DECLS

namespace zul::features::webauthn_component {

// The component's device object (owned by the component).
ZulWebauthnDevice *device_object(ZulWebauthn *self);

}  // namespace zul::features::webauthn_component
