/* Samples the process's resource use (CPU time and utilisation, memory,
 * threads) once a second into the metrics. The monitor and its reference
 * count belong to the thread that runs the framework's main context. */
#ifndef ZUL_SYSTEM_RESOURCE_MONITOR_H
#define ZUL_SYSTEM_RESOURCE_MONITOR_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulSystemResourceMonitor ZulSystemResourceMonitor;

ZUL_API GType zul_system_resource_monitor_get_type(void);
/* `session` may be NULL. */
ZUL_API ZulSystemResourceMonitor *zul_system_resource_monitor_new(const gchar *process_name,
                                                                  const gchar *session);
ZUL_API ZulSystemResourceMonitor *zul_system_resource_monitor_ref(ZulSystemResourceMonitor *monitor);
ZUL_API void zul_system_resource_monitor_unref(ZulSystemResourceMonitor *monitor);

G_END_DECLS

#endif /* ZUL_SYSTEM_RESOURCE_MONITOR_H */
