/* The extension virtual channels of a session's connection, from C: the
 * connection keeps one relay (ZulExtensionsVirtualChannel) per channel name,
 * registers the server's custom channel of that name when the relay asks for
 * it and unregisters it when the relay goes. The connection is the session
 * core's ZulConnection. Main context only. */
#ifndef ZUL_EXTENSIONS_CONNECTION_H
#define ZUL_EXTENSIONS_CONNECTION_H

#include <gio/gio.h>
#include <zul/zul-export.h>
#include <zul/zul-extension-info.h>
#include <zul/zul-extensions-virtual-channel.h>
#include <zul/zul-values.h>

G_BEGIN_DECLS

typedef struct _ZulConnection ZulConnection;
ZUL_API GType zul_connection_get_type (void);

/* A new relay for the channel (a reference the caller owns), registered in
 * the connection under its name, and, when `relay_info` is not NULL, a new
 * record of its socket path, its token and this process's id. NULL with the
 * error when the name is registered already ("Virtual channel '...' is
 * already open") or the relay cannot be created. */
ZUL_API ZulExtensionsVirtualChannel *zul_connection_open_extensions_virtual_channel (
    ZulConnection *connection, ZulChannelName *channel_name, guint32 extension_id, guint32 connection_id,
    gint64 relay_client_process_id, ZulExtensionRelayInfo **relay_info, GError **error);
/* A new reference to the relay registered under the name, or NULL. */
ZUL_API ZulExtensionsVirtualChannel *zul_connection_get_extensions_virtual_channel (ZulConnection *connection,
                                                                                   ZulChannelName *channel_name);
/* Removes the relay from the connection, closes it and unregisters its
 * custom channel: TRUE, or FALSE with the error when no relay has that name
 * ("Virtual channel '...' not found") or the unregistration fails. */
ZUL_API gboolean zul_connection_close_extensions_virtual_channel (ZulConnection *connection,
                                                                  ZulChannelName *channel_name, GError **error);

G_END_DECLS

#endif /* ZUL_EXTENSIONS_CONNECTION_H */
