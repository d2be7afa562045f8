// Crafted datagrams from a plain UDP socket at a running server (and at a
// client): what the endpoint answers to strangers, and what it drops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../connection_harness.h"
#include "endpoint_ends.h"
#include "../interop/udp_driver.h"
#include "quic/endpoint.h"
#include "udp_relay/relay.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace quic::test {
namespace {

using namespace std::chrono_literals;
using Dgram = std::vector<uint8_t>;

// A client's first datagram: a long header of the given type and version,
// then filler up to `len` bytes (nothing in it opens). `first` 0xd3 makes
// it a 0-RTT packet, which has no token.
Dgram crafted_initial(uint32_t version, const Dgram &dcid, const Dgram &scid, const Dgram &token, size_t len,
                      uint8_t first = 0xc3) {
  Dgram d;
  d.push_back(first);
  for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(version >> s));
  d.push_back(static_cast<uint8_t>(dcid.size()));
  d.insert(d.end(), dcid.begin(), dcid.end());
  d.push_back(static_cast<uint8_t>(scid.size()));
  d.insert(d.end(), scid.begin(), scid.end());
  if (((first >> 4) & 3) == 0) {
    d.push_back(static_cast<uint8_t>(0x40 | token.size() >> 8));
    d.push_back(static_cast<uint8_t>(token.size()));
    d.insert(d.end(), token.begin(), token.end());
  }
  const size_t payload = len - d.size() - 2;
  d.push_back(static_cast<uint8_t>(0x40 | payload >> 8));
  d.push_back(static_cast<uint8_t>(payload));
  d.resize(len, 0x5a);
  return d;
}

const Dgram kCraftedDcid = {1, 2, 3, 4, 5, 6, 7, 8}, kCraftedScid = {9, 9, 9, 9};

// Always the same decision, counting how often it was asked.
struct CraftedLimiter final : endpoint_limits::Limiter {
  explicit CraftedLimiter(endpoint_limits::Outcome o) : outcome(o) {}
  endpoint_limits::Outcome on_connection_attempt(const ConnectionAttempt &) override {
    ++asked;
    return outcome;
  }
  endpoint_limits::Outcome outcome;
  std::atomic<int> asked{0};
};

class Crafted : public ::testing::Test {
 protected:
  Crafted() : rt_(wuk::rt::Runtime::Options{2, "quic-ep-crafted", 4}) {}
  ~Crafted() override { end_endpoints(rt_, server_); }
  void start(std::shared_ptr<endpoint_limits::Limiter> limiter = nullptr) {
    // The connections crafted Initials open never finish their handshake:
    // at this limit they are gone, and the endpoint with them, in a second.
    Limits limits;
    limits.max_handshake_duration = Duration::from_secs(1);
    auto b = Server::builder().with_tls(make_test_server()).with_limits(limits).with_io(
        io::Io::builder().with_handle(rt_).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build());
    if (limiter) b = std::move(b).with_endpoint_limits(std::move(limiter));
    auto s = std::move(b).start();
    ASSERT_TRUE(s.is_ok()) << s.error().display();
    server_.emplace(std::move(s).value());
    port_ = server_->local_addr().port();
  }
  std::optional<Dgram> exchange(const Dgram &d, int ms = 300) {
    sock_.send_to(port_, d.data(), d.size());
    auto r = sock_.receive(ms);
    if (!r) return std::nullopt;
    return r->first;
  }
  wuk::rt::Runtime rt_;
  std::optional<Server> server_;
  uint16_t port_ = 0;
  UdpSocket sock_;
};

