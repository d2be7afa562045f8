/* ZulExtensionsVirtualChannel: the relay of one extension virtual channel.
 * It listens on a private local socket (mode 0600) for the extension
 * process named by "pid", which must send the relay's 32-byte token first
 * (within 5 s); then it asks for the server's custom channel
 * ("request-channel") and copies raw bytes both ways once one is attached.
 * Signals (connection id, extension id, ZulChannelName): "request-channel",
 * "channel-connected", "channel-disconnected". Main context only. */
#ifndef ZUL_EXTENSIONS_VIRTUAL_CHANNEL_H
#define ZUL_EXTENSIONS_VIRTUAL_CHANNEL_H

#include <gio/gio.h>
#include <zul/zul-export.h>
#include <zul/zul-extension-info.h>
#include <zul/zul-values.h>

G_BEGIN_DECLS

#define ZUL_TYPE_EXTENSIONS_VIRTUAL_CHANNEL (zul_extensions_virtual_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulExtensionsVirtualChannel, zul_extensions_virtual_channel, ZUL,
                              EXTENSIONS_VIRTUAL_CHANNEL, GObject)

ZUL_API ZulExtensionsVirtualChannel *zul_extensions_virtual_channel_new (ZulChannelName *channel_name,
                                                                        guint32 extension_id, guint32 connection_id,
                                                                        gint64 pid, const char *acl, GError **error);
/* Attaches the server side (a ZulExtensionCustomChannel). */
ZUL_API void zul_extensions_virtual_channel_add_custom_channel (ZulExtensionsVirtualChannel *self,
                                                                GObject *custom_channel);
ZUL_API void zul_extensions_virtual_channel_close (ZulExtensionsVirtualChannel *self);
ZUL_API ZulChannelName *zul_extensions_virtual_channel_get_channel_name (ZulExtensionsVirtualChannel *self);
ZUL_API guint32 zul_extensions_virtual_channel_get_extension_id (ZulExtensionsVirtualChannel *self);
ZUL_API guint32 zul_extensions_virtual_channel_get_connection_id (ZulExtensionsVirtualChannel *self);
ZUL_API const char *zul_extensions_virtual_channel_get_relay_path (ZulExtensionsVirtualChannel *self);
ZUL_API gboolean zul_extensions_virtual_channel_is_extension_connected (ZulExtensionsVirtualChannel *self);
ZUL_API GBytes *zul_extensions_virtual_channel_get_auth_token (ZulExtensionsVirtualChannel *self);
ZUL_API gboolean zul_extensions_virtual_channel_is_connected (ZulExtensionsVirtualChannel *self);
ZUL_API void zul_extensions_virtual_channel_update_info (ZulExtensionsVirtualChannel *self,
                                                         ZulVirtualChannelInfo *info);

/* Support functions of the relay. */
ZUL_API GSocketAddress *zul_unix_socket_address_new (const char *name, char **path, GError **error);
ZUL_API gboolean zul_unix_socket_unlink (const char *path);
ZUL_API gboolean zul_rand_array (guint8 *buffer, gsize length);
ZUL_API char *zul_get_realpath_from_pid (gint64 pid, GError **error);

G_END_DECLS

#endif /* ZUL_EXTENSIONS_VIRTUAL_CHANNEL_H */
