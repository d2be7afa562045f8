/* ZulClient: the session object from which everything of one remote session
 * hangs: the connection settings given at construction, one object per
 * feature component, the current connection while one exists, the
 * connection status and the network status.
 *
 * Properties (in installation order, ids 1 to 39):
 *   "server-extension-data" (string, read-only), "extension-data" (string,
 *   construct), "name", "host" (string, construct-only, required), "port",
 *   "web-port" (guint 0..65535, construct-only), "transport-type"
 *   (ZulTransportType, construct), "proxy" (ZulProxy, construct-only,
 *   required), "web-url-path" (string, construct-only), "status"
 *   (ZulClientStatus, read-only, explicit notify), "certificate-store"
 *   (ZulCertificateStore, construct-only), "download-folder" (string,
 *   construct-only; an empty path is ignored), "network-status"
 *   (ZulNetworkStatus, read-only, explicit notify), the feature components
 *   "agentic", "audio", "pointer", "keyboard", "touch", "stylus", "gamepad",
 *   "display", "clipboard", "printer", "filestorage", "smartcard",
 *   "webauthn", "webcam", "usb", "timezone", "seamless", "collaboration"
 *   (GObject, read-only), "stats" (ZulStats, read-only), "fwx-alpn-versions"
 *   (string, construct-only), "enable-enhanced-avsync" (boolean),
 *   "extensions-load-policy" (ZulExtensionsManagerLoadPolicy, construct),
 *   "connection-failure-retry-attempts", "connection-block-retry-attempts",
 *   "network-warning-timeout-ms" (guint, construct-only),
 *   "clipboard-sync-mode" (ZulClipboardSyncMode).
 *
 * Signals: "idle-warning-notification" (GDateTime, may be NULL),
 * "custom-channel-connected" (ZulChannelName), "custom-channel-message-received"
 * (ZulChannelName, GBytes), "custom-channel-disconnected" (ZulChannelName),
 * "channel-trouble" (channel name text, guint: 0 refused, 1 unavailable and
 * being tried again, 2 restored; detail text), the connection's passed on.
 *
 * A client is used only on the framework's main context (the SDK thread). */
#ifndef ZUL_CLIENT_H
#define ZUL_CLIENT_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* Which extensions the client starts for a session. */
typedef enum {
  ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ONLY_SIGNED = 0,
  ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL = 1,
} ZulExtensionsManagerLoadPolicy;

/* When the clipboard is synchronised with the server. */
typedef enum {
  ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS = 0, /*< nick=on-focus >*/
  ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION = 1, /*< nick=on-connection >*/
} ZulClipboardSyncMode;

#define ZUL_TYPE_CLIENT (zul_client_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulClient, zul_client, ZUL, CLIENT, GObject)

G_END_DECLS

#include <zul/zul-client-enum-types.h>

#endif /* ZUL_CLIENT_H */
