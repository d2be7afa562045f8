// The QUIC connector's connect path against our acceptor on loopback: one
// connection serves every stream, a connection the server closed is
// released before the next stream, a server restarted on the same port is
// reached again (also by the open that was waiting on the dead connection,
// which drops it and connects once more), the log lines of each path, and
// what each way of failing becomes for the caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <support/log_capture.hpp>

#include "quic_test_support.h"
#include "quic/connector_error.h"
#include "quic/endpoints.h"
#include "quic/quic_connection.h"
#include "quic/quic_io.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "wuk/websocket/connector.h"

namespace wuk::quic {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using transport::ConnectorError;

wire::ApplicationMessage ct_message(const std::string &text) {
  wire::Metadata m;
  m.delivery_strategy = wire::DeliveryStrategy::Reliable;
  return wire::ApplicationMessage(m, MemoryChunks::single(Bytes::copy_from(text)), MemoryChunks());
}

std::string ct_body(const wire::ApplicationMessage &m) {
  Bytes b = m.body().to_contiguous();
  return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

// An acceptor on 127.0.0.1 at `port` (0: any). A port just given up by an
// acceptor may take a moment to be free again.
rt::Task<std::shared_ptr<QuicAcceptor>> ct_acceptor(const tls::Identity &id, std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, port)
                   .with_identity(id.clone_identity())
                   .build();
    auto creating = QuicAcceptor::create(std::move(cfg));
    auto a = co_await std::move(creating);
    if (a.is_ok()) co_return a.value();
    auto nap = rt::sleep(std::chrono::milliseconds(10));
    co_await std::move(nap);
  }
  ADD_FAILURE() << "no acceptor on port " << port;
  co_return nullptr;
}

std::shared_ptr<QuicConnector> ct_connector(const net::SocketAddr &to, const tls::Identity &id) {
  return QuicConnectorConfigBuilder::builder(to)
      .with_server_name(net::ServerName::parse("localhost").value())
      .with_trusted_certificate(id.chain().digests().front())
      .with_connect_timeout(io::Duration::from_secs(5))
      .build_connector();
}

// The connect path's lines of the transport's records, in order (a record
// may carry its span's context in front of the text).
const std::vector<std::string> kConnectPath = {
    "Application requested a new stream",
    "Opening a new QUIC connection",
    "Attempt QUIC connection to ",
    "QUIC connection established",
    "Waiting for handshake confirmation",
    "QUIC connection ready",
    "Existing QUIC connection terminated: ",
    "Application connected a new transport stream (stream_id: ",
    "Cannot open connection: ",
};

std::vector<std::string> ct_connect_lines(zul::testing::LogCapture &logs) {
  std::vector<std::string> out;
  for (const std::string &m : logs.take_messages(transport::LOG_TARGET)) {
    for (const std::string &line : kConnectPath) {
      const auto at = m.find(line);
      if (at == std::string::npos) continue;
      out.push_back(m.substr(at));
      break;
    }
  }
  return out;
}

// One message each way over a connector's stream and the acceptor's.
// Streams the acceptor still hands out of a connection that is gone
// (`skip`) are passed over.
rt::Task<bool> ct_exchange(QuicStream &client, QuicAcceptor &acceptor, std::string text,
                           std::unique_ptr<QuicStream> *server_out = nullptr,
                           std::optional<QuicConnectionId> skip = std::nullopt) {
  auto writing = client.write_message(ct_message(text));
  auto w = co_await std::move(writing);
  if (w.is_err()) {
    ADD_FAILURE() << "write: " << w.error().text();
    co_return false;
  }
  auto accepting = acceptor.accept();
  auto s = co_await std::move(accepting);
  while (s.is_ok() && skip && s.value()->quic_connection_id() == *skip) {
    auto next = acceptor.accept();
    s = co_await std::move(next);
  }
  if (s.is_err()) {
    ADD_FAILURE() << "accept: " << s.error().display();
    co_return false;
  }
  auto reading = s.value()->read_message();
  auto m = co_await std::move(reading);
  if (m.is_err() || ct_body(m.value()) != text) {
    ADD_FAILURE() << "read: " << (m.is_err() ? m.error().text() : ct_body(m.value()));
    co_return false;
  }
  auto answering = s.value()->write_message(ct_message(text + " back"));
  auto a = co_await std::move(answering);
  if (a.is_err()) {
    ADD_FAILURE() << "answer: " << a.error().text();
    co_return false;
  }
  auto back = client.read_message();
  auto b = co_await std::move(back);
  if (b.is_err() || ct_body(b.value()) != text + " back") {
    ADD_FAILURE() << "read back: " << (b.is_err() ? b.error().text() : ct_body(b.value()));
    co_return false;
  }
  if (server_out) *server_out = std::move(s.value());
  co_return true;
}

