// Token bucket arithmetic, and listeners on loopback: several sockets polled
// fairly, accept errors logged, counted and paused over, throttled accepts,
// and the handshake listener serving others while a silent client times out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include "net_test_util.h"
#include "wuk/net/handshake.h"
#include "wuk/net/listener.h"
#include "wuk/net/throttle.h"

using namespace wuk;
using namespace wuk::net;
using namespace std::chrono_literals;
using wuk::net::testing::LogCapture;
using wuk::net::testing::run;

namespace {

TEST(TokenBucket, BurstThenEmpty) {
  TokenBucket b(5, 1.0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.try_consume());
  EXPECT_FALSE(b.try_consume());
  EXPECT_EQ(b.debug(), "TokenBucket { capacity: 5, refill_interval: 1s, tokens: 0 }");
}

TEST(TokenBucket, TokensArriveOnAFixedGrid) {
  TokenBucket b(10, 10.0);
  EXPECT_EQ(b.refill_interval(), 100ms);
  auto t0 = rt::Clock::now();
  b.set_tokens_for_testing(0);
  b.set_last_token_time_for_testing(t0);
  EXPECT_TRUE(b.try_consume_at(t0 + 350ms));
  EXPECT_EQ(b.tokens(), 2u);
  EXPECT_EQ(b.last_token_time(), t0 + 300ms);  // the next token is due 50 ms later
  EXPECT_TRUE(b.try_consume_at(t0 + 400ms));
  EXPECT_EQ(b.tokens(), 2u);
  // A long idle time fills the bucket to its capacity, never more.
  EXPECT_TRUE(b.try_consume_at(t0 + 1h));
  EXPECT_EQ(b.tokens(), 9u);
  // A last-token time ahead of now gives nothing and no error.
  b.set_tokens_for_testing(0);
  b.set_last_token_time_for_testing(t0 + 2h);
  EXPECT_FALSE(b.try_consume_at(t0 + 1h));
}

TEST(TokenBucket, HugeRateRefillsToCapacity) {
  TokenBucket b(3, 1e12);
  EXPECT_EQ(b.refill_interval(), 0ns);
  auto t0 = rt::Clock::now();
  b.set_tokens_for_testing(0);
  b.set_last_token_time_for_testing(t0);
  EXPECT_TRUE(b.try_consume_at(t0 + 1ns));
  EXPECT_EQ(b.tokens(), 2u);
}

TEST(TokenBucket, WaitingTakesOneTokenAtTheNextGridPoint) {
  TokenBucket b(1, 20.0);  // 50 ms
  ASSERT_TRUE(b.try_consume());
  auto start = rt::Clock::now();
  run(rt::poll_fn([&](rt::Context &cx) { return b.poll_consume(cx); }));
  auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(b.tokens(), 0u);
  const void *slot = b.sleep_slot();
  ASSERT_NE(slot, nullptr);
  run(rt::poll_fn([&](rt::Context &cx) { return b.poll_consume(cx); }));
  EXPECT_EQ(b.sleep_slot(), slot);  // the same slot, re-armed in place
}

TEST(Throttler, BuilderRefusesValuesThatWouldBreakTheBucket) {
  for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = ThrottlerBuilder().with_rate_hz(rate).with_burst(1).build();
    ASSERT_TRUE(r.is_err()) << rate;
    EXPECT_EQ(r.error().display(), "invalid throttler: rate_hz must be positive and finite, burst must be >= 1");
  }
  EXPECT_TRUE(ThrottlerBuilder().with_rate_hz(1).with_burst(0).build().is_err());
  auto t = ThrottlerBuilder().with_rate_hz(2).with_burst(2).build();
  ASSERT_TRUE(t.is_ok());
  EXPECT_TRUE(t.value().try_accept());
  EXPECT_TRUE(t.value().try_accept());
  EXPECT_FALSE(t.value().try_accept());
  EXPECT_THROW(TokenBucket(1, 0.0), wuk::Panic);
}

// ---- TCP listeners ------------------------------------------------------------------

OwnedFd connect_to(const SocketAddr &a) { return SocketBuilder::tcp().connect_raw(a, 2s).value(); }

template <class L>
std::optional<typename rt::future_output_t<decltype(accept(std::declval<L &>()))>> accept_within(
    L &l, std::chrono::nanoseconds d) {
  return run(rt::timeout(d, accept(l)));
}

bool listener_has_ipv6_loopback() {
  return SocketBuilder::tcp().listen_raw(BindSocketAddr::parse("[::1]:0").value()).is_ok();
}

