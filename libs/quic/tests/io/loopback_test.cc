// The I/O provider on real UDP sockets on loopback: an echo endpoint behind
// the event loop, and a plain socket peer that marks and reads ECN.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "quic/io.h"
#include "wuk/runtime/net.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

using namespace quic;
using namespace quic::io;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

struct Seen {
  SocketAddress remote, local;
  ExplicitCongestionNotification ecn;
  uint32_t segment_size;
  std::vector<Bytes> segments;
};

// What the test and the endpoint (on a runtime worker) share.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::vector<int> tx_errors, rx_errors;
  std::vector<event::PlatformFeatureConfigured> features;
  std::deque<std::pair<TxHeader, Bytes>> inject;
  std::vector<std::chrono::steady_clock::time_point> transmits;
  std::optional<Timestamp> expiration;
  std::optional<std::chrono::steady_clock::time_point> expiration_at;
  bool echo = true, close = false, kick = false, destroyed = false;
  int wakeup_polls = 0;
  wuk::rt::Waker waker;

  template <class Pred>
  bool wait(Pred p, std::chrono::milliseconds d = 5000ms) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return p(); });
  }
  void wake_loop() {
    wuk::rt::Waker w;
    {
      std::lock_guard l(m);
      kick = true;
      w = waker;
    }
    w.wake();
  }
};

// Transmit turns of the echo endpoint so far (the send log below tells
// which turn handed each message to the kernel).
std::atomic<int> loopback_transmit_turns{0};

class EchoEndpoint final : public Endpoint {
 public:
  explicit EchoEndpoint(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~EchoEndpoint() override {
    std::lock_guard l(s_->m);
    s_->destroyed = true;
    s_->cv.notify_all();
  }
  Wakeups poll_wakeups(wuk::rt::Context &cx, const quic::Clock &clock) override {
    std::lock_guard l(s_->m);
    ++s_->wakeup_polls;
    s_->cv.notify_all();
    s_->waker = cx.waker();
    if (s_->close) return Wakeups::Closed;
    if (s_->expiration_at) {
      auto left = *s_->expiration_at - std::chrono::steady_clock::now();
      s_->expiration = clock.get_time() + quic::Duration::from_micros(
                                              left.count() > 0 ? std::chrono::duration_cast<std::chrono::microseconds>(left).count() : 0);
      s_->expiration_at.reset();
    }
    bool work = s_->kick || !s_->inject.empty();
    s_->kick = false;
    while (!s_->inject.empty()) {
      out_.push_back(std::move(s_->inject.front()));
      s_->inject.pop_front();
    }
    return work ? Wakeups::Ready : Wakeups::Pending;
  }
  void receive(RxQueue &rx, const quic::Clock &) override {
    std::lock_guard l(s_->m);
    rx.for_each([&](const RxDatagram &d) {
      Seen s{d.remote, d.local, d.ecn, d.segment_size, {}};
      d.for_each_segment([&](std::span<uint8_t> seg) {
        s.segments.emplace_back(seg.begin(), seg.end());
        if (s_->echo) out_.push_back({TxHeader{d.remote, d.local, ExplicitCongestionNotification::Ect0}, s.segments.back()});
      });
      s_->seen.push_back(std::move(s));
    });
    s_->cv.notify_all();
  }
  void transmit(TxQueue &tx, const quic::Clock &) override {
    loopback_transmit_turns.fetch_add(1);
    {
      std::lock_guard l(s_->m);
      s_->transmits.push_back(std::chrono::steady_clock::now());
      s_->cv.notify_all();
    }
    while (!out_.empty()) {
      auto &[h, b] = out_.front();
      auto r = tx.push(h, [&](std::span<uint8_t> room) {
        size_t n = std::min(room.size(), b.size());
        std::memcpy(room.data(), b.data(), n);
        return n;
      });
      if (r.is_err() && r.error() == PushError::AtCapacity) break;
      out_.pop_front();
    }
  }
  std::optional<Timestamp> next_expiration() override {
    std::lock_guard l(s_->m);
    return s_->expiration;
  }
  void on_platform_feature_configured(const event::PlatformFeatureConfigured &e) override {
    std::lock_guard l(s_->m);
    s_->features.push_back(e);
  }
  void on_platform_tx_error(const event::PlatformTxError &e) override {
    std::lock_guard l(s_->m);
    s_->tx_errors.push_back(e.errno_value);
    s_->cv.notify_all();
  }
  void on_platform_rx_error(const event::PlatformRxError &e) override {
    std::lock_guard l(s_->m);
    s_->rx_errors.push_back(e.errno_value);
  }

 private:
  std::shared_ptr<Shared> s_;
  std::deque<std::pair<TxHeader, Bytes>> out_;
};

// A plain blocking socket on the other side.
class Peer {
 public:
  explicit Peer(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (family == AF_INET6) {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
      int tclass = 1;  // ECT(1)
      setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
      setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
      int tos = 1;
      setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    int buf = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const {
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin6_port);  // same offset in both families
  }
  // Sends to the loopback address of the peer's family; with a segment
  // size, as one segmented send.
  void send(uint16_t port, const Bytes &b, uint16_t segment = 0) {
    sockaddr_in6 to6{};
    sockaddr_in to4{};
    msghdr m{};
    if (family_ == AF_INET6) {
      to6.sin6_family = AF_INET6;
      to6.sin6_addr = in6addr_loopback;
      to6.sin6_port = htons(port);
      m.msg_name = &to6;
      m.msg_namelen = sizeof to6;
    } else {
      to4.sin_family = AF_INET;
      to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to4.sin_port = htons(port);
      m.msg_name = &to4;
      m.msg_namelen = sizeof to4;
    }
    iovec v{const_cast<uint8_t *>(b.data()), b.size()};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))]{};
    if (segment) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr *c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    ASSERT_EQ(::sendmsg(fd_, &m, 0), static_cast<ssize_t>(b.size())) << std::strerror(errno);
  }
  struct Got {
    Bytes data;
    int ecn = -1;
    uint16_t from_port = 0;
    std::string from;
  };
  std::optional<Got> recv(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    Got g;
    g.data.resize(65536);
    sockaddr_in6 from{};
    iovec v{g.data.data(), g.data.size()};
    alignas(cmsghdr) uint8_t control[128];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) return std::nullopt;
    g.data.resize(static_cast<size_t>(n));
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)) g.ecn = *CMSG_DATA(c) & 3;
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        g.ecn = t & 3;
      }
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (from.sin6_family == AF_INET6) {
      inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
    } else {
      sockaddr_in f4;
      std::memcpy(&f4, &from, sizeof f4);
      inet_ntop(AF_INET, &f4.sin_addr, text, sizeof text);
    }
    g.from = text;
    g.from_port = ntohs(from.sin6_port);
    return g;
  }

 private:
  int family_;
  int fd_;
};