// Waits until the connector's cached connection has seen its close.
rt::Task<bool> ct_cached_connection_closed(QuicConnector &connector) {
  ConnectionHandle c = connector.cached_connection();
  if (!c) co_return true;
  auto closed = io::quic_connection_close_error(*c).get();
  auto bounded = rt::timeout(std::chrono::seconds(5), std::move(closed));
  auto e = co_await std::move(bounded);
  co_return e.has_value();
}

TEST(QuicConnector, SecondStreamReusesTheConnection) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const tls::Identity id = localhost_test_identity();
    auto starting = ct_acceptor(id, 0);
    auto acceptor = co_await std::move(starting);
    QUIC_TEST_REQUIRE(acceptor);
    const net::SocketAddr at = acceptor->local_addrs().front();
    auto connector = ct_connector(at, id);
    zul::testing::LogCapture logs(zul::log::Level::Debug);
    auto first = connector->connect();
    auto c1 = co_await std::move(first);
    QUIC_TEST_REQUIRE(c1.is_ok());
    EXPECT_THAT(ct_connect_lines(logs),
                ElementsAre("Application requested a new stream", "Opening a new QUIC connection",
                            "Attempt QUIC connection to " + at.to_string() + " (server name: 'localhost')",
                            "QUIC connection established", "Waiting for handshake confirmation",
                            "QUIC connection ready",
                            "Application connected a new transport stream (stream_id: " +
                                std::to_string(c1.value()->stream_id()) + ")"));
    auto exchanging1 = ct_exchange(*c1.value(), *acceptor, "first");
    EXPECT_TRUE(co_await std::move(exchanging1));
    logs.clear();
    auto second = connector->connect();
    auto c2 = co_await std::move(second);
    QUIC_TEST_REQUIRE(c2.is_ok());
    EXPECT_THAT(ct_connect_lines(logs),
                ElementsAre("Application requested a new stream",
                            "Application connected a new transport stream (stream_id: " +
                                std::to_string(c2.value()->stream_id()) + ")"));
    EXPECT_EQ(c1.value()->quic_connection_id(), c2.value()->quic_connection_id());
    EXPECT_EQ(c2.value()->proto_id(), 4u);
    EXPECT_NE(c1.value()->stream_id(), c2.value()->stream_id());
    auto exchanging = ct_exchange(*c2.value(), *acceptor, "second");
    EXPECT_TRUE(co_await std::move(exchanging));
    EXPECT_EQ(acceptor->metrics().incoming_connections, 1u);
  }());
}

