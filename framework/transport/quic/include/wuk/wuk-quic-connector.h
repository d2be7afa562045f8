/* The client side of QUIC transport streams: a settings object and a
 * connector that opens one transport stream per connect. The connector
 * remembers the outcome of the server-certificate check of its latest
 * connect, so that a caller can show the certificate after a refusal.
 *
 * This build has no QUIC transport yet: a connector is made and its settings
 * are checked, but every connect fails with G_IO_ERROR_NOT_SUPPORTED. */
#ifndef WUK_QUIC_CONNECTOR_H
#define WUK_QUIC_CONNECTOR_H

#include <gio/gio.h>
#include <zul/zul-export.h>

#include <wuk/wuk-network-stream.h>

G_BEGIN_DECLS

#define WUK_TYPE_QUIC_CONNECTOR_CONFIG (wuk_quic_connector_config_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukQuicConnectorConfig, wuk_quic_connector_config, WUK, QUIC_CONNECTOR_CONFIG, GObject)

#define WUK_TYPE_QUIC_CONNECTOR (wuk_quic_connector_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukQuicConnector, wuk_quic_connector, WUK, QUIC_CONNECTOR, GObject)

/* Properties: "remote-socket-addr", "server-name", "no-server-verification",
 * "idle-timeout-ms" (10000), "close-timeout-ms" (10000). */
ZUL_API WukQuicConnectorConfig *wuk_quic_connector_config_new (GInetSocketAddress *remote_socket_addr,
                                                               const char *server_name);
/* Trusts a certificate by its SHA-256 digest ("ab:cd:..."); wuk-tls-error-quark
 * code 4 when the text is no digest. */
ZUL_API gboolean wuk_quic_connector_config_add_trusted_certificate (WukQuicConnectorConfig *config,
                                                                    const char *certificate_digest,
                                                                    GError **error);
/* A comma-separated list of "Zul20Basic", "Fwx10", "WukProbe" (default
 * "Fwx10, Zul20Basic"); wuk-config-error-quark code 1 names a bad item. */
ZUL_API gboolean wuk_quic_connector_config_set_supported_alpns (WukQuicConnectorConfig *config,
                                                                const char *alpns_csl,
                                                                GError **error);

/* Takes over the caller's reference to config. */
ZUL_API WukQuicConnector *wuk_quic_connector_new (WukQuicConnectorConfig *config, GError **error);
ZUL_API void wuk_quic_connector_connect_async (WukQuicConnector *quic_connector,
                                               GCancellable *cancellable,
                                               GAsyncReadyCallback callback,
                                               gpointer user_data);
ZUL_API WukNetworkStream *wuk_quic_connector_connect_finish (GAsyncResult *result, GError **error);
/* The peer's certificate seen by the latest connect, or NULL (also when it
 * cannot be read: logged as a warning). The _with_error form reports that
 * through error (G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE). */
ZUL_API GTlsCertificate *wuk_quic_connector_latest_peer_end_entity_certificate (WukQuicConnector *quic_connector);
ZUL_API GTlsCertificate *wuk_quic_connector_latest_peer_end_entity_certificate_with_error (
    WukQuicConnector *quic_connector, GError **error);

G_END_DECLS

#endif /* WUK_QUIC_CONNECTOR_H */
