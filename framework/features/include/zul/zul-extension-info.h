/* What the extension host tells about its extensions: one running extension
 * (ZulExtensionInfo), the state and byte counts of one of its virtual
 * channels (ZulVirtualChannelInfo), and what an extension needs to reach a
 * channel's relay (ZulExtensionRelayInfo). All three are atomically
 * reference-counted boxed types; texts returned by the getters belong to
 * the record. */
#ifndef ZUL_EXTENSION_INFO_H
#define ZUL_EXTENSION_INFO_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_VIRTUAL_CHANNEL_STATUS_WAITING = 0,
  ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED = 1,
} ZulVirtualChannelStatus;

#define ZUL_TYPE_VIRTUAL_CHANNEL_STATUS (zul_virtual_channel_status_get_type ())
ZUL_API GType zul_virtual_channel_status_get_type (void);

typedef struct _ZulVirtualChannelInfo ZulVirtualChannelInfo;
#define ZUL_TYPE_VIRTUAL_CHANNEL_INFO (zul_virtual_channel_info_get_type ())
ZUL_API GType zul_virtual_channel_info_get_type (void);
ZUL_API ZulVirtualChannelInfo *zul_virtual_channel_info_new (const char *name);
ZUL_API ZulVirtualChannelInfo *zul_virtual_channel_info_ref (ZulVirtualChannelInfo *info);
ZUL_API void zul_virtual_channel_info_unref (ZulVirtualChannelInfo *info);
/* Replaces status and both counters together. */
ZUL_API void zul_virtual_channel_info_update (ZulVirtualChannelInfo *info, ZulVirtualChannelStatus status,
                                              guint64 read_bytes, guint64 written_bytes);
ZUL_API const char *zul_virtual_channel_info_get_name (ZulVirtualChannelInfo *info);
ZUL_API ZulVirtualChannelStatus zul_virtual_channel_info_get_status (ZulVirtualChannelInfo *info);
ZUL_API guint64 zul_virtual_channel_info_get_read_bytes (ZulVirtualChannelInfo *info);
ZUL_API guint64 zul_virtual_channel_info_get_written_bytes (ZulVirtualChannelInfo *info);

typedef struct _ZulExtensionInfo ZulExtensionInfo;
#define ZUL_TYPE_EXTENSION_INFO (zul_extension_info_get_type ())
ZUL_API GType zul_extension_info_get_type (void);
/* Copies the texts and takes a reference on each virtual channel info. */
ZUL_API ZulExtensionInfo *zul_extension_info_new (const char *name, const char *description, const char *path,
                                                  const char *virtual_channel_namespace, gboolean start_on_server,
                                                  gboolean start_on_client, const char *pid,
                                                  ZulVirtualChannelInfo *const *virtual_channels_info,
                                                  gsize n_virtual_channels_info);
ZUL_API ZulExtensionInfo *zul_extension_info_ref (ZulExtensionInfo *info);
ZUL_API void zul_extension_info_unref (ZulExtensionInfo *info);
ZUL_API const char *zul_extension_info_get_name (ZulExtensionInfo *info);
ZUL_API const char *zul_extension_info_get_description (ZulExtensionInfo *info);
ZUL_API const char *zul_extension_info_get_path (ZulExtensionInfo *info);
ZUL_API const char *zul_extension_info_get_virtual_channel_namespace (ZulExtensionInfo *info);
ZUL_API const char *zul_extension_info_get_pid (ZulExtensionInfo *info);
ZUL_API gboolean zul_extension_info_get_start_on_server (ZulExtensionInfo *info);
ZUL_API gboolean zul_extension_info_get_start_on_client (ZulExtensionInfo *info);
ZUL_API gsize zul_extension_info_get_n_virtual_channel_info (ZulExtensionInfo *info);
/* Borrowed; the index must be below the number. */
ZUL_API ZulVirtualChannelInfo *zul_extension_info_get_virtual_channel_info (ZulExtensionInfo *info, gsize index);

typedef struct _ZulExtensionRelayInfo ZulExtensionRelayInfo;
#define ZUL_TYPE_EXTENSION_RELAY_INFO (zul_extension_relay_info_get_type ())
ZUL_API GType zul_extension_relay_info_get_type (void);
/* Copies the path and takes a reference on the token. */
ZUL_API ZulExtensionRelayInfo *zul_extension_relay_info_new (const char *path, guint32 server_process_id,
                                                             GBytes *auth_token);
ZUL_API ZulExtensionRelayInfo *zul_extension_relay_info_ref (ZulExtensionRelayInfo *info);
ZUL_API void zul_extension_relay_info_unref (ZulExtensionRelayInfo *info);
ZUL_API const char *zul_extension_relay_info_get_path (ZulExtensionRelayInfo *info);
ZUL_API guint32 zul_extension_relay_info_get_server_process_id (ZulExtensionRelayInfo *info);
/* Borrowed: the very token the record was made with. */
ZUL_API GBytes *zul_extension_relay_info_get_auth_token (ZulExtensionRelayInfo *info);

/* Counts events over the last second (ten 100 ms slots) and says when a
 * maximum is reached. Belongs to one thread. */
typedef struct _ZulExtensionsRateLimiter ZulExtensionsRateLimiter;
ZUL_API ZulExtensionsRateLimiter *zul_extensions_rate_limiter_new (const char *category, const char *logged_id,
                                                                   guint32 max_per_second);
/* Counts one event; TRUE when the events of the last second, this one
 * included, reach the maximum. */
ZUL_API gboolean zul_extensions_rate_limiter_is_over (ZulExtensionsRateLimiter *limiter);
ZUL_API void zul_extensions_rate_limiter_free (ZulExtensionsRateLimiter *limiter);

G_END_DECLS

#endif