SocketAddress any_v4() { return SocketAddress::from(SocketAddressV4::create(IpV4Address{}, 0)); }
SocketAddress any_v6() { return SocketAddress::from(SocketAddressV6::create(IpV6Address{}, 0)); }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

class IoLoopback : public ::testing::Test {
 protected:
  IoLoopback() : rt_(wuk::rt::Runtime::Options{2, "quic-io-test", 4}) {}
  // Starts an echo endpoint on a socket bound to `at`.
  Started start(SocketAddress at, Builder b = Builder()) {
    auto g = rt_.enter();
    auto s = bind_udp(at, {});
    EXPECT_TRUE(s.is_ok());
    auto r = std::move(b).with_handle(rt_).with_rx_socket(std::move(s).value()).build().start(
        std::make_unique<EchoEndpoint>(shared_));
    EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error().display() : "");
    if (r.is_ok()) started_.push_back(r.value().running);
    return r.is_ok() ? r.value() : Started{};
  }
  ~IoLoopback() override {
    {
      std::lock_guard l(shared_->m);
      shared_->close = true;
    }
    shared_->wake_loop();
    shared_->wait([&] { return shared_->destroyed; });
    // The socket tasks end on their own once the loop has gone, and close
    // their sockets; no task is left behind.
    for (auto &w : started_) {
      for (int i = 0; i < 5000 && !w.expired(); ++i) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(w.expired());
    }
    rt_.stop();
  }
  // Closes the running echo endpoint and waits until it is gone; the next
  // start gets fresh shared state.
  void close_endpoint() {
    {
      std::lock_guard l(shared_->m);
      shared_->close = true;
    }
    shared_->wake_loop();
    ASSERT_TRUE(shared_->wait([&] { return shared_->destroyed; }));
    shared_ = std::make_shared<Shared>();
  }
  std::vector<std::weak_ptr<const void>> started_;
  wuk::rt::Runtime rt_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Packet information and ECN in both directions, per address family: the
// endpoint learns the address each datagram came to and the mark it
// carried, and its answer leaves from that address with its own mark.
TEST_F(IoLoopback, PacketInformationAndEcnPerFamily) {
  struct Case {
    const char *name;
    bool bind_v6;
    int peer_family;
    bool remote_mapped;
    const char *local;
  } cases[] = {
      {"ipv4", false, AF_INET, false, "127.0.0.1"},
      {"ipv6", true, AF_INET6, false, "[::1]"},
      {"ipv4-mapped", true, AF_INET, true, "127.0.0.1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    shared_ = std::make_shared<Shared>();
    auto st = start(c.bind_v6 ? any_v6() : any_v4());
    EXPECT_TRUE(st.ecn);
    Peer peer(c.peer_family);
    Bytes msg = pattern(100, 3);
    peer.send(st.local.port(), msg);
    ASSERT_TRUE(shared_->wait([&] { return !shared_->seen.empty(); }));
    {
      std::lock_guard l(shared_->m);
      const Seen &s = shared_->seen[0];
      EXPECT_EQ(s.ecn, ExplicitCongestionNotification::Ect1);
      EXPECT_EQ(s.remote.port(), peer.port());
      EXPECT_EQ(s.remote.is_ipv6(), c.bind_v6);
      if (c.remote_mapped) {
        EXPECT_TRUE(s.remote.v6.ip.embedded_ipv4().has_value());
      }
      EXPECT_EQ(s.local.display(), std::string(c.local) + ":" + std::to_string(st.local.port()));
      ASSERT_EQ(s.segments.size(), 1u);
      EXPECT_EQ(s.segments[0], msg);
    }
    auto got = peer.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, msg);
    EXPECT_EQ(got->ecn, 2);  // ECT(0)
    EXPECT_EQ(got->from_port, st.local.port());
    // Close this endpoint before the next case.
    {
      std::lock_guard l(shared_->m);
      shared_->close = true;
    }
    shared_->wake_loop();
    ASSERT_TRUE(shared_->wait([&] { return shared_->destroyed; }));
  }
  shared_ = std::make_shared<Shared>();
  start(any_v4());
}

// The same datagrams go out whether segments are coalesced into one send or
// not, and come in the same whether the kernel coalesced them or not.
TEST_F(IoLoopback, SegmentOffloadOnAndOffGiveTheSameDatagrams) {
  auto run = [&](bool offload) {
    shared_ = std::make_shared<Shared>();
    Builder b;
    if (!offload) b = std::move(b).with_gso_disabled().with_gro(false);
    auto st = start(any_v4(), std::move(b));
    EXPECT_EQ(st.max_segments > 1, offload);
    EXPECT_EQ(st.gro, offload);
    Peer peer(AF_INET);
    // 20 datagrams of 1200 bytes and a short one in one segmented send,
    // then a few single ones.
    Bytes batch;
    for (int i = 0; i < 20; ++i) {
      auto p = pattern(1200, static_cast<uint8_t>(i));
      batch.insert(batch.end(), p.begin(), p.end());
    }
    auto tail = pattern(333, 99);
    batch.insert(batch.end(), tail.begin(), tail.end());
    peer.send(st.local.port(), batch, 1200);
    for (int i = 0; i < 3; ++i) peer.send(st.local.port(), pattern(500 + i, static_cast<uint8_t>(50 + i)));
    std::vector<Bytes> got;
    while (got.size() < 24) {
      auto g = peer.recv();
      if (!g) break;
      got.push_back(g->data);
    }
    size_t coalesced = 0;
    {
      std::lock_guard l(shared_->m);
      for (auto &s : shared_->seen) coalesced += s.segments.size() > 1;
    }
    EXPECT_EQ(coalesced > 0, offload);
    std::lock_guard l(shared_->m);
    shared_->close = true;
    return got;
  };
  auto on = run(true);
  shared_->wake_loop();
  ASSERT_TRUE(shared_->wait([&] { return shared_->destroyed; }));
  auto off = run(false);
  ASSERT_EQ(on.size(), 24u);
  // Compared as lengths and a digest each, so that a failure reads short.
  auto summary = [](const std::vector<Bytes> &v) {
    std::vector<std::pair<size_t, uint64_t>> out;
    for (auto &b : v) {
      uint64_t h = 1469598103934665603ull;
      for (uint8_t x : b) h = (h ^ x) * 1099511628211ull;
      out.emplace_back(b.size(), h);
    }
    return out;
  };
  EXPECT_EQ(summary(on), summary(off));
  EXPECT_EQ(on[20].size(), 333u);
}

