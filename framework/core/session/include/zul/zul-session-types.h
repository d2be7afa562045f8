/* Enumerations of the session core, registered with GLib under "Zul" and
 * the type's name. */
#ifndef ZUL_SESSION_TYPES_H
#define ZUL_SESSION_TYPES_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* The user's proxy choice. */
typedef enum {
  ZUL_PROXY_NONE = 0,
  ZUL_PROXY_SYSTEM = 1,
  ZUL_PROXY_SOCKSV5 = 2,
  ZUL_PROXY_HTTP = 3,
  ZUL_PROXY_HTTPS = 4,
} ZulProxyType;

/* Where a client stands in its connect flow; published as its "status". */
typedef enum {
  ZUL_CLIENT_STATUS_NONE = 0,
  ZUL_CLIENT_STATUS_CONNECTING = 1,
  ZUL_CLIENT_STATUS_CONNECTED_CONFIGURING = 2,
  ZUL_CLIENT_STATUS_CONNECTED_STREAMING = 3,
  ZUL_CLIENT_STATUS_DISCONNECTING = 4,
  ZUL_CLIENT_STATUS_DISCONNECTED = 5,
  ZUL_CLIENT_STATUS_CONNECTION_ERROR = 6,
  /* A general failure; the session core itself never sets it. */
  ZUL_CLIENT_STATUS_ERROR = 7,
} ZulClientStatus;

/* Codes of the GError domain ZUL_CONNECTION_ERROR ("zul-connection-error"),
 * in which connection failures are reported. */
typedef enum {
  ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR = 0,
  ZUL_CONNECTION_ERROR_DNS_NAME_NOT_FOUND = 1,
  ZUL_CONNECTION_ERROR_DNS_INTERNAL_ERROR = 2,
  ZUL_CONNECTION_ERROR_OPERATION_CANCELLED = 3,
  ZUL_CONNECTION_ERROR_TLS_ERROR = 4,
  ZUL_CONNECTION_ERROR_NO_SESSIONS = 5,
  ZUL_CONNECTION_ERROR_INVALID_SESSION = 6,
  ZUL_CONNECTION_ERROR_NO_CHANNEL = 7,
} ZulConnectionError;

#define ZUL_CONNECTION_ERROR (zul_connection_error_quark ())
ZUL_API GQuark zul_connection_error_quark (void);

/* Shared handles of the session core's values, boxed for properties:
 * copying shares the value, freeing drops one reference. */
typedef struct _ZulProxy ZulProxy;
ZUL_API GType zul_proxy_get_type (void) G_GNUC_CONST;
typedef struct _ZulCertificateStore ZulCertificateStore;
ZUL_API GType zul_certificate_store_get_type (void) G_GNUC_CONST;
typedef struct _ZulConnector ZulConnector;
ZUL_API GType zul_connector_get_type (void) G_GNUC_CONST;

G_END_DECLS

#endif
