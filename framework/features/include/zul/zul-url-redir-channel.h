/* ZulUrlRedirChannel: the client end of the URL-redirection data channel
 * (namespace "zul", name "<maker>.zul.urlredirection:control", protocol
 * 1.0). The server hands over web, FTP and mail links as length-prefixed
 * JSON frames; the channel checks each target, opens a valid one with the
 * desktop's opener ("xdg-open", one at a time, in order) and answers every
 * request it understood. No properties, no signals. Lives on the main
 * context that connected it. */
#ifndef ZUL_URL_REDIR_CHANNEL_H
#define ZUL_URL_REDIR_CHANNEL_H

#include <zul/zul-channel.h>

G_BEGIN_DECLS

#define ZUL_TYPE_URL_REDIR_CHANNEL (zul_url_redir_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulUrlRedirChannel, zul_url_redir_channel, ZUL, URL_REDIR_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_URL_REDIR_CHANNEL_H */