// The acceptor's side of one connection in its log: the TLS configuration
// and the listener it made, the Retry it answered the first attempt with,
// the connection and the stream it handed out.
TEST(QuicAcceptor, ListenerConnectionAndStreamAreLogged) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const tls::Identity id = localhost_test_identity();
    zul::testing::LogCapture logs(zul::log::Level::Debug);
    auto starting = ct_acceptor(id, 0);
    auto acceptor = co_await std::move(starting);
    QUIC_TEST_REQUIRE(acceptor);
    const net::SocketAddr at = acceptor->local_addrs().front();
    auto connector = ct_connector(at, id);
    auto connecting = connector->connect();
    auto c = co_await std::move(connecting);
    QUIC_TEST_REQUIRE(c.is_ok());
    std::unique_ptr<QuicStream> served;
    auto exchanging = ct_exchange(*c.value(), *acceptor, "hello", &served);
    QUIC_TEST_REQUIRE(co_await std::move(exchanging));
    std::vector<std::string> seen = logs.take_messages(transport::LOG_TARGET);
    auto has = [&](const std::string &text) {
      return std::any_of(seen.begin(), seen.end(), [&](const std::string &m) { return m.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Created QUIC listener at " + at.to_string()));
    // The TLS configuration the listener serves (the connector shows its
    // own, but not this line).
    EXPECT_TRUE(has("Client authentication required: false"));
    // What the I/O provider set up on the listener's socket.
    EXPECT_TRUE(has("PlatformFeatureConfigured { configuration: Gso { max_segments: "));
    EXPECT_TRUE(has("PlatformFeatureConfigured { configuration: MaxMtu { mtu: "));
    EXPECT_TRUE(has("Application accepted a new transport stream (stream_id: "));
    EXPECT_TRUE(has("Connection attempt from: 127.0.0.1:"));
    EXPECT_TRUE(has(" (RETRY)"));
    EXPECT_TRUE(has("Incoming QUIC connection ready"));
    // The connection's first path and what the client announced.
    EXPECT_TRUE(has("Local CID: 0x"));
    EXPECT_TRUE(has("Peer CID: 0x"));
    EXPECT_TRUE(has("TransportParametersReceived { transport_parameters: TransportParameters { max_idle_timeout: "));
    EXPECT_TRUE(has("Local address: " + at.to_string()));
    EXPECT_TRUE(has("Peer address: 127.0.0.1:"));
    // The stream is told inside its connection's span, which names it.
    EXPECT_TRUE(has("QuicConnection{id=" + std::to_string(served->quic_connection_id().value) +
                    "}: New incoming bi-directional stream"));
  }());
}

// The server goes away between two channel opens and comes back on the
// same port: the connection it closed is released without trying it, and
// the second open reaches the new server on a new connection.
TEST(QuicConnector, ServerRestartedBetweenTwoOpens) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const tls::Identity id = localhost_test_identity();
    auto starting = ct_acceptor(id, 0);
    auto acceptor = co_await std::move(starting);
    QUIC_TEST_REQUIRE(acceptor);
    const net::SocketAddr at = acceptor->local_addrs().front();
    auto connector = ct_connector(at, id);
    auto first = connector->connect();
    auto c1 = co_await std::move(first);
    QUIC_TEST_REQUIRE(c1.is_ok());
    std::unique_ptr<QuicStream> served;
    auto exchanging = ct_exchange(*c1.value(), *acceptor, "before", &served);
    QUIC_TEST_REQUIRE(co_await std::move(exchanging));
    const QuicConnectionId before = c1.value()->quic_connection_id();

    // The server stops: its streams and endpoints go, which closes the
    // connection; then it starts again on the same port.
    served.reset();
    acceptor.reset();
    auto seeing = ct_cached_connection_closed(*connector);
    QUIC_TEST_REQUIRE(co_await std::move(seeing));
    auto restarting = ct_acceptor(id, at.port());
    acceptor = co_await std::move(restarting);
    QUIC_TEST_REQUIRE(acceptor);

    zul::testing::LogCapture logs(zul::log::Level::Debug);
    auto second = connector->connect();
    auto c2 = co_await std::move(second);
    QUIC_TEST_REQUIRE(c2.is_ok());
    const std::vector<std::string> lines = ct_connect_lines(logs);
    for (const std::string &l : lines) std::printf("  %s\n", l.c_str());
    EXPECT_THAT(lines, ElementsAre("Application requested a new stream", "Opening a new QUIC connection",
                                   "Attempt QUIC connection to " + at.to_string() + " (server name: 'localhost')",
                                   "QUIC connection established", "Waiting for handshake confirmation",
                                   "QUIC connection ready",
                                   "Application connected a new transport stream (stream_id: " +
                                       std::to_string(c2.value()->stream_id()) + ")"));
    EXPECT_NE(c2.value()->quic_connection_id(), before);
    auto again = ct_exchange(*c2.value(), *acceptor, "after");
    EXPECT_TRUE(co_await std::move(again));
    // The stream of the old connection has ended.
    auto ending = c1.value()->closed();
    auto ended = rt::timeout(std::chrono::seconds(5), std::move(ending));
    EXPECT_TRUE((co_await std::move(ended)).has_value());
  }());
}

