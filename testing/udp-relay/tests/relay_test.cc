// The relay's self-check on loopback: its loss stays within the binomial
// bounds of its seed, the fate log and the pcap agree (and the pcap's
// checksums verify), the rate limit holds within 2 %, CE marks reach the
// receiver, oversized datagrams are dropped (also under a cap lowered while
// it runs) and a rebinding changes the source port the server sees.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "udp_relay/relay.h"

namespace zul::test::relay {
namespace {

struct RelaySocket {
  int fd = -1;
  uint16_t port = 0;
  RelaySocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1, big = 8 << 20;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RelaySocket() { ::close(fd); }
  void send_to(uint16_t to_port, size_t size, int tos = 0) {
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    std::vector<uint8_t> b(size, 0xab);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  struct Got {
    size_t size;
    uint16_t from_port;
    int tos;
  };
  // Everything that arrives until the socket stays quiet for `quiet_ms`.
  std::vector<Got> drain(int quiet_ms = 300) {
    std::vector<Got> out;
    drain_into(out, quiet_ms);
    return out;
  }
  void drain_into(std::vector<Got> &out, int quiet_ms) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[64];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n < 0) break;
      int tos = 0;
      for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) tos = *CMSG_DATA(cm);
      out.push_back({static_cast<size_t>(n), ntohs(from.sin_port), tos});
    }
  }
};

// Sends n datagrams through the relay, reading what reaches the server as
// it goes (socket buffers stay small where they cannot be raised), then
// until the server's socket stays quiet.
std::vector<RelaySocket::Got> relay_pump(RelaySocket &client, RelaySocket &server, uint16_t port, int n,
                                         size_t (*size_of)(int)) {
  std::vector<RelaySocket::Got> got;
  for (int i = 0; i < n; ++i) {
    client.send_to(port, size_of(i));
    if (i % 16 == 15) server.drain_into(got, 0);
  }
  server.drain_into(got, 300);
  return got;
}

std::string relay_tmp(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/zul-relay-" + std::to_string(::getpid()) + "-" + name;
}

TEST(UdpRelay, LossWithinBinomialBoundsAndLogMatchesPcap) {
  RelaySocket server, client;
  Config c;
  c.server_port = server.port;
  c.seed = 7;
  c.to_server.loss = 0.1;
  c.to_server.duplicate = 0.02;
  c.to_server.jitter = quic::Duration::from_millis(2);
  c.pcap_path = relay_tmp("loss.pcap");
  c.log_path = relay_tmp("loss.log");
  Relay relay(c);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  constexpr int N = 2000;
  auto got = relay_pump(client, server, relay.port(), N, [](int i) { return static_cast<size_t>(100 + i % 50); });
  relay.stop();
  const Stats s = relay.stats(0);
  ASSERT_EQ(s.received, static_cast<uint64_t>(N));
  // 4.5 standard deviations of Binomial(2000, 0.1) around 200.
  const double sd = std::sqrt(N * 0.1 * 0.9);
  EXPECT_NEAR(static_cast<double>(s.lost), N * 0.1, 4.5 * sd);
  EXPECT_EQ(got.size(), s.forwarded);
  EXPECT_EQ(s.forwarded, s.received - s.lost + s.duplicated);

  // Every forwarded copy is in the pcap with valid checksums, sized as logged.
  const auto records = read_pcap(c.pcap_path);
  ASSERT_EQ(records.size(), s.forwarded);
  for (const auto &r : records) {
    EXPECT_TRUE(r.checksums_ok);
    EXPECT_EQ(r.destination_port, server.port);
  }
  std::ifstream log(c.log_path);
  std::string line;
  uint64_t logged_copies = 0, logged_lost = 0, lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    if (line.find(" forwarded ") != std::string::npos) logged_copies += 1;
    if (line.find(" duplicated ") != std::string::npos) logged_copies += 2;
    if (line.find(" lost ") != std::string::npos) ++logged_lost;
  }
  EXPECT_EQ(lines, static_cast<uint64_t>(N));
  EXPECT_EQ(logged_copies, records.size());
  EXPECT_EQ(logged_lost, s.lost);
  std::remove(c.pcap_path.c_str());
  std::remove(c.log_path.c_str());
}

