/*
 * Builds WsError values by hand and checks what they turn into at the transport boundary. Failures
 * during the handshake go through ConnectWebSocketError::from and then
 * map_connect_websocket_error, which yields a connector error whose code tells an open-stream
 * failure from a TLS handshake failure. Failures on a running stream go through
 * map_websocket_stream_error straight to a StreamError. No socket or runtime is involved, so the
 * tests share no state and may run in any order.
 */
#include "websocket/error_mapping.h"

#include <gtest/gtest.h>

namespace wuk::websocket {
namespace {

using transport::ConnectorError;
using transport::OpenStreamError;
using transport::OpenStreamErrorKind;
using transport::StreamError;

WsError io(std::errc e, std::string text = "x") { return WsError::from_io(std::make_error_code(e), std::move(text)); }

TEST(WebSocketErrorMapping, HandshakeFailuresToConnectorErrors) {
  struct Case {
    const char *name;
    WsError error;
    OpenStreamErrorKind kind;
  };
  // The end of file has the same shape as an io error and is told apart by the flag, which has to
  // be set by hand here because from_io gets just a code and a text.
  WsError eof = io(std::errc::connection_aborted, "unexpected end of file");
  eof.unexpected_eof = true;
  const Case cases[] = {
      {"timed out", io(std::errc::timed_out, "WebSocket handshake timed-out"), OpenStreamErrorKind::TimedOut},
      {"reset", io(std::errc::connection_reset), OpenStreamErrorKind::ConnectionClosed},
      {"refused", io(std::errc::connection_refused), OpenStreamErrorKind::ConnectionClosed},
      {"eof", eof, OpenStreamErrorKind::ConnectionClosed},
      {"invalid input", io(std::errc::invalid_argument), OpenStreamErrorKind::InvalidInput},
      {"not found", io(std::errc::no_such_file_or_directory), OpenStreamErrorKind::NotFound},
      {"permission", io(std::errc::permission_denied), OpenStreamErrorKind::PermissionDenied},
      {"other io", io(std::errc::no_buffer_space), OpenStreamErrorKind::Other},
      {"status 404", WsError::http("unexpected status: 404 Not Found"), OpenStreamErrorKind::Protocol},
  };
  for (const auto &c : cases) {
    auto r = map_connect_websocket_error(ConnectWebSocketError::from(c.error), std::nullopt);
    // Code 2 goes with the OpenStreamError alternative. This has to be an ASSERT, since std::get
    // on the next line throws when the variant holds something else.
    ASSERT_EQ(r.code(), 2) << c.name;
    EXPECT_EQ(std::get<OpenStreamError>(r.value()).kind(), c.kind) << c.name;
  }
  // Depends on the timeout being the first entry of the table: its text is the tail of the
  // expected message, after the prefixes added by the layers above.
  auto t = map_connect_websocket_error(ConnectWebSocketError::from(cases[0].error), std::nullopt);
  EXPECT_EQ(t.text(),
            "cannot connect a new stream: cannot open stream: websocket handshake failed (protocol): WebSocket "
            "handshake timed-out");
}

TEST(WebSocketErrorMapping, TlsCauseIsAHandshakeError) {
  WsError e = io(std::errc::protocol_error, "A TLS fatal alert has been received.");
  // The error code alone reads like an io failure. With the tls member filled in, the cause is
  // expected to become Kind::Tls, and the connector error gets code 1 instead of the 2 seen for
  // other handshake failures.
  e.tls = tls::TlsError{"A TLS fatal alert has been received.", {}, {}, -16};
  auto c = ConnectWebSocketError::from(e);
  EXPECT_EQ(c.kind, ConnectWebSocketError::Kind::Tls);
  EXPECT_EQ(c.display(), "websocket handshake failed (TLS): A TLS fatal alert has been received.");
  auto r = map_connect_websocket_error(std::move(c), std::nullopt);
  EXPECT_EQ(r.code(), 1);
}

TEST(WebSocketErrorMapping, RunningStreamErrors) {
  // 65545 is the size met and 65544 the limit, so the message is one byte too long. The result is
  // a close from the local side, as this end is the one that refuses it.
  auto limit = map_websocket_stream_error(WsError::from_protocol({ProtocolError::Kind::MessageTooLong, 65545, 65544}));
  EXPECT_EQ(limit, StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::InvalidMessage));
  auto timeout = map_websocket_stream_error(io(std::errc::timed_out));
  EXPECT_EQ(timeout, StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::TimedOut));
  // An end of file without a close is an interruption that keeps its text, unlike the timeout
  // above, which becomes a protocol close with a code.
  WsError eof = io(std::errc::connection_aborted, "peer closed connection without sending TLS close_notify");
  eof.unexpected_eof = true;
  EXPECT_EQ(map_websocket_stream_error(eof),
            StreamError::interrupted("peer closed connection without sending TLS close_notify"));
  EXPECT_EQ(map_websocket_stream_error(WsError::simple(WsError::Kind::ResetWithoutClosingHandshake)),
            StreamError::interrupted("WebSocket protocol error: Connection reset without closing handshake"));
}

}  // namespace
}  // namespace wuk::websocket
