// The QUIC reachability probe: an acceptor on loopback answers (reachable),
// a closed port is refused at once, a silent peer times out after the
// 1200-byte Initials it received, 333 ms apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quic/endpoints.h"
#include "quic/probe.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "zul/testing/process.hpp"
#include "zul/testing/tshark.hpp"
#include "support/peer_skip.hpp"

namespace wuk::quic {
namespace {

using namespace std::chrono_literals;

class ProbeLoopbackResolver final : public net::DnsResolver {
 public:
  rt::Task<net::DnsResult> lookup_ip(net::DomainName<>) const override { return impl(); }

 private:
  static rt::Task<net::DnsResult> impl() { co_return net::IpList{net::IpAddr::v4(127, 0, 0, 1)}; }
};

net::ProbeEndpointResult probe_run(std::uint16_t port, std::chrono::nanoseconds limit) {
  ProbeLoopbackResolver resolver;
  net::ProbeEndpoint ep{net::Endpoint(net::ServerName::parse("probe.test").value(), port), net::ProbeTransport::Quic};
  return rt::runtime().block_on(probe_quic(std::move(ep), resolver, net::ProbeConfig{limit}));
}

// A UDP socket on loopback that never answers (and records what it got,
// with the kernel's arrival time: on loopback, the time of the send).
struct ProbeSink {
  struct Datagram {
    std::size_t len;
    std::chrono::nanoseconds at;
  };
  int fd = -1;
  std::uint16_t port = 0;
  ProbeSink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ProbeSink() { ::close(fd); }
  // The datagrams waiting, read without blocking.
  std::vector<Datagram> drain() const {
    std::vector<Datagram> out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
      if (n < 0) break;
      Datagram d{static_cast<std::size_t>(n), std::chrono::nanoseconds(-1)};
      for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
      out.push_back(d);
    }
    return out;
  }
};

TEST(QuicProbe, AcceptorIsReachable) {
  auto id = tls::SelfSignedIdentityBuilder::with_subject_alt_names({net::ServerName::parse("localhost").value()})
                .with_not_before_now_utc()
                .with_offset_days(1);
  auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                 .with_identity(std::move(id.value()).build())
                 .build();
  auto acceptor = rt::runtime().block_on(QuicAcceptor::create(std::move(cfg)));
  ASSERT_TRUE(acceptor.is_ok());
  auto r = probe_run(acceptor.value()->local_addrs().front().port(), 5s);
  ASSERT_NE(r.parsed(), nullptr);
  EXPECT_FALSE(r.parsed()->error.has_value()) << r.parsed()->error->text();
  EXPECT_EQ(r.parsed()->endpoint.transport, net::ProbeTransport::Quic);
}

TEST(QuicProbe, ClosedPortIsRefusedAtOnce) {
  std::uint16_t port;
  {
    ProbeSink gone;  // a port that was just free
    port = gone.port;
  }
  auto r = probe_run(port, 5s);
  ASSERT_NE(r.parsed(), nullptr);
  ASSERT_TRUE(r.parsed()->error.has_value());
  EXPECT_EQ(r.parsed()->error->kind(), net::IoErrorKind::ConnectionRefused) << r.parsed()->error->text();
  EXPECT_LT(r.parsed()->elapsed, 2s);
}

TEST(QuicProbe, SilentPeerTimesOutAfterInitialsEvery333Ms) {
  ProbeSink sink;
  zul::testing::TempDir dir("wuk-quic-probe");
  zul::testing::LoopbackCapture cap(dir.path() / "lo.pcapng", sink.port);
  const auto started = std::chrono::steady_clock::now();
  auto r = probe_run(sink.port, 1000ms);
  const auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_NE(r.parsed(), nullptr);
  ASSERT_TRUE(r.parsed()->error.has_value());
  EXPECT_EQ(r.parsed()->error->kind(), net::IoErrorKind::TimedOut);
  EXPECT_EQ(r.parsed()->error->text(), "timed-out");
  const auto got = sink.drain();
  // Sent at 0, 333, 666 and 999 ms, unless a loaded machine is late: then
  // one may be missing, or one more may go before the late time limit is
  // seen. What holds under any load: the probe repeats (the second falls
  // well inside the limit), never sooner than 333 ms after the last, so
  // never more than the time it took allows.
  EXPECT_GE(got.size(), 2u);
  EXPECT_LE(got.size(), 1u + static_cast<std::size_t>(spent / 333ms));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].len, 1200u);
    ASSERT_GE(got[i].at.count(), 0) << "no arrival time";
    if (i > 0) {
      EXPECT_GE(got[i].at - got[i - 1].at, 333ms - 1ms);
    }
  }
  // tshark opens each one (Initial keys come from the packet itself): a
  // version 1 Initial carrying the ClientHello in CRYPTO frames.
  cap.stop();
  if (!zul::testing::peer_for_part(zul::testing::have_tshark(),
                                   "tshark is not installed (Debian package tshark): capture not checked"))
    return;
  if (!cap.error().empty()) {
    std::printf("capture not checked: %s\n", cap.error().c_str());
    return;
  }
  const auto c = zul::testing::read_quic_capture(dir.path() / "lo.pcapng", {}, sink.port);
  SCOPED_TRACE(c.describe());
  ASSERT_TRUE(c.error.empty());
  EXPECT_EQ(c.datagrams, got.size());
  EXPECT_EQ(c.packets, got.size());
  EXPECT_EQ(c.malformed, 0u);
  EXPECT_EQ(c.undecrypted, 0u);
  EXPECT_EQ(c.versions, std::set<std::uint32_t>{1});
  EXPECT_EQ(c.long_types, (std::map<unsigned, std::size_t>{{0u, got.size()}}));
  EXPECT_GE(c.count({0x06}), got.size()) << "CRYPTO";
  // Numbered 0, 1, 2 ... in the order sent, each the ClientHello alone,
  // followed in its datagram by the zero fill (no packet of its own).
  const auto packets = zul::testing::read_quic_packets(dir.path() / "lo.pcapng", {}, sink.port);
  ASSERT_TRUE(packets.error.empty()) << packets.error;
  std::vector<std::uint64_t> numbers;
  for (const auto &q : packets.packets) {
    SCOPED_TRACE(q.datagram);
    if (q.long_type == -1) {
      EXPECT_FALSE(q.has_number);
      EXPECT_TRUE(q.frames.empty());
      continue;
    }
    EXPECT_EQ(q.long_type, 0);
    ASSERT_TRUE(q.has_number);
    EXPECT_EQ(q.datagram, numbers.size());
    EXPECT_EQ(q.frames, std::vector<std::uint64_t>{0x06});
    numbers.push_back(q.number);
  }
  ASSERT_EQ(numbers.size(), got.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i);
}

// Each send is one full datagram: a version 1 Initial with two 20-byte
// connection IDs that stay the same from send to send.
TEST(QuicProbe, InitialIsOneFullDatagram) {
  auto p = ProbeInitialPacket::create();
  ASSERT_TRUE(p.is_ok());
  auto first = p.value().encode();
  p.value().next_packet_id();
  auto second = p.value().encode();
  ASSERT_TRUE(first.is_ok() && second.is_ok());
  for (const auto *d : {&first.value(), &second.value()}) {
    ASSERT_EQ(d->size(), 1200u);
    EXPECT_EQ((*d)[0] & 0xf0, 0xc0);  // a long-header Initial
    EXPECT_EQ(std::vector<std::uint8_t>(d->begin() + 1, d->begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ((*d)[5], 20u);
    EXPECT_EQ((*d)[26], 20u);
  }
  EXPECT_TRUE(std::equal(first.value().begin() + 5, first.value().begin() + 47, second.value().begin() + 5));
  EXPECT_NE(first.value(), second.value());  // numbered apart, sealed apart
  EXPECT_NE(ProbeInitialPacket::build_initial_id(), ProbeInitialPacket::build_initial_id());
}

}  // namespace
}  // namespace wuk::quic
