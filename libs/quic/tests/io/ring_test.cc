// Message rings, control messages, environment overrides, statistics and the
// I/O builder's checks, without sockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/udp.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "quic/io.h"
#include "quic/message_ring.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using namespace quic;
using namespace quic::io;

SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return SocketAddress::from(SocketAddressV4::create(IpV4Address{{a, b, c, d}}, port));
}
SocketAddress v6(std::array<uint8_t, 16> ip, uint16_t port) {
  return SocketAddress::from(SocketAddressV6::create(IpV6Address{ip}, port));
}
std::array<uint8_t, 16> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
std::array<uint8_t, 16> loop6() {
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  return ip;
}

TEST(MessageRing, EntriesForBuffer) {
  struct Case {
    uint64_t bytes;
    uint32_t payload, entries;
  } cases[] = {
      {8'388'608, 1500, 8192},  // 5592 rounded up
      {8'388'608, 9000, 1024},  // 932
      {8'388'608, 65535, 128},  // a coalesced batch per entry
      {1228, 1228, 1},          {1227, 1228, 1}, {0, 1228, 1}, {106 * 1228, 1228, 128},
  };
  for (auto c : cases) EXPECT_EQ(ring::entries_for(c.bytes, c.payload), c.entries) << c.bytes << "/" << c.payload;
  EXPECT_THROW(ring::layout(3, 100), wuk::Panic);
}

// A ring of one entry hands over at most one entry each way, and positions
// keep running.
TEST(MessageRing, OneEntryRing) {
  auto [p, c] = ring::pair(1, 64);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.acquire());
    EXPECT_EQ(p.len(), 1u);
    EXPECT_FALSE(c.acquire());
    p.release(1);
    EXPECT_FALSE(p.acquire());
    ASSERT_TRUE(c.acquire());
    EXPECT_EQ(c.len(), 1u);
    c.release(1);
  }
  EXPECT_EQ(p.position(), 5u);
}

// A run that starts at the last slot goes on through the mirror headers;
// after the release the primary headers equal what was written there.
TEST(MessageRing, WrappedRunUsesTheMirror) {
  auto [p, c] = ring::pair(4, 64);
  // Move both sides to position 3 (the last slot).
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.acquire());
    p.release(1);
    ASSERT_TRUE(c.acquire());
    c.release(1);
  }
  ASSERT_TRUE(p.acquire());
  ASSERT_EQ(p.len(), 4u);
  auto run = p.data();
  mmsghdr *base = p.storage().headers();
  EXPECT_EQ(run.data(), base + 3);
  for (uint32_t i = 0; i < 3; ++i) run[i].msg_len = 100 + i;
  p.release(3);
  EXPECT_EQ(base[0].msg_len, 101u);  // written as header E, copied back
  EXPECT_EQ(base[1].msg_len, 102u);
  EXPECT_EQ(base[3 + 4].msg_len, 100u);  // written as header 3, mirrored
  ASSERT_TRUE(c.acquire());
  ASSERT_EQ(c.len(), 3u);
  EXPECT_EQ(c.data()[1].msg_len, 101u);
  // Every header of the run points at its own slot's payload.
  EXPECT_EQ(c.data()[1].msg_hdr.msg_iov[0].iov_base, p.storage().payload(0));
}

TEST(MessageRing, DroppedSideClosesTheRing) {
  auto [p, c] = ring::pair(2, 64);
  EXPECT_TRUE(p.is_open());
  { auto gone = std::move(c); }
  EXPECT_FALSE(p.is_open());
}

// Control messages as the kernel writes them.
struct CmsgBuilder {
  alignas(cmsghdr) uint8_t buf[256]{};
  size_t len = 0;
  template <class T>
  CmsgBuilder &add(int level, int type, const T &v, size_t data_len = sizeof(T)) {
    auto *c = reinterpret_cast<cmsghdr *>(buf + len);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(data_len);
    std::memcpy(CMSG_DATA(c), &v, std::min(sizeof(T), data_len));
    len += CMSG_SPACE(data_len);
    return *this;
  }
  CmsgBuilder &raw_len(size_t cmsg_len) {
    auto *c = reinterpret_cast<cmsghdr *>(buf + len);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TOS;
    c->cmsg_len = cmsg_len;
    len += CMSG_ALIGN(std::max(cmsg_len, sizeof(cmsghdr)));
    return *this;
  }
  std::span<const uint8_t> span() const { return {buf, len}; }
};