TEST(TcpNetworkListener, BuilderChoices) {
  auto dual = TcpNetworkListenerBuilder::with_ip_bind_config(IpBindConfig::AnyDualStack, 8443);
  ASSERT_EQ(dual.bind_addrs().size(), 1u);
  EXPECT_EQ(dual.bind_addrs()[0].debug(), "([::]:8443, DualStack: Allow)");
  EXPECT_EQ(dual.accept_error_delay(), 1s);
  EXPECT_FALSE(dual.has_throttler());
  EXPECT_EQ(TcpNetworkListenerBuilder::with_ip_bind_config(IpBindConfig::LocalhostIpv4, 8443).bind_addrs()[0].debug(),
            "127.0.0.1:8443");
  auto empty = TcpNetworkListenerBuilder::with_bind_addrs({});
  ASSERT_TRUE(empty.is_err());
  auto none = TcpNetworkListener::create({}, 1s, std::nullopt);
  EXPECT_EQ(none.error().kind(), IoErrorKind::InvalidInput);
}

TEST(TcpNetworkListener, TwoSocketsAreBothServed) {
  std::vector<BindSocketAddr> addrs{BindSocketAddr::parse("127.0.0.1:0").value()};
  addrs.push_back(listener_has_ipv6_loopback() ? BindSocketAddr::parse("[::1]:0").value()
                                      : BindSocketAddr::parse("127.0.0.1:0").value());
  LogCapture logs;
  auto built = run(TcpNetworkListenerBuilder::with_bind_addrs(addrs).value().build());
  ASSERT_TRUE(built.is_ok()) << built.error().text();
  auto &l = built.value();
  auto locals = l.local_addresses();
  ASSERT_EQ(locals.size(), 2u);
  // Given A then B, B's address comes first.
  EXPECT_EQ(locals[1].ip(), IpAddr::v4(127, 0, 0, 1));
  EXPECT_TRUE(logs.has_prefix("TCP listener ready (local address: "));
  EXPECT_TRUE(logs.has_prefix("Listening TCP socket (bind: "));
  auto a = connect_to(locals[0]);
  auto b = connect_to(locals[1]);
  std::vector<SocketAddr> seen;
  for (int i = 0; i < 2; ++i) {
    auto s = accept_within(l, 2s);
    ASSERT_TRUE(s.has_value());
    seen.push_back(s->local_address().value());
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(l.accepts(), 2u);
  EXPECT_TRUE(logs.has_prefix("Incoming connection (local: "));
}

TEST(TcpNetworkListener, AcceptErrorIsLoggedCountedAndPausesOnlyItsSocket) {
  std::vector<BindSocketAddr> addrs{BindSocketAddr::parse("127.0.0.1:0").value(),
                                    BindSocketAddr::parse("127.0.0.1:0").value()};
  auto built = run(TcpNetworkListenerBuilder::with_bind_addrs(addrs).value().with_accept_error_delay(400ms).build());
  ASSERT_TRUE(built.is_ok());
  auto &l = built.value();
  auto &first = l.multiple().listeners()[0];
  first.inner().inner().inner().inner().inner().inject_accept_errors_for_testing(1);
  auto first_addr = first.local_addresses()[0];
  auto second_addr = l.multiple().listeners()[1].local_addresses()[0];
  LogCapture logs;
  auto c1 = connect_to(first_addr);
  auto c2 = connect_to(second_addr);
  auto start = rt::Clock::now();
  auto s = accept_within(l, 2s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->local_address().value(), second_addr);  // the other socket keeps accepting
  EXPECT_LT(rt::Clock::now() - start, 300ms);
  EXPECT_TRUE(logs.has_at(log::Level::Warn, "Cannot accept TCP connection: Too many open files (os error 24)"));
  auto s2 = accept_within(l, 2s);
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(s2->local_address().value(), first_addr);
  EXPECT_GE(rt::Clock::now() - start, 350ms);  // after the pause
  EXPECT_EQ(l.accepts(), 3u);                   // the failed accept counts too
}

TEST(TcpNetworkListener, ThrottledAcceptsWaitForTokens) {
  auto throttler = ThrottlerBuilder().with_rate_hz(1).with_burst(2).build().value();
  auto built = run(TcpNetworkListenerBuilder::with_bind_addr(BindSocketAddr::parse("127.0.0.1:0").value())
                       .with_throttler(std::move(throttler))
                       .build());
  ASSERT_TRUE(built.is_ok());
  auto &l = built.value();
  auto start = rt::Clock::now();
  std::vector<OwnedFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(l.local_addresses()[0]));
  ASSERT_TRUE(accept_within(l, 2s).has_value());
  ASSERT_TRUE(accept_within(l, 2s).has_value());
  EXPECT_LT(rt::Clock::now() - start, 500ms);
  ASSERT_TRUE(accept_within(l, 3s).has_value());
  auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 1500ms);
}

