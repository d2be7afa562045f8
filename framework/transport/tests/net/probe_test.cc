// Endpoint probing: parsing of probe URLs, results in input order whatever
// finishes first, the direct WebSocket probe against a real listener, and
// credentials of unparsable texts kept out of logs and results.
#include <gtest/gtest.h>

#include "net_test_util.h"
#include "wuk/net/probe.h"
#include "wuk/net/tcp.h"

using namespace wuk;
using namespace wuk::net;
using namespace std::chrono_literals;
using wuk::net::testing::LogCapture;
using wuk::net::testing::run;

namespace {

// Every name is 127.0.0.1, after an optional delay.
class LoopbackResolver final : public DnsResolver {
 public:
  std::chrono::nanoseconds delay{0};
  rt::Task<DnsResult> lookup_ip(DomainName<>) const override { return impl(delay); }

 private:
  static rt::Task<DnsResult> impl(std::chrono::nanoseconds d) {
    if (d.count() > 0) {
      auto s = rt::sleep(d);
      co_await std::move(s);
    }
    co_return IpList{IpAddr::v4(127, 0, 0, 1)};
  }
};

// Reports every endpoint reachable after a delay that depends on its port.
Prober delayed_prober() {
  return [](ProbeEndpoint e, const DnsResolver &, ProbeConfig) -> rt::Task<ProbeEndpointResult> {
    auto d = std::chrono::milliseconds(e.endpoint.port() % 1000);
    auto s = rt::sleep(d);
    co_await std::move(s);
    co_return ProbeEndpointResult(ProbeEndpointResult::Parsed{std::move(e), std::nullopt, d});
  };
}

std::vector<std::string> texts(const std::vector<ProbeEndpointResult> &rs) {
  std::vector<std::string> out;
  for (auto &r : rs) out.push_back(r.to_string());
  return out;
}

TEST(ProbeEndpoint, UrlRules) {
  auto parse = [](std::string_view s) { return ProbeEndpoint::with_url(Url::parse(s).value()); };
  EXPECT_EQ(parse("wss://host.test").value().endpoint.port(), 443);
  EXPECT_EQ(parse("QUIC://host.test:9").value().transport, ProbeTransport::Quic);
  EXPECT_EQ(parse("https://h").error().display(), "invalid probe url: scheme ('https') not supported");
  EXPECT_EQ(parse("ws://h").error().display(), "invalid probe url: scheme ('ws') not supported");
  EXPECT_EQ(parse("quic://h").error().display(),
            "invalid probe url: cannot parse endpoint from url (url: 'quic://h'): missing port");
  auto full = parse("wss://user:pw@Host.Test:8443/path?q#f").value();
  EXPECT_EQ(full.to_string(), "wss://host.test:8443/");
  EXPECT_EQ(parse("wss://HOST.test:443").value().to_string(), "wss://host.test/");
  EXPECT_EQ(parse("quic://[::1]:9").value().to_string(), "quic://[::1]:9");
  EXPECT_EQ(std::string(to_text(ProbeTransport::Quic)), "QUIC");
}

TEST(ProbeEndpoints, EmptyListAndUnparsableTexts) {
  LoopbackResolver resolver;
  LogCapture logs;
  auto none = run(probe_endpoints({}, resolver, ProbeConfig{1s}));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(logs.has("Starting probe (num endpoints: 0)"));
  EXPECT_TRUE(logs.has_prefix("Probe completed in "));
  auto rs = run(probe_endpoints({"word", "https://h.test", "quic://h.test"}, resolver, ProbeConfig{1s}));
  EXPECT_EQ(texts(rs), (std::vector<std::string>{
                           "'word' is reachable: false (relative URL without a base)",
                           "'https://h.test' is reachable: false (invalid probe url: scheme ('https') not supported)",
                           "'quic://h.test' is reachable: false (invalid probe url: cannot parse endpoint from url "
                           "(url: 'quic://h.test'): missing port)",
                       }));
  EXPECT_EQ(rs[0].unparsed()->error.kind(), IoErrorKind::Other);
  EXPECT_TRUE(logs.has("Cannot parse probe endpoint: invalid URL ('word')"));
}

TEST(ProbeEndpoints, ResultsComeBackInInputOrder) {
  LoopbackResolver resolver;
  Probers probers{delayed_prober(), delayed_prober()};
  auto start = rt::Clock::now();
  auto rs = run(probe_endpoints({"wss://a.test:1300", "wss://b.test:1010", "quic://c.test:2150"}, resolver,
                                ProbeConfig{1s}, probers));
  EXPECT_LT(rt::Clock::now() - start, 600ms);  // at the same time, not one after another
  EXPECT_EQ(texts(rs), (std::vector<std::string>{"'wss://a.test:1300/' is reachable: true",
                                                 "'wss://b.test:1010/' is reachable: true",
                                                 "'quic://c.test:2150' is reachable: true"}));
}

TEST(ProbeEndpoints, DirectWebSocketProbeOverTcp) {
  auto listener = run(server_tcp_listener(BindSocketAddr::parse("127.0.0.1:0").value())).value();
  auto port = local_address_of(listener.native_handle()).value().port();
  std::uint16_t closed;
  {
    auto l = SocketBuilder::tcp().listen_raw(BindSocketAddr::parse("127.0.0.1:0").value()).value();
    closed = local_address_of(l.get()).value().port();
  }
  LoopbackResolver resolver;
  LogCapture logs;
  auto rs = run(probe_endpoints({"wss://LOCALHOST.test:" + std::to_string(port), "wss://127.0.0.1:" + std::to_string(closed)},
                                resolver, ProbeConfig{2s}));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].is_reachable()) << rs[0].to_string();
  EXPECT_EQ(rs[0].to_string(), "'wss://localhost.test:" + std::to_string(port) + "/' is reachable: true");
  EXPECT_FALSE(rs[1].is_reachable());
  EXPECT_EQ(rs[1].parsed()->error->kind(), IoErrorKind::ConnectionRefused);
  EXPECT_TRUE(logs.has("Reachable"));
  EXPECT_TRUE(logs.has("Unreachable: Connection refused (os error 111)"));
  EXPECT_TRUE(logs.has("Starting probing"));

  resolver.delay = 500ms;
  auto slow = run(probe_endpoints({"wss://slow.test:1"}, resolver, ProbeConfig{100ms}));
  EXPECT_EQ(slow[0].parsed()->error->text(), "dns resolution timed-out");
  EXPECT_EQ(slow[0].parsed()->error->kind(), IoErrorKind::TimedOut);
}

