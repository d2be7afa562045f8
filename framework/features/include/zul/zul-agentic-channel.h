/* ZulAgenticChannel: the client end of the "agentic" data channel
 * (zul::agentic, protocol 1.0) to the server's agent backend. The client
 * sends input (only while the backend grants it) and telemetry; the server
 * reports what it permits ("permissions-received", ZulAgenticPermissions)
 * and hands over the MCP redirection manifest
 * ("mcp-redirection-manifest-received": the manifest or NULL, a GError or
 * NULL). The five boolean properties "display-available",
 * "input-available", "mcp-available", "clipboard-copy-available" and
 * "clipboard-paste-available" follow the last permissions message; they are
 * written only by the channel (a g_object_set from outside is refused) and
 * raise no notification. Lives on the main context that connected it. */
#ifndef ZUL_AGENTIC_CHANNEL_H
#define ZUL_AGENTIC_CHANNEL_H

#include <zul/zul-channel.h>

G_BEGIN_DECLS

typedef enum /*< flags >*/ {
  ZUL_AGENTIC_PERMISSION_NONE = 0,
  ZUL_AGENTIC_PERMISSION_DISPLAY = 1 << 0,
  ZUL_AGENTIC_PERMISSION_INPUT = 1 << 1,
  ZUL_AGENTIC_PERMISSION_MCP_REDIRECTION = 1 << 2,
  ZUL_AGENTIC_PERMISSION_CLIPBOARD_COPY = 1 << 3,
  ZUL_AGENTIC_PERMISSION_CLIPBOARD_PASTE = 1 << 4,
} ZulAgenticPermissions;

#define ZUL_TYPE_AGENTIC_PERMISSIONS (zul_agentic_permissions_get_type ())
ZUL_API GType zul_agentic_permissions_get_type (void);

#define ZUL_TYPE_AGENTIC_CHANNEL (zul_agentic_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulAgenticChannel, zul_agentic_channel, ZUL, AGENTIC_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_AGENTIC_CHANNEL_H */
