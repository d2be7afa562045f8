/* ZulAgentic: the client's front of the agent channel. It holds the current
 * ZulAgenticChannel, forwards input and telemetry to it, relays its
 * "permissions-received" (limited to the five defined bits) and
 * "mcp-redirection-manifest-received", and reports each loss of the channel
 * as "channel-closed" (ZulAgenticChannelClosure) and, once a main-channel
 * round trip shows that the connection outlived the loss, as
 * "channel-dropped". ZulAgenticChannelClosure: the disconnection reason and
 * a copy of the channel's first stream error (or NULL); copying it copies
 * the error. Main-context thread only. */
#ifndef ZUL_AGENTIC_H
#define ZUL_AGENTIC_H

#include <zul/zul-agentic-channel.h>

G_BEGIN_DECLS

typedef struct _ZulAgenticChannelClosure ZulAgenticChannelClosure;
#define ZUL_TYPE_AGENTIC_CHANNEL_CLOSURE (zul_agentic_channel_closure_get_type ())
ZUL_API GType zul_agentic_channel_closure_get_type (void);
ZUL_API ZulAgenticChannelClosure *zul_agentic_channel_closure_copy (const ZulAgenticChannelClosure *closure);
ZUL_API void zul_agentic_channel_closure_free (ZulAgenticChannelClosure *closure);
ZUL_API ZulDisconnectionReason zul_agentic_channel_closure_get_reason (const ZulAgenticChannelClosure *closure);
/* Borrowed; NULL when the stream did not fail. */
ZUL_API const GError *zul_agentic_channel_closure_get_stream_error (const ZulAgenticChannelClosure *closure);

#define ZUL_TYPE_AGENTIC (zul_agentic_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulAgentic, zul_agentic, ZUL, AGENTIC, GObject)

G_END_DECLS

#endif /* ZUL_AGENTIC_H */
