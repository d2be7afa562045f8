/* Connection throttling: a token bucket limiting how fast new connections
 * are accepted, and a per-user limit on open connections. A throttler may be
 * shared between threads; every call runs under its own lock. */
#ifndef ZUL_THROTTLER_H
#define ZUL_THROTTLER_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulThrottler ZulThrottler;

ZUL_API GType zul_throttler_get_type(void);
/* rate: tokens per second, 0 = no rate limit; the bucket starts full with
 * `capacity` tokens; max_user_connections 0 = no per-user limit. */
ZUL_API ZulThrottler *zul_throttler_new(guint32 rate, guint64 capacity, guint64 max_user_connections);
ZUL_API ZulThrottler *zul_throttler_ref(ZulThrottler *throttler);
ZUL_API void zul_throttler_unref(ZulThrottler *throttler);
/* TRUE if a new connection may be accepted now (a token was taken). */
ZUL_API gboolean zul_throttler_is_incoming_connection_allowed(ZulThrottler *throttler);
/* TRUE if the user is below the maximum; nothing changes. */
ZUL_API gboolean zul_throttler_is_user_connection_allowed(ZulThrottler *throttler, const gchar *username);
/* TRUE if the connection was counted (or there is no limit). */
ZUL_API gboolean zul_throttler_add_user_connection(ZulThrottler *throttler, const gchar *username);
/* TRUE if a connection was uncounted (or there is no limit). */
ZUL_API gboolean zul_throttler_remove_user_connection(ZulThrottler *throttler, const gchar *username);

G_END_DECLS

#endif /* ZUL_THROTTLER_H */
