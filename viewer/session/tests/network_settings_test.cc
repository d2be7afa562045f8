/*
 * Checks the network settings model against preferences kept in a temporary defaults file and an
 * in-memory secret store. A sheet is a draft: it loads the stored values when it opens, the tests
 * edit its fields directly, and only an accepted apply writes them back. The fixture's counter
 * shows whether a sheet finished; it rises for an accepted apply and for cancel, and stays put
 * when apply is refused. The static port helpers are also tried on plain numbers and texts,
 * without a sheet.
 */
#include "session/model/network_settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zul::viewer::session {
namespace {

// Members are built in declaration order and the later ones lean on the earlier: defaults needs
// the directory, and preferences takes defaults and secrets. Moving preferences up would hand it
// objects that are not constructed yet.
struct NetworkSettingsFixture : ::testing::Test {
  zul::test::TempDir dir;
  UserDefaults defaults{dir / "defaults.ini"};
  MemorySecretStore secrets;
  Preferences preferences{CommandLineOptions{}, defaults, secrets};
  int completed = 0;
  // Sheets opened in one test share the preferences and the counter, so a sheet opened after an
  // apply starts from what that apply stored.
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
  // Which rows show is worked out from the current fields, so a plain assignment is enough to
  // change the answer.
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
  // The position is pinned along with the label, so reordering the options fails here too.
  EXPECT_EQ(NetworkSettingsModel::transport_options()[1].second, "TCP");
  EXPECT_EQ(NetworkSettingsModel::proxy_options().size(), 5u);
}

TEST_F(NetworkSettingsFixture, ApplyWritesAllNineWithTheSheetsPortWinning) {
  auto s = sheet();
  // Assigning the field bypasses choose_proxy_type, which would have set 8080 for Http, so apply
  // has to store the 1080 on the sheet.
  s.proxyType = Proxy::Http;  // the field still shows 1080
  s.proxyHostname = "proxy.example";
  s.apply();
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(preferences.proxy_type(), Proxy::Http);
  EXPECT_EQ(preferences.proxy_port(), 1080);

  auto hidden = sheet();
  // Fields behind hidden rows are still written. The host is not set on this sheet; it survives
  // because the sheet loaded the one stored by the first apply.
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
  // Apply would have accepted these edits, so it is cancel itself that drops them; the completion
  // still runs once.
  s.cancel();
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(preferences.transport(), Transport::Auto);
  EXPECT_EQ(preferences.web_port(), 8443);
  EXPECT_EQ(preferences.proxy_type(), Proxy::System);
}

TEST_F(NetworkSettingsFixture, PortFieldsAndStepper) {
  std::int64_t port = 8443;
  // Text that is not a whole number leaves the port alone, so "abc" and "12.5" both keep 8443,
  // while blanks around a number are ignored.
  NetworkSettingsModel::commit_port_text(port, "abc");
  EXPECT_EQ(port, 8443);
  NetworkSettingsModel::commit_port_text(port, "12.5");
  EXPECT_EQ(port, 8443);
  NetworkSettingsModel::commit_port_text(port, " 9000 ");
  EXPECT_EQ(port, 9000);
  port = 1;
  // The stepper stops at the ends of 1 to 65535 instead of leaving the range or wrapping round.
  NetworkSettingsModel::step_port(port, -1);
  EXPECT_EQ(port, 1);
  port = 65535;
  NetworkSettingsModel::step_port(port, +1);
  EXPECT_EQ(port, 65535);

  // 70000 typed: Apply is disabled and nothing is stored.
  auto s = sheet();
  // Unlike the stepper, typed text is not clamped: 70000 stays in the field and can_apply is what
  // turns it down.
  NetworkSettingsModel::commit_port_text(s.webPort, "70000");
  EXPECT_EQ(s.webPort, 70000);
  EXPECT_FALSE(s.can_apply());
  s.apply();
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(preferences.web_port(), 8443);
  s.webPort = 65535;
  EXPECT_TRUE(s.can_apply());
}

// What a port field may hold for Apply: a port a person sees must be one; a
// hidden one (the UDP port with TCP, the proxy's without a proxy host) only
// keeps below the top, as it was stored.
TEST_F(NetworkSettingsFixture, PortsThatApply) {
  struct Text {
    const char *text;
    bool port;
  } texts[] = {{"1", true}, {" +443 ", true}, {"65535", true}, {"0", false}, {"-1", false}, {"65536", false},
               {"", false}, {"80a", false}, {"1.5", false}, {"1,5", false}, {"+", false}};
  for (const auto &t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(NetworkSettingsModel::port_text_valid(t.text), t.port);
  }
  struct Case {
    const char *what;
    Transport transport;
    Proxy proxy;
    std::int64_t web, quic, proxy_port;
    bool applies;
  } cases[] = {
      {"the usual ports", Transport::Auto, Proxy::Http, 8443, 8443, 8080, true},
      {"TCP port 0", Transport::Websocket, Proxy::None, 0, 8443, 1080, false},
      {"TCP port -1", Transport::Auto, Proxy::None, -1, 8443, 1080, false},
      {"UDP port 0 shown", Transport::Quic, Proxy::None, 8443, 0, 1080, false},
      {"UDP port 0 hidden", Transport::Websocket, Proxy::None, 8443, 0, 1080, true},
      {"UDP port 70000 hidden", Transport::Websocket, Proxy::None, 8443, 70000, 1080, false},
      {"proxy port 0 shown", Transport::Auto, Proxy::Socksv5, 8443, 8443, 0, false},
      {"proxy port 0 hidden", Transport::Auto, Proxy::System, 8443, 8443, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto s = sheet();
    s.transport = c.transport;
    s.proxyType = c.proxy;
    s.webPort = c.web;
    s.quicPort = c.quic;
    s.proxyPort = c.proxy_port;
    EXPECT_EQ(s.can_apply(), c.applies);
    // The counter runs on across the rows, so each row compares the difference.
    const int before = completed;
    s.apply();
    EXPECT_EQ(completed - before, c.applies ? 1 : 0);
    if (!c.applies) {
      // This holds after earlier rows have applied as well, because the applying rows all store
      // 8443 as the web port.
      EXPECT_EQ(preferences.web_port(), 8443);
    }
  }
}

// A proxy that needs a host applies only with one, written alone; the type
// picked in the list brings its usual port, which Apply then stores.
TEST_F(NetworkSettingsFixture, ProxyHostAndTheTypesPort) {
  struct Case {
    const char *what;
    Proxy proxy;
    const char *host;
    bool applies;
    // Null marks a refused apply, after which before.example must remain; otherwise this is the
    // host expected in the store, with its outer blanks removed.
    const char *stored;
  } cases[] = {
      {"a host", Proxy::Http, "proxy.example", true, "proxy.example"},
      {"blanks around it", Proxy::Socksv5, "  10.0.0.1 ", true, "10.0.0.1"},
      {"none", Proxy::Http, "", false, nullptr},
      {"blanks alone", Proxy::Https, " \t ", false, nullptr},
      {"a blank inside", Proxy::Http, "proxy 3128", false, nullptr},
      {"none, the type needing none", Proxy::System, "", true, ""},
      {"none, no proxy", Proxy::None, "", true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, so that a host stored by an earlier row cannot pass for an untouched
    // one.
    preferences.set_proxy_hostname("before.example");
    auto s = sheet();
    s.proxyType = c.proxy;
    s.proxyHostname = c.host;
    EXPECT_EQ(s.can_apply(), c.applies);
    EXPECT_EQ(s.proxy_host_problem().empty(), c.applies);
    s.apply();
    EXPECT_EQ(preferences.proxy_hostname(), c.stored ? c.stored : "before.example");
  }
  auto s = sheet();
  s.proxyHostname = "";
  s.proxyType = Proxy::Http;
  EXPECT_NE(s.proxy_host_problem().find("no host"), std::string::npos);
  s.proxyHostname = "proxy 3128";
  EXPECT_NE(s.proxy_host_problem().find("\"proxy 3128\" has a blank"), std::string::npos);

  auto picked = sheet();
  picked.proxyHostname = "proxy.example";
  for (const auto &[type, port] : std::vector<std::pair<Proxy, std::int64_t>>{
           {Proxy::Http, 8080}, {Proxy::Socksv5, 1080}, {Proxy::Https, 443}}) {
    picked.choose_proxy_type(type);
    EXPECT_EQ(picked.proxyPort, port);
  }
  picked.proxyPort = 3128;  // typed: picking the same type again keeps it, a type without a host too
  picked.choose_proxy_type(Proxy::Https);
  picked.choose_proxy_type(Proxy::None);
  EXPECT_EQ(picked.proxyPort, 3128);
  // Http differs from the current None and needs a host, so the typed 3128 gives way to its usual
  // 8080.
  picked.choose_proxy_type(Proxy::Http);
  EXPECT_EQ(picked.proxyPort, 8080);
  picked.apply();
  EXPECT_EQ(preferences.proxy_type(), Proxy::Http);
  EXPECT_EQ(preferences.proxy_port(), 8080);
}

}  // namespace
}  // namespace zul::viewer::session
