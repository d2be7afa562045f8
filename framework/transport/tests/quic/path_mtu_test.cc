// The datagram size the connector's and acceptor's paths settle at, over
// real sockets: on a path of 1500 bytes (the loopback device of a network
// namespace of our own set to Ethernet's MTU, where the test runs itself
// again) every path ends at the largest datagram it carries, also the
// loopback ones that search up to 16 KiB, since nothing is fragmented; on
// the lossless relay made to drop datagrams above 1400 bytes the search
// ends below that without a congestion signal; and when the relay's cap
// falls to 1400 in the middle of a transfer the transfer goes on and the
// paths settle below it again.
#include <gtest/gtest.h>

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic_test_support.h"
#include "quic/context.h"
#include "quic/endpoints.h"
#include "quic/quic_connection.h"
#include "quic/quic_io.h"
#include "udp_relay/relay.h"
#include "wuk/runtime/runtime.h"

extern char **environ;

namespace wuk::quic {
namespace {

wire::ApplicationMessage pm_message(std::size_t body, char fill) {
  wire::Metadata meta;
  meta.delivery_strategy = wire::DeliveryStrategy::Reliable;
  return wire::ApplicationMessage(meta, MemoryChunks::single(Bytes::copy_from(std::string(body, fill))),
                                  MemoryChunks());
}

bool pm_body_is(const wire::ApplicationMessage &m, std::size_t len, char fill) {
  Bytes b = m.body().to_contiguous();
  return b.size() == len && std::string(reinterpret_cast<const char *>(b.data()), b.size()) == std::string(len, fill);
}

QuicConnectionMetrics pm_metrics(const QuicStream &s) {
  QuicConnectionMetrics m;
  auto q = s.connection()->query_context([&](ConnectionContext &x) { m = x.metrics_of_active_path(); });
  EXPECT_TRUE(q.is_ok());
  return m;
}

struct PmPair {
  std::shared_ptr<QuicAcceptor> acceptor;
  std::shared_ptr<QuicConnector> connector;
  std::unique_ptr<QuicStream> client, server;
};

rt::Task<std::shared_ptr<QuicAcceptor>> pm_acceptor(net::IpBindConfig bind) {
  auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(bind, 0).with_identity(localhost_test_identity()).build();
  auto creating = QuicAcceptor::create(std::move(cfg));
  auto a = co_await std::move(creating);
  if (a.is_err()) ADD_FAILURE() << a.error().display();
  co_return a.is_ok() ? a.value() : nullptr;
}

// `count` 64 KiB messages from the client, each answered by one of the
// server's, in order and whole; the server's stream is accepted with the
// first message.
constexpr std::size_t kPmMessage = 64 * 1024;
rt::Task<bool> pm_exchange(PmPair &p, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    const char fill = static_cast<char>('a' + i % 26);
    auto writing = p.client->write_message(pm_message(kPmMessage, fill));
    QUIC_TEST_REQUIRE((co_await std::move(writing)).is_ok(), false);
    if (!p.server) {
      auto accepting = p.acceptor->accept();
      auto s = co_await std::move(accepting);
      QUIC_TEST_REQUIRE(s.is_ok(), false);
      p.server = std::move(s.value());
      p.server->mark_peer_as_trusted();
    }
    auto reading = p.server->read_message();
    auto m = co_await std::move(reading);
    QUIC_TEST_REQUIRE(m.is_ok(), false);
    EXPECT_TRUE(pm_body_is(m.value(), kPmMessage, fill)) << "message " << i;
    auto answering = p.server->write_message(pm_message(kPmMessage, static_cast<char>(fill - 32)));
    QUIC_TEST_REQUIRE((co_await std::move(answering)).is_ok(), false);
    auto back = p.client->read_message();
    auto b = co_await std::move(back);
    QUIC_TEST_REQUIRE(b.is_ok(), false);
    EXPECT_TRUE(pm_body_is(b.value(), kPmMessage, static_cast<char>(fill - 32))) << "answer " << i;
  }
  co_return true;
}

rt::Task<bool> pm_write_all(QuicStream *s, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    auto writing = s->write_message(pm_message(kPmMessage, static_cast<char>('a' + i % 26)));
    if ((co_await std::move(writing)).is_err()) co_return false;
  }
  co_return true;
}

// `count` messages from the client written back to back, so that the
// sender always has more than a window to send (a bulk transfer, where
// every packet is full-size), read whole and in order by the server.
rt::Task<bool> pm_bulk(PmPair &p, int first, int count) {
  auto writing = rt::spawn(pm_write_all(p.client.get(), first, count));
  for (int i = first; i < first + count; ++i) {
    auto reading = p.server->read_message();
    auto m = co_await std::move(reading);
    QUIC_TEST_REQUIRE(m.is_ok(), false);
    EXPECT_TRUE(pm_body_is(m.value(), kPmMessage, static_cast<char>('a' + i % 26))) << "message " << i;
  }
  auto written = co_await std::move(writing);
  QUIC_TEST_REQUIRE(written, false);
  co_return true;
}

