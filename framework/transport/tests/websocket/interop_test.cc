// Interop over TLS on loopback with two independent implementations
// (python3-websockets and Node's ws package) as server and as client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "wuk/tls/server_verifier.h"
#include "websocket/acceptor.h"
#include "wuk/websocket/connector.h"
#include "wuk/websocket/handshake.h"
#include "ws_test_util.h"
#include "support/peer_skip.hpp"

namespace wuk::websocket {
namespace {

using namespace test_util;

using namespace std::chrono_literals;


// Waits for one message. There are three outcomes to tell apart: an error, a message, and an ok
// result holding no message, which means the WebSocket is over. The socket is held by reference
// and must outlive the task.
rt::Task<Result<std::optional<Message>, WsError>> interop_next(WebSocket &ws) {
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_next(cx); });
  co_return co_await std::move(f);
}

rt::Task<WsResult> interop_send(WebSocket &ws, Message m) {
  // start_send just queues the message; the flush below is what pushes it out. A refused message
  // returns here, before anything is flushed.
  if (auto r = ws.start_send(m); r.is_err()) co_return r;
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_flush(cx); });
  co_return co_await std::move(f);
}

rt::Task<WsResult> close(WebSocket &ws, std::optional<CloseFrame> frame) {
  // poll_close may run several times before it is done, so the frame is kept as a parameter in the
  // coroutine's own frame and handed over again on each poll.
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_close(cx, frame); });
  co_return co_await std::move(f);
}

// Opens a WebSocket by hand: TCP, then TLS without certificate validation, then the upgrade, each
// step with its own 5 s limit from TLS on. It bypasses WebSocketConnector, so the caller gets the
// bare WebSocket with messages such as pings and closes visible. Checks here are EXPECT, not
// ASSERT, since an ASSERT expands to a plain return, which a coroutine cannot contain.
rt::Task<Result<WebSocket, ConnectWebSocketError>> connect(std::uint16_t port, HeaderList headers = {}) {
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  EXPECT_TRUE(s.is_ok());
  auto v = tls::ServerCertificateVerifierBuilder::without_validation().build().into_arc();
  auto cfg = tls::TlsClientConfigBuilder::create(v).with_default_tls_version().with_default_ciphers().build().value();
  auto hs = tls::connect_tls_stream(tls::byte_stream(std::move(s.value())), cfg,
                                    tls::ServerName::parse("localhost").value(), 5s);
  auto t = co_await std::move(hs);
  EXPECT_TRUE(t.is_ok());
  auto w = connect_websocket_stream(std::move(t.value()), "https://localhost:" + std::to_string(port) + "/ws", 5s,
                                    std::move(headers));
  co_return co_await std::move(w);
}

// The peer named by the parameter serves on loopback.
class PeerServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto command = peer_command(GetParam());
    // An empty command stands for a peer that is not installed. The check comes before the start,
    // as there would be nothing to run.
    if (command.empty()) ZUL_SKIP_WITHOUT_PEER("Node's ws package is missing: run scripts/install-deps");
    // The start fills in port_, which is 0 until then, so the tests must read the port from the
    // fixture after this. The process handle stays in server_ to keep the peer for the whole test
    // body.
    server_ = start_peer_server(command, port_);
    ASSERT_TRUE(server_) << GetParam() << " server did not start";
  }
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> server_;
};

TEST_P(PeerServer, BinaryBothWaysPingAndClose) {
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto c = connect(port_);
    auto r = co_await std::move(c);
    // The streamed text is evaluated on failure alone, so error() is not called on a good result.
    EXPECT_TRUE(r.is_ok()) << r.error().display();
    if (r.is_err()) co_return;
    WebSocket ws = std::move(r.value());
    // Sizes around the frame length forms, and one at the payload limit.
    for (std::size_t n : {1u, 125u, 126u, 65535u, 65536u, 65544u}) {
      // 125 is the last length that fits the 7-bit form, 126 the first and 65535 the last of the
      // 16-bit form, and 65536 the first of the 64-bit form. 65544 is the largest payload taken by
      // default.
      std::vector<std::uint8_t> data(n);
      // The values wrap at 256, and as 13 is odd a run of 256 bytes holds no value twice. Shifted
      // or swapped pieces would therefore show up in the comparison.
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
      auto s = interop_send(ws, Message::binary(data));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto m = interop_next(ws);
      auto got = co_await std::move(m);
      EXPECT_TRUE(got.is_ok() && got.value() && got.value()->kind == Message::Kind::Binary && got.value()->data == data)
          << n;
    }
    // The server pings; our side answers on its own and sees the ping.
    auto s = interop_send(ws, Message::text("ping"));
    EXPECT_TRUE((co_await std::move(s)).is_ok());
    bool saw_ping = false;
    // The ping comes through the same reads as data, so the loop passes over it and stops at the
    // first message of another kind, which must be "pong-ok".
    for (;;) {
      auto m = interop_next(ws);
      auto got = co_await std::move(m);
      EXPECT_TRUE(got.is_ok() && got.value());
      // A failed EXPECT does not leave the loop. Without this break an ended connection would be
      // read again and an empty optional dereferenced below.
      if (!got.is_ok() || !got.value()) break;
      if (got.value()->kind == Message::Kind::Ping) {
        saw_ping = true;
        EXPECT_EQ(got.value()->data, std::vector<std::uint8_t>({'a', 'b', 'c'}));
        continue;
      }
      EXPECT_EQ(got.value()->data, std::vector<std::uint8_t>({'p', 'o', 'n', 'g', '-', 'o', 'k'}));
      break;
    }
    EXPECT_TRUE(saw_ping);
    // Our close: the server answers with the same code.
    auto cl = close(ws, CloseFrame{1000, "bye"});
    EXPECT_TRUE((co_await std::move(cl)).is_ok());
    // A finished close alone could mean that just our frame went out; this checks that the peer's
    // frame was read too.
    EXPECT_TRUE(ws.close_received());
  }());
}