TEST_F(Crafted, VersionNegotiationFrom1200Bytes) {
  start();
  EXPECT_FALSE(exchange(crafted_initial(0x1a2a3a4a, kCraftedDcid, kCraftedScid, {}, 1199), 200));
  auto vn = exchange(crafted_initial(0x1a2a3a4a, kCraftedDcid, kCraftedScid, {}, 1200));
  ASSERT_TRUE(vn);
  // Version 0, the IDs swapped, then versions 1 and 0xDADADADA.
  const Dgram want_head = {0xc0, 0, 0, 0, 0, 4, 9, 9, 9, 9, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(vn->size(), 15u + 4 + 8);
  EXPECT_TRUE(std::equal(want_head.begin(), want_head.end(), vn->begin()));
  const Dgram versions = {0, 0, 0, 1, 0xda, 0xda, 0xda, 0xda};
  EXPECT_TRUE(std::equal(versions.begin(), versions.end(), vn->end() - 8));
  // A version 2 Initial has the type bits of a version 1 0-RTT packet, and
  // a header only the version-independent layout reads: answered too.
  auto v2 = exchange(crafted_initial(0x6b3343cf, kCraftedDcid, kCraftedScid, {}, 1200, 0xd3));
  ASSERT_TRUE(v2);
  EXPECT_TRUE(std::equal(want_head.begin(), want_head.end(), v2->begin()));
}

TEST_F(Crafted, RetryCarriesAnAddressToken) {
  auto limiter = std::make_shared<CraftedLimiter>(endpoint_limits::Outcome::Retry);
  start(limiter);
  // Under 1200 bytes: no answer, and the limiter is not asked.
  EXPECT_FALSE(exchange(crafted_initial(1, kCraftedDcid, kCraftedScid, {}, 1199), 200));
  EXPECT_EQ(limiter->asked.load(), 0);
  auto retry = exchange(crafted_initial(1, kCraftedDcid, kCraftedScid, {}, 1200));
  ASSERT_TRUE(retry);
  EXPECT_EQ(limiter->asked.load(), 1);
  ConnectionInfo info{v4_addr(127, 0, 0, 1, port_), v4_addr(127, 0, 0, 1, sock_.port())};
  auto p = decode_packet(*retry, info, connection::id::Format(16));
  ASSERT_TRUE(p.is_ok());
  const ProtectedPacket &r = p.value().value;
  EXPECT_EQ(r.kind, ProtectedPacket::Kind::Retry);
  EXPECT_EQ(r.token_bytes().size(), address_token::TOKEN_LEN);
  EXPECT_EQ(address_token::TOKEN_LEN, 86u);
  EXPECT_TRUE(std::equal(kCraftedScid.begin(), kCraftedScid.end(), r.destination_connection_id().begin(),
                         r.destination_connection_id().end()));
  EXPECT_EQ(r.source_connection_id()->size(), 16u);
  // The token comes back with the Retry's ID: a valid token skips the
  // limiter (the garbage payload then fails to open; nothing is answered).
  Dgram token(r.token_bytes().begin(), r.token_bytes().end());
  Dgram retry_id(r.source_connection_id()->begin(), r.source_connection_id()->end());
  EXPECT_FALSE(exchange(crafted_initial(1, retry_id, kCraftedScid, token, 1200), 200));
  EXPECT_EQ(limiter->asked.load(), 1);
  // A destination ID not of our format's length is dropped before the token.
  Dgram short_id(retry_id.begin(), retry_id.begin() + 8);
  EXPECT_FALSE(exchange(crafted_initial(1, short_id, kCraftedScid, token, 1200), 200));
  EXPECT_EQ(limiter->asked.load(), 1);
}

TEST_F(Crafted, RefusingCloseFromTheLimiter) {
  auto limiter = std::make_shared<CraftedLimiter>(endpoint_limits::Outcome::Close);
  start(limiter);
  EXPECT_FALSE(exchange(crafted_initial(1, kCraftedDcid, kCraftedScid, {}, 1199), 200));
  auto close = exchange(crafted_initial(1, kCraftedDcid, kCraftedScid, {}, 1200));
  ASSERT_TRUE(close);
  EXPECT_LE(close->size(), endpoint::connection_close::PACKET_LEN);
  // An Initial to the client's source ID, under the Initial keys of the
  // client's first destination ID: open it as the client would.
  ConnectionInfo info{v4_addr(127, 0, 0, 1, port_), v4_addr(127, 0, 0, 1, sock_.port())};
  auto p = decode_packet(*close, info, connection::id::Format(4));
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(p.value().value.kind, ProtectedPacket::Kind::Initial);
  EXPECT_TRUE(std::equal(kCraftedScid.begin(), kCraftedScid.end(), p.value().value.destination_connection_id().begin(),
                         p.value().value.destination_connection_id().end()));
  // No connection was made: the server accepts nothing.
  auto accepted = rt_.block_on(wuk::rt::timeout(wuk::rt::Duration(200ms), server_->accept()));
  EXPECT_FALSE(accepted.has_value());
}

TEST_F(Crafted, DestinationIdLengthsAndDrops) {
  auto limiter = std::make_shared<CraftedLimiter>(endpoint_limits::Outcome::Retry);
  start(limiter);
  struct Case {
    const char *name;
    size_t dcid_len;
    bool answered;
  } cases[] = {
      {"3 bytes: dropped before the lookup", 3, false},
      {"7 bytes: dropped without asking the limiter", 7, false},
      {"8 bytes: a Retry", 8, true},
      {"20 bytes: a Retry", 20, true},
      {"21 bytes: dropped", 21, false},
  };
  int asked = 0;
  for (const auto &c : cases) {
    Dgram dcid(c.dcid_len, 0x33);
    auto r = exchange(crafted_initial(1, dcid, kCraftedScid, {}, 1250), c.answered ? 300 : 150);
    EXPECT_EQ(r.has_value(), c.answered) << c.name;
    if (c.answered) ++asked;
    EXPECT_EQ(limiter->asked.load(), asked) << c.name;
  }
  // A short header for no connection gets nothing back.
  Dgram short_header(60, 0x41);
  EXPECT_FALSE(exchange(short_header, 150));
}

// 0-RTT that arrives without its connection's Initial (ahead of it, or
// after the connection is gone) is dropped: no answer of any kind, no
// connection attempt, whatever its version and however long the datagram.
TEST_F(Crafted, ZeroRttWithoutAConnectionIsDropped) {
  auto limiter = std::make_shared<CraftedLimiter>(endpoint_limits::Outcome::Retry);
  start(limiter);
  struct Case {
    const char *name;
    uint32_t version;
    size_t len;
  } cases[] = {
      {"version 1, 1200 bytes", 1, 1200},
      {"version 1, 1350 bytes", 1, 1350},
      {"another version, 1199 bytes", 0x1a2a3a4a, 1199},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(exchange(crafted_initial(c.version, kCraftedDcid, kCraftedScid, {}, c.len, 0xd3), 150)) << c.name;
    EXPECT_EQ(limiter->asked.load(), 0) << c.name;
  }
  // The same bytes as an Initial are answered (a Retry), so the server was
  // listening all along.
  EXPECT_TRUE(exchange(crafted_initial(1, kCraftedDcid, kCraftedScid, {}, 1200)));
  EXPECT_EQ(limiter->asked.load(), 1);
}

TEST_F(Crafted, VersionNegotiationComesBeforeTheLimiter) {
  start();  // the default limiter
  // A source port no QUIC client sends from (the character generator).
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(19);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    GTEST_SKIP() << "cannot bind port 19 here";
  }
  const Dgram d = crafted_initial(0x1a2a3a4a, kCraftedDcid, kCraftedScid, {}, 1200);
  sockaddr_in to = a;
  to.sin_port = htons(port_);
  // Version Negotiation comes before the limiter: port 19 still gets it.
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  pollfd pf{fd, POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 300), 1);
  close(fd);
}

