#include <gtest/gtest.h>

#include <cerrno>

#include "wuk/runtime/memory.h"
#include "wuk/tls/identity.h"
#include "wuk/stream/error.h"
#include "wuk/transport/log.h"
#include "wuk/wire/decoder.h"

namespace wuk::transport {
namespace {

using wire::StreamApplicationCode;
using wire::StreamProtocolCode;

// A real certificate chain for the results that carry one.
CertificateChain test_chain() {
  auto ready = tls::SelfSignedIdentityBuilder::with_subject_alt_names({tls::ServerName::parse("example.org").value()})
                   .with_not_before_now_utc()
                   .with_offset_days(1);
  return std::move(ready.value()).build().chain();
}

TEST(StreamError, KindsCodesAndTexts) {
  struct Row {
    StreamError error;
    int code;
    const char *text;
  };
  const Row rows[] = {
      {StreamError::application_closed(Origin::Local), 0,
       "application closed the stream (origin: Local): application has been closed"},
      {StreamError::application_closed(Origin::Remote), 0,
       "application closed the stream (origin: Remote): application has been closed"},
      {StreamError::protocol_closed(Origin::Local, StreamProtocolCode::InvalidMessage), 1,
       "protocol closed the stream (origin: Local): invalid message"},
      {StreamError::protocol_closed(Origin::Remote, StreamProtocolCode::TimedOut), 1,
       "protocol closed the stream (origin: Remote): stream timed-out"},
      {StreamError::protocol_closed(Origin::Remote, StreamProtocolCode::ProtocolError), 1,
       "protocol closed the stream (origin: Remote): error on the underlying protocol"},
      {StreamError::interrupted("stream ended"), 2, "stream has been interrupted by the peer: stream ended"},
      {StreamError::interrupted(""), 2, "stream has been interrupted by the peer: "},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(r.error.code(), r.code);
    EXPECT_EQ(r.error.text(), r.text);
    GError *g = to_gerror(r.error);
    EXPECT_EQ(g->domain, g_quark_from_string("wuk-stream-error-quark"));
    EXPECT_EQ(g->code, r.code);
    EXPECT_STREQ(g->message, r.text);
    g_error_free(g);
  }
}

TEST(TryWriteStreamError, FullHandsTheMessageBackEndedDoesNot) {
  wire::ApplicationMessage m({}, MemoryChunks::single(Bytes::copy_from("abc")), MemoryChunks());
  TryWriteStreamError full = TryWriteStreamError::Full{std::move(m)};
  EXPECT_EQ(full.code(), 0);
  EXPECT_EQ(full.text(), "cannot write on stream: full");
  auto back = std::move(full).take_message();
  EXPECT_EQ(back.body().to_contiguous().view(), "abc");
  TryWriteStreamError ended = TryWriteStreamError::Ended{};
  GError *g = to_gerror(std::move(ended));
  EXPECT_EQ(g->domain, g_quark_from_string("wuk-try-write-stream-error-quark"));
  EXPECT_EQ(g->code, 1);
  EXPECT_STREQ(g->message, "cannot write on stream: stream ended");
  g_error_free(g);
}

TEST(ConnectorError, KindsCodesAndTexts) {
  struct Row {
    ConnectorError error;
    int code;
    std::string text;
  };
  Row rows[] = {
      {ConnectorError::EndpointUnreachable{}, 0, "cannot connect a new stream: endpoint is unreachable"},
      {ConnectorError::EndpointUnreachable{"Too many open files (os error 24)"}, 0,
       "cannot connect a new stream: endpoint is unreachable: Too many open files (os error 24)"},
      {HandshakeError::with_io_text("broken pipe", std::nullopt), 1,
       "cannot connect a new stream: handshake error: broken pipe (I/O) (certificate validation error: N/A)"},
      {OpenStreamError::from_io(std::error_code(ECONNRESET, std::system_category())), 2,
       "cannot connect a new stream: cannot open stream: Connection reset by peer (os error 104)"},
      {OpenStreamError::new_websocket(OpenStreamErrorKind::Protocol, true, "bad status"), 2,
       "cannot connect a new stream: cannot open stream: websocket handshake failed (protocol): bad status"},
      {OpenStreamError::new_websocket(OpenStreamErrorKind::Other, false, "bad record"), 2,
       "cannot connect a new stream: cannot open stream: websocket handshake failed (TLS): bad record"},
  };
  for (Row &r : rows) {
    EXPECT_EQ(r.error.code(), r.code);
    EXPECT_EQ(r.error.text(), r.text);
    GError *g = to_gerror(std::move(r.error));
    EXPECT_EQ(g->domain, g_quark_from_string("wuk-connector-error-quark"));
    EXPECT_EQ(g->code, r.code);
    EXPECT_EQ(std::string(g->message), r.text);
    g_error_free(g);
  }
}

TEST(HandshakeError, CertificateProblems) {
  const CertificateVerifyResult failed = CertificateVerifyResult::rejected(TlsError{"unknown issuer", {}, {}}, test_chain());
  const CertificateVerifyResult accepted = CertificateVerifyResult::accepted(test_chain());
  const TlsAlert handshake_failure{TlsAlert::HANDSHAKE_FAILURE};
  const TlsAlert cert_required{TlsAlert::CERTIFICATE_REQUIRED};
  using C = CertificateHandshakeError;
  struct Row {
    const char *what;
    HandshakeError error;
    std::optional<C> want;
  };
  Row rows[] = {
      {"io, no result", HandshakeError::with_io_text("eof", std::nullopt), std::nullopt},
      {"io with failed result", HandshakeError::with_io_text("eof", failed), C::PeerCertificateRejected},
      {"tls alert certificate required", HandshakeError::with_tls(TlsError{"x", cert_required, {}}, std::nullopt),
       C::PeerRequiredCertificate},
      {"tls handshake failure, no result",
       HandshakeError::with_tls(TlsError{"x", handshake_failure, {}}, std::nullopt), std::nullopt},
      {"tls handshake failure, accepted certificate",
       HandshakeError::with_tls(TlsError{"x", handshake_failure, {}}, accepted), C::PeerRequiredCertificate},
      {"tls invalid certificate alert",
       HandshakeError::with_tls(TlsError{"x", {}, cert_required}, std::nullopt), C::PeerRequiredCertificate},
      {"tls other error", HandshakeError::with_tls(TlsError{"x", {}, {}}, accepted), std::nullopt},
      {"quic certificate required", HandshakeError::with_quic(cert_required, "m", std::nullopt),
       C::PeerRequiredCertificate},
      {"quic other alert", HandshakeError::with_quic(TlsAlert{50}, "m", accepted), std::nullopt},
  };
  for (const Row &r : rows) EXPECT_EQ(r.error.certificate_handshake_error(), r.want) << r.what;

  EXPECT_EQ(HandshakeError::with_quic(cert_required, "peer wants a certificate", std::nullopt).text(),
            "handshake error: peer wants a certificate (QUIC/TLS, alert: CertificateRequired) "
            "(certificate validation error: PeerRequiredCertificate)");
  EXPECT_EQ(HandshakeError::with_tls(TlsError{"bad", {}, {}}, failed).text(),
            "handshake error: bad (TLS) (certificate validation error: PeerCertificateRejected)");
  EXPECT_EQ(TlsAlert{200}.name(), "Unknown(200)");
  EXPECT_EQ(to_text(C::PeerCertificateRejected), "certificate handshake failed: peer certificate has not been accepted");
  EXPECT_EQ(to_text(C::PeerRequiredCertificate), "certificate handshake failed: peer required a certificate");
}

TEST(OpenStreamError, KindFromIo) {
  const std::pair<int, OpenStreamErrorKind> rows[] = {
      {EINVAL, OpenStreamErrorKind::InvalidInput},        {ENOENT, OpenStreamErrorKind::NotFound},
      {EACCES, OpenStreamErrorKind::PermissionDenied},    {ECONNREFUSED, OpenStreamErrorKind::ConnectionClosed},
      {ECONNRESET, OpenStreamErrorKind::ConnectionClosed}, {ECONNABORTED, OpenStreamErrorKind::ConnectionClosed},
      {ETIMEDOUT, OpenStreamErrorKind::TimedOut},         {EHOSTUNREACH, OpenStreamErrorKind::Other},
      {ENETUNREACH, OpenStreamErrorKind::Other},
  };
  for (auto [err, kind] : rows) {
    EXPECT_EQ(OpenStreamError::from_io(std::error_code(err, std::system_category())).kind(), kind) << err;
  }
  EXPECT_EQ(OpenStreamError::from_io({}, /*unexpected_eof=*/true).kind(), OpenStreamErrorKind::ConnectionClosed);
}

TEST(OpenStreamError, PeerChain) {
  auto e = OpenStreamError::from_io(std::error_code(EPIPE, std::system_category()));
  EXPECT_FALSE(OpenStreamError::take_peer_certificate_chain(e));
  CertificateChain chain = test_chain();
  auto with = OpenStreamError::with_peer_certificate_chain(e, chain);
  auto taken = OpenStreamError::take_peer_certificate_chain(std::move(with));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->end_entity(), chain.end_entity());
}

TEST(MapDecoderError, LogsAndMapsToInvalidMessage) {
  std::vector<LogRecord> logs;
  set_log_capture([&](const LogRecord &r) { logs.push_back(r); });
  auto span = Span::create("UnixSocketStream", {"name"});
  span->record("name", "main");
  SpanGuard guard(span.get());
  StreamError e = map_decoder_error_and_log(wire::DecoderError{wire::DecoderError::Kind::TooBig, 7, 9});
  set_log_capture({});
  EXPECT_EQ(e, StreamError::protocol_closed(Origin::Local, StreamProtocolCode::InvalidMessage));
  GError *g = to_gerror(e);
  EXPECT_EQ(g->code, 1);
  EXPECT_STREQ(g->message, "protocol closed the stream (origin: Local): invalid message");
  g_error_free(g);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Warn);
  EXPECT_EQ(logs[0].target, "ZUL:zul-transport");
  EXPECT_EQ(logs[0].message, "Decoder error: message is too big for decoding (body required: 7, payload required: 9)");
  EXPECT_EQ(logs[0].span, "UnixSocketStream{name=main}");
}

}  // namespace
}  // namespace wuk::transport