TEST_P(PeerServer, ServerCloseCodeAndLimit) {
  rt::runtime().block_on([&]() -> rt::Task<void> {
    // An application's code, and the three IANA added beside RFC 6455's
    // (service restart, try again later, bad gateway), which were refused
    // as a protocol error (1002) before.
    for (std::uint16_t code : {4321, 1012, 1013, 1014}) {
      // Each code needs a fresh connection, because the close ends the one it was sent on.
      auto c = connect(port_);
      auto r = co_await std::move(c);
      EXPECT_TRUE(r.is_ok());
      if (r.is_err()) co_return;
      WebSocket ws = std::move(r.value());
      // The text is an order to the peer. "close:4321:going now" makes it close with code 4321 and
      // the reason "going now", and both must arrive unchanged in the frame below.
      auto s = interop_send(ws, Message::text("close:" + std::to_string(code) + ":going now"));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto m = interop_next(ws);
      auto got = co_await std::move(m);
      EXPECT_TRUE(got.is_ok() && got.value() && got.value()->kind == Message::Kind::Close) << code;
      if (got.is_ok() && got.value()) { EXPECT_EQ(got.value()->close, (CloseFrame{code, "going now"})); }
      // After the close frame has been delivered, the next read must be an ok result without a
      // message, not an error.
      auto end = interop_next(ws);
      auto e = co_await std::move(end);
      EXPECT_TRUE(e.is_ok() && !e.value()) << code;  // the exchange is over
    }
    {
      // One byte over the limit is refused; after raising it, it passes.
      auto c = connect(port_);
      auto r = co_await std::move(c);
      EXPECT_TRUE(r.is_ok());
      if (r.is_err()) co_return;
      WebSocket ws = std::move(r.value());
      // The limit applies to what is received. The order itself is short, and the 65545 bytes the
      // peer sends back are what exceeds 65544.
      auto s = interop_send(ws, Message::text("big:65545"));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto m = interop_next(ws);
      auto got = co_await std::move(m);
      // The error must be recognisable as the size limit, not as some other protocol failure.
      EXPECT_TRUE(got.is_err() && got.error().is_payload_limit());
    }
    {
      auto c = connect(port_);
      auto r = co_await std::move(c);
      EXPECT_TRUE(r.is_ok());
      if (r.is_err()) co_return;
      WebSocket ws = std::move(r.value());
      // Raised before the order goes out, so the larger limit is in force by the time the answer
      // is read.
      ws.set_max_message_size(kTrustedMaxMessageSize);
      auto s = interop_send(ws, Message::text("big:1000000"));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto m = interop_next(ws);
      auto got = co_await std::move(m);
      EXPECT_TRUE(got.is_ok() && got.value() && got.value()->data.size() == 1000000u);
    }
  }());
}

// Starts a connector configuration for a peer on loopback. The address is given as a literal, so
// no name is resolved, while "localhost" is the name used for TLS and in the URL. Certificate
// validation stays on unless the caller adds without_validation; the failure tests rely on that.
WebSocketConnectorConfigBuilder::Ready connector_config(std::uint16_t port) {
  return WebSocketConnectorConfigBuilder::create(DirectDestination{*net::SocketAddr::parse("127.0.0.1:" + std::to_string(port))},
                                                 tls::ServerName::parse("localhost").value())
      .with_path(WebSocketUrlPath::create("/ws").value());
}

// The connector's road: TCP, TLS, handshake, then the transport stream
// carrying a transport message to the echo server and back.
TEST_P(PeerServer, ConnectorStreamRoundTrip) {
  auto cfg = connector_config(port_).without_validation().build();
  ASSERT_TRUE(cfg.is_ok());
  WebSocketConnector connector(std::move(cfg.value()));
  EXPECT_EQ(connector.url(), "wss://localhost:" + std::to_string(port_) + "/ws");
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto c = connector.connect();
    auto s = co_await std::move(c);
    EXPECT_TRUE(s.is_ok()) << (s.is_ok() ? "" : s.error().text());
    if (s.is_err()) co_return;
    // A reference into s, which lives in the coroutine's frame and so stays valid across the waits
    // below.
    auto &stream = *s.value();
    // Turning validation off does not drop the peer's certificates; the stream still has to report
    // them.
    EXPECT_TRUE(stream.peer_certificates().has_value());
    EXPECT_TRUE(stream.tcp_facts().peer.has_value());
    // The payload is left empty and the stream is not marked as trusted, unlike in the tests that
    // send numbered messages.
    wire::ApplicationMessage m(wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Complete},
                               MemoryChunks::from_vector({1, 2, 3, 4, 5}), MemoryChunks());
    auto w = stream.write_message(m);
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    auto r = stream.read_message();
    auto got = co_await std::move(r);
    EXPECT_TRUE(got.is_ok() && wire::ApplicationMessage::is_same_content(got.value(), m))
        << (got.is_ok() ? "" : got.error().text());
    auto cl = stream.close();
    co_await std::move(cl);
  }());
  // Frozen after its first connection: altering it is the caller's fault,
  // stopped with the name of what was to change.
  const std::vector<std::pair<std::string, std::function<void()>>> alterations = {
      {"header", [&] { (void)connector.add_header("X-Late", "1"); }},
      {"identity", [&] { connector.set_identity(std::nullopt); }},
      {"dangerous no validation", [&] { connector.dangerous_with_no_validation(); }},
  };
  for (const auto &[what, alter] : alterations) {
    try {
      // The change must throw. The line after it is reached if it does not, and records the
      // failure without stopping the other alterations from being tried.
      alter();
      ADD_FAILURE() << what << " altered after the first connect";
    } catch (const wuk::Panic &p) {
      EXPECT_EQ(std::string(p.what()), "cannot alter connector (" + what + ") after first connect");
    }
  }
}