TEST(TcpNetworkListener, ATokenTakenBeforeAPendingPollIsKept) {
  auto throttler = ThrottlerBuilder().with_rate_hz(0.2).with_burst(1).build().value();
  auto built = run(TcpNetworkListenerBuilder::with_bind_addr(BindSocketAddr::parse("127.0.0.1:0").value())
                       .with_throttler(std::move(throttler))
                       .build());
  auto &l = built.value();
  EXPECT_FALSE(accept_within(l, 50ms).has_value());  // takes the token, finds no client
  auto c = connect_to(l.local_addresses()[0]);
  auto start = rt::Clock::now();
  ASSERT_TRUE(accept_within(l, 2s).has_value());
  EXPECT_LT(rt::Clock::now() - start, 1s);  // no wait for the next token (5 s away)
}

// ---- handshake listener ---------------------------------------------------------------

// Reads one line: "ok" completes, "bad" fails, "panic" throws text, "panic42"
// throws a number.
struct LineAcceptor {
  using Input = TcpStream;
  using Output = TcpStream;
  struct Error {
    std::string text;
    std::string display() const { return text; }
  };
  static std::pair<log::Span, rt::Task<Result<Output, Error>>> start_handshake(std::shared_ptr<LineAcceptor>,
                                                                              TcpStream s) {
    return {log::Span(log::Level::Info, log::kTransportTarget, "Test Handshake", {log::num("id", 0)}),
            read_line(std::move(s))};
  }
  static rt::Task<Result<Output, Error>> read_line(TcpStream s, std::shared_ptr<HandshakeActivity> activity = nullptr) {
    std::string line;
    std::uint8_t c = 0;
    for (;;) {
      auto f = s.read(std::span<std::uint8_t>(&c, 1));
      auto r = co_await std::move(f);
      if (r.is_err() || r.value() == 0) co_return err(Error{"closed"});
      if (activity) activity->heard();
      if (c == '\n') break;
      line += static_cast<char>(c);
    }
    if (line == "panic") throw std::runtime_error("boom");
    if (line == "panic42") throw 42;
    if (line != "ok") co_return err(Error{"bad hello: " + line});
    co_return std::move(s);
  }
};

// The same handshakes, reporting the first byte they read to the listener.
struct ReportingLineAcceptor : LineAcceptor {
  using LineAcceptor::start_handshake;
  static std::pair<log::Span, rt::Task<Result<Output, Error>>> start_handshake(
      std::shared_ptr<ReportingLineAcceptor>, TcpStream s, std::shared_ptr<HandshakeActivity> activity) {
    return {log::Span(log::Level::Info, log::kTransportTarget, "Test Handshake", {log::num("id", 0)}),
            read_line(std::move(s), std::move(activity))};
  }
};