// A send the kernel refuses (a broadcast without SO_BROADCAST) drops that
// datagram only: the next one in the run goes out, and the error number is
// published once.
TEST_F(IoLoopback, RefusedSendDropsOnlyThatDatagram) {
  auto st = start(any_v4());
  Peer peer(AF_INET);
  auto to_peer = SocketAddress::from(SocketAddressV4::create(IpV4Address{{127, 0, 0, 1}}, peer.port()));
  auto broadcast = SocketAddress::from(SocketAddressV4::create(IpV4Address{{255, 255, 255, 255}}, 9));
  {
    std::lock_guard l(shared_->m);
    shared_->inject.push_back({TxHeader{broadcast, {}, ExplicitCongestionNotification::NotEct}, pattern(10, 1)});
    shared_->inject.push_back({TxHeader{to_peer, {}, ExplicitCongestionNotification::NotEct}, pattern(20, 2)});
  }
  shared_->wake_loop();
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, pattern(20, 2));
  // Statistics are published at the start of the next turn.
  shared_->wake_loop();
  ASSERT_TRUE(shared_->wait([&] { return !shared_->tx_errors.empty(); }));
  std::lock_guard l(shared_->m);
  EXPECT_EQ(shared_->tx_errors, std::vector<int>{EACCES});
  (void)st;
}

// Puts the test's own batch calls in for the test's length.
struct WrappedSocketCalls {
  explicit WrappedSocketCalls(const SocketCalls *calls) { set_socket_calls(calls); }
  ~WrappedSocketCalls() { set_socket_calls(nullptr); }
};

// An interrupted batch call (EINTR, which no non-blocking loopback socket
// returns by itself, so the calls are wrapped) is made again: every
// datagram arrives once, in order, and nothing counts as an error.
std::atomic<int> loopback_interrupts_left{0};
int loopback_interrupted_recvmmsg(int fd, mmsghdr *m, unsigned n, int flags, timespec *t) {
  if (loopback_interrupts_left.fetch_sub(1) > 0) {
    errno = EINTR;
    return -1;
  }
  return ::recvmmsg(fd, m, n, flags, t);
}
int loopback_interrupted_sendmmsg(int fd, mmsghdr *m, unsigned n, int flags) {
  if (loopback_interrupts_left.fetch_sub(1) > 0) {
    errno = EINTR;
    return -1;
  }
  return ::sendmmsg(fd, m, n, flags);
}

TEST_F(IoLoopback, InterruptedCallsAreMadeAgain) {
  static const SocketCalls calls{loopback_interrupted_recvmmsg, loopback_interrupted_sendmmsg};
  const WrappedSocketCalls wrapped(&calls);
  auto st = start(any_v4());
  Peer peer(AF_INET);
  const uint16_t port = st.local.port();
  ASSERT_NE(port, 0);
  for (uint8_t round = 0; round < 2; ++round) {
    loopback_interrupts_left = 3;  // the next calls of either kind
    peer.send(port, pattern(100, round));
    peer.send(port, pattern(200, round));
    for (size_t len : {100u, 200u}) {
      auto got = peer.recv();
      ASSERT_TRUE(got) << "round " << int(round);
      EXPECT_EQ(got->data, pattern(len, round));
    }
  }
  EXPECT_FALSE(peer.recv(50));  // no repeats
  shared_->wake_loop();
  std::lock_guard l(shared_->m);
  EXPECT_EQ(shared_->seen.size(), 4u);
  EXPECT_TRUE(shared_->tx_errors.empty());
  EXPECT_TRUE(shared_->rx_errors.empty());
}

// A destination the kernel has no route to (EHOSTUNREACH: an "unreachable"
// route in a network namespace of the test's own, so the machine's routing
// is untouched) drops that datagram only, like any refused send.
TEST_F(IoLoopback, UnreachableHostDropsOnlyThatDatagram) {
  std::optional<Started> st;
  std::optional<Peer> peer;
  std::string skip;
  std::thread in_namespace([&] {
    // Only this thread moves; the sockets it opens stay in the namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace of our own: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up && ip route add unreachable 192.0.2.1/32 2>/dev/null") != 0) {
      skip = "ip (iproute2) could not set the namespace up";
      return;
    }
    st = start(any_v4());
    peer.emplace(AF_INET);
  });
  in_namespace.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto to_peer = SocketAddress::from(SocketAddressV4::create(IpV4Address{{127, 0, 0, 1}}, peer->port()));
  auto unreachable = SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 1}}, 9));
  {
    std::lock_guard l(shared_->m);
    shared_->inject.push_back({TxHeader{unreachable, {}, ExplicitCongestionNotification::NotEct}, pattern(10, 1)});
    shared_->inject.push_back({TxHeader{to_peer, {}, ExplicitCongestionNotification::NotEct}, pattern(20, 2)});
  }
  shared_->wake_loop();
  auto got = peer->recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, pattern(20, 2));
  shared_->wake_loop();
  ASSERT_TRUE(shared_->wait([&] { return !shared_->tx_errors.empty(); }));
  std::lock_guard l(shared_->m);
  EXPECT_EQ(shared_->tx_errors, std::vector<int>{EHOSTUNREACH});
  (void)st;
}

// Several receive tasks on duplicates of one socket; none at all ends the
// loop at its first turn.
TEST_F(IoLoopback, ReceiveSocketCountFromTheEnvironment) {
  setenv("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT", "+3", 1);
  auto st = start(any_v4());
  EXPECT_EQ(st.rx_rings, 3u);
  Peer peer(AF_INET);
  for (int i = 0; i < 6; ++i) peer.send(st.local.port(), pattern(50, static_cast<uint8_t>(i)));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(peer.recv());

  setenv("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT", "0", 1);
  auto first = shared_;
  {
    std::lock_guard l(first->m);
    first->close = true;
  }
  first->wake_loop();
  ASSERT_TRUE(first->wait([&] { return first->destroyed; }));
  shared_ = std::make_shared<Shared>();
  st = start(any_v4());
  unsetenv("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT");
  EXPECT_EQ(st.rx_rings, 0u);
  ASSERT_TRUE(shared_->wait([&] { return shared_->destroyed; }));
}

