#include "session/model/network_settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zul::viewer::session {
namespace {

struct NetworkSettingsFixture : ::testing::Test {
  zul::test::TempDir dir;
  UserDefaults defaults{dir / "defaults.ini"};
  MemorySecretStore secrets;
  Preferences preferences{CommandLineOptions{}, defaults, secrets};
  int completed = 0;
  NetworkSettingsModel sheet() {
    return NetworkSettingsModel(preferences, [this] { ++completed; });
  }
};

TEST_F(NetworkSettingsFixture, OpensWithTheStoredValuesAndShowsRowsByState) {
  auto s = sheet();
  EXPECT_EQ(s.transport, Transport::Auto);
  EXPECT_EQ(s.webPort, 8443);
  EXPECT_EQ(s.quicPort, 8443);
  EXPECT_EQ(s.proxyType, Proxy::System);
  EXPECT_FALSE(s.shows_proxy_host());
  s.proxyType = Proxy::Socksv5;
  EXPECT_TRUE(s.shows_proxy_host());
  EXPECT_EQ(s.proxyHostname, "127.0.0.1");
  EXPECT_EQ(s.proxyPort, 1080);
  EXPECT_FALSE(s.shows_credentials());
  s.proxyRequirePassword = true;
  EXPECT_TRUE(s.shows_credentials());

  for (const auto &[t, udp] : std::vector<std::pair<Transport, bool>>{
           {Transport::Auto, true}, {Transport::Websocket, false}, {Transport::Quic, true}}) {
    s.transport = t;
    EXPECT_EQ(s.shows_udp_port(), udp);
    EXPECT_FALSE(s.transport_description().empty());
  }
  EXPECT_EQ(NetworkSettingsModel::transport_options()[1].second, "TCP");
  EXPECT_EQ(NetworkSettingsModel::proxy_options().size(), 5u);
}

TEST_F(NetworkSettingsFixture, ApplyWritesAllNineWithTheSheetsPortWinning) {
  auto s = sheet();
  s.proxyType = Proxy::Http;  // the field still shows 1080
  s.proxyHostname = "proxy.example";
  s.apply();
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(preferences.proxy_type(), Proxy::Http);
  EXPECT_EQ(preferences.proxy_port(), 1080);

  auto hidden = sheet();
  hidden.proxyType = Proxy::None;
  hidden.proxyUsername = "ann";
  hidden.proxyPassword = "secret";
  hidden.apply();
  EXPECT_EQ(preferences.proxy_hostname(), "proxy.example");
  EXPECT_EQ(preferences.proxy_username(), "ann");
  EXPECT_EQ(preferences.proxy_password(), "secret");
}

TEST_F(NetworkSettingsFixture, CancelTouchesNothing) {
  auto s = sheet();
  s.transport = Transport::Quic;
  s.webPort = 1;
  s.proxyType = Proxy::Https;
  s.proxyHostname = "x";
  s.cancel();
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(preferences.transport(), Transport::Auto);
  EXPECT_EQ(preferences.web_port(), 8443);
  EXPECT_EQ(preferences.proxy_type(), Proxy::System);
}

TEST_F(NetworkSettingsFixture, PortFieldsAndStepper) {
  std::int64_t port = 8443;
  NetworkSettingsModel::commit_port_text(port, "abc");
  EXPECT_EQ(port, 8443);
  NetworkSettingsModel::commit_port_text(port, "12.5");
  EXPECT_EQ(port, 8443);
  NetworkSettingsModel::commit_port_text(port, " 9000 ");
  EXPECT_EQ(port, 9000);
  port = 1;
  NetworkSettingsModel::step_port(port, -1);
  EXPECT_EQ(port, 1);
  port = 65535;
  NetworkSettingsModel::step_port(port, +1);
  EXPECT_EQ(port, 65535);

  // 70000 typed: Apply is disabled and nothing is stored.
  auto s = sheet();
  NetworkSettingsModel::commit_port_text(s.webPort, "70000");
  EXPECT_EQ(s.webPort, 70000);
  EXPECT_FALSE(s.can_apply());
  s.apply();
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(preferences.web_port(), 8443);
  s.webPort = 65535;
  EXPECT_TRUE(s.can_apply());
}

}  // namespace
}  // namespace zul::viewer::session