rt::Task<bool> pm_connect(PmPair &p, net::SocketAddr to) {
  p.connector = QuicConnectorConfigBuilder::builder(to)
                    .with_server_name(net::ServerName::parse("localhost").value())
                    .with_connect_timeout(io::Duration::from_secs(5))
                    .with_dangerous_no_validation()
                    .build_connector();
  auto connecting = p.connector->connect();
  auto c = co_await std::move(connecting);
  if (c.is_err()) ADD_FAILURE() << c.error().text();
  QUIC_TEST_REQUIRE(c.is_ok(), false);
  p.client = std::move(c.value());
  p.client->mark_peer_as_trusted();
  co_return true;
}

// --- A path of 1500 bytes --------------------------------------------------

// Set in the test's own run inside the namespace.
constexpr const char *kPmInside = "ZUL_QUIC_TEST_INSIDE_MTU1500_NAMESPACE";
// Addresses of the namespace's loopback device besides 127.0.0.1 and ::1,
// from the ranges kept for documentation: the namespace has no other
// device, so nothing sent to them leaves it, and the transport takes them
// for network addresses.
constexpr const char *kPmV4 = "192.0.2.1";
constexpr const char *kPmV6 = "2001:db8::1";

int pm_spawn_wait(std::vector<std::string> args, bool inside) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e) env_text.emplace_back(*e);
  if (inside) env_text.push_back(std::string(kPmInside) + "=1");
  std::vector<char *> envp;
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string pm_self() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Runs the current test again in a network namespace of its own whose
// loopback device has an MTU of 1500 and the two addresses above. Where no
// namespace can be made (not root, no unshare or ip, or a container that
// refuses new namespaces) the test is skipped with the reason, as the other
// tests that need root are: a capability is nothing CI can install.
void pm_run_inside_namespace() {
  const std::string setup = "ip link set lo mtu 1500 up && ip addr add " + std::string(kPmV4) +
                            "/32 dev lo && ip -6 addr add " + kPmV6 + "/128 dev lo";
  if (pm_spawn_wait({"unshare", "-n", "sh", "-c", setup}, false) != 0) {
    const char *why = "cannot make a network namespace with an MTU of 1500 (needs root, unshare and ip)";
    GTEST_SKIP() << why;
  }
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const int rc = pm_spawn_wait({"unshare", "-n", "sh", "-c", setup + " && exec \"$0\" \"$1\"", pm_self(), filter}, true);
  EXPECT_EQ(rc, 0) << "the run inside the namespace failed (its output is above)";
}

bool pm_inside() { return std::getenv(kPmInside) != nullptr; }

// The loopback device's MTU in this process's network namespace (sysfs
// shows the namespace it was mounted in).
int pm_loopback_mtu() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", sizeof r.ifr_name - 1);
  const int got = ::ioctl(fd, SIOCGIFMTU, &r);
  ::close(fd);
  return got == 0 ? r.ifr_mtu : -1;
}

struct PmEthernetCase {
  const char *name;
  net::IpBindConfig acceptor_bind;
  const char *connect_to;
  std::uint16_t payload;  // the largest datagram of the path
};

// Every path settles at the largest datagram of a 1500-byte path, each end
// its own: the network addresses search up to Ethernet's MTU, the loopback
// ones up to 16 KiB, which the device refuses unfragmented (the kernel
// would cut a larger one into fragments otherwise, and the search would
// end far above what the path carries). Larger probes refused by the path
// are lost without a congestion signal and without a lost byte of the
// messages.
TEST(QuicPathMtu, PathsOfEthernetSettleAtTheirLargestDatagram) {
  if (!pm_inside()) {
    pm_run_inside_namespace();
    return;
  }
  ASSERT_EQ(pm_loopback_mtu(), 1500) << "not inside the namespace the test makes";
  const PmEthernetCase cases[] = {
      {"network IPv4", net::IpBindConfig::AnyIpv4, kPmV4, 1472},
      {"network IPv6", net::IpBindConfig::AnyIpv6, kPmV6, 1452},
      {"loopback IPv4", net::IpBindConfig::LocalhostIpv4, "127.0.0.1", 1472},
      {"loopback IPv6", net::IpBindConfig::LocalhostIpv6, "::1", 1452},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rt::runtime().block_on([](const PmEthernetCase &pc) -> rt::Task<void> {
      PmPair p;
      auto making = pm_acceptor(pc.acceptor_bind);
      p.acceptor = co_await std::move(making);
      QUIC_TEST_REQUIRE(p.acceptor);
      auto ip = net::IpAddr::parse(pc.connect_to);
      QUIC_TEST_REQUIRE(ip.has_value());
      auto connecting = pm_connect(p, net::SocketAddr(*ip, p.acceptor->local_addrs().front().port()));
      QUIC_TEST_REQUIRE(co_await std::move(connecting));
      auto exchanging = rt::timeout(std::chrono::seconds(20), pm_exchange(p, 0, 96));
      auto done = co_await std::move(exchanging);
      QUIC_TEST_REQUIRE(done.has_value() && *done);
      for (const QuicStream *end : {p.client.get(), p.server.get()}) {
        const QuicConnectionMetrics m = pm_metrics(*end);
        EXPECT_EQ(m.mtu, pc.payload) << (end == p.client.get() ? "client " : "server ") << m.display();
        EXPECT_EQ(m.congestion_events, 0u) << m.display();
      }
    }(c));
  }
}

