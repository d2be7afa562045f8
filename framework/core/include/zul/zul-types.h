/* Shared enumerations of the client core and the transport capabilities. */
#ifndef ZUL_TYPES_H
#define ZUL_TYPES_H

#include <glib-object.h>
#include <zul/zul-export.h>

/* Gives C callers the enumerations for transport, feature, service mode and datagram choices, plus
   an opaque capabilities value. That value is built from three settings, read through getters and
   has no setters here. */
G_BEGIN_DECLS

typedef enum {
  ZUL_TRANSPORT_TYPE_WEBSOCKET = 0,
  ZUL_TRANSPORT_TYPE_QUIC = 1,
} ZulTransportType;

/* Three states, not a boolean: CLIENT_DECIDES is 2, so a plain truth test would take it for
   ALWAYS_ON. */
typedef enum {
  ZUL_FEATURE_SETTING_ALWAYS_OFF = 0,
  ZUL_FEATURE_SETTING_ALWAYS_ON = 1,
  ZUL_FEATURE_SETTING_CLIENT_DECIDES = 2,
} ZulFeatureSetting;

typedef enum {
  ZUL_SERVICE_MODE_ADMIN = 0,
  ZUL_SERVICE_MODE_USER = 1,
} ZulServiceMode;

/* The constructor takes this as a gint32 and accepts 0 to 2, so a new value here also needs that
   limit raised. For example, -1 reads as 4294967295 unsigned and becomes NONE. */
typedef enum {
  ZUL_TRANSPORT_DATAGRAMS_SUPPORT_NONE = 0,
  ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_DATAGRAMS = 1,
  ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_STREAMS = 2,
} ZulTransportDatagramsSupport;

/* What a transport offers; a plain boxed value (_copy/_free). */
typedef struct _ZulTransportCapabilities ZulTransportCapabilities;

/* G_GNUC_CONST lets the compiler merge repeated calls, so the returned type must stay the same
   throughout the process. */
ZUL_API GType zul_transport_capabilities_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_TRANSPORT_CAPABILITIES (zul_transport_capabilities_get_type ())
/* A datagrams_support above 2 (as unsigned) is logged and taken as NONE. */
ZUL_API ZulTransportCapabilities *zul_transport_capabilities_new (gint32 datagrams_support,
                                                                  gboolean supports_accurate_rtt,
                                                                  gboolean has_http_support);
/* There is no reference count, so each copy needs its own _free. */
ZUL_API ZulTransportCapabilities *zul_transport_capabilities_copy (const ZulTransportCapabilities *transport_capabilities);
ZUL_API void zul_transport_capabilities_free (ZulTransportCapabilities *transport_capabilities);
ZUL_API ZulTransportDatagramsSupport zul_transport_capabilities_get_datagrams_support (const ZulTransportCapabilities *transport_capabilities);
ZUL_API gboolean zul_transport_capabilities_has_http_support (const ZulTransportCapabilities *transport_capabilities);
ZUL_API gboolean zul_transport_capabilities_supports_accurate_rtt (const ZulTransportCapabilities *transport_capabilities);

G_END_DECLS

#include <zul/zul-core-enum-types.h>

#endif /* ZUL_TYPES_H */