// A new connection that fails before the server's certificate is looked
// at (the restarted server shares no protocol with the connector) carries
// no verification in its error: not the earlier connection's acceptance,
// which would tell the caller a certificate was accepted for this attempt.
TEST(QuicConnector, FailedConnectCarriesOnlyItsOwnVerification) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const tls::Identity id = localhost_test_identity();
    auto starting = ct_acceptor(id, 0);
    auto acceptor = co_await std::move(starting);
    QUIC_TEST_REQUIRE(acceptor);
    const net::SocketAddr at = acceptor->local_addrs().front();
    auto connector = QuicConnectorConfigBuilder::builder(at)
                         .with_server_name(net::ServerName::parse("localhost").value())
                         .with_trusted_certificate(id.chain().digests().front())
                         .with_connect_timeout(io::Duration::from_secs(5))
                         .with_supported_alpns({ApplicationProtocol::Zul20Basic})
                         .build_connector();
    auto first = connector->connect();
    auto c1 = co_await std::move(first);
    QUIC_TEST_REQUIRE(c1.is_ok());
    std::unique_ptr<QuicStream> served;
    auto exchanging = ct_exchange(*c1.value(), *acceptor, "before", &served);
    QUIC_TEST_REQUIRE(co_await std::move(exchanging));

    served.reset();
    acceptor.reset();
    auto seeing = ct_cached_connection_closed(*connector);
    QUIC_TEST_REQUIRE(co_await std::move(seeing));
    std::shared_ptr<QuicAcceptor> other;
    for (int attempt = 0; attempt < 200 && !other; ++attempt) {
      auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, at.port())
                     .with_identity(id.clone_identity())
                     .build();
      cfg.set_supported_alpns({ApplicationProtocol::Fwx10});
      auto creating = QuicAcceptor::create(std::move(cfg));
      auto a = co_await std::move(creating);
      if (a.is_ok()) {
        other = a.value();
        break;
      }
      auto nap = rt::sleep(std::chrono::milliseconds(10));
      co_await std::move(nap);
    }
    QUIC_TEST_REQUIRE(other);

    auto second = connector->connect();
    auto c2 = co_await std::move(second);
    QUIC_TEST_REQUIRE(c2.is_err());
    const auto *h = std::get_if<transport::HandshakeError>(&c2.error().value());
    if (!h) {
      ADD_FAILURE() << "not a handshake error: " << c2.error().text();
      co_return;
    }
    EXPECT_EQ(h->certificate_verify_result(), nullptr) << c2.error().text();
  }());
}

