/* ZulMainChannel: the first channel of every connection. Its connection step
 * is the setup handshake (ConnectionRequest answered by ConnectionConfirm or
 * ConnectionAbort); afterwards it carries the session protocol "zul.main":
 * channel and resource announcements, pings, the server's close reasons,
 * idle warnings, collaborator lists and time-zone redirection.
 *
 * Properties: "connection-id" (guint, read-only), "client-info"
 * (ZulSoftwareInfo, write-only), "server-info" (ZulSoftwareInfo, read-only),
 * "timezone-redirection-setting" (ZulFeatureSetting, read-only),
 * "extensions-enabled" (gboolean, read-only), "server-extension-data"
 * (string, read-only), "metadata" (string), "max-flow-stats" (guint,
 * read-only).
 *
 * Signals: "rtt-sample" (gint64 sent, gint64 received), "channel-notified"
 * (ZulChannelName, ZulAuthToken), "resource-notified" (ZulResource,
 * ZulAuthToken), "idle-warning-notification" (GDateTime or NULL),
 * "timezone-changed" (string or NULL), "collaborators-updated" (string,
 * gboolean, ZulCollaboratorInfoList). */
#ifndef ZUL_MAIN_CHANNEL_H
#define ZUL_MAIN_CHANNEL_H

#include <zul/zul-channel.h>
#include <zul/zul-export.h>
#include <zul/zul-types.h>
#include <zul/zul-values.h>

G_BEGIN_DECLS

#define ZUL_TYPE_MAIN_CHANNEL (zul_main_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulMainChannel, zul_main_channel, ZUL, MAIN_CHANNEL, ZulChannel)

/* NULL until the setup handshake succeeded (borrowed). */
ZUL_API const ZulProtocolVersion *zul_main_channel_get_protocol_version (ZulMainChannel *self);
ZUL_API guint zul_main_channel_get_connection_id (ZulMainChannel *self);
ZUL_API ZulFeatureSetting zul_main_channel_get_timezone_redirection_setting (ZulMainChannel *self);
ZUL_API gboolean zul_main_channel_get_extensions_enabled (ZulMainChannel *self);
ZUL_API const char *zul_main_channel_get_server_extension_data (ZulMainChannel *self);
ZUL_API guint zul_main_channel_get_max_flow_stats (ZulMainChannel *self);

/* An authentication token a channel or resource announcement carries. */
typedef struct _ZulAuthToken ZulAuthToken;
#define ZUL_TYPE_AUTH_TOKEN (zul_auth_token_get_type ())
ZUL_API GType zul_auth_token_get_type (void) G_GNUC_CONST;
/* NULL with G_IO_ERROR_INVALID_ARGUMENT "empty authentication token" for an
 * empty text. */
ZUL_API ZulAuthToken *zul_auth_token_new (const char *text, GError **error);
ZUL_API ZulAuthToken *zul_auth_token_copy (const ZulAuthToken *token);
ZUL_API void zul_auth_token_free (ZulAuthToken *token);
ZUL_API const char *zul_auth_token_get_text (const ZulAuthToken *token);
/* Percent-escaped for a URI; every byte but the unreserved characters and
 * "/?:@&=+$;," is escaped. Free with g_free. */
ZUL_API char *zul_auth_token_uri_escaped (const ZulAuthToken *token);

/* The collaborators of a shared session, in the server's order. */
typedef struct _ZulCollaboratorInfoList ZulCollaboratorInfoList;
#define ZUL_TYPE_COLLABORATOR_INFO_LIST (zul_collaborator_info_list_get_type ())
ZUL_API GType zul_collaborator_info_list_get_type (void) G_GNUC_CONST;
ZUL_API ZulCollaboratorInfoList *zul_collaborator_info_list_copy (const ZulCollaboratorInfoList *list);
ZUL_API void zul_collaborator_info_list_free (ZulCollaboratorInfoList *list);
ZUL_API guint zul_collaborator_info_list_get_length (const ZulCollaboratorInfoList *list);
ZUL_API const char *zul_collaborator_info_list_get_username (const ZulCollaboratorInfoList *list, guint index);
ZUL_API guint zul_collaborator_info_list_get_connection_id (const ZulCollaboratorInfoList *list, guint index);
ZUL_API gboolean zul_collaborator_info_list_get_owner (const ZulCollaboratorInfoList *list, guint index);

/* A resource the server offers for download: its domain ("file" or
 * "printer") and id; text form "domain:id". */
typedef enum {
  ZUL_RESOURCE_DOMAIN_FILE = 0,
  ZUL_RESOURCE_DOMAIN_PRINTER = 1,
} ZulResourceDomain;

typedef struct _ZulResource ZulResource;
#define ZUL_TYPE_RESOURCE (zul_resource_get_type ())
ZUL_API GType zul_resource_get_type (void) G_GNUC_CONST;
ZUL_API ZulResource *zul_resource_new (ZulResourceDomain domain, const char *id);
ZUL_API ZulResource *zul_resource_copy (const ZulResource *resource);
ZUL_API void zul_resource_free (ZulResource *resource);
ZUL_API ZulResourceDomain zul_resource_get_domain (const ZulResource *resource);
ZUL_API const char *zul_resource_get_id (const ZulResource *resource);

G_END_DECLS

#endif /* ZUL_MAIN_CHANNEL_H */
