/* The server side of QUIC transport streams, its settings object and the
 * counters of an acceptor.
 *
 * WukQuicAcceptorConfig: the UDP addresses to listen on ("a.b.c.d:port",
 * "[v6]:port"; no host names), the TLS identity, optional client-certificate
 * authentication and throttler of connection attempts (each consumed), the
 * cipher suites (default: the TLS layer's whole list), the application
 * protocols ("Fwx10, Zul20Basic" by default), an idle timeout (10 s; 0 means
 * none and no keep-alive) and a close timeout (10 s, kept within 1 s to 60 s).
 * The connect timeout is 10 s. An acceptor takes the configuration once.
 *
 * WukQuicAcceptorMetrics: a snapshot of an acceptor's counters (a plain
 * record; free it with wuk_quic_acceptor_metrics_free). */
#ifndef WUK_QUIC_ACCEPTOR_H
#define WUK_QUIC_ACCEPTOR_H

#include <gio/gio.h>
#include <glib-object.h>
#include <zul/zul-export.h>
#include <wuk/wuk-identity.h>
#include <wuk/wuk-network-stream.h>
#include <wuk/wuk-throttler.h>

G_BEGIN_DECLS

#define WUK_TYPE_QUIC_ACCEPTOR_CONFIG (wuk_quic_acceptor_config_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukQuicAcceptorConfig, wuk_quic_acceptor_config, WUK, QUIC_ACCEPTOR_CONFIG, GObject)

/* Consumes identity, client_auth and throttler (the last two may be NULL)
 * on every path. bind_addresses is NULL-terminated. A bad address:
 * wuk-network-error-quark code 1; client authentication without a root
 * certificate: wuk-tls-error-quark code 0. */
ZUL_API WukQuicAcceptorConfig *wuk_quic_acceptor_config_new (const char *const *bind_addresses,
                                                             WukIdentity *identity,
                                                             WukClientAuth *client_auth,
                                                             WukThrottler *throttler,
                                                             GError **error);
/* Comma-separated IANA names; wuk-tls-error-quark code 5 names a bad item
 * and leaves the list unchanged. */
ZUL_API gboolean wuk_quic_acceptor_config_set_ciphers (WukQuicAcceptorConfig *config,
                                                       const char *ciphers_csl,
                                                       GError **error);
/* Comma-separated "Zul20Basic", "Fwx10", "WukProbe"; wuk-config-error-quark
 * code 1 names a bad item and leaves the list unchanged. */
ZUL_API gboolean wuk_quic_acceptor_config_set_supported_alpns (WukQuicAcceptorConfig *config,
                                                               const char *supported_alpns_csl,
                                                               GError **error);
ZUL_API void wuk_quic_acceptor_config_set_idle_timeout_ms (WukQuicAcceptorConfig *config, guint64 ms);
/* Below 1 s becomes 1 s, above 60 s becomes 60 s (with a warning). */
ZUL_API void wuk_quic_acceptor_config_set_close_timeout_ms (WukQuicAcceptorConfig *config, guint64 ms);

typedef struct _WukQuicAcceptorMetrics WukQuicAcceptorMetrics;

ZUL_API WukQuicAcceptorMetrics *wuk_quic_acceptor_metrics_copy (const WukQuicAcceptorMetrics *metrics);
ZUL_API void wuk_quic_acceptor_metrics_free (WukQuicAcceptorMetrics *metrics);
/* Attempts submitted to the admission check, admitted or not. */
ZUL_API guint64 wuk_quic_acceptor_metrics_get_connection_attempts (const WukQuicAcceptorMetrics *metrics);
/* Attempts refused because the throttler had no token left. */
ZUL_API guint64 wuk_quic_acceptor_metrics_get_refused_connections (const WukQuicAcceptorMetrics *metrics);
ZUL_API guint64 wuk_quic_acceptor_metrics_get_started_connections (const WukQuicAcceptorMetrics *metrics);
/* Connections taken over from the QUIC servers, ready for streams. */
ZUL_API guint64 wuk_quic_acceptor_metrics_get_incoming_connections (const WukQuicAcceptorMetrics *metrics);
ZUL_API guint64 wuk_quic_acceptor_metrics_get_accepted_streams (const WukQuicAcceptorMetrics *metrics);
/* Attempts less incoming connections, 0 when fewer attempts were read. */
ZUL_API guint64 wuk_quic_acceptor_metrics_get_lost_connections (const WukQuicAcceptorMetrics *metrics);

/* The acceptor: one QUIC server per bind address of the configuration
 * (consumed on every path); accept hands out one network stream per
 * bidirectional stream a client opens, pulled only when asked for. An
 * accept waiting when every server has ended and no connection is left
 * fails with G_IO_ERROR_CLOSED. */
#define WUK_TYPE_QUIC_ACCEPTOR (wuk_quic_acceptor_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukQuicAcceptor, wuk_quic_acceptor, WUK, QUIC_ACCEPTOR, GObject)

ZUL_API void wuk_quic_acceptor_new_async (WukQuicAcceptorConfig *config, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data);
ZUL_API WukQuicAcceptor *wuk_quic_acceptor_new_finish (GAsyncResult *result, GError **error);
ZUL_API void wuk_quic_acceptor_accept_async (WukQuicAcceptor *quic_acceptor, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
/* The caller owns the stream. */
ZUL_API WukNetworkStream *wuk_quic_acceptor_accept_finish (WukQuicAcceptor *quic_acceptor, GAsyncResult *result,
                                                  GError **error);
ZUL_API WukQuicAcceptorMetrics *wuk_quic_acceptor_get_metrics (WukQuicAcceptor *quic_acceptor);
/* Consumes identity. */
ZUL_API void wuk_quic_acceptor_reload_tls_identity (WukQuicAcceptor *quic_acceptor, WukIdentity *identity);
ZUL_API gboolean wuk_quic_acceptor_reload_client_auth_crls (WukQuicAcceptor *quic_acceptor, const char *crl_pem,
                                                            GError **error);
/* The bound port of the first server (0 without one). */
ZUL_API guint16 wuk_quic_acceptor_get_local_port (WukQuicAcceptor *quic_acceptor);

G_END_DECLS

#endif /* WUK_QUIC_ACCEPTOR_H */