// Before its first connection a connector takes headers, an identity and
// the validation switch, by reference or consumed; its connections then
// build one verifier however many start at once, and each logs its stream.
TEST_P(PeerServer, ConnectorAlteredBeforeItsFirstConnectBuildsOneVerifier) {
  auto first = std::make_unique<WebSocketConnector>(connector_config(port_).build().value());
  auto second = std::make_unique<WebSocketConnector>(connector_config(port_).build().value());
  // Ids are handed out in sequence, so no other connector may be made between the two lines above.
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(first->debug(), "WebSocketConnector { connector_id: " + std::to_string(first->id()) + " }");
  // The consuming form takes the connector over, so second is given up here even though the header
  // is refused. The error names the header in lower case, whatever the caller wrote.
  auto refused = WebSocketConnector::with_header(std::move(second), "Upgrade", "h2c");
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(), DisallowedHeaderError{"upgrade"}.display());
  auto with = WebSocketConnector::with_header(std::move(first), "User-Agent", "zul-test");
  ASSERT_TRUE(with.is_ok());
  auto connector = WebSocketConnector::with_dangerous_with_no_validation(
      WebSocketConnector::with_identity(std::move(with.value()), std::nullopt));
  // Configuring builds no verifier: the count is 0 here and must be exactly 1 after both connects.
  EXPECT_EQ(connector->verifiers_built(), 0u);

  std::mutex m;
  std::vector<std::string> lines;
  transport::set_log_capture([&](const transport::LogRecord &r) {
    // Records may arrive from runtime threads while both connects are running, so the list is
    // guarded.
    std::lock_guard l(m);
    lines.push_back(r.message);
  });
  std::vector<std::uint64_t> ids;
  rt::runtime().block_on([&]() -> rt::Task<void> {
    // Both connects start on the same connector before either has finished, so both come to the
    // first use of the verifier together.
    auto both = rt::join(connector->connect(), connector->connect());
    auto [a, b] = co_await std::move(both);
    EXPECT_TRUE(a.is_ok() && b.is_ok()) << (a.is_ok() ? "" : a.error().text()) << (b.is_ok() ? "" : b.error().text());
    for (auto *s : {&a, &b}) {
      if (s->is_err()) continue;
      ids.push_back(s->value()->stream_id());
      auto cl = s->value()->close();
      co_await std::move(cl);
    }
  }());
  // Capturing stops before the lines are read, so the counts below are taken on a settled list.
  transport::set_log_capture({});
  EXPECT_EQ(connector->verifiers_built(), 1u);
  std::lock_guard l(m);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Application requested a new stream"), 2);
  // The total of 2 above does not show whose lines they were. Looking each id up by itself makes
  // sure that one stream did not log twice and the other not at all.
  for (auto id : ids)
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Application connected a new transport stream (stream_id: " + std::to_string(id) + ")"),
              1);
}

TEST_P(PeerServer, ConnectorFailures) {
  // An untrusted certificate fails the TLS handshake: a handshake error
  // carrying the verification outcome.
  {
    // No without_validation here, so the peer's test certificate is checked and refused.
    WebSocketConnector connector(connector_config(port_).build().value());
    auto r = rt::runtime().block_on(connector.connect());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().code(), 1) << r.error().text();
    const auto &hs = std::get<transport::HandshakeError>(r.error().value());
    // The outcome must be kept in the error so that a caller can see why the certificate was
    // refused.
    EXPECT_NE(hs.certificate_verify_result(), nullptr);
  }
  // Nobody listening: unreachable.
  {
    // free_port gives a port without a listener, so the system refuses the connection and nothing
    // reaches TLS. The number in the text below is Linux's code for a refused connection.
    WebSocketConnector connector(connector_config(free_port()).without_validation().build().value());
    auto r = rt::runtime().block_on(connector.connect());
    ASSERT_TRUE(r.is_err());
    // The kind, then the system's reason for the refused connection.
    EXPECT_EQ(r.error().text(), "cannot connect a new stream: endpoint is unreachable: Connection refused (os error 111)");
  }
  // A path the server does not serve still upgrades here (the peer serves
  // every path); a wrong status is covered by the handshake tests.
  auto zero = connector_config(port_).with_connect_timeout(rt::Duration::zero()).build();
  ASSERT_TRUE(zero.is_err());
  EXPECT_EQ(zero.error().display(), "the connect timeout cannot be zero");
  auto host = connector_config(port_).with_header("HoSt", "x");
  ASSERT_TRUE(host.is_err());
  EXPECT_EQ(host.error().display(), "header 'host' is managed by the WebSocket handshake and cannot be set");
  // This handshake header is left to the caller, who may offer subprotocols with it, whereas Host
  // belongs to the handshake.
  EXPECT_TRUE(connector_config(port_).with_header("sec-websocket-protocol", "x").is_ok());
  auto bad = WebSocketUrlPath::create("ws/");
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().display(), "invalid WebSocket URL path ('ws/')");
}

