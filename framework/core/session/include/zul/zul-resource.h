/* The boxed type of a connection's resource handler. Copying shares the
 * handler; freeing drops one reference. (The resource value itself,
 * ZulResource, comes with the main channel: <zul/zul-main-channel.h>.) */
#ifndef ZUL_RESOURCE_H
#define ZUL_RESOURCE_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulResourceHandler ZulResourceHandler;
ZUL_API GType zul_resource_handler_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_RESOURCE_HANDLER (zul_resource_handler_get_type ())

G_END_DECLS

#endif
