// The QUIC and WebSocket connector objects for code linked with the
// transport: the QUIC connector's settings after their check, and the
// WebSocket connector object (which has no C functions).
#pragma once

#include <wuk/wuk-quic-connector.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/quic/alpn.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/verify_result.h"
#include "wuk/stream/error.h"
#include "wuk/websocket/connector.h"

G_BEGIN_DECLS
#define WUK_TYPE_WEBSOCKET_CONNECTOR (wuk_websocket_connector_get_type ())
G_DECLARE_FINAL_TYPE (WukWebsocketConnector, wuk_websocket_connector, WUK, WEBSOCKET_CONNECTOR, GObject)
G_END_DECLS

namespace wuk::capi {

// The application protocols a QUIC connection may offer, by their names.
using ApplicationProtocol = quic::ApplicationProtocol;
// "Zul20Basic", "Fwx10", "WukProbe".
const char *to_name(ApplicationProtocol p);
// The ALPN identifier: "zul/20.0", "fwx/1.0", "wuk/probe".
const char *alpn_id(ApplicationProtocol p);

// What a QUIC connector is built from, after the settings object's check.
struct QuicConnectorConfig {
  net::SocketAddr remote;
  tls::ServerName server_name;
  std::vector<tls::Digest> trusted_certificates;
  std::vector<ApplicationProtocol> alpns;
  std::chrono::milliseconds idle_timeout;
  wire::Duration close_timeout;
  bool no_server_verification;
  std::uint64_t receive_buffer_size = 0;
};

// The UDP receive buffer the connector's socket asks for (C++ callers
// only; 0, the default, leaves the system's size).
void quic_connector_config_set_receive_buffer_size(WukQuicConnectorConfig *config, std::uint64_t bytes);

// The settings object's current values.
struct QuicConnectorConfigValues {
  std::string server_name;
  std::vector<tls::Digest> trusted_certificates;
  std::vector<ApplicationProtocol> alpns;
  bool no_server_verification;
  guint64 idle_timeout_ms;
  guint64 close_timeout_ms;
};
QuicConnectorConfigValues quic_connector_config_values(WukQuicConnectorConfig *config);
// The converted settings of a connector.
const QuicConnectorConfig &quic_connector_config(WukQuicConnector *connector);

// The outcome of a connect's certificate check, from the connect's result:
// the accepted chain of a stream, the check carried by a handshake failure,
// the accepted chain an open-stream failure carries (its TLS handshake had
// passed), or none (a failure before any check).
// Exactly one of the two is given.
std::optional<tls::CertificateVerifyResult> verify_result_of_connect(const transport::NetworkStream *stream,
                                                                     const transport::ConnectorError *error);
// G_TLS_CERTIFICATE_* flags of a stored check: none without one, 0 when
// accepted, by the alert the server sent otherwise.
std::optional<GTlsCertificateFlags> validation_flags(const std::optional<tls::CertificateVerifyResult> &result);

// The latest check of either connector object.
std::optional<tls::CertificateVerifyResult> latest_verification_result(WukQuicConnector *connector);
std::optional<GTlsCertificateFlags> latest_certificate_validation_flags(WukQuicConnector *connector);

// A WukWebsocketConnector around a transport connector (one reference).
WukWebsocketConnector *websocket_connector_new(std::unique_ptr<websocket::WebSocketConnector> connector);
// Connects as the QUIC connector does: a WukNetworkStream or the GError.
void websocket_connector_connect_async(WukWebsocketConnector *connector, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);
WukNetworkStream *websocket_connector_connect_finish(GAsyncResult *result, GError **error);
std::optional<tls::CertificateVerifyResult> latest_verification_result(WukWebsocketConnector *connector);
// One that cannot be read: NULL, and the error (G_TLS_ERROR_BAD_CERTIFICATE),
// or a warning in the log when error is NULL.
GTlsCertificate *latest_peer_end_entity_certificate(WukWebsocketConnector *connector, GError **error = nullptr);
std::optional<GTlsCertificateFlags> latest_certificate_validation_flags(WukWebsocketConnector *connector);
// "WukWebsocketConnector { inner: ... }"
std::string debug_text(WukWebsocketConnector *connector);

}  // namespace wuk::capi