// Upgrades that fail after the TLS handshake, against a Python TLS server:
// each is an open-stream error of its kind, and each keeps the server's
// certificate chain (what a certificate prompt shows).
TEST(WebSocketConnectorFailures, FailedUpgradeKeepsTheServerCertificateChain) {
  // The reference for the comparison below: the server must present what this file holds, and the
  // error must carry all of it.
  auto chain = rt::runtime().block_on(tls::CertificateChain::load_pemfile(tmpdir() + "/cert.pem"));
  ASSERT_TRUE(chain.is_ok());
  struct Case {
    const char *mode;
    transport::OpenStreamErrorKind kind;
    const char *text;  // the display of the whole error, when checked
  };
  const Case cases[] = {
      {"refuse", transport::OpenStreamErrorKind::Protocol, nullptr},
      {"drop", transport::OpenStreamErrorKind::ConnectionClosed, nullptr},
      {"silent", transport::OpenStreamErrorKind::TimedOut,
       "cannot connect a new stream: cannot open stream: websocket handshake failed (protocol): WebSocket "
       "handshake timed-out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    std::uint16_t port = 0;
    // The mode tells the server how to spoil the upgrade once TLS is up. It gets its own process
    // and port for each case.
    auto server = start_peer_server(peer_command("python"), port, c.mode);
    ASSERT_TRUE(server) << "the Python TLS server did not start";
    // The "silent" case waits for the whole connect timeout, so one second keeps the test short.
    WebSocketConnector connector(connector_config(port).without_validation().with_connect_timeout(1s).build().value());
    auto r = rt::runtime().block_on(connector.connect());
    ASSERT_TRUE(r.is_err());
    // std::get below throws for another alternative, so the code is asserted first.
    ASSERT_EQ(r.error().code(), 2) << r.error().text();
    const auto &open = std::get<transport::OpenStreamError>(r.error().value());
    EXPECT_EQ(open.kind(), c.kind) << r.error().text();
    ASSERT_TRUE(open.peer_certificate_chain().has_value());
    EXPECT_TRUE(*open.peer_certificate_chain() == chain.value());
    if (c.text) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// A cipher list the TLS layer refuses (no suite at all) opens no
// connection: the connect says why at warning level and ends as an
// unreachable endpoint, while a listening server hears nothing. A connect
// whose configuration builds shows that configuration first.
TEST(WebSocketConnectorFailures, ATlsConfigurationRefusedOpensNothingAndABuiltOneIsShown) {
  // Non-blocking, so that the accept further down returns at once with -1 when nobody has
  // connected, instead of hanging the case that expects no connection.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // From here the kernel completes TCP connections by itself and queues them. A connector gets
  // through to the TLS step even though accept has not been called.
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was bound as 0, which lets the system choose; this reads back the one it chose.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  std::mutex m;
  std::vector<std::pair<transport::LogLevel, std::string>> lines;
  transport::set_log_capture([&](const transport::LogRecord &r) {
    std::lock_guard l(m);
    lines.emplace_back(r.level, r.message);
  });
  struct Case {
    std::vector<tls::CipherSuite> ciphers;
    const char *shown;  // the configuration's first line, or none when refused
  };
  // The first list is empty and must fail while the TLS configuration is being made. The second
  // has one suite, enough to get as far as the connection attempt.
  const Case cases[] = {
      {{}, nullptr},
      {{tls::CipherSuite::TLS13_AES_128_GCM_SHA256}, "Supported ciphers: [TLS_AES_128_GCM_SHA256]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ciphers.size());
    {
      // The lock is held for the clearing alone. The capture takes the same mutex, so holding it
      // during the connect would block the first line logged.
      std::lock_guard l(m);
      lines.clear();
    }
    // An empty cipher list still passes the connector's own build(). The refusal comes later, from
    // connect().
    WebSocketConnector connector(
        connector_config(port).with_ciphers(c.ciphers).without_validation().with_connect_timeout(1s).build().value());
    auto r = rt::runtime().block_on(connector.connect());
    ASSERT_TRUE(r.is_err());
    // Taken after the connect has returned. It is declared after the connector and so released
    // before the connector is destroyed.
    std::lock_guard l(m);
    auto has = [&](transport::LogLevel level, const std::string &text) {
      return std::find(lines.begin(), lines.end(), std::pair{level, text}) != lines.end();
    };
    // Takes the queued connection, if there is one. This also empties the queue, so that one
    // case's connection is not counted in the next.
    int accepted = ::accept(listener, nullptr, nullptr);
    if (!c.shown) {
      EXPECT_EQ(r.error().text(),
                "cannot connect a new stream: endpoint is unreachable: invalid client TLS configuration: no usable "
                "cipher suites configured");
      EXPECT_TRUE(has(transport::LogLevel::Warn,
                      "Cannot open connection: invalid client TLS configuration: no usable cipher suites configured"));
      EXPECT_LT(accepted, 0) << "a connection was opened";
    } else {
      // The listener never answers TLS: the handshake times out.
      EXPECT_TRUE(has(transport::LogLevel::Info, c.shown));
      EXPECT_TRUE(has(transport::LogLevel::Info, "Supported versions: [TLSv1_2, TLSv1_3]"));
      EXPECT_TRUE(has(transport::LogLevel::Info, "Local identity: N/A"));
    }
    if (accepted >= 0) ::close(accepted);
  }
  transport::set_log_capture({});
  ::close(listener);
}

// A server that names a subprotocol the request never offered (ours
// offers none) is refused: what it speaks is not what this side speaks.
TEST(WebSocketClientHandshake, ASubprotocolNeverOfferedIsRefused) {
  std::uint16_t port = 0;
  auto server = start_peer_server(peer_command("python"), port, "chooser");
  ASSERT_TRUE(server) << "the Python server did not start";
  // The bare handshake is used, not a connector, so the error can be read before it is mapped to a
  // transport error.
  auto r = rt::runtime().block_on(connect(port));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(),
            "websocket handshake failed (protocol): HTTP error: subprotocol not offered in the response");
  // Offered by the caller's own header, the same answer is taken.
  auto offered = rt::runtime().block_on(connect(port, {{"Sec-WebSocket-Protocol", "other, zul"}}));
  EXPECT_TRUE(offered.is_ok()) << offered.error().display();
}

// Our acceptor side: a TLS listener on loopback, each connection upgraded
// and served by an echo loop that records how it ended.
class OurServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = rt::runtime().block_on(tls::Identity::load_pemfiles(tmpdir() + "/cert.pem", tmpdir() + "/key.pem"));
    ASSERT_TRUE(id.is_ok());
    config_ = tls::TlsServerConfigBuilder::create(std::move(id.value())).with_default_tls_version()
                  .with_default_ciphers().build().value();
    // Port 0 lets the system pick a free one, read back two lines below before the listener is
    // moved into shared ownership.
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    ASSERT_TRUE(l.is_ok());
    port_ = l.value().local_address().port;
    listener_ = std::make_shared<rt::net::TcpListener>(std::move(l.value()));
    // The listener, the configuration and the results are passed as shared pointers, so the task
    // holds its own share of each of them.
    task_ = std::make_unique<rt::JoinHandle<void>>(rt::runtime().spawn(serve(listener_, config_, results_)));
  }
  void TearDown() override { task_.reset(); }

  // The record of what the server side saw. Connection tasks add lines while the test's thread
  // reads them, hence the mutex in both methods. all() returns a joined copy that can be searched
  // without the lock.
  struct Results {
    std::mutex m;
    std::vector<std::string> lines;
    void add(std::string s) {
      std::lock_guard l(m);
      lines.push_back(std::move(s));
    }
    std::string all() {
      std::lock_guard l(m);
      std::string s;
      for (auto &x : lines) s += x + "\n";
      return s;
    }
  };

  // Serves one connection from TLS to its end. A failed TLS handshake leaves no trace, a failed
  // upgrade leaves a "refused" line with the reason, and after that the lines follow the course of
  // the connection. The tests search for these exact words.
  static rt::Task<void> serve_one(rt::net::TcpStream tcp, std::shared_ptr<const tls::TlsServerConfig> config,
                                  std::shared_ptr<Results> out) {
    tls::TlsAcceptor acceptor(config);
    auto [span, hs] = acceptor.start_handshake(tls::byte_stream(std::move(tcp)));
    auto t = co_await std::move(hs);
    if (t.is_err()) co_return;
    auto [ws_span, a] = WebSocketUpgradeAcceptor::start_handshake(std::make_shared<WebSocketUpgradeAcceptor>(),
                                                                   std::move(t.value()));
    auto r = co_await std::move(a);
    if (r.is_err()) {
      out->add("refused " + r.error().display());
      co_return;
    }
    WebSocket ws = std::move(r.value().ws);
    // Marks a finished upgrade. The request's path is not compared here.
    out->add("path ok");
    for (;;) {
      auto m = interop_next(ws);
      auto got = co_await std::move(m);
      if (got.is_err()) {
        out->add("error " + got.error().display());
        co_return;
      }
      // An ok result without a message is the regular end, so "ended" is the last line of a
      // connection that closed properly, and an "error" line the last of one that did not.
      if (!got.value()) {
        out->add("ended");
        co_return;
      }
      Message &msg = *got.value();
      // Binary messages are echoed; a text message falls through all the branches and is neither
      // echoed nor recorded.
      if (msg.kind == Message::Kind::Binary) {
        auto s = interop_send(ws, Message::binary(msg.data));
        (void)co_await std::move(s);
      } else if (msg.kind == Message::Kind::Ping) {
        out->add("ping");
      } else if (msg.kind == Message::Kind::Close) {
        // A close without a frame is written down as 1005, the code RFC 6455 reserves for "no
        // status received". Code 4000 with the reason "done" gives "close 4000 done". The loop
        // reads on after it, to see the end.
        out->add("close " + std::to_string(msg.close ? msg.close->code : 1005) + " " +
                 (msg.close ? msg.close->reason : ""));
      }
    }
  }

  static rt::Task<void> serve(std::shared_ptr<rt::net::TcpListener> l, std::shared_ptr<const tls::TlsServerConfig> c,
                              std::shared_ptr<Results> out) {
    for (;;) {
      auto a = l->accept();
      auto s = co_await std::move(a);
      if (s.is_err()) co_return;
      // A task for each connection keeps a slow handshake from holding up the next accept. The
      // task is detached and owns its arguments, so it depends on nothing in the fixture.
      rt::runtime().spawn(serve_one(std::move(s.value()), c, out)).detach();
    }
  }

  std::uint16_t port_ = 0;
  std::shared_ptr<const tls::TlsServerConfig> config_;
  std::shared_ptr<rt::net::TcpListener> listener_;
  std::shared_ptr<Results> results_ = std::make_shared<Results>();
  std::unique_ptr<rt::JoinHandle<void>> task_;
};

// Ours on both ends over TLS: the server side's transport stream echoes
// every message while the client writes many and reads concurrently, so the
// two halves of each connection run on different tasks at once.
class OurStreams : public OurServer {
 protected:
  // Repeats the base class's steps instead of calling them, since those would start the message
  // echo of serve. Here the accept loop is serve_streams, and results_ stays empty.
  void SetUp() override {
    auto id = rt::runtime().block_on(tls::Identity::load_pemfiles(tmpdir() + "/cert.pem", tmpdir() + "/key.pem"));
    ASSERT_TRUE(id.is_ok());
    config_ = tls::TlsServerConfigBuilder::create(std::move(id.value())).with_default_tls_version()
                  .with_default_ciphers().build().value();
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    ASSERT_TRUE(l.is_ok());
    port_ = l.value().local_address().port;
    listener_ = std::make_shared<rt::net::TcpListener>(std::move(l.value()));
    task_ = std::make_unique<rt::JoinHandle<void>>(rt::runtime().spawn(serve_streams(listener_, config_)));
  }

  // Goes through the same handshakes as serve_one, then wraps the socket in a WebSocketStream.
  // Whole transport messages are echoed, and a failed read or write, which includes the client's
  // close, ends the task.
  static rt::Task<void> echo(rt::net::TcpStream tcp, std::shared_ptr<const tls::TlsServerConfig> config) {
    tls::TlsAcceptor acceptor(config);
    auto [span, hs] = acceptor.start_handshake(tls::byte_stream(std::move(tcp)));
    auto t = co_await std::move(hs);
    if (t.is_err()) co_return;
    auto [ws_span, a] = WebSocketUpgradeAcceptor::start_handshake(std::make_shared<WebSocketUpgradeAcceptor>(),
                                                                   std::move(t.value()));
    auto r = co_await std::move(a);
    if (r.is_err()) co_return;
    auto s = WebSocketStream::create(std::move(r.value().ws), 10s, 1s, std::nullopt, {}, r.value().origin);
    if (s.is_err()) co_return;
    auto stream = std::move(s.value());
    // Done before the first read, so that it already holds for the first message.
    stream->mark_peer_as_trusted();
    for (;;) {
      auto rm = stream->read_message();
      auto m = co_await std::move(rm);
      if (m.is_err()) co_return;
      auto wm = stream->write_message(std::move(m.value()));
      if ((co_await std::move(wm)).is_err()) co_return;
    }
  }

  static rt::Task<void> serve_streams(std::shared_ptr<rt::net::TcpListener> l,
                                      std::shared_ptr<const tls::TlsServerConfig> c) {
    for (;;) {
      auto a = l->accept();
      auto s = co_await std::move(a);
      if (s.is_err()) co_return;
      rt::runtime().spawn(echo(std::move(s.value()), c)).detach();
    }
  }
};

// Makes the i-th test message from i alone, so that the sender and the checker can each build it
// without sharing data. Number 3 has a body of 8 bytes of value 3 and a payload of 3 * 97 = 291
// bytes of value 9. Number 0 has no payload, which covers the empty case. Byte values wrap at 256,
// so 1 and 257 have equal bodies, but their payloads differ in length.
wire::ApplicationMessage numbered(int i) {
  std::vector<std::uint8_t> body(8, static_cast<std::uint8_t>(i));
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(i) * 97 % 40000, static_cast<std::uint8_t>(i * 3));
  return wire::ApplicationMessage(wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Complete},
                                  MemoryChunks::from_vector(std::move(body)),
                                  payload.empty() ? MemoryChunks() : MemoryChunks::from_vector(std::move(payload)));
}

