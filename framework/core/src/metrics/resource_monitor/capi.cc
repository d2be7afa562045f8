// The resource monitor for C callers: a reference-counted boxed type whose
// count, like the monitor itself, belongs to the main context's thread.
#include "zul/core/utf8.hpp"
#include "zul/core/gtype.h"
#include "metrics/resource_monitor/monitor.h"
#include "metrics/setup.h"
#include "util/fatal.h"
#include "zul/zul-system-resource-monitor.h"

struct _ZulSystemResourceMonitor {
  unsigned refs = 1;
  std::shared_ptr<zul::metrics::SystemResourceMonitorInner> inner;
};

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_system_resource_monitor_get_type, "ZulSystemResourceMonitor",
                          zul_system_resource_monitor_ref, zul_system_resource_monitor_unref)

ZulSystemResourceMonitor *zul_system_resource_monitor_new(const gchar *process_name, const gchar *session) {
  ZUL_REQUIRE_NON_NULL(process_name);
  std::optional<std::string> s;
  if (session) s = zul::utf8_lossy(session);
  auto *m = new ZulSystemResourceMonitor();
  m->inner = zul::metrics::start_system_resource_monitor(zul::utf8_lossy(process_name), s);
  return m;
}

ZulSystemResourceMonitor *zul_system_resource_monitor_ref(ZulSystemResourceMonitor *monitor) {
  ++monitor->refs;
  return monitor;
}

void zul_system_resource_monitor_unref(ZulSystemResourceMonitor *monitor) {
  if (--monitor->refs == 0) delete monitor;
}

}  // extern "C"
