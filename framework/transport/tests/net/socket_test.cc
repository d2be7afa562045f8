// Sockets on loopback: bind-address texts, options read back, dual-stack
// listening, automatic UDP binding, refused and timed-out connects that
// leave no descriptor behind, the client connect's log lines, TCP metrics of
// a live connection, and writes to a closed peer that do not kill the process.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_test_util.h"
#include "wuk/net/socket.h"
#include "wuk/net/tcp.h"
#include "wuk/stream/metrics_monitor.h"

using namespace wuk;
using namespace wuk::net;
using namespace std::chrono_literals;
using wuk::net::testing::LogCapture;
using wuk::net::testing::run;

namespace {

int open_sockets() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (auto *e = readdir(d)) {
    char target[256] = {};
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(p.c_str(), target, sizeof target - 1) > 0 && std::string(target).starts_with("socket:")) ++n;
  }
  closedir(d);
  return n;
}

bool has_ipv6_loopback() {
  return SocketBuilder::tcp().listen_raw(BindSocketAddr::parse("[::1]:0").value()).is_ok();
}

// A listening socket that never accepts, with the smallest backlog.
struct Blackhole {
  OwnedFd fd;
  SocketAddr addr;
  Blackhole() {
    fd = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    unsigned len = SocketAddr(IpAddr::v4(127, 0, 0, 1), 0).to_sockaddr(ss);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len), 0);
    EXPECT_EQ(::listen(fd.get(), 0), 0);
    addr = local_address_of(fd.get()).value();
  }
};

TEST(BindSocketAddr, ParseTable) {
  auto v4 = BindSocketAddr::parse("127.0.0.1:0").value();
  EXPECT_FALSE(v4.is_v6());
  EXPECT_EQ(v4.to_string(), "127.0.0.1:0");
  auto any6 = BindSocketAddr::parse("[::]:443").value();
  EXPECT_EQ(any6.dual_stack(), Ipv6DualStackConfig::Deny);
  EXPECT_EQ(any6.to_string(), "[::]:443 (DualStackConfig: Deny)");
  EXPECT_EQ(any6.debug(), "([::]:443, DualStack: Deny)");
  EXPECT_EQ(BindSocketAddr::parse("[fe80::1%4]:80").value().socket_addr().scope_id(), 4u);
  EXPECT_EQ(BindSocketAddr::parse("[fe80::1%4]:80").value().to_string(), "[fe80::1%4]:80 (DualStackConfig: Deny)");
  for (const char *bad : {"localhost:80", "1.2.3.4", "::1:80", "[::1]:65536", "", " 1.2.3.4:80", "1.2.3.4:80 ",
                          "[::1]", "1.2.3.4:-1", "01.2.3.4:80"}) {
    auto r = BindSocketAddr::parse(bad);
    ASSERT_TRUE(r.is_err()) << bad;
    EXPECT_EQ(r.error().display(), "cannot parse bind socket address");
  }
  GError *g = to_gerror(BindAddrParseError{});
  EXPECT_EQ(g->domain, g_quark_from_string("wuk-network-error-quark"));
  EXPECT_EQ(g->code, 1);
  g_error_free(g);
}

TEST(BindSocketAddr, StandardChoices) {
  EXPECT_EQ(bind_socket_addr(IpBindConfig::AnyDualStack, 8443).to_string(), "[::]:8443 (DualStackConfig: Allow)");
  EXPECT_EQ(bind_socket_addr(IpBindConfig::LocalhostIpv4, 8443).to_string(), "127.0.0.1:8443");
  EXPECT_EQ(bind_socket_addr(IpBindConfig::LocalhostIpv6, 1).debug(), "([::1]:1, DualStack: Deny)");
  EXPECT_EQ(bind_socket_addr(IpBindConfig::AnyIpv4, 2).to_string(), "0.0.0.0:2");
  EXPECT_EQ(bind_socket_addr(IpBindConfig::AnyIpv6, 3).debug(), "([::]:3, DualStack: Deny)");
}