TEST(ControlMessages, ReceivedForms) {
  in_pktinfo pi4{};
  inet_pton(AF_INET, "127.0.0.5", &pi4.ipi_addr);
  in_pktinfo spec_only{};
  inet_pton(AF_INET, "127.0.0.9", &spec_only.ipi_spec_dst);
  in6_pktinfo pi6{};
  inet_pton(AF_INET6, "::1", &pi6.ipi6_addr);
  uint8_t tos = 0x03 | 0xb8;  // CE under a DSCP
  int tclass = 0x02;
  int gro = 1200;

  {
    CmsgBuilder b;
    b.add(IPPROTO_IP, IP_TOS, tos, 1).add(IPPROTO_IP, IP_PKTINFO, pi4);
    auto c = parse_control(b.span());
    EXPECT_EQ(c.ecn, ExplicitCongestionNotification::Ce);
    ASSERT_TRUE(c.local);
    EXPECT_EQ(c.local->display(), "127.0.0.5:0");
  }
  {
    CmsgBuilder b;
    b.add(IPPROTO_IP, IP_PKTINFO, spec_only);
    EXPECT_EQ(parse_control(b.span()).local->display(), "127.0.0.9:0");
  }
  {
    CmsgBuilder b;
    b.add(IPPROTO_IPV6, IPV6_TCLASS, tclass).add(IPPROTO_IPV6, IPV6_PKTINFO, pi6).add(SOL_UDP, UDP_GRO, gro);
    auto c = parse_control(b.span());
    EXPECT_EQ(c.ecn, ExplicitCongestionNotification::Ect0);
    EXPECT_EQ(c.local->display(), "[::1]:0");
    EXPECT_EQ(c.segment_size, 1200u);
  }
  {
    // A message no longer than its header ends the walk; what came before stays.
    CmsgBuilder b;
    b.add(IPPROTO_IP, IP_TOS, tos, 1).raw_len(sizeof(cmsghdr)).add(IPPROTO_IP, IP_PKTINFO, pi4);
    auto c = parse_control(b.span());
    EXPECT_EQ(c.ecn, ExplicitCongestionNotification::Ce);
    EXPECT_FALSE(c.local);
  }
  {
    // A length beyond the buffer ends the walk.
    CmsgBuilder b;
    b.raw_len(4096);
    EXPECT_FALSE(parse_control(b.span()).local);
    // Lengths that fit no known form are skipped.
    CmsgBuilder w;
    w.add(IPPROTO_IP, IP_PKTINFO, pi4, 8).add(IPPROTO_IPV6, IPV6_TCLASS, tclass);
    auto c = parse_control(w.span());
    EXPECT_FALSE(c.local);
    EXPECT_EQ(c.ecn, ExplicitCongestionNotification::Ect0);
  }
  EXPECT_EQ(parse_control({}).ecn, ExplicitCongestionNotification::NotEct);
}

