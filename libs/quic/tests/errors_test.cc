/*
 * Pins down the outward face of the QUIC error types: the text each error displays, the I/O error
 * kind it maps to, the close frame it turns into and the bytes of that frame. The cases follow an
 * error along its path, from a numeric transport code to a connection error, from there to a
 * stream error or to a close frame, which a formatter may strip of detail before it goes to the
 * peer. The last two tests cover the connection limits' setters and the ordering and comparison of
 * connection IDs and tokens. No test shares state with another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "quic/connection.h"
#include "quic/error.h"
#include "test_util.h"

namespace quic {
namespace {

using test::to_hex;
using L = endpoint::Location;
using CK = connection::Error::Kind;
using SK = StreamError::Kind;

TEST(ErrorTexts, TransportCodeNames) {
  // The position in this array is the code itself, from 0 to 0x10, so a name inserted or moved
  // here shifts the expected text of each code after it.
  const char *names[] = {"NO_ERROR", "INTERNAL_ERROR", "CONNECTION_REFUSED", "FLOW_CONTROL_ERROR",
                         "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR", "FINAL_SIZE_ERROR", "FRAME_ENCODING_ERROR",
                         "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION",
                         "INVALID_TOKEN", "APPLICATION_ERROR", "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",
                         "AEAD_LIMIT_REACHED", "NO_VIABLE_PATH"};
  for (uint64_t c = 0; c <= 0x10; ++c) EXPECT_STREQ(transport::Error::from_code(c).description(), names[c]);
  // TLS alerts travel inside transport codes as 0x100 plus the alert's value: alert 42 is code
  // 0x12a. Each row is checked by both routes, through the transport code and through the alert
  // lookup directly, so the two cannot drift apart.
  struct Alert {
    uint8_t v;
    const char *name;
  } alerts[] = {{0, "CLOSE_NOTIFY"},       {10, "UNEXPECTED_MESSAGE"},   {20, "BAD_RECORD_MAC"},
                {21, "DECRYPTION_FAILED_RESERVED"}, {22, "RECORD_OVERFLOW"}, {30, "DECOMPRESSION_FAILURE_RESERVED"},
                {40, "HANDSHAKE_FAILURE"}, {41, "NO_CERTIFICATE_RESERVED"}, {42, "BAD_CERTIFICATE"},
                {43, "UNSUPPORTED_CERTIFICATE"}, {44, "CERTIFICATE_REVOKED"}, {45, "CERTIFICATE_EXPIRED"},
                {46, "CERTIFICATE_UNKNOWN"}, {47, "ILLEGAL_PARAMETER"}, {48, "UNKNOWN_CA"}, {49, "ACCESS_DENIED"},
                {50, "DECODE_ERROR"},      {51, "DECRYPT_ERROR"},        {60, "EXPORT_RESTRICTION_RESERVED"},
                {70, "PROTOCOL_VERSION"},  {71, "INSUFFICIENT_SECURITY"}, {80, "INTERNAL_ERROR"},
                {86, "INAPPROPRIATE_FALLBACK"}, {90, "USER_CANCELED"},   {100, "NO_RENEGOTIATION_RESERVED"},
                {109, "MISSING_EXTENSION"}, {110, "UNSUPPORTED_EXTENSION"},
                {111, "CERTIFICATE_UNOBTAINABLE_RESERVED"}, {112, "UNRECOGNIZED_NAME"},
                {113, "BAD_CERTIFICATE_STATUS_RESPONSE"}, {114, "BAD_CERTIFICATE_HASH_VALUE_RESERVED"},
                {115, "UNKNOWN_PSK_IDENTITY"}, {116, "CERTIFICATE_REQUIRED"}, {120, "NO_APPLICATION_PROTOCOL"}};
  int named = 0;
  for (const auto &a : alerts) {
    EXPECT_STREQ(transport::Error::from_code(0x100 + a.v).description(), a.name);
    EXPECT_STREQ(crypto::tls::alert_name(a.v), a.name);
  }
  // Counting the named values among all 256 makes the table complete in both directions: a name
  // added to the lookup without a row here raises the count above the table's size and fails.
  for (int v = 0; v < 256; ++v) named += crypto::tls::alert_name(static_cast<uint8_t>(v)) != nullptr;
  EXPECT_EQ(named, static_cast<int>(std::size(alerts)));
  // The first code after the named transport codes, and the first after the alert range 0x100 to
  // 0x1ff. Taking just the low byte of 0x200 would wrongly give alert 0, CLOSE_NOTIFY.
  EXPECT_EQ(transport::Error::from_code(0x11).description(), nullptr);
  EXPECT_EQ(transport::Error::from_code(0x200).description(), nullptr);
}

TEST(ErrorTexts, TransportDisplayAndDebug) {
  // A given reason wins over the code's name; without a reason the name is shown, and a code with
  // no name falls back to its number.
  EXPECT_EQ(transport::Error::from_code(0x05, "stream gone").display(), "stream gone");
  EXPECT_EQ(transport::Error::from_code(0x05).display(), "STREAM_STATE_ERROR");
  EXPECT_EQ(transport::Error::from_code(0x10).display(), "NO_VIABLE_PATH");
  // The fallback prints the code in hexadecimal: 0x11 shows as 11, not 17. The same holds for
  // 0x101, which lies in the alert range but whose alert, 1, has no name.
  EXPECT_EQ(transport::Error::from_code(0x11).display(), "error(11)");
  EXPECT_EQ(transport::Error::from_code(0x12a).display(), "BAD_CERTIFICATE");
  EXPECT_EQ(transport::Error::from_code(0x101).display(), "error(101)");
  // Unlike the display fallback, the debug text prints codes in decimal, so 0x0a appears as 10 and
  // 0x11 as 17.
  EXPECT_EQ(transport::error::Code{VarInt::unchecked(0x0a)}.debug(),
            "transport::error::Code(VarInt(10), \"PROTOCOL_VIOLATION\")");
  EXPECT_EQ(transport::error::Code{VarInt::unchecked(0x11)}.debug(), "transport::error::Code(VarInt(17))");
  // The debug form keeps the code's name and the reason side by side, where the display form would
  // show the reason alone.
  EXPECT_EQ(transport::Error::from_code(0x0a, "bad").with_frame_type(VarInt::unchecked(8)).debug(),
            "transport::Error { code: 10, description: \"PROTOCOL_VIOLATION\", reason: \"bad\", frame_type: VarInt(8) }");
  EXPECT_EQ((crypto::tls::Error{"", 40}).display(), "HANDSHAKE_FAILURE");
  // An unnamed TLS alert is printed in decimal, not in the hexadecimal that the transport error
  // uses for a code it can't name.
  EXPECT_EQ((crypto::tls::Error{"", 200}).display(), "tls::Error(200)");
  EXPECT_EQ((crypto::tls::Error{"no cert", 42}).display(), "no cert");
  EXPECT_EQ((crypto::tls::Error{"", 40}).debug(), "tls::Error { code: 40, description: \"HANDSHAKE_FAILURE\" }");
  EXPECT_EQ((packet_protection::Error{""}).display(), "packet_protection::Error");
  EXPECT_EQ((packet_protection::Error{"DECRYPT_ERROR"}).display(), "DECRYPT_ERROR");
  EXPECT_EQ((application::Error{VarInt::unchecked(7)}).display(), "QUIC application error code: 7");
  EXPECT_EQ(std::string(query::display(query::Error::ContextTypeMismatch)), "ContextTypeMismatch");
}

// Rows with the same kind of error can still differ in I/O kind: transport code 0x02,
// CONNECTION_REFUSED, maps to ConnectionRefused, while 0x0a maps to ConnectionReset. Programs that
// branch on the I/O kind depend on this mapping, and logs on the text.
TEST(ErrorTexts, ConnectionErrorTable) {
  struct Row {
    connection::Error e;
    const char *text;
    IoErrorKind io;
  } rows[] = {
      {connection::Error::closed(L::Remote), "The connection was closed without an error by the remote endpoint",
       IoErrorKind::ConnectionAborted},
      {connection::Error::transport(VarInt::unchecked(0x0a), VarInt{}, "", L::Local),
       "The connection was closed on the transport level with error PROTOCOL_VIOLATION by the local endpoint",
       IoErrorKind::ConnectionReset},
      {connection::Error::transport(VarInt::unchecked(0x02), VarInt{}, "", L::Remote),
       "The connection was closed on the transport level with error CONNECTION_REFUSED by the remote endpoint",
       IoErrorKind::ConnectionRefused},
      {connection::Error::application({VarInt::unchecked(7)}, L::Remote),
       "The connection was closed on the application level with error application::Error(7) by the remote endpoint",
       IoErrorKind::ConnectionReset},
      {connection::Error::of(CK::StatelessReset), "The connection was reset by a stateless reset by the remote endpoint",
       IoErrorKind::ConnectionReset},
      {connection::Error::of(CK::IdleTimerExpired),
       "The connection was closed because the connection's idle timer expired by the local endpoint",
       IoErrorKind::TimedOut},
      {connection::Error::of(CK::NoValidPath), "The connection was closed because there are no valid paths",
       IoErrorKind::Other},
      {connection::Error::of(CK::StreamIdExhausted),
       "All Stream IDs for Streams on the given connection had been exhausted", IoErrorKind::Other},
      {connection::Error::max_handshake_duration_exceeded(Duration::from_secs(10)),
       "The connection was closed because the handshake took longer than the max handshake duration of 10s",
       IoErrorKind::TimedOut},
      {connection::Error::immediate_close("going away"), "The connection was closed due to: going away",
       IoErrorKind::Other},
      {connection::Error::of(CK::EndpointClosing),
       "The connection attempt was rejected because the endpoint is closing", IoErrorKind::Other},
      {connection::Error::invalid_configuration("bad limits"), "The connection was closed due to: bad limits",
       IoErrorKind::Other},
      {connection::Error::of(CK::Unspecified), "The connection was closed due to an unspecified reason",
       IoErrorKind::Other},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.e.display(), r.text);
    EXPECT_EQ(io_error_kind(r.e), r.io) << r.text;
    // Wrapping the error as an I/O error must not change its text.
    EXPECT_EQ(IoError::from(r.e).display(), r.text);
  }
  auto closed = connection::Error::closed(L::Remote);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows "source: " is left unchecked.
  EXPECT_EQ(closed.debug().rfind("Closed { initiator: Remote, source: ", 0), 0u);
  // Transport code 0, NO_ERROR, means an orderly close and therefore becomes Closed rather than a
  // transport error; code 3 stays one.
  EXPECT_EQ(connection::Error::from_transport(transport::Error::from_code(0)).kind, CK::Closed);
  EXPECT_EQ(connection::Error::from_transport(transport::Error::from_code(3)).kind, CK::Transport);
}

// Errors of the stream itself have their own texts and kinds, while one that wraps a connection
// error passes both through: the idle timer row repeats the text and TimedOut kind that the
// connection error has by itself.
TEST(ErrorTexts, StreamErrorTable) {
  struct Row {
    StreamError e;
    const char *text;
    IoErrorKind io;
  } rows[] = {
      {StreamError::of(SK::InvalidStream), "The Stream ID which was referenced is invalid", IoErrorKind::NotFound},
      {StreamError::stream_reset({VarInt::unchecked(3)}),
       "The Stream had been reset with the error application::Error(3) by the remote endpoint",
       IoErrorKind::ConnectionReset},
      {StreamError::of(SK::SendAfterFinish), "A send attempt had been performed on a Stream after it was closed",
       IoErrorKind::BrokenPipe},
      {StreamError::of(SK::MaxStreamDataSizeExceeded), "Attempting to write data would exceed the stream limit",
       IoErrorKind::Other},
      {StreamError::of(SK::NonReadable), "The stream is not readable", IoErrorKind::Other},
      {StreamError::of(SK::NonWritable), "The stream is not writable", IoErrorKind::Other},
      {StreamError::of(SK::SendingBlocked), "The stream is blocked on writing data", IoErrorKind::WouldBlock},
      {StreamError::of(SK::NonEmptyOutput), "The stream was provided a non-empty placeholder buffer for receiving data.",
       IoErrorKind::InvalidInput},
      {StreamError::connection(connection::Error::of(CK::IdleTimerExpired)),
       "The connection was closed because the connection's idle timer expired by the local endpoint",
       IoErrorKind::TimedOut},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.e.display(), r.text);
    EXPECT_EQ(io_error_kind(r.e), r.io) << r.text;
  }
}

TEST(ErrorTexts, ReceivedCloseToStreamError) {
  // The absence of a frame type is what marks a close as coming from the application; with a frame
  // type present, the code is read as a transport code.
  frame::ConnectionClose app{VarInt::unchecked(7), std::nullopt, std::nullopt};
  StreamError e = StreamError::from(app);
  EXPECT_EQ(e.display(),
            "The connection was closed on the application level with error application::Error(7) by the remote endpoint");
  EXPECT_EQ(io_error_kind(e), IoErrorKind::ConnectionReset);
  // Code 0x0c with a frame type is APPLICATION_ERROR, which stands in for an application close
  // whose real code may not be shown yet. It is reported as a plain Closed, not as a transport
  // failure.
  frame::ConnectionClose hidden{VarInt::unchecked(0x0c), VarInt{}, std::nullopt};
  EXPECT_EQ(StreamError::from(hidden).connection_error.kind, CK::Closed);
  EXPECT_EQ(io_error_kind(StreamError::from(hidden)), IoErrorKind::ConnectionAborted);
  uint8_t why[] = {'x'};
  frame::ConnectionClose t{VarInt::unchecked(0x03), VarInt::unchecked(8), Bytes(why)};
  auto te = StreamError::from(t).connection_error;
  EXPECT_EQ(te.kind, CK::Transport);
  EXPECT_EQ(te.initiator, L::Remote);
  EXPECT_STREQ(te.reason, "");  // the peer's reason is not kept
}

TEST(ErrorTexts, ConnectionCloseBytes) {
  auto t = connection_close_from(transport::Error::from_code(0x0a).with_frame_type(VarInt::unchecked(8)));
  // Frame type 1c, error code 0a, offending frame type 08, then a reason length of 0.
  EXPECT_EQ(to_hex(connection_close_encode_to_vec(t)), "1c 0a 08 00");
  uint8_t x[] = {'x'};
  frame::ConnectionClose app{VarInt::unchecked(300), std::nullopt, Bytes(x)};
  // The application form, 1d, has no frame type field. The code 300 is 0x12c, too large for a
  // one-byte variable-length integer, so it takes two bytes with the prefix 01: 0x4000 + 0x12c =
  // 0x412c. Then come the reason's length, 1, and its byte, 78.
  EXPECT_EQ(to_hex(connection_close_encode_to_vec(app)), "1d 41 2c 01 78");
}

TEST(CloseFormatting, ProductionSanitises) {
  connection::close::Production p;
  connection::close::Context cx;
  // Runs for each code below, so each also checks that the reason is dropped and that frame type 6
  // is replaced by 0. The frame type must stay present, since without it the frame would become an
  // application close.
  auto code = [&](uint64_t c) {
    auto f = p.format_transport_error(cx, transport::Error::from_code(c, "secret").with_frame_type(VarInt::unchecked(6)));
    EXPECT_FALSE(f.reason);
    EXPECT_EQ(f.frame_type->value(), 0u);
    return f.error_code.value();
  };
  // INTERNAL_ERROR goes out as PROTOCOL_VIOLATION, so the peer doesn't learn that the fault was
  // internal.
  EXPECT_EQ(code(0x01), 0x0au);
  // Alert codes collapse to 0x128, which is 0x100 + 40, HANDSHAKE_FAILURE. Both ends of the range,
  // 0x100 and 0x1ff, are tried, and 0x128 itself stays as it is.
  EXPECT_EQ(code(0x12a), 0x128u);
  EXPECT_EQ(code(0x100), 0x128u);
  EXPECT_EQ(code(0x1ff), 0x128u);
  // An ordinary transport code such as FLOW_CONTROL_ERROR passes unchanged.
  EXPECT_EQ(code(0x03), 0x03u);
  EXPECT_EQ(code(0x128), 0x128u);
  EXPECT_EQ(p.format_early_transport_error(cx, transport::Error::from_code(0x01)).error_code.value(), 0x0au);
  // QUIC doesn't allow an application close in Initial or Handshake packets, so the early form
  // becomes a transport close with APPLICATION_ERROR, 0x0c, and the application's 7 stays hidden
  // until 1-RTT.
  auto early_app = p.format_early_application_error(cx, {VarInt::unchecked(7)});
  EXPECT_EQ(early_app.error_code.value(), 0x0cu);
  EXPECT_TRUE(early_app.frame_type);
  auto app = p.format_application_error(cx, {VarInt::unchecked(7)});
  EXPECT_EQ(app.error_code.value(), 7u);
  EXPECT_FALSE(app.frame_type);

  // The development formatter is the counterpart: code 1, frame type 6 and the three bytes of
  // "why" all reach the frame.
  connection::close::Development d;
  auto dev = d.format_early_transport_error(cx, transport::Error::from_code(0x01, "why").with_frame_type(VarInt::unchecked(6)));
  EXPECT_EQ(dev.error_code.value(), 1u);
  EXPECT_EQ(dev.frame_type->value(), 6u);
  EXPECT_EQ(dev.reason->size(), 3u);
}

TEST(CloseFormatting, AsFrame) {
  connection::close::Production p;
  connection::close::Context cx;
  // No frame results when the peer closed first or the idle timer ran out: in neither case is
  // there a close to announce.
  EXPECT_FALSE(connection::close::as_frame(connection::Error::closed(L::Remote), p, cx));
  EXPECT_FALSE(connection::close::as_frame(connection::Error::of(CK::IdleTimerExpired), p, cx));
  auto closed = connection::close::as_frame(connection::Error::closed(L::Local), p, cx);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->one_rtt.error_code.value(), 0u);
  auto exhausted = connection::close::as_frame(connection::Error::of(CK::StreamIdExhausted), p, cx);
  EXPECT_EQ(exhausted->one_rtt.error_code.value(), 0x0au);
  auto unspecified = connection::close::as_frame(connection::Error::of(CK::Unspecified), p, cx);
  EXPECT_EQ(unspecified->one_rtt.error_code.value(), 0x0au);  // INTERNAL_ERROR, sanitised
  auto app = connection::close::as_frame(connection::Error::application({VarInt::unchecked(9)}, L::Local), p, cx);
  // One error gives two frames, for early packets and for 1-RTT packets. The early one hides the
  // application's 9 behind 0x0c; only the 1-RTT one carries it.
  EXPECT_EQ(app->early.error_code.value(), 0x0cu);
  EXPECT_EQ(app->one_rtt.error_code.value(), 9u);
}

TEST(Limits, Setters) {
  // Each setter returns a result holding a changed copy or an error, so the calls below all start
  // from the same defaults and don't build on each other.
  Limits l;
  EXPECT_EQ(l.with_max_ack_delay(Duration::from_millis(16384)).value().max_ack_delay_ms, 16384u);
  EXPECT_STREQ(l.with_max_ack_delay(Duration::from_millis(16385)).error().text,
               "max_ack_delay cannot be greater than 2^14");
  // Durations are cut down to whole milliseconds, not rounded: 1.999999 ms is stored as 1.
  EXPECT_EQ(l.with_max_ack_delay(Duration::from_nanos(1999999)).value().max_ack_delay_ms, 1u);
  EXPECT_STREQ(l.with_max_active_connection_ids(1).error().text, "active_connection_id_limit must be at least 2");
  // The largest variable-length integer is 2^62 - 1, so 2^62 is the first value that can't be
  // encoded.
  EXPECT_STREQ(l.with_max_active_connection_ids(uint64_t{1} << 62).error().text,
               "provided value exceeds maximum encodable value");
  EXPECT_EQ(l.with_max_open_remote_unidirectional_streams(0).value().max_open_remote_unidirectional_streams, 0u);
  EXPECT_STREQ(l.with_max_open_remote_unidirectional_streams((uint64_t{1} << 60) + 1).error().text,
               "initial_max_streams_uni cannot be greater than 2^60");
  // 2^61 could still be encoded, so it is the stream limit of 2^60 that refuses it, with its own
  // text.
  EXPECT_STREQ(l.with_max_open_bidirectional_streams(uint64_t{1} << 61).error().text,
               "initial_max_streams_bidi cannot be greater than 2^60");
  // One call sets the local and the remote limit together.
  auto both = l.with_max_open_bidirectional_streams(7).value();
  EXPECT_EQ(both.max_open_local_bidirectional_streams, 7u);
  EXPECT_EQ(both.max_open_remote_bidirectional_streams, 7u);
  EXPECT_EQ(l.with_max_idle_timeout(Duration()).value().max_idle_timeout_ms, 0u);
  EXPECT_STREQ(l.with_max_idle_timeout(Duration::max()).error().text, "provided value exceeds maximum encodable value");
  EXPECT_EQ(l.max_idle_timeout_ms, 30000u);  // unchanged by the setters
}

TEST(ConnectionIds, OrderEqualityAndTexts) {
  auto id = [](std::vector<uint8_t> b) { return LocalId::try_from(b).value(); };
  // IDs compare byte by byte first and by length only when one is a prefix of the other: {1, 2}
  // sorts before {1, 2, 0}, yet {1, 2, 0} sorts before the shorter {1, 3}.
  EXPECT_LT(id({1, 2}), id({1, 2, 0}));
  EXPECT_LT(id({1, 2, 0}), id({1, 3}));
  EXPECT_EQ(id({}), id({}));
  EXPECT_NE(id({1}), id({1, 0}));
  EXPECT_EQ(id({1, 2, 3}).debug(), "LocalId([1, 2, 3])");
  EXPECT_EQ(PeerId::try_from(std::vector<uint8_t>{9}).value().debug(), "PeerId([9])");
  // QUIC version 1 allows connection IDs of at most 20 bytes, so 21 is the first length refused.
  EXPECT_EQ(LocalId::try_from(std::vector<uint8_t>(21)).error(), connection::id::Error::InvalidLength);
  EXPECT_STREQ(connection::id::display(connection::id::Error::InvalidLength), "invalid connection id length");
  EXPECT_STREQ(connection::id::display(connection::id::Error::InvalidLifetime), "invalid connection id lifetime");
  Token a, b;
  // The difference sits in byte 15, the last of the token, so a comparison that stopped short of
  // the end would wrongly report equality.
  b.bytes[15] = 1;
  EXPECT_FALSE(a == b);
  b.bytes[15] = 0;
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace quic