// An open that waits on the cached connection (every stream the server
// allows is taken) when the server closes that connection: the open fails
// with it, the connection is dropped, and one new connection to the same
// server gives the stream. (The server keeps serving: were it restarting,
// the new attempt could reach the old endpoint while it still lingers over
// its closing connections, and be refused there.)
TEST(QuicConnector, OpenFailingOnTheCachedConnectionConnectsOnceMore) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const tls::Identity id = localhost_test_identity();
    auto starting = ct_acceptor(id, 0);
    auto acceptor = co_await std::move(starting);
    QUIC_TEST_REQUIRE(acceptor);
    const net::SocketAddr at = acceptor->local_addrs().front();
    auto connector = ct_connector(at, id);
    std::vector<std::unique_ptr<QuicStream>> held;
    auto first = connector->connect();
    auto c1 = co_await std::move(first);
    QUIC_TEST_REQUIRE(c1.is_ok());
    std::unique_ptr<QuicStream> served;
    auto exchanging = ct_exchange(*c1.value(), *acceptor, "before", &served);
    QUIC_TEST_REQUIRE(co_await std::move(exchanging));
    held.push_back(std::move(c1.value()));
    // The server's default allows 100 bidirectional streams of ours.
    while (held.size() < 100) {
      auto more = connector->connect();
      auto c = co_await std::move(more);
      QUIC_TEST_REQUIRE(c.is_ok());
      held.push_back(std::move(c.value()));
    }
    const QuicConnectionId before = held.front()->quic_connection_id();
    zul::testing::LogCapture logs(zul::log::Level::Debug);
    auto waiting = rt::runtime().spawn(connector->connect());
    auto nap = rt::sleep(std::chrono::milliseconds(100));
    co_await std::move(nap);
    // Still waiting for the server's stream credit.
    EXPECT_THAT(ct_connect_lines(logs), ElementsAre("Application requested a new stream"));

    served->connection()->close(io::close_codes::NORMAL);
    auto r = co_await std::move(waiting);
    if (r.is_err()) ADD_FAILURE() << r.error().text();
    QUIC_TEST_REQUIRE(r.is_ok());
    const std::vector<std::string> lines = ct_connect_lines(logs);
    for (const std::string &l : lines) std::printf("  %s\n", l.c_str());
    QUIC_TEST_REQUIRE(lines.size() == 7u);
    EXPECT_THAT(lines[0], HasSubstr("Existing QUIC connection terminated: "));
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
                ElementsAre("Opening a new QUIC connection",
                            "Attempt QUIC connection to " + at.to_string() + " (server name: 'localhost')",
                            "QUIC connection established", "Waiting for handshake confirmation",
                            "QUIC connection ready",
                            "Application connected a new transport stream (stream_id: " +
                                std::to_string(r.value()->stream_id()) + ")"));
    EXPECT_NE(r.value()->quic_connection_id(), before);
    EXPECT_EQ(r.value()->proto_id(), 0u);
    auto again = ct_exchange(*r.value(), *acceptor, "after", nullptr, served->quic_connection_id());
    EXPECT_TRUE(co_await std::move(again));
  }());
}

