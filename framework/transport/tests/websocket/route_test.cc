// The connector's routes through real proxies on loopback (tinyproxy for
// HTTP CONNECT, stunnel in front of tinyproxy for an HTTPS proxy, dante for
// SOCKS5) to a python3-websockets server, the connect budget through a
// proxy that never answers, and the reachability probe on the same routes.
#include <gtest/gtest.h>

#include <fstream>

#include "proxy_test_util.h"
#include "tls/platform/trust.h"
#include "wuk/net/probe_config.h"
#include "wuk/websocket/connector.h"
#include "wuk/websocket/probe.h"
#include "ws_test_util.h"
#include "support/peer_skip.hpp"

namespace wuk::websocket {
namespace {

using net::IpAddr;
using net::ProxyConfig;
using net::ProxyProtocol;
using net::SocketAddr;
using net::testing::have_program;
using net::testing::LogCapture;
using net::testing::Process;
using net::testing::wait_listening;
using namespace std::chrono_literals;

constexpr const char *kUser = "wsuser";
constexpr const char *kPass = "ws-secret-pw";

std::unique_ptr<Process> start_tinyproxy(const std::filesystem::path &dir, std::uint16_t port, bool basic) {
  std::ofstream conf(dir / "tinyproxy.conf");
  conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
       << "LogLevel Critical\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\nPidFile \""
       << (dir / "tinyproxy.pid").string() << "\"\n";
  if (basic) conf << "BasicAuth " << kUser << " " << kPass << "\n";
  conf.close();
  return std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
                                   dir.string());
}

std::unique_ptr<Process> start_dante(const std::filesystem::path &dir, std::uint16_t port) {
  std::ofstream conf(dir / "danted.conf");
  conf << "logoutput: " << (dir / "danted.log").string() << "\ninternal: 127.0.0.1 port = " << port
       << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
       << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  conf.close();
  return std::make_unique<Process>(
      std::vector<std::string>{"danted", "-f", (dir / "danted.conf").string(), "-N", "1", "-p",
                               (dir / "danted.pid").string()},
      dir.string());
}

std::string stunnel_binary() {
  if (have_program("stunnel4")) return "stunnel4";
  if (have_program("stunnel")) return "stunnel";
  return {};
}

ProxyConfig proxy_config(ProxyProtocol p, std::uint16_t port, bool credentials = false, const char *name = "127.0.0.1") {
  std::optional<net::ProxyCredentials> c;
  if (credentials)
    c = net::ProxyCredentials::with_username_and_password(kUser, tls::secret_string(std::string(kPass))).value();
  return ProxyConfig::builder(p, net::Endpoint::parse(std::string(name) + ":" + std::to_string(port)).value(),
                              SocketAddr(IpAddr::v4(127, 0, 0, 1), port))
      .with_proxy_credentials(std::move(c));
}

WebSocketConnector connector_via(ProxyConfig proxy, std::uint16_t server_port, rt::Duration timeout = 5s) {
  auto cfg = WebSocketConnectorConfigBuilder::create(ProxyDestination{std::move(proxy), server_port},
                                                     tls::ServerName::parse("127.0.0.1").value())
                 .with_path(WebSocketUrlPath::create("/ws").value())
                 .with_connect_timeout(timeout)
                 .without_validation()
                 .build();
  return WebSocketConnector(std::move(cfg.value()));
}

// One transport message to the echo server and back; the stream's TCP
// facts are those of the socket to the proxy.
void round_trip(WebSocketConnector &connector, std::uint16_t proxy_port) {
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto c = connector.connect();
    auto s = co_await std::move(c);
    EXPECT_TRUE(s.is_ok()) << (s.is_ok() ? "" : s.error().text());
    if (s.is_err()) co_return;
    auto &stream = *s.value();
    EXPECT_TRUE(stream.peer_certificates().has_value());
    EXPECT_EQ(stream.tcp_facts().peer, SocketAddr(IpAddr::v4(127, 0, 0, 1), proxy_port));
    EXPECT_TRUE(stream.tcp_connection_metrics().is_ok());
    wire::ApplicationMessage m(wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Complete},
                               MemoryChunks::from_vector({9, 8, 7, 6, 5, 4, 3, 2}), MemoryChunks());
    auto w = stream.write_message(m);
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    auto r = stream.read_message();
    auto got = co_await std::move(r);
    EXPECT_TRUE(got.is_ok() && wire::ApplicationMessage::is_same_content(got.value(), m))
        << (got.is_ok() ? "" : got.error().text());
    auto cl = stream.close();
    co_await std::move(cl);
  }());
}