// Takes the stream as a shared pointer by value, because it is spawned as its own task and must
// keep the stream alive by itself. It gives up at the first failed write and reports false.
rt::Task<bool> write_many(std::shared_ptr<WebSocketStream> st, int count) {
  for (int i = 0; i < count; ++i) {
    auto w = st->write_message(numbered(i));
    auto r = co_await std::move(w);
    if (r.is_err()) co_return false;
  }
  co_return true;
}

TEST_F(OurStreams, ConcurrentEchoOverTls) {
  auto cfg = connector_config(port_).without_validation().build();
  ASSERT_TRUE(cfg.is_ok());
  WebSocketConnector connector(std::move(cfg.value()));
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto c = connector.connect();
    auto s = co_await std::move(c);
    EXPECT_TRUE(s.is_ok()) << (s.is_ok() ? "" : s.error().text());
    if (s.is_err()) co_return;
    // Shared from here on: the writer task holds one reference and this coroutine, which reads,
    // the other.
    std::shared_ptr<WebSocketStream> stream = std::move(s.value());
    stream->mark_peer_as_trusted();
    constexpr int kCount = 300;
    // Writing runs beside the reading below. The 300 payloads add up to 97 * 44850 = 4350450
    // bytes; if all were written before the first read, the echoes could fill the buffers and
    // bring both sides to a halt.
    auto writer = rt::runtime().spawn(write_many(stream, kCount));
    int matched = 0;
    for (int i = 0; i < kCount; ++i) {
      auto r = stream->read_message();
      auto got = co_await std::move(r);
      EXPECT_TRUE(got.is_ok()) << (got.is_ok() ? "" : got.error().text());
      if (got.is_err()) break;
      // The i-th message read is compared with the i-th one written, so this checks the order as
      // well as the content.
      if (wire::ApplicationMessage::is_same_content(got.value(), numbered(i))) ++matched;
    }
    EXPECT_EQ(matched, kCount);
    // The writer is awaited before the close, so the stream is not closed under a write still in
    // progress.
    auto wrote = co_await std::move(writer);
    EXPECT_TRUE(wrote);
    auto cl = stream->close();
    co_await std::move(cl);
  }());
}