// Defaults: the ring sizes, the configuration events, and the sizes the
// MTU settings and buffer sizes give.
TEST_F(IoLoopback, DefaultsAndConfigurationEvents) {
  auto st = start(any_v4(), Builder().with_gso_disabled().with_gro(false));
  EXPECT_EQ(st.rx_entries, 8192u);
  EXPECT_EQ(st.rx_payload, 1500u);
  EXPECT_EQ(st.tx_entries, 128u);
  EXPECT_EQ(st.tx_payload, 1228u);
  EXPECT_EQ(st.tx_rings, 1u);
  {
    std::lock_guard l(shared_->m);
    std::vector<std::string> texts;
    for (auto &f : shared_->features) texts.push_back(f.debug());
    std::vector<std::string> want = {
        "PlatformFeatureConfigured { configuration: Gso { max_segments: 1 } }",
        "PlatformFeatureConfigured { configuration: BaseMtu { mtu: 1228 } }",
        "PlatformFeatureConfigured { configuration: InitialMtu { mtu: 1228 } }",
        "PlatformFeatureConfigured { configuration: MaxMtu { mtu: 1228 } }",
        "PlatformFeatureConfigured { configuration: Gro { enabled: false } }",
        "PlatformFeatureConfigured { configuration: Ecn { enabled: true } }",
    };
    EXPECT_EQ(texts, want);
  }
  auto b = Builder().with_max_mtu(9000);
  ASSERT_TRUE(b.is_ok());
  auto b2 = std::move(b).value().with_gro(false).with_internal_send_buffer_size(1000);
  ASSERT_TRUE(b2.is_ok());
  auto other = std::make_shared<Shared>();
  auto g = rt_.enter();
  auto sock = bind_udp(any_v4(), {});
  ASSERT_TRUE(sock.is_ok());
  auto r = std::move(b2).value().with_gso_disabled().with_rx_socket(std::move(sock).value()).build().start(
      std::make_unique<EchoEndpoint>(other));
  ASSERT_TRUE(r.is_ok());
  started_.push_back(r.value().running);
  EXPECT_EQ(r.value().rx_payload, 9000u);
  EXPECT_EQ(r.value().rx_entries, 1024u);
  EXPECT_EQ(r.value().tx_entries, 1u);
  // A maximum asked for is what the endpoint searches up to: its transmit
  // entries take a datagram of that MTU less the IPv4 headers.
  EXPECT_EQ(r.value().tx_payload, 9000u - 28u);
  {
    std::lock_guard l(other->m);
    std::vector<std::string> texts;
    for (auto &f : other->features) texts.push_back(f.debug());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "PlatformFeatureConfigured { configuration: MaxMtu { mtu: 9000 } }"),
              texts.end());
  }
  {
    std::lock_guard l(other->m);
    other->close = true;
  }
  other->wake_loop();
  ASSERT_TRUE(other->wait([&] { return other->destroyed; }));
}

TEST_F(IoLoopback, StartErrors) {
  {
    auto r = Builder().with_handle(rt_).build().start(std::make_unique<EchoEndpoint>(std::make_shared<Shared>()));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(), "missing bind address");
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  {
    // No runtime given and none current.
    auto r = Io::bind(any_v4()).start(std::make_unique<EchoEndpoint>(std::make_shared<Shared>()));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  }
  {
    // A port alone binds the dual-stack wildcard address.
    auto other = std::make_shared<Shared>();
    auto g = rt_.enter();
    auto r = Io::bind(uint16_t{0}).start(std::make_unique<EchoEndpoint>(other));
    ASSERT_TRUE(r.is_ok());
    started_.push_back(r.value().running);
    EXPECT_EQ(r.value().local.display().substr(0, 5), "[::]:");
    Peer peer(AF_INET);
    peer.send(r.value().local.port(), pattern(5, 1));
    EXPECT_TRUE(peer.recv());
    {
      std::lock_guard l(other->m);
      other->close = true;
    }
    other->wake_loop();
    ASSERT_TRUE(other->wait([&] { return other->destroyed; }));
  }
  start(any_v4());
}

// An I/O provider made from a text address receives on the first address
// the lookup gives (names from the hosts file only: no lookup leaves this
// machine); a text that is no host and port is refused before any lookup.
TEST_F(IoLoopback, TextAddressesAreLookedUpAndTheFirstOneKept) {
  struct Case {
    const char *text;
    const char *host;  // with a separate port 0 when set
    const char *local;
    int peer_family;
  } cases[] = {
      {"127.0.0.1:0", nullptr, "127.0.0.1:", AF_INET},
      {"[::1]:0", nullptr, "[::1]:", AF_INET6},
      {"::1:0", nullptr, "[::1]:", AF_INET6},
      // Either loopback address, whichever the hosts file lists first.
      {"localhost:0", nullptr, nullptr, 0},
      {nullptr, "localhost", nullptr, 0},
      {nullptr, "[::1]", "[::1]:", AF_INET6},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : c.host);
    auto io = c.text ? Io::bind(std::string_view(c.text)) : Io::bind(std::string_view(c.host), 0);
    ASSERT_TRUE(io.is_ok()) << io.error().display();
    auto other = std::make_shared<Shared>();
    auto g = rt_.enter();
    auto r = std::move(io).value().start(std::make_unique<EchoEndpoint>(other));
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    started_.push_back(r.value().running);
    const std::string local = r.value().local.display();
    if (c.local) {
      EXPECT_EQ(local.rfind(c.local, 0), 0u) << local;
    } else {
      EXPECT_TRUE(local.rfind("127.0.0.1:", 0) == 0 || local.rfind("[::1]:", 0) == 0) << local;
    }
    EXPECT_NE(r.value().local.port(), 0);
    Peer peer(c.peer_family ? c.peer_family : (r.value().local.is_ipv6() ? AF_INET6 : AF_INET));
    peer.send(r.value().local.port(), pattern(7, 3));
    auto back = peer.recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, pattern(7, 3));
    {
      std::lock_guard l(other->m);
      other->close = true;
    }
    other->wake_loop();
    ASSERT_TRUE(other->wait([&] { return other->destroyed; }));
  }
  struct Refused {
    const char *text;
    const char *message;
  } refused[] = {
      {"127.0.0.1", "invalid socket address"}, {"localhost", "invalid socket address"},
      {"127.0.0.1:", "invalid port value"},    {"127.0.0.1:65536", "invalid port value"},
      {"127.0.0.1:+1", "invalid port value"},  {"[::1]:http", "invalid port value"},
  };
  for (auto &c : refused) {
    SCOPED_TRACE(c.text);
    auto io = Io::bind(std::string_view(c.text));
    ASSERT_TRUE(io.is_err());
    EXPECT_EQ(io.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(io.error().display(), c.message);
  }
  start(any_v4());  // the fixture ends an endpoint of its own
}

