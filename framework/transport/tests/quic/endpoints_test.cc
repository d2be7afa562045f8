// The QUIC connector against the QUIC acceptor on loopback, through the
// library's client and server endpoints: streams 0, 4, 8 on one cached
// connection, reliable and unreliable messages both ways, Retry before
// every first Initial (the acceptor's policy), the untrusted certificate
// refused and the pinned one accepted, the acceptor's counters, and the
// close with code 0 when the connector and its streams are gone.
#include <gtest/gtest.h>

#include "quic_test_support.h"
#include "quic/endpoints.h"
#include "quic/context.h"
#include "quic/quic_connection.h"
#include "quic/quic_io.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"

namespace wuk::quic {
namespace {

wire::ApplicationMessage ep_message(std::size_t body, char fill,
                                    wire::DeliveryStrategy s = wire::DeliveryStrategy::Reliable) {
  wire::Metadata m;
  m.delivery_strategy = s;
  return wire::ApplicationMessage(m, MemoryChunks::single(Bytes::copy_from(std::string(body, fill))), MemoryChunks());
}

std::string ep_body(const wire::ApplicationMessage &m) {
  Bytes b = m.body().to_contiguous();
  return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

struct EpSetup {
  std::shared_ptr<QuicAcceptor> acceptor;
  std::shared_ptr<QuicConnector> connector;
  tls::Digest pin;
};

rt::Task<std::shared_ptr<EpSetup>> ep_start(bool pin, net::IpBindConfig bind = net::IpBindConfig::LocalhostIpv4) {
  auto setup = std::make_shared<EpSetup>();
  tls::Identity id = localhost_test_identity();
  setup->pin = id.chain().digests().front();
  auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(bind, 0)
                 .with_identity(std::move(id))
                 .build();
  auto creating = QuicAcceptor::create(std::move(cfg));
  auto a = co_await std::move(creating);
  EXPECT_TRUE(a.is_ok()) << (a.is_ok() ? std::string() : a.error().display());
  if (a.is_err()) co_return setup;
  setup->acceptor = a.value();
  auto b = QuicConnectorConfigBuilder::builder(setup->acceptor->local_addrs().front())
               .with_server_name(net::ServerName::parse("localhost").value())
               .with_connect_timeout(io::Duration::from_secs(5));
  if (pin) b = std::move(b).with_trusted_certificate(setup->pin);
  setup->connector = std::move(b).build_connector();
  co_return setup;
}

TEST(QuicEndpoints, ConnectorAndAcceptorOnLoopback) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto starting = ep_start(true);
    auto setup = co_await std::move(starting);
    QUIC_TEST_REQUIRE(setup->acceptor);
    std::vector<std::unique_ptr<QuicStream>> clients, servers;
    for (std::uint64_t want = 0; want <= 8; want += 4) {
      auto connecting = setup->connector->connect();
      auto c = co_await std::move(connecting);
      if (c.is_err()) ADD_FAILURE() << c.error().text();
      QUIC_TEST_REQUIRE(c.is_ok());
      EXPECT_EQ(c.value()->proto_id(), want);
      auto writing = c.value()->write_message(ep_message(100, 'a'));
      auto w = co_await std::move(writing);
      EXPECT_TRUE(w.is_ok());
      auto accepting = setup->acceptor->accept();
      auto s = co_await std::move(accepting);
      QUIC_TEST_REQUIRE(s.is_ok());
      EXPECT_EQ(s.value()->proto_id(), want);
      auto reading = s.value()->read_message();
      auto m = co_await std::move(reading);
      QUIC_TEST_REQUIRE(m.is_ok());
      EXPECT_EQ(ep_body(m.value()), std::string(100, 'a'));
      clients.push_back(std::move(c.value()));
      servers.push_back(std::move(s.value()));
    }
    // One connection for all three streams.
    EXPECT_EQ(clients[0]->quic_connection_id(), clients[2]->quic_connection_id());
    EXPECT_EQ(setup->acceptor->metrics().incoming_connections, 1u);
    EXPECT_EQ(setup->acceptor->metrics().accepted_streams, 3u);
    EXPECT_GE(setup->acceptor->metrics().connection_attempts, 1u);
    // The negotiated protocol carries unreliable messages: both ways.
    EXPECT_EQ(clients[0]->capabilities(), transport::Capabilities(transport::Capabilities::UNRELIABLE_SUPPORT));
    for (int i = 0; i < 3; ++i) {
      auto up = clients[1]->write_message(ep_message(500, 'u', wire::DeliveryStrategy::Unreliable));
      auto wu = co_await std::move(up);
      EXPECT_TRUE(wu.is_ok());
      auto down = servers[1]->write_message(ep_message(400, 'd', wire::DeliveryStrategy::Unreliable));
      auto wd = co_await std::move(down);
      EXPECT_TRUE(wd.is_ok());
    }
    for (int i = 0; i < 3; ++i) {
      auto r1 = servers[1]->read_message();
      auto a = co_await std::move(r1);
      QUIC_TEST_REQUIRE(a.is_ok());
      EXPECT_EQ(ep_body(a.value()), std::string(500, 'u'));
      auto r2 = clients[1]->read_message();
      auto b = co_await std::move(r2);
      QUIC_TEST_REQUIRE(b.is_ok());
      EXPECT_EQ(ep_body(b.value()), std::string(400, 'd'));
    }
    // The server's chain reached the client.
    EXPECT_TRUE(clients[0]->peer_certificates().has_value());

    // Streams and connector gone: the server sees the close with code 0.
    ConnectionHandle server_conn = servers[0]->connection();
    auto closed = io::quic_connection_close_error(*server_conn);
    clients.clear();
    setup->connector.reset();
    auto waiting = closed.get();
    auto bounded = rt::timeout(std::chrono::seconds(10), std::move(waiting));
    auto e = co_await std::move(bounded);
    QUIC_TEST_REQUIRE(e.has_value());
    EXPECT_EQ(e->kind, ::quic::connection::Error::Kind::Application);
    EXPECT_EQ(e->app_error.code.value(), 0u);
  }());
}