// What each way of failing becomes, against our acceptor.
TEST(QuicConnector, FailuresAndWhatTheCallerGets) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const tls::Identity id = localhost_test_identity();
    // A server certificate nothing vouches for: our TLS stack's alert, as a
    // handshake error with the verifier's rejection.
    {
      auto starting = ct_acceptor(id, 0);
      auto acceptor = co_await std::move(starting);
      QUIC_TEST_REQUIRE(acceptor);
      auto connector = QuicConnectorConfigBuilder::builder(acceptor->local_addrs().front())
                           .with_server_name(net::ServerName::parse("localhost").value())
                           .build_connector();
      zul::testing::LogCapture logs(zul::log::Level::Debug);
      auto connecting = connector->connect();
      auto c = co_await std::move(connecting);
      QUIC_TEST_REQUIRE(c.is_err());
      EXPECT_EQ(c.error().code(), 1) << c.error().text();
      const auto *h = std::get_if<transport::HandshakeError>(&c.error().value());
      QUIC_TEST_REQUIRE(h);
      EXPECT_TRUE(std::holds_alternative<transport::HandshakeError::QuicTls>(h->kind()));
      QUIC_TEST_REQUIRE(h->certificate_verify_result());
      EXPECT_FALSE(h->certificate_verify_result()->is_accepted());
      EXPECT_EQ(connector->cached_connection(), nullptr);
      EXPECT_THAT(ct_connect_lines(logs), Not(Contains(HasSubstr("Existing QUIC connection terminated"))));
    }
    // A server that drops every attempt (its throttler refuses): the
    // handshake limit ends it, and the server is unreachable.
    {
      // It admits one attempt, which a first connector takes.
      auto throttler = net::ThrottlerBuilder().with_rate_hz(0.001).with_burst(1).build();
      QUIC_TEST_REQUIRE(throttler.is_ok());
      auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                     .with_identity(id.clone_identity())
                     .with_throttler(std::move(throttler.value()))
                     .build();
      auto creating = QuicAcceptor::create(std::move(cfg));
      auto a = co_await std::move(creating);
      QUIC_TEST_REQUIRE(a.is_ok());
      auto admitted = ct_connector(a.value()->local_addrs().front(), id);
      auto taking = admitted->connect();
      QUIC_TEST_REQUIRE((co_await std::move(taking)).is_ok());
      auto connector = QuicConnectorConfigBuilder::builder(a.value()->local_addrs().front())
                           .with_server_name(net::ServerName::parse("localhost").value())
                           .with_trusted_certificate(id.chain().digests().front())
                           .with_connect_timeout(io::Duration::from_millis(400))
                           .build_connector();
      auto connecting = connector->connect();
      auto c = co_await std::move(connecting);
      QUIC_TEST_REQUIRE(c.is_err());
      EXPECT_EQ(c.error().code(), 0) << c.error().text();
      EXPECT_THAT(c.error().text(), HasSubstr("cannot connect a new stream: endpoint is unreachable"));
      EXPECT_EQ(connector->cached_connection(), nullptr);
      EXPECT_GE(a.value()->metrics().refused_connections, 1u);
    }
    // Nothing listens on the port: unreachable as well.
    {
      auto starting = ct_acceptor(id, 0);
      auto acceptor = co_await std::move(starting);
      QUIC_TEST_REQUIRE(acceptor);
      const net::SocketAddr at = acceptor->local_addrs().front();
      acceptor.reset();
      auto connector = QuicConnectorConfigBuilder::builder(at)
                           .with_server_name(net::ServerName::parse("localhost").value())
                           .with_trusted_certificate(id.chain().digests().front())
                           .with_connect_timeout(io::Duration::from_millis(400))
                           .build_connector();
      auto connecting = connector->connect();
      auto c = co_await std::move(connecting);
      QUIC_TEST_REQUIRE(c.is_err());
      EXPECT_EQ(c.error().code(), 0) << c.error().text();
      EXPECT_THAT(c.error().text(), HasSubstr("cannot connect a new stream: endpoint is unreachable"));
    }
  }());
}

