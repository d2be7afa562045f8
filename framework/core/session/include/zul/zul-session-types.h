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

/* Shared handles of the session core's values, boxed for properties:
 * copying shares the value, freeing drops one reference. */
typedef struct _ZulProxy ZulProxy;
ZUL_API GType zul_proxy_get_type (void) G_GNUC_CONST;
typedef struct _ZulCertificateStore ZulCertificateStore;
ZUL_API GType zul_certificate_store_get_type (void) G_GNUC_CONST;

G_END_DECLS

#endif