// A socket made from options: each option reaches the kernel in its step,
// reuse before binding lets a second socket share the port, and a failing
// step returns its error with nothing left open.
TEST(IoOptions, EachOptionReachesTheSocket) {
  auto loopback = [](uint16_t port) {
    return SocketAddress::from(SocketAddressV4::create(IpV4Address{{127, 0, 0, 1}}, port));
  };
  auto int_opt = [](int fd, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &v, &len), 0);
    return v;
  };
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    return ntohs(a.sin_port);
  };
  {
    Options o;
    o.addr = loopback(0);
    auto fd = o.build_udp();
    ASSERT_TRUE(fd.is_ok()) << fd.error().display();
    EXPECT_NE(port_of(fd.value()), 0);
    EXPECT_NE(::fcntl(fd.value(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(int_opt(fd.value(), SO_REUSEADDR), 0);
    EXPECT_EQ(int_opt(fd.value(), SO_REUSEPORT), 0);
    ::close(fd.value());
  }
  {
    Options o;
    o.addr = loopback(0);
    o.blocking = true;
    o.reuse_address = true;
    o.reuse_port = Options::ReusePort::AfterBind;
    o.recv_buffer_size = 65536;
    o.send_buffer_size = 65536;
    auto fd = o.build_udp();
    ASSERT_TRUE(fd.is_ok()) << fd.error().display();
    EXPECT_EQ(::fcntl(fd.value(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(int_opt(fd.value(), SO_REUSEADDR), 1);
    EXPECT_EQ(int_opt(fd.value(), SO_REUSEPORT), 1);
    // Linux reports twice what was set.
    EXPECT_GE(int_opt(fd.value(), SO_RCVBUF), 65536);
    EXPECT_GE(int_opt(fd.value(), SO_SNDBUF), 65536);
    ::close(fd.value());
  }
  {
    Options o;
    o.addr = loopback(0);
    o.reuse_port = Options::ReusePort::BeforeBind;
    auto fd = o.build_udp();
    ASSERT_TRUE(fd.is_err());
    EXPECT_EQ(fd.error().kind, IoErrorKind::InvalidInput);
  }
  // A port free a moment ago, taken by two sockets that both ask for reuse
  // before binding; a third without reuse is refused.
  Options probe;
  probe.addr = loopback(0);
  auto free_fd = probe.build_udp();
  ASSERT_TRUE(free_fd.is_ok());
  const uint16_t port = port_of(free_fd.value());
  ::close(free_fd.value());
  Options shared;
  shared.addr = loopback(port);
  shared.reuse_port = Options::ReusePort::BeforeBind;
  auto a = shared.build_udp();
  ASSERT_TRUE(a.is_ok()) << a.error().display();
  auto b = shared.build_udp();
  ASSERT_TRUE(b.is_ok()) << b.error().display();
  EXPECT_EQ(port_of(b.value()), port);
  Options alone;
  alone.addr = loopback(port);
  auto c = alone.build_udp();
  ASSERT_TRUE(c.is_err());
  EXPECT_EQ(c.error().os_error, EADDRINUSE);
  ::close(a.value());
  ::close(b.value());
}

// A turn woken only by the timer still transmits: the endpoint's
// expiration 60 ms ahead brings a transmit call no earlier than that.
TEST_F(IoLoopback, TimerWakesATurn) {
  start(any_v4());
  ASSERT_TRUE(shared_->wait([&] { return !shared_->transmits.empty(); }));  // the first turn runs at once
  auto due = std::chrono::steady_clock::now() + 60ms;
  {
    std::lock_guard l(shared_->m);
    shared_->expiration_at = due;
  }
  shared_->wake_loop();
  ASSERT_TRUE(shared_->wait([&] { return shared_->transmits.back() >= due - 1ms; }));
  std::lock_guard l(shared_->m);
  EXPECT_TRUE(shared_->seen.empty());
}

// Rings of four receive entries and two transmit entries: runs wrap
// through the mirror headers in recvmmsg and sendmmsg, a full transmit side
// makes the loop wait for room, and every datagram comes back once, in order.
TEST_F(IoLoopback, SmallRingsWrapAndPushBack) {
  auto b = Builder().with_gso_disabled().with_gro(false).with_internal_recv_buffer_size(4 * 1500);
  ASSERT_TRUE(b.is_ok());
  auto b2 = std::move(b).value().with_internal_send_buffer_size(2 * 1228);
  ASSERT_TRUE(b2.is_ok());
  auto st = start(any_v4(), std::move(b2).value());
  EXPECT_EQ(st.rx_entries, 4u);
  EXPECT_EQ(st.tx_entries, 2u);
  Peer peer(AF_INET);
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) peer.send(st.local.port(), pattern(1000 + i, static_cast<uint8_t>(i)));
  for (int i = 0; i < kCount; ++i) {
    auto g = peer.recv();
    ASSERT_TRUE(g) << i;
    EXPECT_EQ(g->data, pattern(1000 + i, static_cast<uint8_t>(i))) << i;
  }
}

// A prioritized socket is read beside the regular one.
TEST_F(IoLoopback, PrioritizedSocketIsReadToo) {
  auto g = rt_.enter();
  auto prio = bind_udp(any_v4(), {});
  ASSERT_TRUE(prio.is_ok());
  auto prio_port = local_address(prio.value().native_handle()).value().port();
  setenv("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT", "4", 1);  // no effect with a prioritized socket
  auto st = start(any_v4(), Builder().with_prioritized_socket(std::move(prio).value()));
  unsetenv("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT");
  EXPECT_EQ(st.rx_rings, 1u);
  Peer peer(AF_INET);
  peer.send(prio_port, pattern(10, 1));
  peer.send(st.local.port(), pattern(10, 2));
  ASSERT_TRUE(shared_->wait([&] { return shared_->seen.size() == 2; }));
  std::set<uint8_t> firsts;
  std::lock_guard l(shared_->m);
  for (auto &s : shared_->seen) firsts.insert(s.segments[0][0]);
  EXPECT_EQ(firsts, (std::set<uint8_t>{1, 2}));
}

// The event loop's cooldown: idle, it polls itself again as many times as
// the limit says before it sleeps (none by default). Counted by the
// endpoint's wake-up polls: the first turn, then the polls that find nothing.
TEST_F(IoLoopback, EventLoopCooldown) {
  for (const char *limit : {"0", "2"}) {
    SCOPED_TRACE(limit);
    setenv("JOV_QUIC_UNSTABLE_COOLDOWN_ENDPOINT", limit, 1);
    start(any_v4(), Builder().with_gso_disabled().with_gro(false));
    unsetenv("JOV_QUIC_UNSTABLE_COOLDOWN_ENDPOINT");
    const int want = limit[0] == '0' ? 2 : 4;
    ASSERT_TRUE(shared_->wait([&] { return shared_->wakeup_polls >= want; }));
    // Nothing wakes an idle loop before its first timer, a second away.
    std::this_thread::sleep_for(30ms);
    {
      std::lock_guard l(shared_->m);
      EXPECT_EQ(shared_->wakeup_polls, want);
    }
    close_endpoint();
  }
  start(any_v4());
}

// What the batched sends looked like: per message handed to the kernel, its
// length and segment size (0: one datagram), and how the wrapped calls
// answer (for the tests below, which wrap the transmit call).
struct SendLog {
  std::mutex m;
  std::vector<std::pair<size_t, uint16_t>> sent;
  std::vector<int> turn;  // per message sent: the transmit turn it came from
  bool swallow = false;   // taken as sent without reaching the kernel
  int call_delay_ms = 0;  // each call takes this long (a slow send)
  int refuse_segmented = 0;  // errno for a segmented message, 0: take it
  int per_call = 0;  // at most this many messages a call, 0: all
  int segmented_refused = 0;
};
SendLog loopback_send_log;

uint16_t loopback_segment_of(const msghdr &m) {
  if (!m.msg_control) return 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(&m)); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&m), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg;
    }
  }
  return 0;
}