// What a transmit entry carries: packet information only for a known
// source, the mark in the family the destination is sent in.
TEST(ControlMessages, TransmitForms) {
  struct Case {
    const char *name;
    TxHeader h;
    uint16_t segment;
    int tos_level;  // -1: no mark
    int pktinfo_level;
  } cases[] = {
      {"ipv4", {v4(127, 0, 0, 1, 9), v4(127, 0, 0, 1, 4433), ExplicitCongestionNotification::Ect0}, 0, IPPROTO_IP,
       IPPROTO_IP},
      {"mapped", {v6(mapped(127, 0, 0, 1), 9), v6(mapped(127, 0, 0, 1), 1), ExplicitCongestionNotification::Ect0}, 0,
       IPPROTO_IP, IPPROTO_IPV6},
      {"ipv6", {v6(loop6(), 9), v6(loop6(), 1), ExplicitCongestionNotification::Ect0}, 1200, IPPROTO_IPV6,
       IPPROTO_IPV6},
      {"unspecified", {v4(127, 0, 0, 1, 9), v4(0, 0, 0, 0, 0), ExplicitCongestionNotification::NotEct}, 0, -1, -1},
  };
  for (auto &c : cases) {
    alignas(cmsghdr) uint8_t buf[CONTROL_LEN];
    size_t n = write_tx_control(buf, sizeof buf, c.h, c.segment);
    if (c.tos_level < 0 && c.pktinfo_level < 0) {
      EXPECT_EQ(n, 0u) << c.name;
      continue;
    }
    msghdr m{};
    m.msg_control = buf;
    m.msg_controllen = n;
    int tos_level = -1, pi_level = -1, seg = 0;
    for (cmsghdr *h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_type == IP_TOS && h->cmsg_level == IPPROTO_IP) tos_level = IPPROTO_IP;
      if (h->cmsg_type == IPV6_TCLASS && h->cmsg_level == IPPROTO_IPV6) tos_level = IPPROTO_IPV6;
      if ((h->cmsg_type == IP_PKTINFO && h->cmsg_level == IPPROTO_IP) ||
          (h->cmsg_type == IPV6_PKTINFO && h->cmsg_level == IPPROTO_IPV6))
        pi_level = h->cmsg_level;
      if (h->cmsg_level == SOL_UDP) std::memcpy(&seg, CMSG_DATA(h), sizeof(uint16_t));
    }
    EXPECT_EQ(tos_level, c.tos_level) << c.name;
    EXPECT_EQ(pi_level, c.pktinfo_level) << c.name;
    EXPECT_EQ(seg, c.segment) << c.name;
  }
}

TEST(RxRead, AddressesAndTruncation) {
  auto [p, c] = ring::pair(2, 64);
  ASSERT_TRUE(p.acquire());
  mmsghdr &h = p.data()[0];
  SocketAddress local = v4(0, 0, 0, 0, 4433);
  sockaddr_in6 *name = static_cast<sockaddr_in6 *>(h.msg_hdr.msg_name);
  h.msg_hdr.msg_namelen = to_sockaddr(v4(127, 0, 0, 1, 5000), *name);
  h.msg_len = 10;
  h.msg_hdr.msg_iov[0].iov_len = 10;
  h.msg_hdr.msg_controllen = 0;
  auto d = rx_read(h, local);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->remote.display(), "127.0.0.1:5000");
  EXPECT_EQ(d->local.display(), "0.0.0.0:4433");
  EXPECT_EQ(d->payload.size(), 10u);
  EXPECT_EQ(d->segment_size, 10u);
  // IPv6 packet information of all zeros keeps the socket's address.
  CmsgBuilder b;
  in6_pktinfo zero{};
  b.add(IPPROTO_IPV6, IPV6_PKTINFO, zero);
  std::memcpy(h.msg_hdr.msg_control, b.buf, b.len);
  h.msg_hdr.msg_controllen = b.len;
  EXPECT_EQ(rx_read(h, local)->local.display(), "0.0.0.0:4433");
  h.msg_hdr.msg_flags = MSG_TRUNC;
  EXPECT_FALSE(rx_read(h, local));
  h.msg_hdr.msg_flags = 0;
  h.msg_hdr.msg_namelen = 12;
  EXPECT_FALSE(rx_read(h, local));
}