// Stateless resets at a client with two connections to our server: a
// datagram whose last 16 bytes are the server's token for one of them (the
// victim) ends that one, and only that one, when it is 16 bytes or more,
// whatever its header and destination ID: one the client does not know (a
// reset's usual form), or the other connection's, which refuses it (from a
// stranger's address) or cannot open it (from the server's address,
// through a relay whose server side forwards whatever reaches it). Too
// short or a wrong token: nothing ends.
TEST(CraftedClient, StatelessResets) {
  enum class To { Unknown, Bystander, Victim };
  struct Case {
    const char *name;
    size_t len;
    uint8_t first;
    To to;
    bool right_token;
    bool resets;
    bool from_server = false;
  } cases[] = {
      {"15 bytes", 15, 0x40, To::Unknown, true, false},
      {"16 bytes", 16, 0x40, To::Unknown, true, true},
      {"20 bytes", 20, 0x40, To::Unknown, true, true},
      {"21 bytes", 21, 0x40, To::Unknown, true, true},
      {"a long header", 60, 0xc0, To::Unknown, true, true},
      {"a long header, a wrong token", 60, 0xc0, To::Unknown, false, false},
      {"a wrong token", 60, 0x40, To::Unknown, false, false},
      {"an unknown destination ID", 60, 0x5b, To::Unknown, true, true},
      {"the other connection's ID", 60, 0x40, To::Bystander, true, true},
      {"the other connection's ID, a wrong token", 60, 0x40, To::Bystander, false, false},
      {"the other connection's ID, from the server", 60, 0x40, To::Bystander, true, true, true},
      {"its own ID, from the server", 60, 0x40, To::Victim, true, true, true},
      {"the other connection's ID, from the server, a wrong token", 60, 0x40, To::Bystander, false, false, true},
  };
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-ep-reset", 4});
  auto s = Server::builder()
               .with_tls(make_test_server())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
               .start();
  ASSERT_TRUE(s.is_ok());
  auto c = Client::builder()
               .with_tls(make_test_client())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
               .start();
  ASSERT_TRUE(c.is_ok());
  Server server = std::move(s).value();
  Client client = std::move(c).value();
  zul::test::relay::Config rc;
  rc.server_port = server.local_addr().port();
  zul::test::relay::Relay relay(rc);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  // The server's ends are kept: dropping one closes its connection.
  std::vector<api::Connection> served;
  const auto connect = [&](bool via_relay) -> wuk::rt::Task<std::optional<api::Connection>> {
    const SocketAddress to = via_relay ? v4_addr(127, 0, 0, 1, relay.port()) : server.local_addr();
    auto [conn, accepted] =
        co_await wuk::rt::join(client.connect(endpoint::Connect(to).with_server_name("localhost")), server.accept());
    if (conn.is_err() || !accepted) co_return std::nullopt;
    served.push_back(std::move(*accepted));
    co_return std::move(conn).value();
  };
  auto body = [&]() -> wuk::rt::Task<bool> {
    UdpSocket stranger;
    for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      auto victim = co_await connect(k.from_server);
      auto bystander = co_await connect(k.from_server);
      if (!victim || !bystander) co_return false;
      auto token = victim->with_connection([](const connection::Connection &m) {
        return m.peer_parameters() && m.peer_parameters()->stateless_reset_token
                   ? std::optional<Token>(*m.peer_parameters()->stateless_reset_token)
                   : std::nullopt;
      });
      const auto local_id = [](const connection::Connection &m) { return m.paths().active_path().local_id; };
      auto dest_id = (k.to == To::Victim ? *victim : *bystander).with_connection(local_id);
      EXPECT_TRUE(token && *token && dest_id);
      if (!token || !*token || !dest_id) co_return false;
      Dgram d(k.len, 0x3c);
      d[0] = k.first;
      if (k.to != To::Unknown) {
        std::copy(dest_id->bytes().begin(), dest_id->bytes().end(), d.begin() + 1);
      } else {
        for (size_t i = 1; i < 17 && i + 16 < d.size(); ++i) d[i] = static_cast<uint8_t>(0x90 + i);
      }
      // The token's last bytes end the datagram (all 16 unless it is shorter).
      const size_t tail = std::min<size_t>(16, d.size());
      std::copy((*token)->bytes.end() - tail, (*token)->bytes.end(), d.end() - tail);
      if (!k.right_token) d.back() ^= 1;
      stranger.send_to(k.from_server ? relay.upstream_port() : client.local_addr().port(), d.data(), d.size());
      for (int i = 0; i < (k.resets ? 200 : 20) && !victim->error(); ++i) co_await wuk::rt::sleep(wuk::rt::Duration(10ms));
      const auto e = victim->error();
      EXPECT_EQ(e.has_value(), k.resets) << (e ? e->display() : "still open");
      if (e && k.resets) {
        EXPECT_EQ(e->kind, connection::Error::Kind::StatelessReset);
      }
      EXPECT_FALSE(bystander->error().has_value()) << bystander->error()->display();
    }
    co_return true;
  };
  auto result = rt.block_on(wuk::rt::timeout(wuk::rt::Duration(30s), body()));
  served.clear();
  end_endpoints(rt, server, client);
  relay.stop();
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

