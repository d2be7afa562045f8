#include <gtest/gtest.h>

#include "stream/dyn_network_connector.h"

namespace wuk::transport {
namespace {

// A connector of either kind, as the QUIC and WebSocket transports provide.
class FakeConnector final : public NetworkConnector {
 public:
  explicit FakeConnector(std::string url) : url_(std::move(url)) {}
  ConnectorSettings &settings() override { return settings_; }
  std::string url() const override { return url_; }

 private:
  std::string url_;
  ConnectorSettings settings_;
};

DynNetworkConnector::Parsers parsers() {
  DynNetworkConnector::Parsers p;
  p.quic = [](std::string_view url) -> Result<std::unique_ptr<NetworkConnector>, std::string> {
    if (url.find("bad") != std::string_view::npos) return err(std::string("port missing"));
    return std::unique_ptr<NetworkConnector>(new FakeConnector("quic://example.org:443"));
  };
  p.websocket = [](std::string_view url) -> Result<std::unique_ptr<NetworkConnector>, std::string> {
    if (url.find("bad") != std::string_view::npos) return err(std::string("host missing"));
    return std::unique_ptr<NetworkConnector>(new FakeConnector("wss://example.org:443/zul"));
  };
  return p;
}

TEST(DynNetworkConnector, SchemeChoosesTheKind) {
  auto q = DynNetworkConnector::from_url("quic://example.org:443", parsers());
  ASSERT_TRUE(q.is_ok());
  EXPECT_EQ(q.value().kind(), DynNetworkConnector::Kind::Quic);
  EXPECT_EQ(q.value().url().rfind("quic://", 0), 0u);
  auto w = DynNetworkConnector::from_url("wss://example.org/zul", parsers());
  ASSERT_TRUE(w.is_ok());
  EXPECT_EQ(w.value().url().rfind("wss://", 0), 0u);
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

TEST(DynNetworkConnector, SettingsChangeOnlyBeforeFirstConnect) {
  auto c = DynNetworkConnector::from_url("quic://example.org:443", parsers());
  ASSERT_TRUE(c.is_ok());
  DynNetworkConnector conn = std::move(c.value());
  auto identity = [](const char *host) {
    auto ready = tls::SelfSignedIdentityBuilder::with_subject_alt_names({tls::ServerName::parse(host).value()})
                     .with_not_before_now_utc()
                     .with_offset_days(1);
    return std::move(ready.value()).build();
  };
  Identity second = identity("two.example.org");
  const auto second_digest = second.chain().end_entity().digest();
  ASSERT_TRUE(conn.set_identity(identity("one.example.org")).is_ok());
  ASSERT_TRUE(conn.set_identity(std::move(second)).is_ok());
  EXPECT_EQ(conn.inner().settings().identity()->chain().end_entity().digest(), second_digest);
  ASSERT_TRUE(conn.dangerous_with_no_validation().is_ok());
  conn.inner().settings().mark_connected();
  auto refused = conn.set_identity(identity("three.example.org"));
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().text(), "cannot alter connector (identity) after first connect");
  EXPECT_EQ(conn.inner().settings().identity()->chain().end_entity().digest(), second_digest);
  auto refused2 = conn.dangerous_with_no_validation();
  ASSERT_TRUE(refused2.is_err());
  EXPECT_EQ(refused2.error().text(), "cannot alter connector (dangerous no validation) after first connect");
}

}  // namespace
}  // namespace wuk::transport
