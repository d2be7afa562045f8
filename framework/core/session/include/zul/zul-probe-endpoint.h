/* One server endpoint to probe before connecting: a target host text
 * (usually "host:port") and a transport. Both properties are construct-only;
 * "target-host" is required. */
#ifndef ZUL_PROBE_ENDPOINT_H
#define ZUL_PROBE_ENDPOINT_H

#include <glib-object.h>
#include <zul/zul-export.h>
#include <zul/zul-types.h>

G_BEGIN_DECLS

#define ZUL_TYPE_PROBE_ENDPOINT (zul_probe_endpoint_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulProbeEndpoint, zul_probe_endpoint, ZUL, PROBE_ENDPOINT, GObject)

ZUL_API ZulProbeEndpoint *zul_probe_endpoint_new (const char *target_host, ZulTransportType transport_type);
/* Borrowed text, valid while the endpoint lives. */
ZUL_API const char *zul_probe_endpoint_get_target_host (ZulProbeEndpoint *self);
ZUL_API ZulTransportType zul_probe_endpoint_get_transport_type (ZulProbeEndpoint *self);

G_END_DECLS

#endif
