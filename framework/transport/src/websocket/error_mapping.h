// How failures of the WebSocket transport become the transport's errors: a
// failed TLS handshake and a failed WebSocket handshake become connector
// errors (with what a certificate prompt needs), an error of a running
// connection a stream error.
#pragma once

#include <optional>

#include "wuk/tls/client.h"
#include "wuk/tls/verify_result.h"
#include "wuk/stream/error.h"
#include "wuk/websocket/handshake.h"

namespace wuk::websocket {

transport::ConnectorError map_tls_connector_error(tls::ConnectTlsError error,
                                                  std::optional<tls::CertificateVerifyResult> verify);
transport::ConnectorError map_connect_websocket_error(ConnectWebSocketError error,
                                                      std::optional<tls::CertificateVerifyResult> verify);
transport::StreamError map_websocket_stream_error(WsError error);
// The open-stream kind of a WebSocket-side failure.
transport::OpenStreamErrorKind open_stream_kind_of(const WsError &error);

}  // namespace wuk::websocket