int loopback_logged_sendmmsg(int fd, mmsghdr *msgs, unsigned n, int flags) {
  SendLog &log = loopback_send_log;
  std::lock_guard l(log.m);
  if (log.per_call) n = std::min<unsigned>(n, static_cast<unsigned>(log.per_call));
  if (log.call_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(log.call_delay_ms));
  unsigned i = 0;
  for (; i < n; ++i) {
    const uint16_t seg = loopback_segment_of(msgs[i].msg_hdr);
    if (seg && log.refuse_segmented) {
      ++log.segmented_refused;
      if (i > 0) break;  // the kernel reports what it sent before the refusal
      errno = log.refuse_segmented;
      return -1;
    }
    if (!log.swallow && ::sendmsg(fd, &msgs[i].msg_hdr, flags) < 0) break;
    log.sent.emplace_back(msgs[i].msg_hdr.msg_iov[0].iov_len, seg);
    log.turn.push_back(loopback_transmit_turns.load());
  }
  return i > 0 ? static_cast<int>(i) : -1;
}

class IoLoopbackSends : public IoLoopback {
 protected:
  IoLoopbackSends() {
    std::lock_guard l(loopback_send_log.m);
    loopback_send_log.sent.clear();
    loopback_send_log.turn.clear();
    loopback_send_log.swallow = false;
    loopback_send_log.call_delay_ms = 0;
    loopback_send_log.refuse_segmented = loopback_send_log.per_call = loopback_send_log.segmented_refused = 0;
  }
  static constexpr SocketCalls kCalls{nullptr, loopback_logged_sendmmsg};
  const WrappedSocketCalls wrapped_{&kCalls};
  // Queues datagrams of these sizes to the peer in one turn and reads them
  // back: each must arrive once, in order, with its own bytes.
  void send_and_check(Peer &peer, const std::vector<size_t> &sizes, uint8_t seed) {
    auto to = SocketAddress::from(SocketAddressV4::create(IpV4Address{{127, 0, 0, 1}}, peer.port()));
    {
      std::lock_guard l(shared_->m);
      for (size_t i = 0; i < sizes.size(); ++i)
        shared_->inject.push_back({TxHeader{to, {}, ExplicitCongestionNotification::NotEct},
                                   pattern(sizes[i], static_cast<uint8_t>(seed + i))});
    }
    shared_->wake_loop();
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto got = peer.recv();
      ASSERT_TRUE(got) << "datagram " << i << " of " << sizes.size();
      EXPECT_EQ(got->data, pattern(sizes[i], static_cast<uint8_t>(seed + i))) << "datagram " << i;
    }
    EXPECT_FALSE(peer.recv(50)) << "a datagram came twice";
  }
};

// A batch of different sizes: consecutive datagrams of one size share a
// segmented send, a shorter one ends it as its last segment, a longer one
// starts the next. Every segmented send the kernel got has equal segments
// but its last, which may be shorter.
TEST_F(IoLoopbackSends, MixedSizesShareSendsOnlyWithEqualSegments) {
  auto st = start(any_v4());
  ASSERT_GT(st.max_segments, 1) << "the kernel takes no UDP_SEGMENT here";
  Peer peer(AF_INET);
  const std::vector<size_t> sizes{1200, 1200, 1200, 700, 1200, 1228, 1228, 1228, 1228, 90, 90, 1100, 1228};
  send_and_check(peer, sizes, 1);
  std::lock_guard l(loopback_send_log.m);
  size_t datagrams = 0, segmented = 0;
  for (auto [len, seg] : loopback_send_log.sent) {
    if (!seg) {
      ++datagrams;
      continue;
    }
    ++segmented;
    datagrams += (len + seg - 1) / seg;
    EXPECT_GT(len, seg) << "a segmented send of one datagram";
  }
  EXPECT_EQ(datagrams, sizes.size());
  EXPECT_GE(segmented, 2u);
  // The sends in order: 1200 x3 + 700; 1200 then 1228 x4 + 90 ... as lengths.
  std::vector<size_t> lens;
  for (auto [len, seg] : loopback_send_log.sent) lens.push_back(len);
  EXPECT_EQ(lens.front(), 3 * 1200u + 700u);
}