TEST(SocketBuilder, OptionsReadBack) {
  auto plain = SocketBuilder::tcp().tcp_socket(AF_INET).value();
  auto p = SocketProperties::of(plain.get());
  EXPECT_EQ(p.nodelay, false);
  EXPECT_EQ(p.keep_alive, false);
  EXPECT_EQ(p.reuse_addr, false);
  EXPECT_EQ(p.nonblocking, false);
  EXPECT_FALSE(p.peer_addr.has_value());
  EXPECT_FALSE(p.only_ipv6.has_value());
  EXPECT_NE(p.debug().find("peer_addr: \"N/A\""), std::string::npos);
  EXPECT_TRUE(p.debug().ends_with("only_ipv6: \"N/A\" }")) << p.debug();
  EXPECT_EQ(fcntl(plain.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto tuned = SocketBuilder::tcp()
                   .with_keep_alive(KeepAlive{30, 3})
                   .with_nodelay(true)
                   .with_reuse_address(true)
                   .with_reuse_port(true)
                   .tcp_socket(AF_INET)
                   .value();
  auto t = SocketProperties::of(tuned.get());
  EXPECT_EQ(t.keep_alive, true);
  EXPECT_EQ(t.keep_alive_time, std::chrono::nanoseconds(30s));
  EXPECT_EQ(t.keep_alive_interval, std::chrono::nanoseconds(3s));
  EXPECT_EQ(t.keep_alive_retries, p.keep_alive_retries);  // system default, untouched
  EXPECT_EQ(t.nodelay, true);
  EXPECT_EQ(t.reuse_addr, true);
  EXPECT_EQ(t.reuse_port, true);
  EXPECT_NE(t.debug().find("keep_alive_interval: \"3s\""), std::string::npos);
  EXPECT_NE(t.debug().find("keep_alive_time: \"30s\""), std::string::npos);

  auto udp = SocketBuilder::udp().bind_raw(UdpBindMode::manual(BindSocketAddr::parse("127.0.0.1:0").value())).value();
  auto u = SocketProperties::of(udp.get());
  EXPECT_FALSE(u.nodelay.has_value());
  EXPECT_FALSE(u.keep_alive_time.has_value());
  EXPECT_TRUE(u.local_addr.has_value());
}

TEST(SocketBuilder, ListenerPropertiesAndLocalAddress) {
  auto l = SocketBuilder::tcp().listen_raw(BindSocketAddr::parse("127.0.0.1:0").value()).value();
  auto p = SocketProperties::of(l.get());
  ASSERT_TRUE(p.local_addr.has_value());
  EXPECT_NE(p.local_addr->port(), 0);
  EXPECT_FALSE(p.peer_addr.has_value());
}

TEST(SocketBuilder, DualStackListening) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto tcp = SocketBuilder::tcp();
  auto dual = tcp.listen_raw(bind_socket_addr(IpBindConfig::AnyDualStack, 0)).value();
  auto port = local_address_of(dual.get()).value().port();
  EXPECT_EQ(SocketProperties::of(dual.get()).only_ipv6, false);
  EXPECT_TRUE(tcp.connect_raw(SocketAddr(IpAddr::v4(127, 0, 0, 1), port), 2s).is_ok());

  auto only6 = tcp.listen_raw(bind_socket_addr(IpBindConfig::AnyIpv6, 0)).value();
  auto port6 = local_address_of(only6.get()).value().port();
  EXPECT_EQ(SocketProperties::of(only6.get()).only_ipv6, true);
  auto refused = tcp.connect_raw(SocketAddr(IpAddr::v4(127, 0, 0, 1), port6), 2s);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);
  EXPECT_TRUE(tcp.connect_raw(SocketAddr(*IpAddr::parse("::1"), port6), 2s).is_ok());
}

