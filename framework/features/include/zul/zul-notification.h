/* ZulNotification: one in-connection notice (heading, text, level,
 * progress, persistent mark, a primary and a secondary action).
 * ZulNotificationStore: the client's list of notices as a GListModel of
 * ZulNotification sorted by level (info, warning, error; arrival order
 * within a level), with "num-items" and "needs-attention" (some notice is a
 * warning or an error). Main-context thread only. */
#ifndef ZUL_NOTIFICATION_H
#define ZUL_NOTIFICATION_H

#include <gio/gio.h>

#include <zul/zul-types.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_NOTIFICATION_LEVEL_INFO = 0,
  ZUL_NOTIFICATION_LEVEL_WARNING = 1,
  ZUL_NOTIFICATION_LEVEL_ERROR = 2,
} ZulNotificationLevel;

#define ZUL_TYPE_NOTIFICATION_LEVEL (zul_notification_level_get_type ())
ZUL_API GType zul_notification_level_get_type (void);

#define ZUL_TYPE_NOTIFICATION (zul_notification_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulNotification, zul_notification, ZUL, NOTIFICATION, GObject)

#define ZUL_TYPE_NOTIFICATION_STORE (zul_notification_store_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulNotificationStore, zul_notification_store, ZUL, NOTIFICATION_STORE, GObject)

G_END_DECLS

#endif /* ZUL_NOTIFICATION_H */
