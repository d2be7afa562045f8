// The TLS settings of the QUIC connector and acceptor on loopback: client
// certificates against the acceptor's client authentication (a certificate
// of the trusted CA accepted, none, an unknown issuer's and a revoked one
// refused), the configured cipher suites reaching both ends, and an
// identity reload taken by new connections only.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quic_test_support.h"
#include "quic/endpoints.h"
#include "quic/quic_connection.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"

namespace wuk::quic {
namespace {

std::string et_pki(const std::string &name) { return std::string(ZUL_TLS_PKI_DIR) + "/" + name; }

std::string et_read(const std::string &name) {
  std::ifstream in(et_pki(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

tls::Certificate et_cert(const std::string &name) { return tls::certificates_from_pem(et_read(name)).value()[0]; }

tls::Identity et_load(const std::string &name) {
  auto r = rt::runtime().block_on(tls::Identity::load_pemfiles(et_pki(name + ".pem"), et_pki(name + ".key")));
  EXPECT_TRUE(r.is_ok()) << name;
  return std::move(r.value());
}

wire::ApplicationMessage et_message(const std::string &body) {
  return wire::ApplicationMessage(wire::Metadata{}, MemoryChunks::single(Bytes::copy_from(body)), MemoryChunks());
}

std::string et_body(const wire::ApplicationMessage &m) {
  Bytes b = m.body().to_contiguous();
  return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

QuicConnectorConfigBuilder::Ready et_connector(const std::shared_ptr<QuicAcceptor> &a) {
  return QuicConnectorConfigBuilder::builder(a->local_addrs().front())
      .with_server_name(net::ServerName::parse("localhost").value())
      .with_connect_timeout(io::Duration::from_secs(5));
}

QuicAcceptorConfig et_acceptor_config(tls::Identity id) {
  return QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
      .with_identity(std::move(id))
      .build();
}

// One message up the stream and the acceptor's side of it.
rt::Task<std::unique_ptr<QuicStream>> et_round_trip(std::shared_ptr<QuicAcceptor> a, QuicStream &c, std::string body) {
  auto writing = c.write_message(et_message(body));
  auto w = co_await std::move(writing);
  EXPECT_TRUE(w.is_ok());
  auto accepting = a->accept();
  auto bounded = rt::timeout(std::chrono::seconds(10), std::move(accepting));
  auto s = co_await std::move(bounded);
  if (!s || s->is_err()) {
    ADD_FAILURE() << "no stream accepted";
    co_return nullptr;
  }
  std::unique_ptr<QuicStream> stream = std::move(s->value());
  auto reading = rt::timeout(std::chrono::seconds(10), stream->read_message());
  auto m = co_await std::move(reading);
  if (!m || m->is_err()) {
    ADD_FAILURE() << "no message on the accepted stream";
    co_return nullptr;
  }
  EXPECT_EQ(et_body(m->value()), body);
  co_return stream;
}

// The acceptor requires a certificate of the test CA (or one pinned by its
// digest) and refuses the revoked one; each case is a new connector
// presenting its own identity.
TEST(QuicEndpointsTls, ClientCertificatesAcceptedAndRefused) {
  struct Case {
    const char *name;
    const char *identity;  // "" for none
    bool accepted;
  };
  const Case cases[] = {
      {"signed by the CA", "client", true},
      {"no certificate", "", false},
      {"unknown issuer", "self", false},
      {"revoked", "revoked", false},
      {"pinned by digest", "selfclient", true},
  };
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                   .with_identity(localhost_test_identity())
                   .with_client_authentication({et_cert("ca.pem")},
                                               tls::crls_from_pem(et_read("crl_revoked.pem")).value(),
                                               {et_cert("selfclient.pem").digest()});
    QUIC_TEST_REQUIRE(cfg.is_ok());
    auto creating = QuicAcceptor::create(std::move(cfg.value()).build());
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      auto b = et_connector(a.value()).with_dangerous_no_validation();
      if (*c.identity) b = std::move(b).with_identity(et_load(c.identity));
      auto connector = std::move(b).build_connector();
      auto connecting = connector->connect();
      auto r = co_await std::move(connecting);
      if (!c.accepted) {
        EXPECT_TRUE(r.is_err());
        if (r.is_err()) {
          EXPECT_EQ(r.error().code(), 1) << r.error().text();  // a handshake error
        }
        continue;
      }
      if (r.is_err()) ADD_FAILURE() << r.error().text();
      QUIC_TEST_REQUIRE(r.is_ok());
      auto trip = et_round_trip(a.value(), *r.value(), "mutual");
      auto server = co_await std::move(trip);
      QUIC_TEST_REQUIRE(server);
      // The acceptor's stream knows the client by its certificate.
      QUIC_TEST_REQUIRE(server->peer_certificates().has_value());
      EXPECT_EQ(server->peer_certificates()->digests().front(), et_cert(std::string(c.identity) + ".pem").digest());
    }
    // Only the accepted clients' connections were handed out.
    EXPECT_EQ(a.value()->metrics().incoming_connections, 2u);
  }());
}

// Revocation lists reloaded into a running acceptor judge the clients that
// connect afterwards: the revoked client gets in under the empty list, is
// refused once the list naming it is loaded, and gets in again after the
// empty list is back. An acceptor without client authentication drops the
// lists and keeps taking clients.
TEST(QuicEndpointsTls, RevocationListsReloadedForLaterClients) {
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                   .with_identity(localhost_test_identity())
                   .with_client_authentication({et_cert("ca.pem")},
                                               tls::crls_from_pem(et_read("crl_empty.pem")).value(), {});
    QUIC_TEST_REQUIRE(cfg.is_ok());
    auto creating = QuicAcceptor::create(std::move(cfg.value()).build());
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());
    auto plain = QuicAcceptor::create(et_acceptor_config(localhost_test_identity()));
    auto open = co_await std::move(plain);
    QUIC_TEST_REQUIRE(open.is_ok());
    const struct {
      const char *lists;  // loaded before the client connects
      bool accepted;
    } steps[] = {{"crl_empty.pem", true}, {"crl_revoked.pem", false}, {"crl_empty.pem", true}};
    for (const auto &step : steps) {
      SCOPED_TRACE(step.lists);
      const auto lists = tls::crls_from_pem(et_read(step.lists)).value();
      a.value()->reload_client_auth_crls(lists);
      open.value()->reload_client_auth_crls(lists);
      for (auto *acceptor : {&a.value(), &open.value()}) {
        const bool checks_clients = acceptor == &a.value();
        auto connector =
            et_connector(*acceptor).with_dangerous_no_validation().with_identity(et_load("revoked")).build_connector();
        auto connecting = connector->connect();
        auto r = co_await std::move(connecting);
        EXPECT_EQ(r.is_ok(), step.accepted || !checks_clients) << (r.is_err() ? r.error().text() : "connected");
        if (r.is_err()) continue;
        auto trip = et_round_trip(*acceptor, *r.value(), "after reload");
        auto server = co_await std::move(trip);
        EXPECT_TRUE(server);
      }
    }
  }());
}

