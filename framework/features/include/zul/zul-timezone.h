/* ZulTimezone: keeps the remote session's time zone in step with the local
 * one. Properties: "notification-store" (ZulNotificationStore),
 * "timezone-redirection-setting" (ZulFeatureSetting, read-only: the main
 * channel's setting while one is attached and redirection is allowed),
 * "enable-timezone-redirection" (the user's choice under client-decides),
 * "allow-timezone-redirection" (the client's master switch). Signal "event"
 * (string): the server did not apply a change. Main-context thread only. */
#ifndef ZUL_TIMEZONE_H
#define ZUL_TIMEZONE_H

#include <glib-object.h>

#include <zul/zul-types.h>

G_BEGIN_DECLS

#define ZUL_TYPE_TIMEZONE (zul_timezone_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulTimezone, zul_timezone, ZUL, TIMEZONE, GObject)

G_END_DECLS

#endif /* ZUL_TIMEZONE_H */
