// The dynamic network connector over the real QUIC and WebSocket connectors:
// its settings reach the connector it holds, and refuse once that connector
// has connected.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quic/dyn_connector.h"
#include "quic/endpoints.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/dyn_network_connector.h"
#include "wuk/tls/identity.h"
#include "wuk/websocket/connector.h"
#include "wuk/websocket/dyn_connector.h"

namespace wuk::transport {
namespace {

// Nothing listens on the discard port of the loopback: a connect there fails
// at once, after the connector has frozen its settings.
constexpr const char *kNobody = "127.0.0.1:9";

Identity identity(const char *host) {
  auto ready = tls::SelfSignedIdentityBuilder::with_subject_alt_names({tls::ServerName::parse(host).value()})
                   .with_not_before_now_utc()
                   .with_offset_days(1);
  return std::move(ready.value()).build();
}

std::shared_ptr<quic::QuicConnector> quic_connector() {
  // Only TLS 1.2 suites: the connect stops at its TLS configuration, right
  // after the settings were frozen.
  return quic::QuicConnectorConfigBuilder::builder(*net::SocketAddr::parse(kNobody))
      .with_server_name(net::ServerName::parse("localhost").value())
      .with_ciphers({tls::CipherSuite::TLS12_ECDHE_RSA_AES_128_GCM})
      .with_connect_timeout(quic::io::Duration::from_secs(2))
      .build_connector();
}

std::unique_ptr<websocket::WebSocketConnector> websocket_connector() {
  auto cfg = websocket::WebSocketConnectorConfigBuilder::create(
                 websocket::DirectDestination{*net::SocketAddr::parse(kNobody)},
                 tls::ServerName::parse("localhost").value())
                 .with_path(websocket::WebSocketUrlPath::create("/zul").value())
                 .build();
  EXPECT_TRUE(cfg.is_ok());
  return std::make_unique<websocket::WebSocketConnector>(std::move(cfg.value()));
}

// What the held connector's own configuration says, and its first connect.
struct Held {
  std::string kind;
  DynNetworkConnector dyn;
  std::function<const std::optional<tls::Identity> &()> identity;
  std::function<bool()> no_validation;
  std::function<bool()> connect_fails;
  std::string url;
};

Held held_quic() {
  auto c = quic_connector();
  const std::string url = c->url();
  return Held{"quic",
              quic::dyn_network_connector(c),
              [c]() -> const std::optional<tls::Identity> & { return c->config().identity; },
              [c] { return c->config().dangerous_no_validation; },
              [c] { return rt::runtime().block_on(c->connect()).is_err(); },
              url};
}

Held held_websocket() {
  auto owned = websocket_connector();
  websocket::WebSocketConnector *c = owned.get();  // held by the dynamic connector from here on
  const std::string url = c->url();
  return Held{"wss",
              websocket::dyn_network_connector(std::move(owned)),
              [c]() -> const std::optional<tls::Identity> & { return c->config().identity; },
              [c] { return c->config().no_validation; },
              [c] { return rt::runtime().block_on(c->connect()).is_err(); },
              url};
}

TEST(DynNetworkConnector, SettingsReachTheHeldConnectorUntilItsFirstConnect) {
  for (auto make : {held_quic, held_websocket}) {
    Held h = make();
    SCOPED_TRACE(h.kind);
    EXPECT_EQ(h.dyn.url(), h.url);
    EXPECT_EQ(h.dyn.url().rfind(h.kind + "://", 0), 0u);

    Identity second = identity("two.example.org");
    const auto second_digest = second.chain().end_entity().digest();
    ASSERT_TRUE(h.dyn.set_identity(identity("one.example.org")).is_ok());
    ASSERT_TRUE(h.dyn.set_identity(std::move(second)).is_ok());
    ASSERT_TRUE(h.identity().has_value());
    EXPECT_EQ(h.identity()->chain().end_entity().digest(), second_digest);
    EXPECT_FALSE(h.no_validation());
    ASSERT_TRUE(h.dyn.dangerous_with_no_validation().is_ok());
    EXPECT_TRUE(h.no_validation());

    ASSERT_TRUE(h.connect_fails());
    auto refused = h.dyn.set_identity(identity("three.example.org"));
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error().text(), "cannot alter connector (identity) after first connect");
    EXPECT_EQ(h.identity()->chain().end_entity().digest(), second_digest);
    auto refused2 = h.dyn.dangerous_with_no_validation();
    ASSERT_TRUE(refused2.is_err());
    EXPECT_EQ(refused2.error().text(), "cannot alter connector (dangerous no validation) after first connect");
  }
}

TEST(DynNetworkConnector, TheBuilderFormsHandTheConnectorBackOrDropIt) {
  auto c = quic_connector();
  auto built = with_identity(quic::dyn_network_connector(c), identity("one.example.org"));
  ASSERT_TRUE(built.is_ok());
  EXPECT_TRUE(c->config().identity.has_value());
  auto again = with_dangerous_with_no_validation(std::move(built.value()));
  ASSERT_TRUE(again.is_ok());
  EXPECT_TRUE(c->config().dangerous_no_validation);
  ASSERT_TRUE(rt::runtime().block_on(c->connect()).is_err());
  auto refused = with_identity(std::move(again.value()), identity("two.example.org"));
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().text(), "cannot alter connector (identity) after first connect");
  EXPECT_EQ(c.use_count(), 1);  // the refused builder let go of the connector
}