// Coalescing in the transmit queue: datagrams of one address pair and mark
// share an entry; a shorter one, another address or another mark ends it.
TEST(TxQueueCoalescing, SegmentsShareAnEntry) {
  Tx tx;
  auto [p, c] = ring::pair(8, 5 * 1228);
  tx.rings.push_back(std::move(p));
  tx.gso = std::make_shared<GsoState>(5);
  TxHeader a{v4(127, 0, 0, 1, 9), v4(0, 0, 0, 0, 0), ExplicitCongestionNotification::Ect0};
  TxHeader other = a;
  other.remote = v4(127, 0, 0, 1, 10);
  auto fill = [](size_t n) {
    return [n](std::span<uint8_t> s) {
      size_t k = std::min(n, s.size());
      std::memset(s.data(), 0x5a, k);
      return k;
    };
  };
  {
    TxQueue q(tx);
    EXPECT_EQ(q.capacity(), 8u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.push(a, fill(1200)).value(), 1200u);
    EXPECT_EQ(q.push(a, fill(700)).value(), 700u);   // shorter: ends the entry
    EXPECT_EQ(q.push(a, fill(1200)).value(), 1200u);  // a new entry
    EXPECT_EQ(q.push(other, fill(1200)).value(), 1200u);
    EXPECT_EQ(q.push(other, fill(0)).error(), PushError::EmptyPayload);
  }
  ASSERT_TRUE(c.acquire());
  ASSERT_EQ(c.len(), 3u);
  auto run = c.data();
  EXPECT_EQ(run[0].msg_hdr.msg_iov[0].iov_len, 3 * 1200u + 700u);
  EXPECT_EQ(c.storage().aux()[c.slot(0)].segment_size, 1200u);
  EXPECT_EQ(run[1].msg_hdr.msg_iov[0].iov_len, 1200u);
  EXPECT_EQ(c.storage().aux()[c.slot(1)].segment_size, 0u);
  EXPECT_EQ(run[2].msg_hdr.msg_namelen, sizeof(sockaddr_in));
}

// A datagram longer than the batch's segments is not cut to their size: it
// moves, whole, to an entry of its own.
TEST(TxQueueCoalescing, LongerDatagramStartsItsOwnEntry) {
  Tx tx;
  auto [p, c] = ring::pair(4, 5 * 1228);
  tx.rings.push_back(std::move(p));
  tx.gso = std::make_shared<GsoState>(5);
  TxHeader a{v4(127, 0, 0, 1, 9), v4(0, 0, 0, 0, 0), ExplicitCongestionNotification::NotEct};
  auto fill = [](size_t n, uint8_t v) {
    return [n, v](std::span<uint8_t> s) {
      size_t k = std::min(n, s.size());
      std::memset(s.data(), v, k);
      return k;
    };
  };
  {
    TxQueue q(tx);
    EXPECT_EQ(q.push(a, fill(500, 1)).value(), 500u);
    EXPECT_EQ(q.push(a, fill(1200, 2)).value(), 1200u);
    EXPECT_EQ(q.push(a, fill(1200, 3)).value(), 1200u);
  }
  ASSERT_TRUE(c.acquire());
  ASSERT_EQ(c.len(), 2u);
  EXPECT_EQ(c.data()[0].msg_hdr.msg_iov[0].iov_len, 500u);
  EXPECT_EQ(c.data()[1].msg_hdr.msg_iov[0].iov_len, 2400u);
  EXPECT_EQ(c.storage().aux()[c.slot(1)].segment_size, 1200u);
  const uint8_t *second = c.storage().payload(c.slot(1));
  EXPECT_EQ(second[0], 2);
  EXPECT_EQ(second[1199], 2);
  EXPECT_EQ(second[1200], 3);
}