// Without client authentication a client's identity is never asked for:
// the connection works and the acceptor sees no client chain.
TEST(QuicEndpointsTls, IdentityWithoutClientAuthentication) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto creating = QuicAcceptor::create(et_acceptor_config(localhost_test_identity()));
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());
    auto connector = et_connector(a.value()).with_dangerous_no_validation().with_identity(et_load("client")).build_connector();
    auto connecting = connector->connect();
    auto r = co_await std::move(connecting);
    QUIC_TEST_REQUIRE(r.is_ok());
    auto trip = et_round_trip(a.value(), *r.value(), "plain");
    auto server = co_await std::move(trip);
    QUIC_TEST_REQUIRE(server);
    EXPECT_FALSE(server->peer_certificates().has_value());
  }());
}

// A server restricted to one suite and a client offering only another: the
// server refuses with handshake_failure; one suite in common connects.
TEST(QuicEndpointsTls, CipherSuitesReachBothEnds) {
  using S = tls::CipherSuite;
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto cfg = et_acceptor_config(localhost_test_identity());
    cfg.set_ciphers({S::TLS13_AES_128_GCM_SHA256});
    auto creating = QuicAcceptor::create(std::move(cfg));
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());

    auto other = et_connector(a.value()).with_dangerous_no_validation().with_ciphers({S::TLS13_CHACHA20_POLY1305_SHA256});
    auto refused = std::move(other).build_connector();
    auto c1 = refused->connect();
    auto r1 = co_await std::move(c1);
    QUIC_TEST_REQUIRE(r1.is_err());
    EXPECT_EQ(r1.error().code(), 1) << r1.error().text();
    EXPECT_NE(r1.error().text().find("alert: HandshakeFailure"), std::string::npos) << r1.error().text();
    EXPECT_EQ(a.value()->metrics().incoming_connections, 0u);

    auto common = et_connector(a.value())
                      .with_dangerous_no_validation()
                      .with_ciphers({S::TLS13_CHACHA20_POLY1305_SHA256, S::TLS12_ECDHE_ECDSA_AES_128_GCM,
                                     S::TLS13_AES_128_GCM_SHA256})
                      .build_connector();
    auto c2 = common->connect();
    auto r2 = co_await std::move(c2);
    if (r2.is_err()) ADD_FAILURE() << r2.error().text();
  }());
}

