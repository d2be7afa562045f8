/*
 * Translates TLS, handshake and running-connection failures into the transport's own error types.
 * Connector errors also carry certificate details when there are any; stream errors carry a close
 * code or a text.
 */
#include "websocket/error_mapping.h"

#include "wuk/transport/log.h"

namespace wuk::websocket {

using transport::ConnectorError;
using transport::HandshakeError;
using transport::LogLevel;
using transport::OpenStreamError;
using transport::OpenStreamErrorKind;
using transport::SpanGuard;
using transport::StreamError;

// The verification result is attached in both branches, so an I/O failure during the handshake
// does not lose what was learned about the certificate.
ConnectorError map_tls_connector_error(tls::ConnectTlsError error, std::optional<tls::CertificateVerifyResult> verify) {
  if (error.kind == tls::ConnectTlsError::Kind::Tls) return HandshakeError::with_tls(std::move(error.tls), std::move(verify));
  return HandshakeError::with_io_text(error.io.display(), std::move(verify));
}

// Anything that is not I/O counts as a protocol failure. For I/O, the end-of-file flag is passed
// on with the error code.
OpenStreamErrorKind open_stream_kind_of(const WsError &error) {
  if (error.kind != WsError::Kind::Io) return OpenStreamErrorKind::Protocol;
  return transport::open_stream_error_kind_from_io(error.io, error.unexpected_eof);
}

ConnectorError map_connect_websocket_error(ConnectWebSocketError error,
                                           std::optional<tls::CertificateVerifyResult> verify) {
  if (error.kind == ConnectWebSocketError::Kind::Tls) return HandshakeError::with_tls(std::move(error.tls), std::move(verify));
  auto e = OpenStreamError::new_websocket(open_stream_kind_of(error.protocol), true, error.protocol.display());
  // Only the chain survives: a prompt shows the server's certificate.
  if (verify) e = OpenStreamError::with_peer_certificate_chain(std::move(e), std::move(*verify).take_peer_certificate_chain());
  return e;
}

// The tests go from specific to general. Payload limits and time-outs become local protocol closes
// with their own codes, and everything else counts as an interruption.
StreamError map_websocket_stream_error(WsError error) {
  if (error.is_payload_limit()) {
    ZUL_LOG_WARN(wuk::transport::log_target(SpanGuard::current()), "WebSocket frame limits error: {}", error.display());
    return StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::InvalidMessage);
  }
  if (error.kind == WsError::Kind::Io && error.io == std::errc::timed_out) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(SpanGuard::current()), "I/O timeout expired");
    return StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::TimedOut);
  }
  // A missing close_notify gets this fixed text; other failures show their own.
  if (error.kind == WsError::Kind::Io && error.unexpected_eof)
    return StreamError::interrupted("peer closed connection without sending TLS close_notify");
  return StreamError::interrupted(error.display());
}

}  // namespace wuk::websocket