// A writer whose datagrams are finished later (sealed a batch at a time)
// is called before an entry becomes visible to the transmit task and before
// a datagram moves to an entry of its own: every byte the transmit task
// gets is finished, the moved datagram too.
TEST(TxQueueCoalescing, DatagramsAreFinishedBeforeTheirEntryIsReleased) {
  Tx tx;
  auto [p, c] = ring::pair(4, 5 * 1228);
  tx.rings.push_back(std::move(p));
  tx.gso = std::make_shared<GsoState>(3);
  TxHeader a{v4(127, 0, 0, 1, 9), v4(0, 0, 0, 0, 0), ExplicitCongestionNotification::NotEct};
  struct Writer {
    std::vector<std::span<uint8_t>> unfinished;
    int calls = 0;
    static void finish(void *self) {
      auto *w = static_cast<Writer *>(self);
      ++w->calls;
      for (auto s : w->unfinished) std::memset(s.data(), 0xee, s.size());
      w->unfinished.clear();
    }
  } w;
  auto write = [&w](size_t n) {
    return [&w, n](std::span<uint8_t> s) {
      std::memset(s.data(), 0, n);
      w.unfinished.push_back(s.first(n));
      return n;
    };
  };
  {
    TxQueue q(tx);
    q.set_before_release(&Writer::finish, &w);
    EXPECT_EQ(q.push(a, write(500)).value(), 500u);
    EXPECT_EQ(w.calls, 0);
    EXPECT_EQ(q.push(a, write(1200)).value(), 1200u);  // longer: moves to an entry of its own
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(q.push(a, write(1200)).value(), 1200u);
    EXPECT_EQ(q.push(a, write(1200)).value(), 1200u);  // the third segment ends the entry
    EXPECT_EQ(w.calls, 2);
    EXPECT_EQ(q.push(a, write(1000)).value(), 1000u);
    // The writer's turn ends: it finishes what it wrote and leaves.
    Writer::finish(&w);
    q.set_before_release(nullptr, nullptr);
  }
  EXPECT_EQ(w.calls, 3);
  ASSERT_TRUE(c.acquire());
  ASSERT_EQ(c.len(), 3u);
  const size_t lens[] = {500, 3600, 1000};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(c.data()[i].msg_hdr.msg_iov[0].iov_len, lens[i]);
    const uint8_t *d = c.storage().payload(c.slot(i));
    EXPECT_EQ(std::vector<uint8_t>(d, d + lens[i]), std::vector<uint8_t>(lens[i], 0xee)) << "entry " << i;
  }
}

// An MTU probe goes alone: neither the datagrams before it of its size
// nor the shorter ones after it share its entry, so a kernel that refuses
// the probe's size takes no other datagram down with it.
TEST(TxQueueCoalescing, AloneDatagramSharesNoEntry) {
  Tx tx;
  auto [p, c] = ring::pair(8, 5 * 1228);
  tx.rings.push_back(std::move(p));
  tx.gso = std::make_shared<GsoState>(5);
  tx.max_payload = 5 * 1228;
  TxHeader a{v4(127, 0, 0, 1, 9), v4(0, 0, 0, 0, 0), ExplicitCongestionNotification::NotEct};
  TxHeader probe = a;
  probe.alone = true;
  auto fill = [](size_t n) {
    return [n](std::span<uint8_t> s) {
      size_t k = std::min(n, s.size());
      std::memset(s.data(), 0x5a, k);
      return k;
    };
  };
  {
    TxQueue q(tx);
    EXPECT_EQ(q.push(a, fill(1200)).value(), 1200u);
    EXPECT_EQ(q.push(a, fill(1200)).value(), 1200u);
    EXPECT_EQ(q.push(probe, fill(1200)).value(), 1200u);  // as long as the segments
    EXPECT_EQ(q.push(a, fill(1100)).value(), 1100u);      // shorter than the probe
    EXPECT_EQ(q.push(probe, fill(4000)).value(), 4000u);  // longer
    EXPECT_EQ(q.push(a, fill(1200)).value(), 1200u);
    EXPECT_EQ(q.push(a, fill(1200)).value(), 1200u);
  }
  ASSERT_TRUE(c.acquire());
  ASSERT_EQ(c.len(), 5u);
  const std::vector<std::pair<size_t, uint32_t>> want = {{2400, 1200}, {1200, 0}, {1100, 0}, {4000, 0}, {2400, 1200}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.data()[i].msg_hdr.msg_iov[0].iov_len, want[i].first);
    EXPECT_EQ(c.storage().aux()[c.slot(static_cast<uint32_t>(i))].segment_size, want[i].second);
  }
}

TEST(TxQueueCoalescing, AtCapacityAcrossRings) {
  Tx tx;
  auto [p1, c1] = ring::pair(1, 1228);
  auto [p2, c2] = ring::pair(1, 1228);
  tx.rings.push_back(std::move(p1));
  tx.rings.push_back(std::move(p2));
  TxHeader a{v4(127, 0, 0, 1, 9), v4(0, 0, 0, 0, 0), ExplicitCongestionNotification::NotEct};
  auto one = [](std::span<uint8_t> s) {
    s[0] = 1;
    return size_t{1};
  };
  {
    TxQueue q(tx);
    EXPECT_TRUE(q.push(a, one).is_ok());
    EXPECT_TRUE(q.push(a, one).is_ok());
    EXPECT_EQ(q.push(a, one).error(), PushError::AtCapacity);
  }
  EXPECT_TRUE(tx.full);
  EXPECT_TRUE(c1.acquire());
  EXPECT_TRUE(c2.acquire());
  EXPECT_EQ(c2.data()[0].msg_hdr.msg_controllen, 0u);
}