TEST(QuicEndpoints, UntrustedCertificateIsRefused) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto starting = ep_start(false);
    auto setup = co_await std::move(starting);
    QUIC_TEST_REQUIRE(setup->acceptor);
    auto connecting = setup->connector->connect();
    auto c = co_await std::move(connecting);
    QUIC_TEST_REQUIRE(c.is_err());
    EXPECT_EQ(c.error().code(), 1) << c.error().text();  // a handshake error
  }());
}

// No protocol in common: the acceptor refuses the handshake and accepts no
// connection.
TEST(QuicEndpoints, NoCommonProtocolIsRefused) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                   .with_identity(localhost_test_identity())
                   .build();
    cfg.set_supported_alpns(std::vector<ApplicationProtocol>(1, ApplicationProtocol::Fwx10));
    auto creating = QuicAcceptor::create(std::move(cfg));
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());
    auto connector = QuicConnectorConfigBuilder::builder(a.value()->local_addrs().front())
                         .with_server_name(net::ServerName::parse("localhost").value())
                         .with_dangerous_no_validation()
                         .with_supported_alpns(std::vector<ApplicationProtocol>(1, ApplicationProtocol::Zul20Basic))
                         .build_connector();
    auto connecting = connector->connect();
    auto c = co_await std::move(connecting);
    QUIC_TEST_REQUIRE(c.is_err());
    // The close our server sends discloses only handshake_failure (the
    // production formatter's form of no_application_protocol).
    const std::string text = c.error().text();
    EXPECT_TRUE(text.find("alert: HandshakeFailure") != std::string::npos ||
                text.find("alert: NoApplicationProtocol") != std::string::npos)
        << text;
    EXPECT_EQ(a.value()->metrics().incoming_connections, 0u);
  }());
}

// The throttler admits one attempt: the second connector's attempts are
// dropped and counted as refused.
TEST(QuicEndpoints, ThrottlerRefusalsAreCounted) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto throttler = net::ThrottlerBuilder().with_rate_hz(0.001).with_burst(1).build();
    QUIC_TEST_REQUIRE(throttler.is_ok());
    auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                   .with_identity(localhost_test_identity())
                   .with_throttler(std::move(throttler.value()))
                   .build();
    auto creating = QuicAcceptor::create(std::move(cfg));
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());
    auto make = [&] {
      return QuicConnectorConfigBuilder::builder(a.value()->local_addrs().front())
          .with_server_name(net::ServerName::parse("localhost").value())
          .with_dangerous_no_validation()
          .with_connect_timeout(io::Duration::from_millis(700))
          .build_connector();
    };
    auto first = make();
    auto c1 = first->connect();
    auto r1 = co_await std::move(c1);
    EXPECT_TRUE(r1.is_ok());
    auto second = make();
    auto c2 = second->connect();
    auto r2 = co_await std::move(c2);
    EXPECT_TRUE(r2.is_err());
    const auto m = a.value()->metrics();
    EXPECT_GE(m.refused_connections, 1u);
    EXPECT_GE(m.connection_attempts, m.refused_connections + 1);
    // Made once; incoming only once an accept takes it.
    EXPECT_EQ(m.started_connections, 1u);
  }());
}


