// The QUIC connector against the QUIC acceptor through the lossy loopback
// relay (seeded loss, 20 ms each way, jitter that reorders, a NAT
// rebinding that moves the client's port as the server sees it): streams
// 0, 4, 8 on one connection carry reliable messages both ways, in order
// and complete, and unreliable messages get through both ways; tshark reads
// the relay's capture with the connector's key log. Kept to a few hundred
// KB per case so the whole table stays within seconds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "quic_test_support.h"
#include "udp_relay/relay.h"
#include "quic/endpoints.h"
#include "quic/quic_connection.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "zul/testing/process.hpp"
#include "zul/testing/tshark.hpp"
#include "support/peer_skip.hpp"

namespace wuk::quic {
namespace {

using RelayStreams = std::vector<std::shared_ptr<QuicStream>>;

constexpr std::size_t kRelayMessageBytes = 4096;
constexpr int kRelayMessagesPerRound = 8;  // per stream and direction
constexpr int kRelayUnreliable = 20;       // per round and direction

// The body names its stream, direction and index, so a message out of
// order or from another stream shows.
std::string relay_text(std::uint64_t stream, char direction, int index, std::size_t size) {
  std::string s = std::to_string(stream) + direction + std::to_string(index) + ":";
  s.resize(size, static_cast<char>('a' + (index % 26)));
  return s;
}

wire::ApplicationMessage relay_message(const std::string &text,
                                       wire::DeliveryStrategy s = wire::DeliveryStrategy::Reliable) {
  wire::Metadata m;
  m.delivery_strategy = s;
  return wire::ApplicationMessage(m, MemoryChunks::single(Bytes::copy_from(text)), MemoryChunks());
}

std::string relay_body(const wire::ApplicationMessage &m) {
  Bytes b = m.body().to_contiguous();
  return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

rt::Task<bool> relay_write_all(std::shared_ptr<QuicStream> stream, char direction, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    auto writing = stream->write_message(relay_message(relay_text(stream->proto_id(), direction, i, kRelayMessageBytes)));
    auto w = co_await std::move(writing);
    if (w.is_err()) co_return false;
  }
  co_return true;
}

bool relay_unreliable(const wire::ApplicationMessage &m) {
  return m.metadata().delivery_strategy == wire::DeliveryStrategy::Unreliable;
}

// Writes `count` reliable messages on `stream` from a task of its own, so
// the peer's reads run alongside. (A coroutine function, not a lambda: the
// task must not refer to a temporary's captures.)
rt::JoinHandle<bool> relay_spawn_writes(std::shared_ptr<QuicStream> stream, char direction, int first, int count) {
  return rt::spawn(relay_write_all(std::move(stream), direction, first, count));
}

rt::Task<bool> relay_read_expected(const QuicStream &stream, char direction, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    auto reading = stream.read_message();
    auto m = co_await std::move(reading);
    QUIC_TEST_REQUIRE(m.is_ok(), false);
    // An unreliable message of an earlier round may still come in late.
    if (relay_unreliable(m.value())) {
      --i;
      continue;
    }
    EXPECT_EQ(relay_body(m.value()), relay_text(stream.proto_id(), direction, i, kRelayMessageBytes));
  }
  co_return true;
}

// Reliable messages both ways on every stream.
rt::Task<bool> relay_reliable_round(const RelayStreams &clients,
                                    const RelayStreams &servers, int first) {
  for (std::size_t k = 0; k < clients.size(); ++k) {
    auto up = relay_spawn_writes(clients[k], 'u', first, kRelayMessagesPerRound);
    auto down = relay_spawn_writes(servers[k], 'd', first, kRelayMessagesPerRound);
    auto reading_up = relay_read_expected(*servers[k], 'u', first, kRelayMessagesPerRound);
    QUIC_TEST_REQUIRE(co_await std::move(reading_up), false);
    auto reading_down = relay_read_expected(*clients[k], 'd', first, kRelayMessagesPerRound);
    QUIC_TEST_REQUIRE(co_await std::move(reading_down), false);
    auto u = co_await std::move(up);
    QUIC_TEST_REQUIRE(u, false);
    auto d = co_await std::move(down);
    QUIC_TEST_REQUIRE(d, false);
  }
  co_return true;
}

// Unreliable messages, then one reliable marker, from `from`; `to` counts
// this round's unreliable ones (late ones of an earlier round are left
// aside) until it has had the marker and at least one of them: some may be
// lost, and none may be counted more often than it was sent. Nothing orders
// them against the marker. Each packet carries at most one datagram of a
// stream, so the marker leaves with the first one still queued and the rest
// follow in later packets; jitter lets a later packet overtake; and the
// reader holds an unreliable message that comes ahead of a gap until the gap
// fills or its short deadline passes, while the marker is handed out at
// once. So all of those sent before the marker may arrive after it. What
// must hold is that they arrive at all, on this stream, intact: a path that
// drops them, or a reader that never releases them, shows as none within
// the wait after the marker.
rt::Task<bool> relay_unreliable_one_way(const QuicStream &from, const QuicStream &to, char direction, int round) {
  const std::string text = relay_text(from.proto_id(), direction, 1000 + round, 600);
  for (int i = 0; i < kRelayUnreliable; ++i) {
    auto writing = from.write_message(relay_message(text, wire::DeliveryStrategy::Unreliable));
    auto w = co_await std::move(writing);
    QUIC_TEST_REQUIRE(w.is_ok(), false);
  }
  const std::string marker = "end of round " + std::to_string(round);
  auto writing = from.write_message(relay_message(marker));
  auto w = co_await std::move(writing);
  QUIC_TEST_REQUIRE(w.is_ok(), false);
  int got = 0;
  bool marked = false;
  while (!marked || got == 0) {
    // Far beyond the path's delay, the reader's deadlines and a loss
    // recovery or two.
    auto reading = rt::timeout(std::chrono::seconds(5), to.read_message());
    auto m = co_await std::move(reading);
    if (!m) {
      ADD_FAILURE() << direction << ": no unreliable message of round " << round << " within 5 s of the marker";
      co_return false;
    }
    QUIC_TEST_REQUIRE(m->is_ok(), false);
    const std::string body = relay_body(m->value());
    if (!relay_unreliable(m->value())) {
      EXPECT_FALSE(marked) << direction << ": a second reliable message";
      EXPECT_EQ(body, marker);
      marked = true;
      continue;
    }
    if (body == text) ++got;
  }
  EXPECT_LE(got, kRelayUnreliable) << direction;
  co_return true;
}

struct RelayCase {
  const char *name;
  double loss;
  int jitter_ms;
  bool rebind;
  std::uint64_t seed;
};

rt::Task<bool> relay_run(const RelayCase &rc, zul::test::relay::Relay &relay, QuicAcceptor &acceptor,
                         std::shared_ptr<QuicConnector> &connector) {
  RelayStreams clients, servers;
  for (std::uint64_t want = 0; want <= 8; want += 4) {
    auto connecting = connector->connect();
    auto c = co_await std::move(connecting);
    if (c.is_err()) ADD_FAILURE() << c.error().text();
    QUIC_TEST_REQUIRE(c.is_ok(), false);
    EXPECT_EQ(c.value()->proto_id(), want);
    // The server learns of a stream with its first bytes.
    auto writing = c.value()->write_message(relay_message("hello"));
    auto w = co_await std::move(writing);
    QUIC_TEST_REQUIRE(w.is_ok(), false);
    auto accepting = acceptor.accept();
    auto s = co_await std::move(accepting);
    QUIC_TEST_REQUIRE(s.is_ok(), false);
    EXPECT_EQ(s.value()->proto_id(), want);
    auto reading = s.value()->read_message();
    auto m = co_await std::move(reading);
    QUIC_TEST_REQUIRE(m.is_ok(), false);
    EXPECT_EQ(relay_body(m.value()), "hello");
    clients.push_back(std::shared_ptr<QuicStream>(std::move(c.value())));
    servers.push_back(std::shared_ptr<QuicStream>(std::move(s.value())));
  }
  EXPECT_EQ(clients[0]->quic_connection_id(), clients[2]->quic_connection_id());
  EXPECT_EQ(acceptor.metrics().incoming_connections, 1u);

  const auto server_peer_port = [&servers]() -> std::uint16_t {
    auto a = servers[0]->connection()->remote_addr();
    return a ? a->port() : 0;
  };
  // Read before any rebinding: the relay's thread changes it.
  const std::uint16_t first_port = relay.upstream_port();
  EXPECT_EQ(server_peer_port(), first_port);
  const int rounds = rc.rebind ? 2 : 1;
  for (int round = 0; round < rounds; ++round) {
    if (round == 1) relay.rebind();
    auto reliable = relay_reliable_round(clients, servers, round * kRelayMessagesPerRound);
    QUIC_TEST_REQUIRE(co_await std::move(reliable), false);
    auto up = relay_unreliable_one_way(*clients[1], *servers[1], 'u', round);
    QUIC_TEST_REQUIRE(co_await std::move(up), false);
    auto down = relay_unreliable_one_way(*servers[1], *clients[1], 'd', round);
    QUIC_TEST_REQUIRE(co_await std::move(down), false);
  }
  // Still the one connection; after a rebinding, the server follows the
  // client to its new port.
  EXPECT_EQ(acceptor.metrics().incoming_connections, 1u);
  if (rc.rebind) {
    EXPECT_NE(server_peer_port(), first_port);
  }
  if (rc.loss == 0.0) {
    // Streams and connector gone: the server sees the close with code 0
    // (on a path that loses nothing; a lost close would leave the server
    // to its idle timeout).
    auto closed = io::quic_connection_close_error(*servers[0]->connection());
    clients.clear();
    connector.reset();
    auto waiting = closed.get();
    auto bounded = rt::timeout(std::chrono::seconds(10), std::move(waiting));
    auto e = co_await std::move(bounded);
    QUIC_TEST_REQUIRE(e.has_value(), false);
    EXPECT_EQ(e->kind, ::quic::connection::Error::Kind::Application);
    EXPECT_EQ(e->app_error.code.value(), 0u);
  }
  co_return true;
}

class QuicThroughRelay : public ::testing::TestWithParam<RelayCase> {};

// What tshark finds in the relay's capture of a whole run: every datagram
// dissects cleanly and every packet opens with the connector's secrets,
// version 1 only, the acceptor's Retry before the handshake, the three
// streams, DATAGRAM frames (both ways: the relay writes both directions),
// on a port change the new path validated, and on a path without loss the
// close with code 0 once the connector and its streams are gone.
void relay_expect_capture(const RelayCase &rc, const zul::testing::QuicCapture &c) {
  SCOPED_TRACE(c.describe());
  ASSERT_TRUE(c.error.empty()) << c.error;
  EXPECT_GT(c.datagrams, 20u);
  EXPECT_EQ(c.malformed, 0u);
  EXPECT_EQ(c.undecrypted, 0u);
  EXPECT_EQ(c.offload_batches, 0u);
  // Both ends are on loopback: their paths carry datagrams above 1500
  // bytes once the MTU search has confirmed them, and tshark opens them.
  EXPECT_GT(c.large_datagrams, 0u);
  EXPECT_EQ(c.versions, std::set<std::uint32_t>{1});
  EXPECT_GT(c.long_types.count(0), 0u) << "Initial";
  EXPECT_GT(c.long_types.count(2), 0u) << "Handshake";
  EXPECT_GT(c.long_types.count(3), 0u) << "Retry";
  EXPECT_GE(c.count({0x1e}), 1u) << "HANDSHAKE_DONE";
  EXPECT_EQ(c.streams, (std::set<std::uint64_t>{0, 4, 8}));
  EXPECT_GT(c.count({0x30, 0x31}), 0u) << "DATAGRAM";
  if (rc.rebind) {
    EXPECT_GT(c.count({0x1a}), 0u) << "PATH_CHALLENGE";
    EXPECT_GT(c.count({0x1b}), 0u) << "PATH_RESPONSE";
  }
  if (rc.loss == 0.0) {
    // The last release's close, as the server got it (repeated, perhaps,
    // for packets still under way).
    EXPECT_FALSE(c.application_close_codes.empty()) << "no CONNECTION_CLOSE";
    for (const std::uint64_t code : c.application_close_codes) EXPECT_EQ(code, 0u);
    EXPECT_TRUE(c.transport_close_codes.empty());
  }
}

// Where the connector's key-log switch writes the TLS secrets, for tshark
// (it reads the variable when a connection is made). Set before main,
// while the process has one thread: no runtime worker reads the
// environment while it changes.
const std::filesystem::path kRelayKeyLog = [] {
  auto path = std::filesystem::temp_directory_path() / ("wuk-quic-relay-keys-" + std::to_string(::getpid()) + ".log");
  ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
  return path;
}();

TEST_P(QuicThroughRelay, StreamsAndMessagesBothWays) {
  const RelayCase &rc = GetParam();
  zul::testing::TempDir capture_dir("wuk-quic-relay");
  const auto pcap = capture_dir.path() / "relay.pcap";
  std::error_code ec;
  std::filesystem::remove(kRelayKeyLog, ec);
  std::uint16_t server_port = 0;
  rt::runtime().block_on([&rc, &pcap, &server_port]() -> rt::Task<void> {
    tls::Identity id = localhost_test_identity();
    const tls::Digest pin = id.chain().digests().front();
    auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                   .with_identity(std::move(id))
                   .build();
    auto creating = QuicAcceptor::create(std::move(cfg));
    auto a = co_await std::move(creating);
    if (a.is_err()) ADD_FAILURE() << a.error().display();
    if (a.is_err()) co_return;
    std::shared_ptr<QuicAcceptor> acceptor = a.value();

    zul::test::relay::Config config;
    config.server_port = acceptor->local_addrs().front().port();
    server_port = config.server_port;
    config.seed = rc.seed;
    config.pcap_path = pcap.string();  // what the relay delivered
    for (auto *d : {&config.to_server, &config.to_client}) {
      d->loss = rc.loss;
      d->delay = ::quic::Duration::from_millis(20);
      d->jitter = ::quic::Duration::from_millis(rc.jitter_ms);
    }
    zul::test::relay::Relay relay(config);
    std::string error;
    if (!relay.open(error)) ADD_FAILURE() << error;
    if (!relay.port()) co_return;
    relay.start();

    auto connector = QuicConnectorConfigBuilder::builder(net::SocketAddr(net::IpAddr::v4(127, 0, 0, 1), relay.port()))
                         .with_server_name(net::ServerName::parse("localhost").value())
                         .with_connect_timeout(io::Duration::from_secs(5))
                         .with_trusted_certificate(pin)
                         .with_key_log_for_debugging(true)
                         .build_connector();
    auto running = rt::timeout(std::chrono::seconds(20), relay_run(rc, relay, *acceptor, connector));
    auto done = co_await std::move(running);
    EXPECT_TRUE(done.has_value()) << "timed out";
    connector.reset();
    relay.stop();
    // At 5 % a path this long surely lost some (1 % might not).
    if (rc.loss >= 0.05) {
      EXPECT_GT(relay.stats(0).lost + relay.stats(1).lost, 0u);
    }
  }());
  if (zul::testing::peer_for_part(zul::testing::have_tshark(),
                                  "tshark is not installed (Debian package tshark): capture not checked"))
    relay_expect_capture(rc, zul::testing::read_quic_capture(pcap, kRelayKeyLog, server_port));
  std::filesystem::remove(kRelayKeyLog, ec);
}

INSTANTIATE_TEST_SUITE_P(Paths, QuicThroughRelay,
                         ::testing::Values(RelayCase{"OnePercentLoss", 0.01, 0, false, 11},
                                           RelayCase{"FivePercentLoss", 0.05, 0, false, 12},
                                           RelayCase{"Reordering", 0.01, 15, false, 13},
                                           RelayCase{"PortChange", 0.0, 0, true, 14}),
                         [](const ::testing::TestParamInfo<RelayCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace wuk::quic