// A "server" that answers the client's first Initial with one Version
// Negotiation packet: the versions it lists, and whether its IDs echo the
// client's. The client gives up at once only when the packet is genuine and
// lists no version it speaks; otherwise it keeps trying.
TEST(CraftedClient, VersionNegotiationWithoutVersion1EndsTheAttempt) {
  struct Case {
    const char *name;
    std::vector<uint32_t> versions;
    bool echoes_ids;
    bool ends;
  } cases[] = {
      {"only version 2", {0x6b3343cf}, true, true},
      {"version 2 and a reserved one", {0x6b3343cf, 0x1a2a3a4a}, true, true},
      {"lists version 1 too", {0x6b3343cf, 1}, true, false},
      {"IDs that are not the client's", {0x6b3343cf}, false, false},
  };
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-ep-vn", 4});
  auto c = Client::builder()
               .with_tls(make_test_client())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
               .start();
  ASSERT_TRUE(c.is_ok());
  Client client = std::move(c).value();
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    UdpSocket server;
    std::thread answer([&] {
      auto got = server.receive(3000);
      if (!got || got->first.size() < 7) return;
      const Dgram &in = got->first;
      const Dgram dcid(in.begin() + 6, in.begin() + 6 + in[5]);
      const size_t at = 6 + in[5];
      Dgram scid(in.begin() + at + 1, in.begin() + at + 1 + in[at]);
      Dgram vn = {0xc0, 0, 0, 0, 0};
      Dgram echoed_dcid = k.echoes_ids ? dcid : Dgram(dcid.size(), 0xee);
      vn.push_back(static_cast<uint8_t>(scid.size()));
      vn.insert(vn.end(), scid.begin(), scid.end());
      vn.push_back(static_cast<uint8_t>(echoed_dcid.size()));
      vn.insert(vn.end(), echoed_dcid.begin(), echoed_dcid.end());
      for (uint32_t v : k.versions)
        for (int s = 24; s >= 0; s -= 8) vn.push_back(static_cast<uint8_t>(v >> s));
      server.send_to(got->second, vn.data(), vn.size());
    });
    auto started = std::chrono::steady_clock::now();
    auto r = rt.block_on(wuk::rt::timeout(
        wuk::rt::Duration(1500ms),
        client.connect(endpoint::Connect(v4_addr(127, 0, 0, 1, server.port())).with_server_name("localhost"))));
    answer.join();
    if (k.ends) {
      ASSERT_TRUE(r.has_value()) << "still waiting after Version Negotiation";
      ASSERT_TRUE(r->is_err());
      EXPECT_EQ(r->error().kind, connection::Error::Kind::ImmediateClose);
      EXPECT_STREQ(r->error().reason, connection::VERSION_NEGOTIATION_REASON);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    } else {
      EXPECT_FALSE(r.has_value()) << "gave up on a packet it must ignore";
    }
  }
  end_endpoints(rt, client);
}