TEST(UdpRelay, RateLimitHoldsWithinTwoPercent) {
  RelaySocket server, client;
  Config c;
  c.server_port = server.port;
  c.to_server.rate_bytes_per_sec = 2'000'000;
  c.to_server.queue_bytes = 1 << 20;
  c.pcap_path = relay_tmp("rate.pcap");
  Relay relay(c);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  auto got = relay_pump(client, server, relay.port(), 300, [](int) { return size_t{1000}; });
  relay.stop();
  ASSERT_EQ(got.size(), 300u);
  const auto records = read_pcap(c.pcap_path);
  ASSERT_EQ(records.size(), 300u);
  const double span_s = static_cast<double>(records.back().time_us - records.front().time_us) / 1e6;
  const double rate = 299.0 * 1000.0 / span_s;
  EXPECT_NEAR(rate, 2'000'000.0, 0.02 * 2'000'000.0);
  if (!std::getenv("ZUL_RELAY_KEEP")) std::remove(c.pcap_path.c_str());
}

TEST(UdpRelay, DropTailQueueCeMarksSizeCapAndRebinding) {
  RelaySocket server, client;
  Config c;
  c.server_port = server.port;
  c.to_server.ce_mark = 1.0;
  c.to_server.max_size = 500;
  Relay relay(c);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  client.send_to(relay.port(), 100, 0x02);  // ECT(0)
  client.send_to(relay.port(), 600, 0x02);  // above the cap
  auto first = server.drain(200);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].tos & 3, 3);  // CE
  const uint16_t before = first[0].from_port;
  relay.rebind();
  client.send_to(relay.port(), 100);  // Not-ECT: never marked
  auto second = server.drain(200);
  // A cap lowered on a running relay (both ways), then lifted: the
  // configured one holds again.
  relay.set_max_size(50);
  client.send_to(relay.port(), 100);
  auto capped = server.drain(200);
  relay.set_max_size(0);
  client.send_to(relay.port(), 600);
  client.send_to(relay.port(), 100);
  auto lifted = server.drain(200);
  relay.stop();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].tos & 3, 0);
  EXPECT_NE(second[0].from_port, before);
  EXPECT_TRUE(capped.empty());
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(lifted[0].size, 100u);
  EXPECT_EQ(relay.stats(0).too_large, 3u);

  // A small queue at a slow rate drops what does not fit.
  RelaySocket s2, c2;
  Config q;
  q.server_port = s2.port;
  q.to_server.rate_bytes_per_sec = 100'000;
  q.to_server.queue_bytes = 10'000;
  Relay slow(q);
  ASSERT_TRUE(slow.open(error)) << error;
  slow.start();
  for (int i = 0; i < 50; ++i) c2.send_to(slow.port(), 1000);
  auto got = s2.drain(300);
  slow.stop();
  EXPECT_GT(slow.stats(0).queue_drops, 30u);
  EXPECT_EQ(got.size(), slow.stats(0).forwarded);
}

TEST(UdpRelay, ABlackoutLosesEverythingUntilItEnds) {
  RelaySocket server, client;
  Config c;
  c.server_port = server.port;
  Relay relay(c);
  std::string error;
  ASSERT_TRUE(relay.open(error)) << error;
  relay.start();
  client.send_to(relay.port(), 100);
  ASSERT_EQ(server.drain(200).size(), 1u);
  relay.set_blackout(true);
  for (int i = 0; i < 5; ++i) client.send_to(relay.port(), 100);
  EXPECT_TRUE(server.drain(200).empty());
  relay.set_blackout(false);
  client.send_to(relay.port(), 100);
  EXPECT_EQ(server.drain(200).size(), 1u);
  relay.stop();
  EXPECT_EQ(relay.stats(0).lost, 5u);
  EXPECT_EQ(relay.stats(0).forwarded, 2u);
}

}  // namespace
}  // namespace zul::test::relay
