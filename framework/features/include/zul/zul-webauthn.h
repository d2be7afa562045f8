/* ZulWebauthn: the security-key (WebAuthn) component. It takes the
 * requests the server sends on the input channel, has the local security
 * key run them one at a time, and answers each on the channel. Its signals
 * ask the user interface for a touch, a PIN, a new PIN, a confirmation or a
 * choice of credential, and close the prompt. Lives on the main context
 * that owns the client. */
#ifndef ZUL_WEBAUTHN_H
#define ZUL_WEBAUTHN_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_DEVICE_SELECTION = 0,
  ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_VERIFICATION = 1,
  ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_FINISH = 2,
} ZulWebauthnTouchRequestType;

#define ZUL_TYPE_WEBAUTHN_TOUCH_REQUEST_TYPE (zul_webauthn_touch_request_type_get_type ())
ZUL_API GType zul_webauthn_touch_request_type_get_type (void);

#define ZUL_TYPE_WEBAUTHN (zul_webauthn_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulWebauthn, zul_webauthn, ZUL, WEBAUTHN, GObject)

G_END_DECLS

#endif /* ZUL_WEBAUTHN_H */
