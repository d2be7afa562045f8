#include "wuk/stream/error.h"

#include <cerrno>
#include <cstring>

#include "wuk/transport/log.h"
#include "wuk/wire/decoder.h"

namespace wuk::transport {

std::string_view to_text(Origin origin) { return origin == Origin::Local ? "Local" : "Remote"; }

std::string StreamError::text() const {
  if (auto *a = get_if<ApplicationClosed>()) {
    return "application closed the stream (origin: " + std::string(to_text(a->origin)) +
           "): " + std::string(wire::to_text(a->code));
  }
  if (auto *p = get_if<ProtocolClosed>()) {
    return "protocol closed the stream (origin: " + std::string(to_text(p->origin)) +
           "): " + std::string(wire::to_text(p->code));
  }
  return "stream has been interrupted by the peer: " + std::get<Interrupted>(value_).message;
}

std::string TryWriteStreamError::text() const {
  return is_full() ? "cannot write on stream: full" : "cannot write on stream: stream ended";
}

std::string_view debug_name(CertificateHandshakeError e) {
  return e == CertificateHandshakeError::PeerCertificateRejected ? "PeerCertificateRejected"
                                                                 : "PeerRequiredCertificate";
}

std::string_view to_text(CertificateHandshakeError e) {
  return e == CertificateHandshakeError::PeerCertificateRejected
             ? "certificate handshake failed: peer certificate has not been accepted"
             : "certificate handshake failed: peer required a certificate";
}

namespace {
std::unique_ptr<CertificateVerifyResult> boxed(std::optional<CertificateVerifyResult> v) {
  if (!v) return nullptr;
  return std::make_unique<CertificateVerifyResult>(std::move(*v));
}
}  // namespace

HandshakeError HandshakeError::with_io(const std::error_code &error,
                                       std::optional<CertificateVerifyResult> verify) {
  return with_io_text(io_error_text(error), std::move(verify));
}

HandshakeError HandshakeError::with_io_text(std::string message, std::optional<CertificateVerifyResult> verify) {
  HandshakeError e;
  e.kind_ = Io{std::move(message)};
  e.verify_ = boxed(std::move(verify));
  return e;
}

HandshakeError HandshakeError::with_tls(TlsError error, std::optional<CertificateVerifyResult> verify) {
  HandshakeError e;
  e.kind_ = Tls{std::move(error)};
  e.verify_ = boxed(std::move(verify));
  return e;
}

HandshakeError HandshakeError::with_quic(TlsAlert alert, std::string message,
                                         std::optional<CertificateVerifyResult> verify) {
  HandshakeError e;
  e.kind_ = QuicTls{std::move(message), alert};
  e.verify_ = boxed(std::move(verify));
  return e;
}

std::optional<CertificateHandshakeError> HandshakeError::certificate_handshake_error() const {
  if (verify_ && !verify_->is_accepted()) return CertificateHandshakeError::PeerCertificateRejected;
  std::optional<TlsAlert> alert;
  if (auto *tls = std::get_if<Tls>(&kind_)) {
    alert = tls->error.received_alert ? tls->error.received_alert : tls->error.invalid_certificate_alert;
  } else if (auto *quic = std::get_if<QuicTls>(&kind_)) {
    alert = quic->alert;
  }
  if (!alert) return std::nullopt;
  if (alert->code == TlsAlert::CERTIFICATE_REQUIRED) return CertificateHandshakeError::PeerRequiredCertificate;
  if (alert->code == TlsAlert::HANDSHAKE_FAILURE && verify_) {
    return CertificateHandshakeError::PeerRequiredCertificate;
  }
  return std::nullopt;
}

std::string HandshakeError::kind_text() const {
  if (auto *io = std::get_if<Io>(&kind_)) return io->message + " (I/O)";
  if (auto *tls = std::get_if<Tls>(&kind_)) return tls->error.text + " (TLS)";
  const auto &q = std::get<QuicTls>(kind_);
  return q.message + " (QUIC/TLS, alert: " + q.alert.name() + ")";
}

std::string HandshakeError::text() const {
  auto cert = certificate_handshake_error();
  return "handshake error: " + kind_text() + " (certificate validation error: " +
         (cert ? std::string(debug_name(*cert)) : std::string("N/A")) + ")";
}

OpenStreamErrorKind open_stream_error_kind_from_io(const std::error_code &error, bool unexpected_eof) {
  if (unexpected_eof) return OpenStreamErrorKind::ConnectionClosed;
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return OpenStreamErrorKind::Other;
  }
  switch (error.value()) {
    case EINVAL: return OpenStreamErrorKind::InvalidInput;
    case ENOENT: return OpenStreamErrorKind::NotFound;
    case EACCES:
    case EPERM: return OpenStreamErrorKind::PermissionDenied;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED: return OpenStreamErrorKind::ConnectionClosed;
    case ETIMEDOUT: return OpenStreamErrorKind::TimedOut;
    default: return OpenStreamErrorKind::Other;
  }
}

OpenStreamError OpenStreamError::from_io_kind(OpenStreamErrorKind kind, std::string message) {
  OpenStreamError e;
  e.message_ = std::move(message);
  e.kind_ = kind;
  return e;
}

OpenStreamError OpenStreamError::new_websocket(OpenStreamErrorKind kind, bool protocol_error,
                                               std::string error_text) {
  OpenStreamError e;
  e.message_ = (protocol_error ? "websocket handshake failed (protocol): " : "websocket handshake failed (TLS): ") +
               error_text;
  e.kind_ = kind;
  return e;
}

OpenStreamError OpenStreamError::from_io(const std::error_code &error, bool unexpected_eof) {
  OpenStreamError e;
  e.message_ = unexpected_eof ? std::string("unexpected end of file") : io_error_text(error);
  e.kind_ = open_stream_error_kind_from_io(error, unexpected_eof);
  return e;
}

OpenStreamError OpenStreamError::with_peer_certificate_chain(OpenStreamError error, CertificateChain chain) {
  error.chain_ = std::move(chain);
  return error;
}

std::optional<CertificateChain> OpenStreamError::take_peer_certificate_chain(OpenStreamError error) {
  return std::move(error.chain_);
}

std::string ConnectorError::text() const {
  if (const auto *u = std::get_if<EndpointUnreachable>(&value_)) {
    if (!u->reason.empty()) return "cannot connect a new stream: endpoint is unreachable: " + u->reason;
    return "cannot connect a new stream: endpoint is unreachable";
  }
  if (auto *h = std::get_if<HandshakeError>(&value_)) return "cannot connect a new stream: " + h->text();
  return "cannot connect a new stream: " + std::get<OpenStreamError>(value_).text();
}

GQuark stream_error_quark() { return g_quark_from_static_string("wuk-stream-error-quark"); }
GQuark connector_error_quark() { return g_quark_from_static_string("wuk-connector-error-quark"); }
GQuark try_write_stream_error_quark() { return g_quark_from_static_string("wuk-try-write-stream-error-quark"); }

GError *to_gerror(StreamError error) {
  return g_error_new_literal(stream_error_quark(), error.code(), error.text().c_str());
}

GError *to_gerror(ConnectorError error) {
  return g_error_new_literal(connector_error_quark(), error.code(), error.text().c_str());
}

GError *to_gerror(TryWriteStreamError error) {
  return g_error_new_literal(try_write_stream_error_quark(), error.code(), error.text().c_str());
}

StreamError map_decoder_error_and_log(wire::DecoderError error) {
  ZUL_LOG_WARN(wuk::transport::log_target(SpanGuard::current()), "Decoder error: {}", error.text());
  return StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::InvalidMessage);
}

}  // namespace wuk::transport
