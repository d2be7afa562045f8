/* The connection's network status: online while the server is heard from,
 * warning when no round trip arrived within the warning time-out, critical
 * when the system reports the network unavailable. */
#ifndef ZUL_NETWORK_MONITOR_H
#define ZUL_NETWORK_MONITOR_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_NETWORK_STATUS_ONLINE = 0,
  ZUL_NETWORK_STATUS_WARNING = 1,
  ZUL_NETWORK_STATUS_CRITICAL = 2,
} ZulNetworkStatus;

/* Properties: "status" (ZulNetworkStatus, read-only) and
 * "network-warning-timeout-ms" (guint, construct-only, default 10000; 0
 * disables the warning). */
#define ZUL_TYPE_NETWORK_MONITOR (zul_network_monitor_get_type ())
ZUL_API GType zul_network_monitor_get_type (void);
G_DECLARE_FINAL_TYPE (ZulNetworkMonitor, zul_network_monitor, ZUL, NETWORK_MONITOR, GObject)

G_END_DECLS

#include <zul/zul-channel-enum-types.h>

#endif /* ZUL_NETWORK_MONITOR_H */
