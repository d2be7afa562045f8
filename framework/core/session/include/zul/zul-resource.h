/* The boxed types of server resources and of a connection's resource
 * handler (the type of the connection's "resource-handler" property).
 * Copying either shares the value; freeing drops one reference. */
#ifndef ZUL_RESOURCE_H
#define ZUL_RESOURCE_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulResource ZulResource;
ZUL_API GType zul_resource_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_RESOURCE (zul_resource_get_type ())

typedef struct _ZulResourceHandler ZulResourceHandler;
ZUL_API GType zul_resource_handler_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_RESOURCE_HANDLER (zul_resource_handler_get_type ())

G_END_DECLS

#endif