// Much more queued at once than one turn may write: the loop hands each
// turn's datagrams to the kernel before the next turn writes more, every
// turn within the budget, and runs the turns back to back with no other
// wake-up until the queue is empty. (One turn wrote all a connection had,
// megabytes on a bulk transfer, before the first byte left, and the peer
// sat idle while it was sealed.) The log takes the sends without the
// kernel, so no receive buffer limits what is queued.
TEST_F(IoLoopbackSends, EachTurnSendsItsShareBeforeTheNext) {
  for (bool gso : {false, true}) {
    SCOPED_TRACE(gso ? "segmented" : "single datagrams");
    {
      std::lock_guard l(loopback_send_log.m);
      loopback_send_log.swallow = true;
      loopback_send_log.sent.clear();
      loopback_send_log.turn.clear();
    }
    Builder b;
    if (!gso) b = std::move(b).with_gso_disabled();
    start(any_v4(), std::move(b));
    const size_t count = 3 * TX_TURN_BUDGET / 1200 + 7;
    auto to = SocketAddress::from(SocketAddressV4::create(IpV4Address{{127, 0, 0, 1}}, 9));
    {
      std::lock_guard l(shared_->m);
      shared_->echo = false;
      for (size_t i = 0; i < count; ++i)
        shared_->inject.push_back({TxHeader{to, {}, ExplicitCongestionNotification::NotEct}, pattern(1200, 1)});
    }
    shared_->wake_loop();
    auto datagrams = [] {
      size_t n = 0;
      for (auto [len, seg] : loopback_send_log.sent) n += seg ? (len + seg - 1) / seg : 1;
      return n;
    };
    bool all = false;
    for (int i = 0; i < 5000 && !all; ++i) {
      {
        std::lock_guard l(loopback_send_log.m);
        all = datagrams() >= count;
      }
      if (!all) std::this_thread::sleep_for(1ms);
    }
    {
      std::lock_guard l(loopback_send_log.m);
      EXPECT_EQ(datagrams(), count);
      std::map<int, size_t> per_turn;
      for (size_t i = 0; i < loopback_send_log.sent.size(); ++i)
        per_turn[loopback_send_log.turn[i]] += loopback_send_log.sent[i].first;
      EXPECT_GE(per_turn.size(), 4u) << "turns that sent";
      for (auto [turn, bytes] : per_turn) EXPECT_LT(bytes, TX_TURN_BUDGET + 1200) << "turn " << turn;
      loopback_send_log.swallow = false;
    }
    close_endpoint();
  }
  start(any_v4());
}