// The active path's metrics of a stream's connection (its MTU is the
// largest datagram payload the path has confirmed).
QuicConnectionMetrics ep_metrics(const QuicStream &s) {
  QuicConnectionMetrics m;
  auto q = s.connection()->query_context([&](ConnectionContext &x) { m = x.metrics_of_active_path(); });
  EXPECT_TRUE(q.is_ok());
  return m;
}

// On loopback both ends search up to the loopback MTU: 64 KiB messages
// cross in datagrams of about 16 KiB (a 1228-byte MTU takes 55 datagrams
// for each), whole and in order, both ways, over IPv4 and IPv6.
TEST(QuicEndpoints, LoopbackPathsCarryLargeDatagrams) {
  for (auto bind : {net::IpBindConfig::LocalhostIpv4, net::IpBindConfig::LocalhostIpv6}) {
    SCOPED_TRACE(bind == net::IpBindConfig::LocalhostIpv4 ? "127.0.0.1" : "::1");
    rt::runtime().block_on([](net::IpBindConfig at) -> rt::Task<void> {
      auto starting = ep_start(true, at);
      auto setup = co_await std::move(starting);
      QUIC_TEST_REQUIRE(setup->acceptor);
      auto connecting = setup->connector->connect();
      auto c = co_await std::move(connecting);
      if (c.is_err()) ADD_FAILURE() << c.error().text();
      QUIC_TEST_REQUIRE(c.is_ok());
      c.value()->mark_peer_as_trusted();
      constexpr int kCount = 48;
      constexpr std::size_t kLen = 64 * 1024;
      std::unique_ptr<QuicStream> server;
      for (int i = 0; i < kCount; ++i) {
        const char fill = static_cast<char>('a' + i % 26);
        auto writing = c.value()->write_message(ep_message(kLen, fill));
        auto w = co_await std::move(writing);
        EXPECT_TRUE(w.is_ok());
        if (!server) {
          auto accepting = setup->acceptor->accept();
          auto s = co_await std::move(accepting);
          QUIC_TEST_REQUIRE(s.is_ok());
          server = std::move(s.value());
          server->mark_peer_as_trusted();
        }
        auto reading = server->read_message();
        auto m = co_await std::move(reading);
        QUIC_TEST_REQUIRE(m.is_ok());
        EXPECT_EQ(ep_body(m.value()), std::string(kLen, fill)) << "message " << i;
        // And back.
        auto answering = server->write_message(ep_message(kLen, static_cast<char>(fill - 32)));
        auto a = co_await std::move(answering);
        EXPECT_TRUE(a.is_ok());
        auto back = c.value()->read_message();
        auto b = co_await std::move(back);
        QUIC_TEST_REQUIRE(b.is_ok());
        EXPECT_EQ(ep_body(b.value()), std::string(kLen, static_cast<char>(fill - 32))) << "answer " << i;
      }
      const std::uint64_t ipv4_payload = io::kLoopbackMaxMtu - 28;
      for (const QuicStream *end : {static_cast<const QuicStream *>(c.value().get()), static_cast<const QuicStream *>(server.get())}) {
        const QuicConnectionMetrics m = ep_metrics(*end);
        EXPECT_GE(m.mtu, 16000u);
        EXPECT_LE(m.mtu, ipv4_payload);
        // 3 MiB each way: well under a tenth of the datagrams 1200 bytes
        // of payload would take, acknowledgements and probes included.
        EXPECT_LT(m.packets_sent, 2u * kCount * kLen / 1200 / 10) << m.display();
        EXPECT_EQ(m.packets_lost, 0u) << m.display();
      }
    }(bind));
  }
}

}  // namespace
}  // namespace wuk::quic