void expect_no_password(LogCapture &logs) {
  for (const auto &l : logs.lines()) {
    EXPECT_EQ(l.message.find(kPass), std::string::npos) << l.message;
    EXPECT_EQ(l.span.find(kPass), std::string::npos) << l.span;
  }
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test_util::start_peer_server(test_util::peer_command("python"), port_);
    ASSERT_TRUE(server_) << "python3-websockets server did not start";
    dir_ = net::testing::temp_dir("ws-routes");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::uint16_t port_ = 0;
  std::unique_ptr<test_util::Child> server_;
  std::filesystem::path dir_;
};

TEST_F(Routes, ThroughTinyproxyOpenAndWithBasic) {
  if (!have_program("tinyproxy")) ZUL_SKIP_WITHOUT_PEER("tinyproxy is not installed (scripts/deps/tests/websocket.txt)");
  for (bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "BasicAuth" : "open");
    auto proxy_port = test_util::free_port();
    auto p = start_tinyproxy(dir_, proxy_port, basic);
    ASSERT_TRUE(wait_listening(proxy_port)) << "tinyproxy did not start";
    LogCapture logs;
    auto connector = connector_via(proxy_config(ProxyProtocol::Http, proxy_port, basic), port_);
    EXPECT_EQ(connector.url(), "wss://127.0.0.1:" + std::to_string(port_) + "/ws");
    round_trip(connector, proxy_port);
    EXPECT_TRUE(logs.has("Opening a new WebSocket connection"));
    EXPECT_TRUE(logs.has("HTTP proxy configured"));
    EXPECT_TRUE(logs.has(basic ? "Proxy connected with Basic authentication" : "Proxy connected without credentials"));
    EXPECT_FALSE(logs.has("No proxy configured (direct connection)"));
    expect_no_password(logs);
  }
}

TEST_F(Routes, ThroughDanteSocks5) {
  if (!have_program("danted")) ZUL_SKIP_WITHOUT_PEER("dante-server is not installed (scripts/deps/tests/websocket.txt)");
  auto proxy_port = test_util::free_port();
  auto d = start_dante(dir_, proxy_port);
  ASSERT_TRUE(wait_listening(proxy_port)) << "danted did not start";
  LogCapture logs;
  auto connector = connector_via(proxy_config(ProxyProtocol::Socks5, proxy_port), port_);
  round_trip(connector, proxy_port);
  EXPECT_TRUE(logs.has("SOCKS5 proxy configured"));
}

// The server's TLS runs inside the proxy's: stunnel (the proxy test PKI's
// localhost certificate) in front of tinyproxy.
TEST_F(Routes, ThroughHttpsProxy) {
  if (!have_program("tinyproxy")) ZUL_SKIP_WITHOUT_PEER("tinyproxy is not installed (scripts/deps/tests/websocket.txt)");
  if (stunnel_binary().empty()) ZUL_SKIP_WITHOUT_PEER("stunnel4 is not installed (scripts/deps/tests/websocket.txt)");
  tls::platform::set_trust_anchors_for_testing(WUK_PROXY_PKI_DIR "/ca.pem");
  auto tiny_port = test_util::free_port();
  auto tiny = start_tinyproxy(dir_, tiny_port, true);
  ASSERT_TRUE(wait_listening(tiny_port)) << "tinyproxy did not start";
  auto tls_port = test_util::free_port();
  {
    std::ofstream conf(dir_ / "stunnel.conf");
    conf << "foreground = yes\npid =\noutput = " << (dir_ / "stunnel.log").string()
         << "\n[proxy]\naccept = 127.0.0.1:" << tls_port << "\nconnect = 127.0.0.1:" << tiny_port
         << "\ncert = " WUK_PROXY_PKI_DIR "/server.pem\nkey = " WUK_PROXY_PKI_DIR "/server.key\n";
  }
  Process st({stunnel_binary(), (dir_ / "stunnel.conf").string()}, dir_.string());
  ASSERT_TRUE(wait_listening(tls_port)) << "stunnel did not start";
  LogCapture logs;
  auto connector = connector_via(proxy_config(ProxyProtocol::Https, tls_port, true, "localhost"), port_);
  round_trip(connector, tls_port);
  EXPECT_TRUE(logs.has("HTTPS proxy configured"));
  EXPECT_TRUE(logs.has("Proxy connected with Basic authentication"));
  expect_no_password(logs);
}

// A proxy that accepts and never answers: the connect budget ends the
// attempt, unreachable, about when it runs out.
TEST(RoutesBudget, SilentProxyEndsWithTheConnectTimeout) {
  net::testing::FakeServer silent([](int, int fd) {
    (void)net::testing::read_head(fd);
    net::testing::hold_silently(fd, 1500ms);
  });
  LogCapture logs;
  auto connector = connector_via(proxy_config(ProxyProtocol::Http, silent.port()), 443, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = rt::runtime().block_on(connector.connect());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.is_err());
  // The kind, then the reason the proxy could not be passed.
  EXPECT_EQ(r.error().text(), "cannot connect a new stream: endpoint is unreachable: connect HTTP tunnel timed-out");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1200ms);
  EXPECT_TRUE(logs.has("Cannot open connection: connect HTTP tunnel timed-out"));
}