TEST(Environment, CountsAndCooldowns) {
  struct Case {
    const char *value;
    std::optional<uint64_t> count;
    uint16_t cooldown;
  } cases[] = {
      {"+3", 3, 3},       {"3", 3, 3},           {"-1", std::nullopt, 0},
      {"abc", std::nullopt, 0}, {"", std::nullopt, 0}, {"+", std::nullopt, 0},
      {"65536", 65536, 0},  {"65535", 65535, 65535}, {"18446744073709551615", UINT64_MAX, 0},
      {"18446744073709551616", std::nullopt, 0}, {"1 ", std::nullopt, 0},
  };
  for (auto &c : cases) {
    setenv("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT", c.value, 1);
    setenv("JOV_QUIC_UNSTABLE_COOLDOWN_RX", c.value, 1);
    EXPECT_EQ(parse_env("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT"), c.count) << c.value;
    auto cd = cooldown("RX");
    EXPECT_EQ(cd.limit, c.cooldown) << c.value;
    EXPECT_EQ(cd.credits, c.cooldown) << c.value;
  }
  unsetenv("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT");
  unsetenv("JOV_QUIC_UNSTABLE_COOLDOWN_RX");
  EXPECT_EQ(parse_env("JOV_QUIC_UNSTABLE_RX_SOCKET_COUNT"), std::nullopt);
  EXPECT_EQ(cooldown("RX").limit, 0);
}

TEST(Statistics, ErrorQueueKeepsTheNewest256) {
  auto [tx, rx] = stats::channel();
  for (int i = 1; i <= 257; ++i) tx.tx().on_error(i);
  tx.rx().on_error(-5);
  std::vector<int> txs, rxs;
  rx.publish([&](int e) { txs.push_back(e); }, [&](int e) { rxs.push_back(e); });
  ASSERT_EQ(txs.size(), 256u);
  EXPECT_EQ(txs.front(), 2);
  EXPECT_EQ(txs.back(), 257);
  EXPECT_EQ(rxs, std::vector<int>{-5});
  txs.clear();
  rx.publish([&](int e) { txs.push_back(e); }, [&](int) {});
  EXPECT_TRUE(txs.empty());
}

TEST(IoBuilder, MtuAndSizeChecks) {
  EXPECT_TRUE(Io::builder().with_max_mtu(1227).is_err());
  EXPECT_TRUE(Io::builder().with_max_mtu(1228).is_ok());
  auto b = Io::builder().with_base_mtu(1300);
  ASSERT_TRUE(b.is_ok());
  auto e = std::move(b).value().with_max_mtu(1280);
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error().kind, IoErrorKind::InvalidInput);
  EXPECT_NE(e.error().display().find("MTU must have 1228"), std::string::npos);
  EXPECT_TRUE(Io::builder().with_internal_recv_buffer_size(uint64_t{1} << 32).is_err());
  EXPECT_TRUE(Io::builder().with_internal_send_buffer_size(UINT32_MAX).is_ok());
  EXPECT_EQ(MaxSegments::try_from(0).error().display(),
            "MaxSegments must be a non-zero value less than or equal to 64");
  EXPECT_TRUE(MaxSegments::try_from(64).is_ok());
  EXPECT_TRUE(MaxSegments::try_from(65).is_err());
}

TEST(IoClock, ReadingIsMicrosecondsAndNeverZero) {
  io::Clock clock;
  EXPECT_EQ(clock.reading(clock.epoch()).as_micros(), 1u);
  EXPECT_EQ(clock.reading(clock.epoch() + std::chrono::nanoseconds(12'345'678'999)).as_micros(), 12'345'678u);
  EXPECT_GE(now().as_micros(), 1u);
}

}  // namespace