template <class A>
struct BasicHandshakeFixture {
  using Listener = HandshakeListener<TcpNetworkListener, A>;
  std::optional<Listener> l;
  SocketAddr addr;
  BasicHandshakeFixture(std::chrono::nanoseconds timeout, std::size_t max,
                        std::chrono::nanoseconds first_byte_timeout = kDefaultFirstByteTimeout) {
    auto tcp = run(TcpNetworkListenerBuilder::with_bind_addr(BindSocketAddr::parse("127.0.0.1:0").value()).build());
    addr = tcp.value().local_addresses()[0];
    l.emplace(std::move(tcp).value(), std::make_shared<A>(), timeout, max, first_byte_timeout);
  }
  static void say(const OwnedFd &fd, std::string_view text) {
    ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
};
using HandshakeFixture = BasicHandshakeFixture<LineAcceptor>;
using ReportingFixture = BasicHandshakeFixture<ReportingLineAcceptor>;

// Whether the server has closed the connection: waits for its end (at most
// 5 s, against a hang) and tells whether it came.
bool closed_by_server(const OwnedFd &fd) {
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[1];
  return ::recv(fd.get(), buf, 1, 0) == 0;
}

// Whether the connection is still open with nothing to read, now.
bool still_open(const OwnedFd &fd) {
  char buf[1];
  return ::recv(fd.get(), buf, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST(HandshakeListener, SilentClientTimesOutWhileOthersAreServed) {
  HandshakeFixture f(400ms, 8);
  LogCapture logs;
  auto silent = connect_to(f.addr);
  auto good = connect_to(f.addr);
  HandshakeFixture::say(good, "ok\n");
  auto start = rt::Clock::now();
  auto s = accept_within(*f.l, 2s);
  ASSERT_TRUE(s.has_value());
  EXPECT_LT(rt::Clock::now() - start, 350ms);
  EXPECT_FALSE(accept_within(*f.l, 600ms).has_value());
  EXPECT_TRUE(logs.has_at(log::Level::Info, "Handshake failed: timed-out"));
  EXPECT_TRUE(logs.has_at(log::Level::Info, "Handshake completed"));
  EXPECT_TRUE(logs.has("Handshake timeout: 400 ms"));
  char buf[1];
  EXPECT_EQ(::recv(silent.get(), buf, 1, 0), 0);  // its connection was closed
}

TEST(HandshakeListener, FailuresAndPanicsAreLoggedAndSkipped) {
  HandshakeFixture f(2s, 8);
  LogCapture logs;
  auto bad = connect_to(f.addr);
  HandshakeFixture::say(bad, "nope\n");
  auto p1 = connect_to(f.addr);
  HandshakeFixture::say(p1, "panic\n");
  auto p2 = connect_to(f.addr);
  HandshakeFixture::say(p2, "panic42\n");
  EXPECT_FALSE(accept_within(*f.l, 300ms).has_value());
  EXPECT_TRUE(logs.has_at(log::Level::Info, "Handshake failed: bad hello: nope"));
  EXPECT_TRUE(logs.has_at(log::Level::Warn, "Handshake panicked: boom"));
  EXPECT_TRUE(logs.has_at(log::Level::Warn, "Handshake panicked: N/A"));
  auto good = connect_to(f.addr);
  HandshakeFixture::say(good, "ok\n");
  EXPECT_TRUE(accept_within(*f.l, 2s).has_value());
}

TEST(HandshakeListener, ConcurrencyLimitAndCompletionOrder) {
  HandshakeFixture f(5s, 2);
  LogCapture logs;
  auto c1 = connect_to(f.addr);
  auto c2 = connect_to(f.addr);
  auto c3 = connect_to(f.addr);
  EXPECT_FALSE(accept_within(*f.l, 200ms).has_value());
  EXPECT_EQ(f.l->handshakes_in_progress(), 2u);
  EXPECT_TRUE(logs.has("Throttling hit: max concurrent handshakes reached (ongoing: 2)"));
  // The second client finishes first and comes out first.
  HandshakeFixture::say(c2, "ok\n");
  auto first = accept_within(*f.l, 2s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->peer_address().value(), local_address_of(c2.get()).value());
  // A slot is free: the third connection is accepted now.
  HandshakeFixture::say(c3, "ok\n");
  HandshakeFixture::say(c1, "ok\n");
  auto a = accept_within(*f.l, 2s);
  auto b = accept_within(*f.l, 2s);
  ASSERT_TRUE(a.has_value() && b.has_value());
}

// Connections waiting in the backlog with their hello already sent: each
// poll accepts one and starts its handshake, which is polled in that same
// poll (the listener's task is not woken for it), and every one comes out.
TEST(HandshakeListener, BacklogBurstIsAcceptedWhole) {
  HandshakeFixture f(5s, 64);
  std::vector<OwnedFd> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(connect_to(f.addr));
    HandshakeFixture::say(clients.back(), "ok\n");
  }
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 24; ++i) {
    auto s = accept_within(*f.l, 2s);
    ASSERT_TRUE(s.has_value()) << "connection " << i;
    ports.insert(s->peer_address().value().port());
  }
  EXPECT_EQ(ports.size(), 24u);
  EXPECT_FALSE(accept_within(*f.l, 50ms).has_value());
  EXPECT_EQ(f.l->handshakes_in_progress(), 0u);
}

// A peer that has sent nothing by the first-byte deadline is dropped there,
// long before the handshake timeout; one that has sent a byte keeps the
// whole timeout, even past its first-byte deadline.
TEST(HandshakeListener, SilentPeerEndsAtTheFirstByteDeadline) {
  ReportingFixture f(20s, 8, 300ms);
  LogCapture logs;
  auto slow = connect_to(f.addr);
  ReportingFixture::say(slow, "o");
  EXPECT_FALSE(accept_within(*f.l, 100ms).has_value());
  // Accepted after the slow one: when it is dropped, the slow one's own
  // first-byte deadline has passed as well.
  auto silent = connect_to(f.addr);
  const auto start = rt::Clock::now();
  EXPECT_FALSE(accept_within(*f.l, 100ms).has_value());
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_LT(rt::Clock::now() - start, 10s);
  EXPECT_TRUE(logs.has_at(log::Level::Info, "Handshake failed: the peer sent nothing within 300 ms"));
  EXPECT_FALSE(logs.has("Handshake failed: timed-out"));
  ASSERT_TRUE(still_open(slow));
  ReportingFixture::say(slow, "k\n");
  auto s = accept_within(*f.l, 2s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->peer_address().value(), local_address_of(slow.get()).value());
}

// With every slot taken, a new connection is accepted in place of the
// oldest handshake whose peer has sent nothing; the younger silent one and
// peers that have spoken keep their slots.
TEST(HandshakeListener, WithEverySlotTakenTheOldestSilentPeerGivesWay) {
  ReportingFixture f(20s, 2, 20s);
  LogCapture logs;
  auto older = connect_to(f.addr);
  EXPECT_FALSE(accept_within(*f.l, 100ms).has_value());
  auto younger = connect_to(f.addr);
  EXPECT_FALSE(accept_within(*f.l, 100ms).has_value());
  EXPECT_EQ(f.l->handshakes_in_progress(), 2u);
  auto good = connect_to(f.addr);
  ReportingFixture::say(good, "ok\n");
  auto s = accept_within(*f.l, 2s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->peer_address().value(), local_address_of(good.get()).value());
  EXPECT_TRUE(closed_by_server(older));
  EXPECT_TRUE(logs.has_at(log::Level::Info,
                          "Handshake given up: the peer has sent nothing and a new connection needs its slot"));
  EXPECT_TRUE(still_open(younger));
  EXPECT_EQ(f.l->handshakes_in_progress(), 1u);
}

// A client that opens its connections before it writes its first hello
// (an event loop with hundreds of them) may be silent for a few hundred
// milliseconds: with every slot taken, such a peer keeps its slot for a
// second, and the new connection waits in the backlog meanwhile.
TEST(HandshakeListener, ASilentPeerKeepsItsSlotForASecond) {
  ReportingFixture f(20s, 1, 20s);
  LogCapture logs;
  auto early = connect_to(f.addr);
  const auto connected = rt::Clock::now();
  EXPECT_FALSE(accept_within(*f.l, 100ms).has_value());
  auto late = connect_to(f.addr);
  ReportingFixture::say(late, "ok\n");
  EXPECT_FALSE(accept_within(*f.l, 700ms).has_value());
  EXPECT_TRUE(still_open(early));
  EXPECT_FALSE(logs.has("Handshake given up"));
  auto s = accept_within(*f.l, 5s);
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(rt::Clock::now() - connected, kSilentGiveWayAfter);
  EXPECT_EQ(s->peer_address().value(), local_address_of(late.get()).value());
  EXPECT_TRUE(closed_by_server(early));
}

TEST(HandshakeListener, PeersThatHaveSpokenKeepTheirSlots) {
  ReportingFixture f(20s, 2, 20s);
  auto a = connect_to(f.addr);
  ReportingFixture::say(a, "o");
  auto b = connect_to(f.addr);
  ReportingFixture::say(b, "o");
  EXPECT_FALSE(accept_within(*f.l, 200ms).has_value());
  EXPECT_EQ(f.l->handshakes_in_progress(), 2u);
  auto c = connect_to(f.addr);
  ReportingFixture::say(c, "ok\n");
  EXPECT_FALSE(accept_within(*f.l, 300ms).has_value());  // c waits for a slot
  EXPECT_TRUE(still_open(a));
  EXPECT_TRUE(still_open(b));
  // a finishes: its slot goes to c.
  ReportingFixture::say(a, "k\n");
  std::set<std::uint16_t> served;
  for (int i = 0; i < 2; ++i) {
    auto s = accept_within(*f.l, 2s);
    ASSERT_TRUE(s.has_value()) << i;
    served.insert(s->peer_address().value().port());
  }
  EXPECT_EQ(served, (std::set<std::uint16_t>{local_address_of(a.get()).value().port(),
                                               local_address_of(c.get()).value().port()}));
}

}  // namespace

namespace {

TEST(HandshakeListener, DroppingTheListenerLetsRunningHandshakesFinish) {
  LogCapture logs;
  OwnedFd client;
  {
    HandshakeFixture f(300ms, 8);
    client = connect_to(f.addr);
    EXPECT_FALSE(accept_within(*f.l, 100ms).has_value());  // accepted, handshake running
    EXPECT_EQ(f.l->handshakes_in_progress(), 1u);
  }
  // The running handshake ends by its 300 ms timeout.
  for (int i = 0; i < 500 && !logs.has_at(log::Level::Info, "Handshake failed: timed-out"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.has_at(log::Level::Info, "Handshake failed: timed-out"));
  char buf[1];
  EXPECT_EQ(::recv(client.get(), buf, 1, 0), 0);
}

}  // namespace