// The configuration a "wss" URL names connects: through the system's
// resolver to the echo server, a message there and back.
TEST_F(OurStreams, AUrlsConfigurationReachesTheServer) {
  const net::StdDnsResolver resolver = net::StdDnsResolverBuilder().with_timeout(std::chrono::seconds(5)).build();
  auto url = net::Url::parse("wss://localhost:" + std::to_string(port_) + "/ws");
  ASSERT_TRUE(url.is_ok());
  // Unlike connector_config, this gets its destination by resolving the URL's host. The port, the
  // TLS name and the path come from the URL too, as the url() check below confirms.
  auto made = rt::runtime().block_on(websocket_connector_config_from_url(std::move(url).value(), resolver));
  ASSERT_TRUE(made.is_ok()) << made.error().display();
  // A configuration made from a URL validates certificates as well, so the test certificate needs
  // this here too.
  auto cfg = std::move(made).value().without_validation().build();
  ASSERT_TRUE(cfg.is_ok());
  WebSocketConnector connector(std::move(cfg.value()));
  EXPECT_EQ(connector.url(), "wss://localhost:" + std::to_string(port_) + "/ws");
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto c = connector.connect();
    auto s = co_await std::move(c);
    EXPECT_TRUE(s.is_ok()) << (s.is_ok() ? "" : s.error().text());
    if (s.is_err()) co_return;
    auto &stream = *s.value();
    stream.mark_peer_as_trusted();  // the echo carries a payload
    auto w = stream.write_message(numbered(3));
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    auto r = stream.read_message();
    auto got = co_await std::move(r);
    EXPECT_TRUE(got.is_ok() && wire::ApplicationMessage::is_same_content(got.value(), numbered(3)));
    auto cl = stream.close();
    co_await std::move(cl);
  }());
}

