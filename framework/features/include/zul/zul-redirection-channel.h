/* ZulRedirectionChannel: the client end of the "redirection" data channel
 * (zul::redirection, protocol 1.2) that carries the printer and battery
 * services. The properties "printer-redirection-status" and
 * "battery-redirection-status" (ZulFeatureStatus, read-only) follow the
 * server's announcements; "printer-job-ready" (title, job id, printer name,
 * resource id) announces a print job. Lives on the main context that
 * connected it. */
#ifndef ZUL_REDIRECTION_CHANNEL_H
#define ZUL_REDIRECTION_CHANNEL_H

#include <zul/zul-channel.h>

G_BEGIN_DECLS

#define ZUL_TYPE_REDIRECTION_CHANNEL (zul_redirection_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulRedirectionChannel, zul_redirection_channel, ZUL, REDIRECTION_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_REDIRECTION_CHANNEL_H */
