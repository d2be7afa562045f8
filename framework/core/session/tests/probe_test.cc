// Endpoint probes against real loopback sockets (one listening, one
// closed), results in input order on the caller's main context, the
// endpoint object, and the application-protocol list check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <zul/session/probe.hpp>
#include <zul/zul-core-enum-types.h>
#include <zul/testing/free_port.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "support/temp_dir.h"
#include "tinyproxy.hpp"
#include "support/peer_skip.hpp"

using namespace zul::session;
using namespace std::chrono_literals;

namespace {

// A TCP socket on 127.0.0.1 with a free port, listening or not.
struct Loopback {
  int fd = -1;
  int port = 0;
  explicit Loopback(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) listen(fd, 8);
  }
  ~Loopback() { close(fd); }
};

// Runs a probe through `proxy` (none: the plain probe) and returns the
// reachable endpoints' URLs.
std::vector<std::string> run_probe(const std::vector<ZulProbeEndpoint *> &in, wuk::net::Probers probers = {},
                                   std::optional<Proxy> proxy = std::nullopt) {
  GMainContext *ctx = g_main_context_new();
  bool finished = false;
  std::vector<std::string> out;
  ProbeDone done = [&](std::vector<ZulProbeEndpoint *> reachable) {
    for (auto *e : reachable) {
      out.push_back(probe_url(e));
      g_object_unref(e);
    }
    finished = true;
  };
  if (proxy)
    probe_endpoints_through_proxy(ctx, in, 2s, *proxy, std::move(done), std::move(probers));
  else
    probe_endpoints(ctx, in, 2s, std::move(done), std::move(probers));
  auto deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!finished && g_get_monotonic_time() < deadline) g_main_context_iteration(ctx, TRUE);
  g_main_context_unref(ctx);
  EXPECT_TRUE(finished);
  return out;
}

TEST(Probe, EndpointObject) {
  ZulProbeEndpoint *e = zul_probe_endpoint_new("host.test:8443", ZUL_TRANSPORT_TYPE_QUIC);
  EXPECT_STREQ(zul_probe_endpoint_get_target_host(e), "host.test:8443");
  EXPECT_EQ(probe_url(e), "quic://host.test:8443");
  gchar *host = nullptr;
  ZulTransportType t;
  g_object_get(e, "target-host", &host, "transport-type", &t, nullptr);
  EXPECT_STREQ(host, "host.test:8443");
  EXPECT_EQ(t, ZUL_TRANSPORT_TYPE_QUIC);
  g_free(host);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(e), "ZulProbeEndpoint");
  g_object_unref(e);
  auto *d = ZUL_PROBE_ENDPOINT(g_object_new(ZUL_TYPE_PROBE_ENDPOINT, "target-host", "h:1", nullptr));
  EXPECT_EQ(zul_probe_endpoint_get_transport_type(d), ZUL_TRANSPORT_TYPE_WEBSOCKET);
  EXPECT_EQ(probe_url(d), "wss://h:1");
  g_object_unref(d);
}

TEST(ProbeDeathTest, MissingTargetHost) {
  EXPECT_DEATH(g_object_new(ZUL_TYPE_PROBE_ENDPOINT, nullptr), "target_host");
}

TEST(Probe, LoopbackInInputOrder) {
  EXPECT_TRUE(run_probe({}).empty());
  Loopback open(true), closed(false);
  std::string up = "127.0.0.1:" + std::to_string(open.port);
  std::string down = "127.0.0.1:" + std::to_string(closed.port);
  std::vector<ZulProbeEndpoint *> in = {
      zul_probe_endpoint_new(down.c_str(), ZUL_TRANSPORT_TYPE_WEBSOCKET),
      zul_probe_endpoint_new(up.c_str(), ZUL_TRANSPORT_TYPE_QUIC),  // no UDP there: not reachable
      zul_probe_endpoint_new(up.c_str(), ZUL_TRANSPORT_TYPE_WEBSOCKET),
      zul_probe_endpoint_new("not a host", ZUL_TRANSPORT_TYPE_WEBSOCKET),
      zul_probe_endpoint_new(up.c_str(), ZUL_TRANSPORT_TYPE_WEBSOCKET),
  };
  auto out = run_probe(in);
  EXPECT_EQ(out, (std::vector<std::string>{"wss://" + up, "wss://" + up}));

  // With a QUIC prober that answers after a delay, order still follows the input.
  wuk::net::Probers probers;
  probers.quic = [](wuk::net::ProbeEndpoint e, const wuk::net::DnsResolver &,
                    wuk::net::ProbeConfig) -> wuk::rt::Task<wuk::net::ProbeEndpointResult> {
    auto s = wuk::rt::sleep(50ms);
    co_await std::move(s);
    co_return wuk::net::ProbeEndpointResult(wuk::net::ProbeEndpointResult::Parsed{std::move(e), std::nullopt, 50ms});
  };
  out = run_probe(in, probers);
  EXPECT_EQ(out, (std::vector<std::string>{"quic://" + up, "wss://" + up, "wss://" + up}));
  for (auto *e : in) {
    EXPECT_EQ(G_OBJECT(e)->ref_count, 1u);  // the probe released what it held
    g_object_unref(e);
  }
}