// Two connects at once, each inside its own span: every line the
// connector logs carries the span of the connect it belongs to, and no
// line of anything else (the server's handshakes and streams, which run on
// the same workers meanwhile) is logged inside a connector's span. A span
// held by a coroutine across a suspension stays current on its thread for
// whatever runs there next.
TEST_F(OurStreams, ConcurrentConnectsLogInTheirOwnSpans) {
  std::mutex m;
  std::vector<transport::LogRecord> records;
  transport::set_log_capture([&](const transport::LogRecord &r) {
    std::lock_guard l(m);
    records.push_back(r);
  });
  std::vector<std::unique_ptr<WebSocketConnector>> connectors;
  // One connector for each connect, because the lines are grouped by span text below and two
  // connects must give two different spans.
  for (int i = 0; i < 2; ++i) {
    auto cfg = connector_config(port_).without_validation().build();
    ASSERT_TRUE(cfg.is_ok());
    connectors.push_back(std::make_unique<WebSocketConnector>(std::move(cfg.value())));
  }
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto both = rt::join(connectors[0]->connect(), connectors[1]->connect());
    auto [a, b] = co_await std::move(both);
    EXPECT_TRUE(a.is_ok() && b.is_ok());
    for (auto *s : {&a, &b}) {
      if (s->is_err()) continue;
      auto cl = s->value()->close();
      co_await std::move(cl);
    }
  }());
  // Capturing ends first, then the lock is held to the end of the test, so records can be walked
  // without changing underneath.
  transport::set_log_capture({});
  std::lock_guard l(m);
  // What a connect logs itself, and how often each of the first ones.
  const std::vector<std::pair<std::string, int>> connect_lines = {
      {"Opening a new WebSocket connection", 1}, {"Supported ciphers: ", 1}, {"Supported versions: ", 1},
      {"Supported ALPN: ", 1}, {"FIPS configuration: ", 1}, {"Local identity: ", 1},
      {"No proxy configured", 1}, {"Connecting TCP stream", 1},
      {"TCP connect timeout", 1}, {"SocketProperties", 1}, {"TCP stream connected", 1},
      {"Starting TLS handshake", 1}, {"TLS handshake timeout", 1}, {"TLS handshake completed successfully", 1},
      // The certificate check of the connector's verifier, in its connect's span.
      {"Certificate validation for: ", 1}, {"Certificate validation against server name: 'localhost'", 1},
      {"Certificate validation skipped", 1}, {"Certificate is valid", 1}, {"Verify TLS1", 1},
      {"Starting WebSocket handshake", 1}, {"WebSocket handshake timeout", 1},
      {"WebSocket handshake completed successfully", 1}, {"New stream: ", 1}, {"New", 1},
      {"Application requested a new stream", 1}, {"Application connected a new transport stream", 1}};
  std::map<std::string, std::map<std::string, int>> seen;  // span -> line -> count
  // The whole log with its spans goes into the failure messages, since a misplaced line makes
  // sense just beside its neighbours.
  std::string all;
  for (const auto &r : records) all += "[" + r.span + "] " + r.message + "\n";
  for (const auto &r : records) {
    // rfind with position 0 is a test for a prefix. Lines logged in other spans, or in none, are
    // passed over.
    if (r.span.rfind("WebSocketConnector{", 0) != 0) continue;
    // The first matching prefix wins, so the order of the table matters: "New stream: " must stand
    // before "New", or its lines would be counted under the shorter entry, leaving one entry at 0
    // and the other too high.
    auto line = std::find_if(connect_lines.begin(), connect_lines.end(),
                             [&](const auto &c) { return r.message.rfind(c.first, 0) == 0; });
    EXPECT_NE(line, connect_lines.end()) << "not a line of the connect, inside " << r.span << ": " << r.message << "\n"
                                         << all;
    // Counted under the table's prefix and not the full message, which may hold ids or addresses
    // that differ between connects.
    if (line != connect_lines.end()) ++seen[r.span][line->first];
  }
  EXPECT_EQ(seen.size(), 2u) << all;
  for (const auto &[span, lines] : seen) {
    // Goes through the table, not through what was seen, so that a line missing from a span counts
    // as 0 and fails. Together with the check above, a span must hold exactly these lines.
    for (const auto &[text, count] : connect_lines) {
      const auto it = lines.find(text);
      EXPECT_EQ(it == lines.end() ? 0 : it->second, count) << span << ": \"" << text << "\"\n" << all;
    }
  }
}

