/* WukThrottler: the settings of a token bucket that limits how fast a
 * server-side configuration takes on new connections. Consumed once by the
 * configuration it is given to; a second use stops the process. */
#ifndef WUK_THROTTLER_H
#define WUK_THROTTLER_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define WUK_TYPE_THROTTLER (wuk_throttler_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukThrottler, wuk_throttler, WUK, THROTTLER, GObject)

/* A full bucket of burst tokens, refilled with one token every 1/rate_hz
 * seconds. G_IO_ERROR_INVALID_ARGUMENT when rate_hz is not a positive finite
 * number or burst is 0. */
ZUL_API WukThrottler *wuk_throttler_new (gdouble rate_hz, guint burst, GError **error);

G_END_DECLS

#endif /* WUK_THROTTLER_H */