// While one loop transmits turn after turn (sends that take a while each),
// the runtime's other sockets are served: a datagram to another socket of
// the same runtime is read within a few of those turns, not after the last.
// (The turns ran back to back in one poll of the loop's task, and nobody
// waited in the reactor meanwhile.)
TEST_F(IoLoopbackSends, OtherSocketsAreServedBetweenTurns) {
  {
    std::lock_guard l(loopback_send_log.m);
    loopback_send_log.swallow = true;
    loopback_send_log.call_delay_ms = 2;
  }
  start(any_v4());
  std::atomic<bool> waiting{false};
  std::atomic<int> seen_at{-1};
  {
    auto g = rt_.enter();
    auto sock = wuk::rt::net::UdpSocket::bind(wuk::rt::net::SocketAddress("127.0.0.1", 0));
    ASSERT_TRUE(sock.is_ok());
    auto s = std::make_shared<wuk::rt::net::UdpSocket>(std::move(sock).value());
    const uint16_t port = s->local_address().port;
    rt_.spawn([](std::shared_ptr<wuk::rt::net::UdpSocket> s, std::atomic<bool> *waiting,
                 std::atomic<int> *seen_at) -> wuk::rt::Task<void> {
         std::vector<uint8_t> buf(2048);
         waiting->store(true);
         (void)co_await s->recv_from(buf);
         seen_at->store(loopback_transmit_turns.load());
       }(s, &waiting, &seen_at))
        .detach();
    for (int i = 0; i < 5000 && !waiting.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting.load());
    const size_t count = 30 * TX_TURN_BUDGET / 1200;
    auto to = SocketAddress::from(SocketAddressV4::create(IpV4Address{{127, 0, 0, 1}}, 9));
    {
      std::lock_guard l(shared_->m);
      shared_->echo = false;
      for (size_t i = 0; i < count; ++i)
        shared_->inject.push_back({TxHeader{to, {}, ExplicitCongestionNotification::NotEct}, pattern(1200, 1)});
    }
    const int before = loopback_transmit_turns.load();
    shared_->wake_loop();
    // Once the first turn's datagrams are with the kernel, one for the socket.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(loopback_send_log.m);
        if (!loopback_send_log.sent.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    Peer peer(AF_INET);
    peer.send(port, pattern(100, 3));
    int last = 0;
    for (int i = 0; i < 20000; ++i) {
      size_t n = 0;
      {
        std::lock_guard l(loopback_send_log.m);
        for (auto [len, seg] : loopback_send_log.sent) n += seg ? (len + seg - 1) / seg : 1;
        if (!loopback_send_log.turn.empty()) last = loopback_send_log.turn.back();
      }
      if (n >= count && seen_at.load() >= 0) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(seen_at.load(), 0) << "the datagram was never read";
    EXPECT_GE(last - before, 30) << "turns that sent";
    EXPECT_LT(seen_at.load(), last) << "read only once the loop had sent all (turns " << before << " to " << last << ")";
    std::lock_guard l(loopback_send_log.m);
    loopback_send_log.swallow = false;
    loopback_send_log.call_delay_ms = 0;
  }
}

// Batch calls the kernel takes only in part (fewer messages than asked):
// the rest of the run goes out with the next call, nothing twice, nothing
// lost, no error. (A socket that answers EAGAIN: TxTaskBackPressure.)
TEST_F(IoLoopbackSends, BatchCutShortResumesWhereItStopped) {
  for (bool gso : {false, true}) {
    SCOPED_TRACE(gso ? "segmented" : "single datagrams");
    {
      std::lock_guard l(loopback_send_log.m);
      loopback_send_log.per_call = 2;
      loopback_send_log.sent.clear();
    }
    Builder b;
    if (!gso) b = std::move(b).with_gso_disabled();
    start(any_v4(), std::move(b));
    Peer peer(AF_INET);
    std::vector<size_t> sizes;
    for (int i = 0; i < 40; ++i) sizes.push_back(i % 7 == 6 ? 300 : 1200);
    send_and_check(peer, sizes, 7);
    shared_->wake_loop();
    {
      std::lock_guard l(shared_->m);
      EXPECT_TRUE(shared_->tx_errors.empty());
    }
    close_endpoint();
  }
  start(any_v4());
}

// A segmented send refused by the kernel (EIO where the device cannot
// segment, EINVAL where the socket or route refuses UDP_SEGMENT) goes out as
// single datagrams, and later batches are no longer segmented; the refusal
// is published once.
TEST_F(IoLoopbackSends, RefusedSegmentationFallsBackToSingleDatagrams) {
  for (int e : {EIO, EINVAL}) {
    SCOPED_TRACE(std::strerror(e));
    {
      std::lock_guard l(loopback_send_log.m);
      loopback_send_log.refuse_segmented = e;
      loopback_send_log.segmented_refused = 0;
      loopback_send_log.sent.clear();
    }
    auto st = start(any_v4());
    ASSERT_GT(st.max_segments, 1) << "the kernel takes no UDP_SEGMENT here";
    Peer peer(AF_INET);
    send_and_check(peer, {1200, 1200, 1200, 1200, 500}, 3);
    send_and_check(peer, {1200, 1200, 1200}, 9);
    {
      std::lock_guard l(loopback_send_log.m);
      EXPECT_EQ(loopback_send_log.segmented_refused, 1) << "segmented sends after the refusal";
      for (auto [len, seg] : loopback_send_log.sent) EXPECT_EQ(seg, 0) << len;
      EXPECT_EQ(loopback_send_log.sent.size(), 8u);
    }
    shared_->wake_loop();
    ASSERT_TRUE(shared_->wait([&] { return !shared_->tx_errors.empty(); }));
    {
      std::lock_guard l(shared_->m);
      EXPECT_EQ(shared_->tx_errors, std::vector<int>{e});
    }
    close_endpoint();
  }
  start(any_v4());
}

// A transmit socket that stops taking datagrams (EAGAIN) while the loop
// sends them itself: the loop waits for write readiness and sends the rest
// when the socket takes them again, every datagram once and in order. The
// transmit socket is a Unix datagram pair, whose sender gets EAGAIN while
// its peer's queue is full (UDP on loopback never pushes back); the wrapped
// call drops the addresses and control messages such a socket refuses.
int loopback_unix_sendmmsg(int fd, mmsghdr *msgs, unsigned n, int flags) {
  // Copies: the ring's own headers stay as they are.
  std::vector<mmsghdr> bare(msgs, msgs + n);
  for (auto &m : bare) {
    m.msg_hdr.msg_name = nullptr;
    m.msg_hdr.msg_namelen = 0;
    m.msg_hdr.msg_control = nullptr;
    m.msg_hdr.msg_controllen = 0;
  }
  int sent = ::sendmmsg(fd, bare.data(), n, flags);
  for (int i = 0; i < sent; ++i) msgs[i].msg_len = bare[static_cast<size_t>(i)].msg_len;
  return sent;
}

TEST_F(IoLoopback, FullTransmitSocketWaitsForWriteReadiness) {
  static const SocketCalls calls{nullptr, loopback_unix_sendmmsg};
  const WrappedSocketCalls wrapped(&calls);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  const int reader = fds[1];
  {
    auto g = rt_.enter();
    auto tx = wuk::rt::net::UdpSocket::from_fd(fds[0]);
    ASSERT_TRUE(tx.is_ok());
    start(any_v4(), Builder().with_tx_socket(std::move(tx).value()));
  }
  // Far more than the pair's queue holds, all queued in one turn.
  constexpr uint32_t kCount = 600;
  auto to = SocketAddress::from(SocketAddressV4::create(IpV4Address{{127, 0, 0, 1}}, 9));
  {
    std::lock_guard l(shared_->m);
    for (uint32_t i = 0; i < kCount; ++i) {
      Bytes b = pattern(1000, static_cast<uint8_t>(i));
      std::memcpy(b.data(), &i, sizeof i);
      shared_->inject.push_back({TxHeader{to, {}, ExplicitCongestionNotification::NotEct}, b});
    }
  }
  shared_->wake_loop();
  // The sender fills up before anything is read.
  bool full = false;
  for (int i = 0; i < 5000 && !full; ++i) {
    pollfd p{fds[0], POLLOUT, 0};
    full = ::poll(&p, 1, 0) == 0;
    if (!full) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(full) << "the sender never filled up";
  std::vector<uint32_t> got;
  while (got.size() < kCount) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    uint8_t buf[1228];
    if (::recv(reader, buf, sizeof buf, 0) < 4) break;
    uint32_t seq;
    std::memcpy(&seq, buf, sizeof seq);
    got.push_back(seq);
  }
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  shared_->wake_loop();
  std::lock_guard l(shared_->m);
  EXPECT_TRUE(shared_->tx_errors.empty()) << "EAGAIN counted as an error";
  ::close(reader);
}

// The receive socket's kernel buffer is grown to what the receive rings
// hold (the system's maximum permitting), never shrunk: with the default
// 208 KiB a peer's window on loopback overran it whenever the loop was late.
TEST_F(IoLoopback, ReceiveBufferHoldsWhatTheRingsHold) {
  int max = 0;
  if (FILE *f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%d", &max) != 1) max = 0;
    std::fclose(f);
  }
  auto read = [](int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
    return v;
  };
  int probe = -1, before = 0;
  {
    auto g = rt_.enter();
    auto s = bind_udp(any_v4(), {});
    ASSERT_TRUE(s.is_ok());
    probe = ::dup(s.value().native_handle());
    before = read(probe);
    EXPECT_EQ(grow_socket_buffer(probe, SO_RCVBUF, 1024), static_cast<uint64_t>(before)) << "shrunk";
    auto r = Builder().with_handle(rt_).with_rx_socket(std::move(s).value()).build().start(
        std::make_unique<EchoEndpoint>(shared_));
    ASSERT_TRUE(r.is_ok());
    started_.push_back(r.value().running);
    // The rings: 128 entries of 65,535 bytes under GRO, else 8 MiB of
    // datagram entries; the kernel reports twice what it was asked.
    const int64_t rings = int64_t{r.value().rx_entries} * r.value().rx_payload;
    const int after = read(probe);
    EXPECT_GE(after, std::min<int64_t>(rings, int64_t{max} * 2)) << "rings " << rings << ", rmem_max " << max;
    EXPECT_GE(after, before);
  }
  ::close(probe);
}

}  // namespace