// The probe only asks whether a connection is accepted: its socket keeps the
// system's defaults (no no-delay, no keep-alive), unlike a session's.
TEST(ProbeEndpoints, TheProbesConnectionSetsNoSocketOption) {
  auto listener = run(server_tcp_listener(BindSocketAddr::parse("127.0.0.1:0").value())).value();
  auto at = local_address_of(listener.native_handle()).value();
  auto stream = run(probe_connect(at, 2s));
  ASSERT_TRUE(stream.is_ok()) << stream.error().text();
  const auto props = SocketProperties::of(stream.value());
  EXPECT_EQ(props.nodelay, std::optional<bool>(false));
  EXPECT_EQ(props.keep_alive, std::optional<bool>(false));
  EXPECT_EQ(props.reuse_addr, std::optional<bool>(false));
}

TEST(ProbeEndpoints, QuicWithoutAProberIsUnreachable) {
  LoopbackResolver resolver;
  auto rs = run(probe_endpoints({"quic://h.test:9"}, resolver, ProbeConfig{1s}));
  EXPECT_EQ(rs[0].to_string(), "'quic://h.test:9' is reachable: false (QUIC probing is not available)");
}

TEST(ProbeEndpoints, CredentialsOfUnparsableTextsStayHidden) {
  EXPECT_EQ(redact_unparsed_url("wss://user:secret@host:99999/x"), "wss://user:[REDACTED]@host:99999/x");
  EXPECT_EQ(redact_unparsed_url("wss:user:secret@h:x"), "wss:[REDACTED]@h:x");
  EXPECT_EQ(redact_unparsed_url("user:secret@h"), "user:[REDACTED]@h");
  EXPECT_EQ(redact_unparsed_url("wss://host:1/a@b:c"), "wss://host:1/a@b:c");
  EXPECT_EQ(redact_unparsed_url("wss://user@host:x"), "wss://user@host:x");
  LoopbackResolver resolver;
  LogCapture logs;
  auto rs = run(probe_endpoints({"wss://user:secret@host:99999/x", "https://user:secret@host.test/",
                                 "quic://user:secret@host.test"},
                                resolver, ProbeConfig{1s}));
  for (auto &r : rs) {
    EXPECT_EQ(r.to_string().find("secret"), std::string::npos) << r.to_string();
    EXPECT_FALSE(r.is_reachable());
  }
  for (auto &m : logs.messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

}  // namespace
