/* WukNetworkStream: a WukStream over one network transport stream (QUIC or
 * WebSocket), with the facts of the connection underneath: addresses, client
 * origin, end-to-end round-trip time, the peer's certificates and the flow
 * statistics of the datagram protocol. */
#ifndef WUK_NETWORK_STREAM_H
#define WUK_NETWORK_STREAM_H

#include <gio/gio.h>
#include <zul/zul-export.h>

#include <wuk/wuk-features.h>
#include <wuk/wuk-stream.h>

G_BEGIN_DECLS

#define WUK_TYPE_NETWORK_STREAM (wuk_network_stream_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukNetworkStream, wuk_network_stream, WUK, NETWORK_STREAM, GObject)

typedef enum {
  WUK_END_TO_END_RTT_AVAILABLE = 0,
  WUK_END_TO_END_RTT_PENDING = 1,
  WUK_END_TO_END_RTT_UNSUPPORTED = 2,
  WUK_END_TO_END_RTT_UNDETERMINED = 3,
} WukEndToEndRtt;

/* One datagram received by the datagram protocol's reader. */
typedef struct {
  guint64 sent_timestamp_usec;
  guint64 received_timestamp_usec;
  guint64 packets_received;
  guint64 packets_lost;
  guint16 packet_size;
} WukDatagramFlowStats;

/* The socket addresses recorded when the stream was established (caller owns
 * them); NULL when the transport recorded none. */
ZUL_API GInetSocketAddress *wuk_network_stream_peer_address (WukNetworkStream *stream);
ZUL_API GInetSocketAddress *wuk_network_stream_local_address (WukNetworkStream *stream);
/* Free with wuk_client_origin_free; NULL when the stream has none. */
ZUL_API WukClientOrigin *wuk_network_stream_client_origin (WukNetworkStream *stream);
/* For AVAILABLE, *rtt_msec receives the estimate in whole milliseconds. */
ZUL_API WukEndToEndRtt wuk_network_stream_end_to_end_rtt (WukNetworkStream *stream, guint64 *rtt_msec);
/* FALSE (with a warning) for a count that does not fit 16 bits. */
ZUL_API gboolean wuk_network_stream_set_num_intermediate_hops (WukNetworkStream *stream, guint64 num_hops);
/* The peer's end-entity certificate, or NULL when it presented none or it
 * cannot be read (logged as a warning). The _with_error form reports the
 * certificate that cannot be read through error (G_TLS_ERROR,
 * G_TLS_ERROR_BAD_CERTIFICATE); NULL without an error: no certificate. */
ZUL_API GTlsCertificate *wuk_network_stream_peer_end_entity_certificate (WukNetworkStream *stream);
ZUL_API GTlsCertificate *wuk_network_stream_peer_end_entity_certificate_with_error (WukNetworkStream *stream,
                                                                                   GError **error);
/* The peer's intermediate certificates in chain order (list and elements
 * owned by the caller), or NULL. One that cannot be read is left out and the
 * others are still returned; the _with_error form reports the ones left out
 * through error (G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE), the other logs
 * them as a warning. */
ZUL_API GList *wuk_network_stream_peer_intermediates_certificates (WukNetworkStream *stream);
ZUL_API GList *wuk_network_stream_peer_intermediates_certificates_with_error (WukNetworkStream *stream,
                                                                              GError **error);
/* Drains the datagram statistics queue into stats, the newest n_stats
 * entries oldest first; returns how many were written (0 when there is
 * nothing, the stream has no datagrams or the queue is busy), -1 when stats
 * is NULL and n_stats is not 0. */
ZUL_API gssize wuk_network_stream_get_dgram_flow_stats (WukNetworkStream *stream, WukDatagramFlowStats *stats,
                                                        gsize n_stats);

G_END_DECLS

#include <wuk/wuk-enum-types.h>

#endif /* WUK_NETWORK_STREAM_H */