// ---- reachability probe ---------------------------------------------------------

net::ProbeEndpoint wss(std::uint16_t port) {
  return net::ProbeEndpoint{net::Endpoint(net::ServerName(IpAddr::v4(127, 0, 0, 1)), port), net::ProbeTransport::WebSocket};
}

net::ProbeEndpointResult probe(net::ProbeEndpoint e, net::ProbeConfig c) {
  net::testing::FixedResolver resolver;
  return rt::runtime().block_on(probe_websocket(std::move(e), resolver, std::move(c)));
}

TEST_F(Routes, ProbeDirectAndThroughProxies) {
  {
    LogCapture logs;
    auto r = probe(wss(port_), net::ProbeConfigBuilder::direct(2s));
    EXPECT_TRUE(r.is_reachable()) << r.to_string();
    // Log order, and the duration is the one logged.
    std::vector<std::string> mine;
    for (auto &m : logs.messages())
      if (m == "Starting probing" || m.starts_with("Probe completed in ") || m == "Reachable") mine.push_back(m);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0], "Starting probing");
    EXPECT_EQ(mine[1], "Probe completed in " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.parsed()->elapsed).count()) +
                           " ms");
    EXPECT_EQ(mine[2], "Reachable");
  }
  // The system's choice with no proxy named: the direct probe.
  {
    for (const char *v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(v);
    auto system = net::ProbeConfigBuilder::with_proxy(net::ProxyConfigChoice::system(), 5s).with_default_ciphers().build();
    auto r = probe(wss(port_), std::move(system));
    EXPECT_TRUE(r.is_reachable()) << r.to_string();
  }
  // A budget too large to add to the clock: no deadline.
  EXPECT_TRUE(probe(wss(port_), net::ProbeConfigBuilder::direct(std::chrono::nanoseconds::max())).is_reachable());
  if (!have_program("tinyproxy")) ZUL_SKIP_WITHOUT_PEER("tinyproxy is not installed (scripts/deps/tests/websocket.txt)");
  auto proxy_port = test_util::free_port();
  auto p = start_tinyproxy(dir_, proxy_port, false);
  ASSERT_TRUE(wait_listening(proxy_port)) << "tinyproxy did not start";
  auto via = [&] {
    return net::ProbeConfigBuilder::with_proxy(net::ProxyConfigChoice::configured(proxy_config(ProxyProtocol::Http, proxy_port)),
                                               3s)
        .with_default_ciphers()
        .build();
  };
  EXPECT_TRUE(probe(wss(port_), via()).is_reachable());
  // Through the proxy to a closed port: the proxy's refusal, no direct try.
  auto closed = test_util::free_port();
  auto r = probe(wss(closed), via());
  ASSERT_FALSE(r.is_reachable());
  EXPECT_TRUE(r.parsed()->error->text().starts_with("proxy refused connect (code: ")) << r.to_string();
  EXPECT_EQ(r.parsed()->endpoint.transport, net::ProbeTransport::WebSocket);
}

TEST(ProbeConfigBuilder, DefaultCiphersAndDirect) {
  auto direct = net::ProbeConfigBuilder::direct(3s);
  EXPECT_EQ(direct.timeout, 3s);
  EXPECT_EQ(direct.proxy, nullptr);
  auto c = net::ProbeConfigBuilder::with_proxy(net::ProxyConfigChoice::system(), 2s).with_default_ciphers().build();
  ASSERT_NE(c.proxy, nullptr);
  EXPECT_EQ(c.proxy->ciphers, tls::default_ciphers());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c.proxy->choice.value));
  EXPECT_EQ(c.timeout, 2s);
}

TEST(Probe, ProxyThatRefusesIsFinalAndSlowChoiceTimesOut) {
  // A proxy answering 403: its error, without a direct attempt.
  net::testing::FakeServer refusing([](int, int fd) {
    (void)net::testing::read_head(fd);
    net::testing::send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  auto cfg = net::ProbeConfigBuilder::with_proxy(
                 net::ProxyConfigChoice::configured(proxy_config(ProxyProtocol::Http, refusing.port())), 2s)
                 .with_default_ciphers()
                 .build();
  LogCapture logs;
  auto r = probe(wss(1), cfg);
  ASSERT_FALSE(r.is_reachable());
  EXPECT_EQ(r.parsed()->error->text(), "proxy refused connect (code: 403 Forbidden)");
  EXPECT_TRUE(logs.has("Unreachable: proxy refused connect (code: 403 Forbidden)"));
  EXPECT_FALSE(logs.has("Connecting TCP stream (target: 127.0.0.1:1)"));
  EXPECT_EQ(refusing.connections(), 1);
}

}  // namespace
}  // namespace wuk::websocket