// The mapping itself, at the edges of the TLS alert range.
TEST(QuicConnector, ConnectionErrorMapping) {
  using E = ::quic::connection::Error;
  struct Case {
    E error;
    int code;  // 0 unreachable, 1 handshake
    std::string alert;
  };
  const std::vector<Case> cases = {
      {E::transport(::quic::VarInt::unchecked(0x12a), ::quic::VarInt::unchecked(0), "", ::quic::endpoint::Location::Local), 1,
       "BadCertificate"},
      {E::transport(::quic::VarInt::unchecked(0x128), ::quic::VarInt::unchecked(0), "", ::quic::endpoint::Location::Remote), 1,
       "HandshakeFailure"},
      {E::transport(::quic::VarInt::unchecked(0x100), ::quic::VarInt::unchecked(0), "", ::quic::endpoint::Location::Remote), 1,
       "CloseNotify"},
      {E::transport(::quic::VarInt::unchecked(0x1ff), ::quic::VarInt::unchecked(0), "", ::quic::endpoint::Location::Remote), 1, ""},
      {E::transport(::quic::VarInt::unchecked(0xff), ::quic::VarInt::unchecked(0), "", ::quic::endpoint::Location::Remote), 0, ""},
      {E::transport(::quic::VarInt::unchecked(0x200), ::quic::VarInt::unchecked(0), "", ::quic::endpoint::Location::Remote), 0, ""},
      {E::transport(::quic::VarInt::unchecked(0x2), ::quic::VarInt::unchecked(0), "", ::quic::endpoint::Location::Remote), 0, ""},
      {E::max_handshake_duration_exceeded(::quic::Duration::from_secs(10)), 0, ""},
      {E::of(E::Kind::IdleTimerExpired), 0, ""},
      {E::of(E::Kind::StatelessReset), 0, ""},
      {E::closed(::quic::endpoint::Location::Remote), 0, ""},
      {E::application(::quic::application::Error{::quic::VarInt::unchecked(0)}, ::quic::endpoint::Location::Remote), 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error.display());
    ConnectorError e = connector_error_from_connection_error(c.error, std::nullopt);
    EXPECT_EQ(e.code(), c.code) << e.text();
    if (c.code == 0) {
      // The library's words are kept after the kind.
      EXPECT_EQ(e.text(), "cannot connect a new stream: endpoint is unreachable: " + c.error.display());
      continue;
    }
    const auto &h = std::get<transport::HandshakeError>(e.value());
    const auto &q = std::get<transport::HandshakeError::QuicTls>(h.kind());
    EXPECT_EQ(q.alert.code, static_cast<std::uint8_t>(c.error.code.value() & 0xff));
    if (!c.alert.empty()) {
      EXPECT_THAT(e.text(), HasSubstr("alert: " + c.alert));
    }
  }
}

}  // namespace
}  // namespace wuk::quic

namespace wuk::quic::test_ids {

// Connector numbers are one count across connector kinds, the connector
// says "New" when it is made, and a first connect that fails once the
// verifier exists still freezes the identity and the verification switch.
TEST(QuicConnector, OneCountOfIdsAndSettingsFrozenByAFailedConnect) {
  auto ws_cfg = websocket::WebSocketConnectorConfigBuilder::create(
                    websocket::DirectDestination{*net::SocketAddr::parse("127.0.0.1:9")},
                    tls::ServerName::parse("localhost").value())
                    .with_path(websocket::WebSocketUrlPath::create("/ws").value())
                    .without_validation()
                    .build();
  ASSERT_TRUE(ws_cfg.is_ok());
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  websocket::WebSocketConnector ws(std::move(ws_cfg.value()));
  // Only TLS 1.2 suites: no QUIC TLS configuration can be made from them.
  auto connector = QuicConnectorConfigBuilder::builder(*net::SocketAddr::parse("127.0.0.1:9"))
                       .with_server_name(net::ServerName::parse("localhost").value())
                       .with_ciphers({tls::CipherSuite::TLS12_ECDHE_RSA_AES_128_GCM})
                       .with_connect_timeout(io::Duration::from_secs(2))
                       .build_connector();
  EXPECT_EQ(connector->id(), ws.id() + 1);
  bool said_new = false;
  for (const std::string &m : logs.take_messages(transport::LOG_TARGET))
    said_new = said_new || m.find("New") != std::string::npos;
  EXPECT_TRUE(said_new);
  auto failed = rt::runtime().block_on(connector->connect());
  ASSERT_TRUE(failed.is_err());
  auto later = connector->set_identity(std::nullopt);
  ASSERT_TRUE(later.is_err());
  EXPECT_EQ(later.error(), "cannot alter connector (identity) after first connect");
  auto no_validation = connector->set_dangerous_no_validation(true);
  ASSERT_TRUE(no_validation.is_err());
  EXPECT_EQ(no_validation.error(), "cannot alter connector (dangerous no validation) after first connect");
}

}  // namespace wuk::quic::test_ids