// The transport's own QUIC probe against the test server: with QUIC served
// both transports are reachable (automatic selection takes QUIC); with
// only the WebSocket side up, QUIC's UDP is refused and WebSocket remains.
TEST(Probe, TestServerOverQuicAndWebSocket) {
  zul::testing::MainLoop loop;
  zul::testing::TestServerOptions options;
  options.quic = true;
  auto both = zul::testing::TestServer::start(std::move(options));
  ASSERT_TRUE(both);
  auto ws_only = zul::testing::TestServer::start();
  ASSERT_TRUE(ws_only);
  const std::string a = "127.0.0.1:" + std::to_string(both->port());
  const std::string b = "127.0.0.1:" + std::to_string(ws_only->port());
  std::vector<ZulProbeEndpoint *> in = {
      zul_probe_endpoint_new(a.c_str(), ZUL_TRANSPORT_TYPE_QUIC),
      zul_probe_endpoint_new(a.c_str(), ZUL_TRANSPORT_TYPE_WEBSOCKET),
      zul_probe_endpoint_new(b.c_str(), ZUL_TRANSPORT_TYPE_QUIC),
      zul_probe_endpoint_new(b.c_str(), ZUL_TRANSPORT_TYPE_WEBSOCKET),
  };
  auto out = run_probe(in);
  EXPECT_EQ(out, (std::vector<std::string>{"quic://" + a, "wss://" + a, "wss://" + b}));
  for (auto *e : in) g_object_unref(e);
}

// A WebSocket endpoint probed through an HTTP CONNECT proxy: the open
// target is reached through tinyproxy (its log shows the CONNECT), and a
// proxy that is down or does not resolve leaves it unreachable although a
// direct probe reaches it, so the proxy route is the one taken.
TEST(Probe, WebSocketEndpointThroughProxy) {
  if (!zul::session::testing::have_tinyproxy())
    ZUL_SKIP_WITHOUT_PEER("tinyproxy is not installed (scripts/deps/tests/downloads.txt)");
  zul::test::TempDir dir;
  zul::session::testing::Tinyproxy tinyproxy(dir.path(), false);
  ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.error();
  Loopback open(true);
  const std::string up = "127.0.0.1:" + std::to_string(open.port);
  auto http = [](std::string host, std::uint16_t port) {
    return Proxy::make(ProxyType::Http, std::make_pair(std::move(host), port), std::nullopt, std::nullopt);
  };
  struct Case {
    const char *name;
    Proxy proxy;
    bool reachable;
  } cases[] = {
      {"through tinyproxy", http("127.0.0.1", tinyproxy.port()), true},
      {"proxy down", http("127.0.0.1", zul::testing::free_port()), false},
      {"proxy host does not resolve", http("proxy.invalid", 3128), false},
      {"no proxy", Proxy(), true},
  };
  for (const auto &c : cases) {
    std::vector<ZulProbeEndpoint *> in = {zul_probe_endpoint_new(up.c_str(), ZUL_TRANSPORT_TYPE_WEBSOCKET)};
    auto out = run_probe(in, {}, c.proxy);
    EXPECT_EQ(out, c.reachable ? std::vector<std::string>{"wss://" + up} : std::vector<std::string>{}) << c.name;
    for (auto *e : in) g_object_unref(e);
  }
  EXPECT_NE(tinyproxy.log().find("CONNECT"), std::string::npos) << tinyproxy.log();

  // QUIC endpoints never take the proxy: an unusable one leaves them be.
  wuk::net::Probers quic;
  quic.quic = [](wuk::net::ProbeEndpoint e, const wuk::net::DnsResolver &,
                 wuk::net::ProbeConfig) -> wuk::rt::Task<wuk::net::ProbeEndpointResult> {
    co_return wuk::net::ProbeEndpointResult(wuk::net::ProbeEndpointResult::Parsed{std::move(e), std::nullopt, 1ms});
  };
  std::vector<ZulProbeEndpoint *> both = {zul_probe_endpoint_new(up.c_str(), ZUL_TRANSPORT_TYPE_WEBSOCKET),
                                          zul_probe_endpoint_new(up.c_str(), ZUL_TRANSPORT_TYPE_QUIC)};
  EXPECT_EQ(run_probe(both, quic, http("proxy.invalid", 3128)), std::vector<std::string>{"quic://" + up});
  for (auto *e : both) g_object_unref(e);
}

TEST(Probe, AlpnVersions) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {{"Fwx10,Zul20Basic", true},  {" Fwx10 , Zul20Basic ", true}, {"Fwx10,,Zul20Basic", true},
               {"WukProbe", true},          {"fwx10", false},                {"Fwx10,Other", false},
               {"", false},                 {" , ,", false},                 {"Fwx10,Fwx10", true}};
  for (const auto &c : cases) EXPECT_EQ(is_valid_fwx_alpn_versions(c.text), c.ok) << c.text;
}

}  // namespace