TEST(SocketBuilder, RefusedConnectLeavesNoDescriptor) {
  // A port that was just free.
  std::uint16_t port;
  {
    auto l = SocketBuilder::tcp().listen_raw(BindSocketAddr::parse("127.0.0.1:0").value()).value();
    port = local_address_of(l.get()).value().port();
  }
  SocketAddr target(IpAddr::v4(127, 0, 0, 1), port);
  int before = open_sockets();
  for (int i = 0; i < 10; ++i) {
    auto a = SocketBuilder::tcp().connect_raw(target, std::nullopt);
    ASSERT_TRUE(a.is_err());
    EXPECT_EQ(a.error().kind(), IoErrorKind::ConnectionRefused);
    EXPECT_EQ(a.error().text(), "Connection refused (os error 111)");
    auto b = SocketBuilder::tcp().connect_raw(target, 1s);
    ASSERT_TRUE(b.is_err());
    EXPECT_EQ(b.error().kind(), IoErrorKind::ConnectionRefused);
    auto c = run(client_tcp_stream(target, 1s));
    ASSERT_TRUE(c.is_err());
    EXPECT_EQ(c.error().kind(), IoErrorKind::ConnectionRefused);
  }
  EXPECT_EQ(open_sockets(), before);
}

TEST(SocketBuilder, TimedOutConnectLeavesNoDescriptor) {
  Blackhole hole;
  // Fill the backlog; later connects wait for a SYN answer that never comes.
  std::vector<OwnedFd> queued;
  int before = open_sockets();
  std::optional<IoError> timed_out;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto r = SocketBuilder::tcp().connect_raw(hole.addr, 200ms);
    if (r.is_ok())
      queued.push_back(std::move(r).value());
    else
      timed_out = r.error();
  }
  ASSERT_TRUE(timed_out.has_value()) << "the backlog never filled";
  EXPECT_EQ(timed_out->kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(open_sockets(), before + static_cast<int>(queued.size()));
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto c = run(client_tcp_stream(hole.addr, 1500ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(c.is_err());
  EXPECT_EQ(c.error().kind(), IoErrorKind::TimedOut);
  EXPECT_GE(took, 1400ms);
  EXPECT_TRUE(logs.has("TCP connect timeout: 1500 ms"));
  EXPECT_EQ(logs.messages().size(), 2u);  // only the two lines before the connect
  EXPECT_EQ(open_sockets(), before + static_cast<int>(queued.size()));
}

TEST(TcpClient, ConnectsWithNoDelayAndKeepAlive) {
  auto listener = run(server_tcp_listener(BindSocketAddr::parse("127.0.0.1:0").value())).value();
  auto addr = local_address_of(listener.native_handle()).value();
  LogCapture logs;
  auto s = run(client_tcp_stream(addr, 2s));
  ASSERT_TRUE(s.is_ok()) << s.error().text();
  auto &stream = s.value();
  EXPECT_EQ(stream.is_nodelay().value(), true);
  auto p = SocketProperties::of(stream.native_handle());
  EXPECT_EQ(p.keep_alive, true);
  EXPECT_EQ(p.keep_alive_time, std::chrono::nanoseconds(30s));
  EXPECT_EQ(p.keep_alive_interval, std::chrono::nanoseconds(3s));
  EXPECT_EQ(p.nonblocking, true);
  EXPECT_EQ(stream.peer_address().value(), addr);
  EXPECT_TRUE(logs.has("Connecting TCP stream (target: " + addr.to_string() + ")"));
  EXPECT_TRUE(logs.has("TCP stream connected (local address: " + stream.local_address().value().to_string() +
                       ", peer address: " + addr.to_string() + ")"));
  EXPECT_TRUE(logs.has_prefix("SocketProperties { local_addr: "));
}

TEST(TcpClient, Ipv6TargetIsLoggedInBrackets) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto listener = run(server_tcp_listener(BindSocketAddr::parse("[::1]:0").value())).value();
  auto addr = local_address_of(listener.native_handle()).value();
  LogCapture logs;
  ASSERT_TRUE(run(client_tcp_stream(addr, 2s)).is_ok());
  EXPECT_TRUE(logs.has("Connecting TCP stream (target: [::1]:" + std::to_string(addr.port()) + ")"));
}

TEST(UdpBind, AutomaticTakesTheRoutingAddress) {
  auto s = SocketBuilder::udp().bind_raw(UdpBindMode::automatic(SocketAddr(IpAddr::v4(127, 0, 0, 1), 9))).value();
  auto local = local_address_of(s.get()).value();
  EXPECT_EQ(local.ip(), IpAddr::v4(127, 0, 0, 1));
  EXPECT_NE(local.port(), 0);
  EXPECT_FALSE(peer_address_of(s.get()).is_ok());
  if (!has_ipv6_loopback()) return;
  auto s6 = SocketBuilder::udp().bind_raw(UdpBindMode::automatic(SocketAddr(*IpAddr::parse("::1"), 9))).value();
  EXPECT_EQ(SocketProperties::of(s6.get()).only_ipv6, true);
  auto async = run(SocketBuilder::udp().bind_async(UdpBindMode::manual_with_ip_config(IpBindConfig::LocalhostIpv4, 0)));
  ASSERT_TRUE(async.is_ok());
  EXPECT_EQ(SocketProperties::of(async.value()).nonblocking, true);
}

TEST(TcpMetrics, KernelValuesMapToTheFiveFields) {
  auto zero = TcpSocketMetrics::from_kernel(0, 10, 1448, 0, 0);
  EXPECT_EQ(zero.smoothed_rtt_ms, 0.0);
  EXPECT_EQ(zero.smoothed_rtt(), std::chrono::nanoseconds(0));
  EXPECT_EQ(zero.cwnd, 14480u);
  auto slow = TcpSocketMetrics::from_kernel(1234000, 10, 1448, 3072, 65536);
  EXPECT_EQ(slow.smoothed_rtt_ms, 1234.0);
  EXPECT_EQ(slow.smoothed_rtt(), std::chrono::nanoseconds(1234ms));
  EXPECT_EQ(slow.debug(),
            "TCPSocketMetrics { Smoothed RTT [ms]: 1234, CWND [bytes]: 14480, MSS [bytes]: 1448, Bytes Sent [bytes]: "
            "3072, Bytes Recv [bytes]: 65536 }");
  EXPECT_EQ(TcpSocketMetrics::from_kernel(0, 1, 70000, 0, 0).mss, 70000 & 0xffff);
  transport::MetricsTracker tracker;
  slow.feed_into(tracker);
  EXPECT_EQ(tracker.num_aggregators(), 5u);
}

TEST(TcpMetrics, FromALiveConnection) {
  auto listener = run(server_tcp_listener(BindSocketAddr::parse("127.0.0.1:0").value())).value();
  auto addr = local_address_of(listener.native_handle()).value();
  auto client = run(client_tcp_stream(addr, 2s)).value();
  auto server = run(listener.accept()).value();
  std::vector<std::uint8_t> data(3000, 7);
  ASSERT_TRUE(run(client.write_all(data)).is_ok());
  std::vector<std::uint8_t> buf(4096);
  std::size_t got = 0;
  while (got < data.size()) got += run(server.read(buf)).value();
  auto m = client.retrieve_tcp_socket_metrics();
  ASSERT_TRUE(m.is_ok()) << m.error().text();
  EXPECT_GT(m.value().mss, 0);
  EXPECT_GT(m.value().cwnd, 0u);
  EXPECT_GE(m.value().bytes_sent, data.size());
  auto handle = client.tcp_socket_metrics_handle().value();
  client = TcpStream();  // the handle keeps its own descriptor
  auto again = handle.retrieve_tcp_socket_metrics();
  ASSERT_TRUE(again.is_ok());
  EXPECT_GE(again.value().bytes_sent, data.size());
  auto udp = SocketBuilder::udp().bind_raw(UdpBindMode::manual_with_ip_config(IpBindConfig::LocalhostIpv4, 0)).value();
  EXPECT_TRUE(TcpSocketMetrics::read(udp.get()).is_err());
}

TEST(TcpClient, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto listener = run(server_tcp_listener(BindSocketAddr::parse("127.0.0.1:0").value())).value();
  auto addr = local_address_of(listener.native_handle()).value();
  auto client = run(client_tcp_stream(addr, 2s)).value();
  {
    auto server = run(listener.accept()).value();
  }
  std::vector<std::uint8_t> data(65536, 1);
  std::optional<std::error_code> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto r = run(client.write_all(data));
    if (r.is_err()) failure = r.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->value() == EPIPE || failure->value() == ECONNRESET) << failure->message();
}

}  // namespace