// --- Through the relay -----------------------------------------------------

struct PmRelayRun {
  PmPair pair;
  std::unique_ptr<zul::test::relay::Relay> relay;
};

rt::Task<bool> pm_through_relay(PmRelayRun &r, std::size_t max_size) {
  auto making = pm_acceptor(net::IpBindConfig::LocalhostIpv4);
  r.pair.acceptor = co_await std::move(making);
  QUIC_TEST_REQUIRE(r.pair.acceptor, false);
  zul::test::relay::Config config;
  config.server_port = r.pair.acceptor->local_addrs().front().port();
  config.seed = 21;
  for (auto *d : {&config.to_server, &config.to_client}) {
    d->delay = ::quic::Duration::from_millis(2);
    d->max_size = max_size;
  }
  r.relay = std::make_unique<zul::test::relay::Relay>(config);
  std::string error;
  if (!r.relay->open(error)) ADD_FAILURE() << error;
  QUIC_TEST_REQUIRE(r.relay->port(), false);
  r.relay->start();
  auto connecting = pm_connect(r.pair, net::SocketAddr(net::IpAddr::v4(127, 0, 0, 1), r.relay->port()));
  co_return co_await std::move(connecting);
}

// Each end's path settles within (1200, cap], with no congestion signal:
// the only datagrams the relay dropped are probes.
void pm_expect_settled_below(const PmPair &p, std::uint16_t cap) {
  for (const QuicStream *end : {p.client.get(), p.server.get()}) {
    const QuicConnectionMetrics m = pm_metrics(*end);
    EXPECT_GT(m.mtu, 1200u) << m.display();
    EXPECT_LE(m.mtu, cap) << m.display();
  }
}

TEST(QuicPathMtu, SearchEndsBelowWhatTheRelayCarries) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    PmRelayRun r;
    auto starting = pm_through_relay(r, 1400);
    QUIC_TEST_REQUIRE(co_await std::move(starting));
    auto exchanging = rt::timeout(std::chrono::seconds(20), pm_exchange(r.pair, 0, 64));
    auto done = co_await std::move(exchanging);
    QUIC_TEST_REQUIRE(done.has_value() && *done);
    pm_expect_settled_below(r.pair, 1400);
    for (const QuicStream *end : {r.pair.client.get(), r.pair.server.get()}) {
      const QuicConnectionMetrics m = pm_metrics(*end);
      EXPECT_EQ(m.congestion_events, 0u) << m.display();
      EXPECT_GT(m.packets_lost, 0u) << "no probe was lost: " << m.display();
    }
    r.pair = PmPair{};
    r.relay->stop();
    EXPECT_GT(r.relay->stats(0).too_large, 0u);
    EXPECT_GT(r.relay->stats(1).too_large, 0u);
    EXPECT_EQ(r.relay->stats(0).lost + r.relay->stats(1).lost, 0u);
  }());
}

// The relay carries everything until its cap falls to 1400 bytes in the
// middle of a bulk transfer: every full-size packet from then on is
// dropped. The transfer goes on (the paths find the black hole, go back to
// 1200 bytes and search again), and both ends settle below the new cap.
TEST(QuicPathMtu, PathWhoseMtuFallsRecovers) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    PmRelayRun r;
    auto starting = pm_through_relay(r, 65535);
    QUIC_TEST_REQUIRE(co_await std::move(starting));
    auto before = rt::timeout(std::chrono::seconds(20), pm_exchange(r.pair, 0, 32));
    auto done = co_await std::move(before);
    QUIC_TEST_REQUIRE(done.has_value() && *done);
    for (const QuicStream *end : {r.pair.client.get(), r.pair.server.get()})
      EXPECT_GT(pm_metrics(*end).mtu, 16000u) << pm_metrics(*end).display();
    auto falls = rt::spawn([](zul::test::relay::Relay *relay) -> rt::Task<void> {
      auto in_flow = rt::sleep(std::chrono::milliseconds(20));
      co_await std::move(in_flow);
      relay->set_max_size(1400);
    }(r.relay.get()));
    auto after = rt::timeout(std::chrono::seconds(20), pm_bulk(r.pair, 32, 128));
    auto recovered = co_await std::move(after);
    co_await std::move(falls);
    QUIC_TEST_REQUIRE(recovered.has_value() && *recovered);
    auto answers = rt::timeout(std::chrono::seconds(20), pm_exchange(r.pair, 160, 16));
    auto answered = co_await std::move(answers);
    QUIC_TEST_REQUIRE(answered.has_value() && *answered);
    pm_expect_settled_below(r.pair, 1400);
    r.pair = PmPair{};
    r.relay->stop();
    EXPECT_GT(r.relay->stats(0).too_large + r.relay->stats(1).too_large, 0u);
  }());
}

}  // namespace
}  // namespace wuk::quic