// Lists with no suite QUIC can use: the acceptor is not created, the
// connector cannot open a connection.
TEST(QuicEndpointsTls, OnlyTls12SuitesAreRefused) {
  using S = tls::CipherSuite;
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto bad = et_acceptor_config(localhost_test_identity());
    bad.set_ciphers({S::TLS12_ECDHE_ECDSA_AES_128_GCM, S::TLS12_ECDHE_RSA_CHACHA20});
    auto failing = QuicAcceptor::create(std::move(bad));
    auto f = co_await std::move(failing);
    QUIC_TEST_REQUIRE(f.is_err());
    // The TLS layer refuses the configuration before any listener exists.
    EXPECT_EQ(f.error().display(), "invalid server TLS configuration: no usable cipher suites configured");

    auto creating = QuicAcceptor::create(et_acceptor_config(localhost_test_identity()));
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());
    auto connector =
        et_connector(a.value()).with_dangerous_no_validation().with_ciphers({S::TLS12_ECDHE_RSA_AES_256_GCM}).build_connector();
    auto connecting = connector->connect();
    auto r = co_await std::move(connecting);
    QUIC_TEST_REQUIRE(r.is_err());
    // The kind first, then the reason the endpoint could not be reached.
    EXPECT_EQ(r.error().text(), "cannot connect a new stream: endpoint is unreachable: no usable cipher suites configured");
    EXPECT_EQ(a.value()->metrics().connection_attempts, 0u);
  }());
}

// After a reload new handshakes present the new identity (a client pinned
// to the old one is refused, one pinned to the new one connects); the
// connection made before keeps working.
TEST(QuicEndpointsTls, IdentityReloadTakenByNewConnections) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    tls::Identity first = localhost_test_identity();
    tls::Identity second = localhost_test_identity();
    const tls::Digest first_pin = first.chain().digests().front();
    const tls::Digest second_pin = second.chain().digests().front();
    QUIC_TEST_REQUIRE(!(first_pin == second_pin));
    auto creating = QuicAcceptor::create(et_acceptor_config(std::move(first)));
    auto a = co_await std::move(creating);
    QUIC_TEST_REQUIRE(a.is_ok());
    EXPECT_EQ(a.value()->local_certificate_chain().front().digest(), first_pin);

    auto before = et_connector(a.value()).with_trusted_certificate(first_pin).build_connector();
    auto c1 = before->connect();
    auto r1 = co_await std::move(c1);
    QUIC_TEST_REQUIRE(r1.is_ok());
    auto t1 = et_round_trip(a.value(), *r1.value(), "before");
    auto s1 = co_await std::move(t1);
    QUIC_TEST_REQUIRE(s1);

    a.value()->reload_identity(std::move(second));
    EXPECT_EQ(a.value()->local_certificate_chain().front().digest(), second_pin);

    auto old_pin = et_connector(a.value()).with_trusted_certificate(first_pin).build_connector();
    auto c2 = old_pin->connect();
    auto r2 = co_await std::move(c2);
    QUIC_TEST_REQUIRE(r2.is_err());
    EXPECT_EQ(r2.error().code(), 1) << r2.error().text();

    auto new_pin = et_connector(a.value()).with_trusted_certificate(second_pin).build_connector();
    auto c3 = new_pin->connect();
    auto r3 = co_await std::move(c3);
    if (r3.is_err()) ADD_FAILURE() << r3.error().text();
    QUIC_TEST_REQUIRE(r3.is_ok());
    EXPECT_EQ(r3.value()->peer_certificates()->digests().front(), second_pin);
    // Its stream is taken now, so the next accept can only be the first
    // connection's.
    auto t3 = et_round_trip(a.value(), *r3.value(), "new");
    auto s3 = co_await std::move(t3);
    QUIC_TEST_REQUIRE(s3);

    // The first connection: still up, its certificate unchanged, a new
    // stream on it and messages both ways.
    auto c4 = before->connect();
    auto r4 = co_await std::move(c4);
    QUIC_TEST_REQUIRE(r4.is_ok());
    EXPECT_EQ(r4.value()->quic_connection_id(), r1.value()->quic_connection_id());
    EXPECT_EQ(r4.value()->peer_certificates()->digests().front(), first_pin);
    auto t4 = et_round_trip(a.value(), *r4.value(), "after");
    auto s4 = co_await std::move(t4);
    QUIC_TEST_REQUIRE(s4);
    auto down = s1->write_message(et_message("down"));
    auto wd = co_await std::move(down);
    EXPECT_TRUE(wd.is_ok());
    auto reading = rt::timeout(std::chrono::seconds(10), r1.value()->read_message());
    auto m = co_await std::move(reading);
    QUIC_TEST_REQUIRE(m.has_value());
    QUIC_TEST_REQUIRE(m->is_ok());
    EXPECT_EQ(et_body(m->value()), "down");
  }());
}

}  // namespace
}  // namespace wuk::quic