// Runs the PeerServer tests once for each named peer; the string is what GetParam returns in
// SetUp.
INSTANTIATE_TEST_SUITE_P(Peers, PeerServer, ::testing::Values("python", "node"), peer_name);

// Our acceptor with the peer named by the parameter as the client.
class PeerClient : public OurServer, public ::testing::WithParamInterface<std::string> {
 protected:
  // The peer is looked up before the base class sets up, so a missing one costs neither a listener
  // nor a task.
  void SetUp() override {
    command_ = peer_command(GetParam());
    if (command_.empty()) ZUL_SKIP_WITHOUT_PEER("Node's ws package is missing: run scripts/install-deps");
    OurServer::SetUp();
  }
  std::vector<std::string> command_;
};

TEST_P(PeerClient, EchoPingAndClose) {
  // The client runs as a separate process that is told our port. Its exit status and output show
  // its view, and results_ shows the server's.
  Child client(with(command_, {"client", std::to_string(port_)}));
  EXPECT_EQ(client.wait(), 0) << client.output();
  EXPECT_NE(client.output().find("echo 010203"), std::string::npos) << client.output();
  EXPECT_NE(client.output().find("pong"), std::string::npos);
  EXPECT_NE(client.output().find("closed 4000"), std::string::npos) << client.output();
  // The server task may still be finishing when the client process has exited, so this polls for
  // up to 200 * 10 ms = 2 s. "ended" is written last, so once it is there the other lines are too.
  for (int i = 0; i < 200 && results_->all().find("ended") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  const std::string r = results_->all();
  EXPECT_NE(r.find("path ok"), std::string::npos) << r;
  EXPECT_NE(r.find("ping"), std::string::npos) << r;
  EXPECT_NE(r.find("close 4000 done"), std::string::npos) << r;
  EXPECT_NE(r.find("ended"), std::string::npos) << r;
}

// A text message ends our transport stream (it takes binary ones only):
// the close tells the peer why, 1003 (data it cannot accept), where it said
// 1000 before.
TEST_F(OurStreams, ATextMessageIsClosedWith1003) {
  Child client(with(peer_command("python"), {"text", std::to_string(port_)}));
  EXPECT_EQ(client.wait(), 0) << client.output();
  EXPECT_NE(client.output().find("closed 1003"), std::string::npos) << client.output();
}

TEST_P(PeerClient, PlainGetGets400) {
  // The peer sends a plain GET without upgrade headers and prints the raw answer.
  Child get(with(command_, {"get", std::to_string(port_)}));
  EXPECT_EQ(get.wait(), 0) << get.output();
  // Both peers print the answer in the form of a Python bytes literal. The doubled backslashes
  // match the printed characters, not real line breaks.
  EXPECT_EQ(get.output(), "b'HTTP/1.1 400 Bad Request\\r\\n\\r\\n'\n");
  for (int i = 0; i < 200 && results_->all().find("refused") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(results_->all().find("refused HTTP error: no \"Connection: upgrade\" header"), std::string::npos)
      << results_->all();
}

// Upgrades RFC 6455 refuses: a key that is not 16 bytes, a version other
// than 13 (whose answer names the one spoken here).
TEST_F(OurServer, RefusedUpgradesSayWhy) {
  // The doubled backslashes make these plain characters, a backslash and a letter, so the head
  // travels as a command-line argument without real line breaks.
  const std::string head = "GET /ws HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: Upgrade\\r\\nUpgrade: websocket\\r\\n";
  struct Case {
    const char *name;
    std::string fields;
    std::string answer;
    std::string refusal;
  };
  // Each case spoils one field and keeps the other valid, so the refusal can be traced to it. The
  // version case carries a key of 24 base64 characters with two '=', which is 16 bytes. The key
  // case carries version 13, and its answer has no version header.
  const Case cases[] = {
      {"version 8", "Sec-WebSocket-Version: 8\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n",
       "b'HTTP/1.1 400 Bad Request\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n'\n",
       "refused HTTP error: no \"Sec-WebSocket-Version: 13\" header"},
      {"a key of one letter", "Sec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: a\\r\\n",
       "b'HTTP/1.1 400 Bad Request\\r\\n\\r\\n'\n",
       "refused HTTP error: the Sec-WebSocket-Key is not 16 bytes in base64"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The last line break adds the blank line that ends the head; without it the server would go
    // on waiting for more headers.
    Child get(with(peer_command("python"), {"get", std::to_string(port_), head + c.fields + "\\r\\n"}));
    EXPECT_EQ(get.wait(), 0) << get.output();
    EXPECT_EQ(get.output(), c.answer);
    // Lines from earlier cases stay in results_, so the wait looks for this case's own refusal and
    // not for "refused" in general.
    for (int i = 0; i < 200 && results_->all().find(c.refusal) == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(results_->all().find(c.refusal), std::string::npos) << results_->all();
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerClient, ::testing::Values("python", "node"), peer_name);

}  // namespace
}  // namespace wuk::websocket