// from_url picks the parser by the scheme and names a failing parse with
// the URL, its password hidden.
DynNetworkConnector::Parsers parsers() {
  DynNetworkConnector::Parsers p;
  p.quic = [](std::string_view url) -> Result<DynNetworkConnector, std::string> {
    if (url.find("bad") != std::string_view::npos) return err(std::string("port missing"));
    return quic::dyn_network_connector(quic_connector());
  };
  p.websocket = [](std::string_view url) -> Result<DynNetworkConnector, std::string> {
    if (url.find("bad") != std::string_view::npos) return err(std::string("host missing"));
    return websocket::dyn_network_connector(websocket_connector());
  };
  return p;
}

TEST(DynNetworkConnector, SchemeChoosesTheKind) {
  auto q = DynNetworkConnector::from_url("quic://localhost:9", parsers());
  ASSERT_TRUE(q.is_ok());
  EXPECT_EQ(q.value().kind(), DynNetworkConnector::Kind::Quic);
  EXPECT_EQ(q.value().url(), "quic://localhost:9");
  auto w = DynNetworkConnector::from_url("wss://localhost:9/zul", parsers());
  ASSERT_TRUE(w.is_ok());
  EXPECT_EQ(w.value().kind(), DynNetworkConnector::Kind::WebSocket);
  EXPECT_EQ(w.value().url(), "wss://localhost:9/zul");
  auto h = DynNetworkConnector::from_url("https://example.org/", parsers());
  ASSERT_TRUE(h.is_err());
  EXPECT_EQ(h.error().text(), "cannot create connector: scheme not supported ('https')");
}

TEST(DynNetworkConnector, ParseErrorsHideThePassword) {
  auto q = DynNetworkConnector::from_url("quic://alice:s3cret@bad.example.org", parsers());
  ASSERT_TRUE(q.is_err());
  EXPECT_EQ(q.error().text(),
            "cannot parse QUIC config from url (url: 'quic://alice:[REDACTED]@bad.example.org'): port missing");
  auto w = DynNetworkConnector::from_url("wss://bob:pw@bad.example.org/p", parsers());
  ASSERT_TRUE(w.is_err());
  EXPECT_EQ(w.error().text(),
            "cannot parse WebSocket config from url (url: 'wss://bob:[REDACTED]@bad.example.org/p'): host missing");
  EXPECT_EQ(SanitizedUrl("wss://example.org/p").text(), "wss://example.org/p");
}

}  // namespace
}  // namespace wuk::transport