// Dropped packets per connection (by the connection's internal ID).
struct DropCounter final : event::Subscriber {
  void on_packet_dropped(std::any &, const event::ConnectionMeta &m, const event::PacketDropped &) override {
    std::lock_guard l(mu);
    ++drops[m.id];
  }
  std::map<uint64_t, int> snapshot() {
    std::lock_guard l(mu);
    return drops;
  }
  std::mutex mu;
  std::map<uint64_t, int> drops;
};

// The segments of one received datagram (GRO) each reach the connection of
// their own destination ID, also where IDs alternate and where one
// connection's segments run past the points where the endpoint hands wakes
// over. They come from a stranger's socket as one segmented send
// (UDP_SEGMENT), short headers for the client's two connections that open
// for neither, so each connection drops exactly its own.
TEST(CraftedClient, SegmentsOfOneDatagramReachTheirOwnConnections) {
  const char *cases[] = {"aaba", "bbba", "aaaaaaab", "abababab", "aaaaaaaaa", "b"};
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-ep-segments", 4});
  auto counter = std::make_shared<DropCounter>();
  auto s = Server::builder()
               .with_tls(make_test_server())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
               .start();
  ASSERT_TRUE(s.is_ok());
  auto cl = Client::builder()
                .with_tls(make_test_client())
                .with_event(counter)
                .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
                .start();
  ASSERT_TRUE(cl.is_ok());
  Server server = std::move(s).value();
  Client client = std::move(cl).value();
  auto body = [&]() -> wuk::rt::Task<bool> {
    auto [a, accepted_a] = co_await wuk::rt::join(
        client.connect(endpoint::Connect(server.local_addr()).with_server_name("localhost")), server.accept());
    auto [b, accepted_b] = co_await wuk::rt::join(
        client.connect(endpoint::Connect(server.local_addr()).with_server_name("localhost")), server.accept());
    if (a.is_err() || b.is_err() || !accepted_a || !accepted_b) co_return false;
    api::Connection ca = std::move(a).value(), cb = std::move(b).value();
    // A connection's local ID (the server's destination for it) and its
    // internal ID (the subscriber's key).
    auto ids = [](api::Connection &h) {
      return h.with_connection([](const connection::Connection &m) {
        return std::pair(Dgram(m.local_id().begin(), m.local_id().end()), m.meta().id);
      });
    };
    const auto got_a = ids(ca), got_b = ids(cb);
    if (!got_a || !got_b) co_return false;
    for (const char *segments : cases) {
      SCOPED_TRACE(segments);
      constexpr size_t kSegment = 60;
      Dgram whole;
      int want_a = 0, want_b = 0;
      for (const char *k = segments; *k; ++k) {
        const Dgram &id = *k == 'a' ? got_a->first : got_b->first;
        (*k == 'a' ? want_a : want_b) += 1;
        Dgram seg(kSegment, 0x5a);
        seg[0] = 0x41;
        std::copy(id.begin(), id.end(), seg.begin() + 1);
        whole.insert(whole.end(), seg.begin(), seg.end());
      }
      auto before = counter->snapshot();
      UdpSocket stranger;
      const int size = static_cast<int>(kSegment);
      EXPECT_EQ(setsockopt(stranger.fd(), SOL_UDP, UDP_SEGMENT, &size, sizeof size), 0);
      stranger.send_to(client.local_addr().port(), whole.data(), whole.size());
      std::map<uint64_t, int> after;
      for (int i = 0; i < 100; ++i) {
        after = counter->snapshot();
        if (after[got_a->second] - before[got_a->second] + after[got_b->second] - before[got_b->second] >=
            want_a + want_b)
          break;
        co_await wuk::rt::sleep(wuk::rt::Duration(10ms));
      }
      co_await wuk::rt::sleep(wuk::rt::Duration(20ms));
      after = counter->snapshot();
      EXPECT_EQ(after[got_a->second] - before[got_a->second], want_a);
      EXPECT_EQ(after[got_b->second] - before[got_b->second], want_b);
    }
    EXPECT_FALSE(ca.error().has_value());
    EXPECT_FALSE(cb.error().has_value());
    co_return true;
  };
  auto result = rt.block_on(wuk::rt::timeout(wuk::rt::Duration(10s), body()));
  end_endpoints(rt, server, client);
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

}  // namespace
}  // namespace quic::test
