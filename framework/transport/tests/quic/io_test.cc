// The QUIC endpoints' sockets, receive-buffer growth, limits and keep-alive.
#include "quic/quic_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <support/log_capture.hpp>

#include "wuk/runtime/runtime.h"

namespace {

using ::quic::Duration;
using ::testing::Contains;
using ::testing::HasSubstr;
using wuk::quic::io::ReceiveBufferOps;

// A socket whose size the system reports and which refuses every size above
// `limit` (or grants it halved, like a kernel capping at rmem_max).
struct IoFakeBuffer {
  // A `limit` of UINT64_MAX makes a buffer that grants every size, and 0 one that refuses every
  // non-zero size.
  IoFakeBuffer(std::uint64_t size, std::uint64_t limit, bool silently_capped = false)
      : size(size), limit(limit), silently_capped(silently_capped) {}
  std::uint64_t size;
  std::uint64_t limit;
  bool silently_capped;
  // Sizes are recorded before the limit is checked, so refused attempts show up too and a test can
  // compare the whole sequence tried.
  std::vector<std::uint64_t> writes;
  bool readable = true;

  // Both callbacks capture `this`, so the fake must outlive the returned ops and stay where it is
  // while they are in use. The tests pass them straight into the call under test.
  ReceiveBufferOps ops() {
    ReceiveBufferOps o;
    o.read = [this]() -> std::optional<std::uint64_t> {
      if (!readable) return std::nullopt;
      return size;
    };
    o.write = [this](std::uint64_t v) {
      writes.push_back(v);
      if (v > limit) {
        // An open refusal leaves `size` untouched. The silent cap reports success yet stores
        // `limit`, so only reading the size back reveals what was really granted.
        if (!silently_capped) return false;
        size = limit;
        return true;
      }
      size = v;
      return true;
    };
    return o;
  }
};

std::vector<std::string> io_messages(zul::testing::LogCapture &logs) {
  std::vector<std::string> out;
  for (const auto &r : logs.take())
    if (r.target == "ZUL:zul-transport") out.push_back(r.message);
  return out;
}

TEST(QuicReceiveBuffer, KeptWhenAlreadyLarger) {
  zul::testing::LogCapture logs;
  // 8 << 20 is 8388608, already above the 6291456 requested. Writing would shrink the buffer, so
  // no write may happen.
  IoFakeBuffer b{8 << 20, UINT64_MAX};
  wuk::quic::io::grow_receive_buffer(b.ops(), 6 << 20);
  EXPECT_TRUE(b.writes.empty());
  EXPECT_THAT(io_messages(logs), Contains("UDP receive buffer kept at its default (requested: 6291456 bytes, "
                                          "default: 8388608 bytes)"));
}

TEST(QuicReceiveBuffer, HalvesUntilGrantedOrDown) {
  {
    zul::testing::LogCapture logs;
    // With the limit at 2097152, 6291456 and 3145728 are refused. The next half, 1572864, fits and
    // ends the search, although it is less than the limit.
    IoFakeBuffer b{212992, 2 << 20};
    wuk::quic::io::grow_receive_buffer(b.ops(), 6 << 20);
    EXPECT_EQ(b.writes, (std::vector<std::uint64_t>{6 << 20, 3 << 20, 1572864}));
    EXPECT_THAT(io_messages(logs), Contains("UDP receive buffer set (requested: 6291456 bytes, granted: 1572864 bytes)"));
  }
  {
    zul::testing::LogCapture logs;
    IoFakeBuffer b{212992, 0};
    wuk::quic::io::grow_receive_buffer(b.ops(), 1 << 20);
    // 1 MiB, 512, 256 KiB; 128 KiB is not above the current size.
    EXPECT_EQ(b.writes, (std::vector<std::uint64_t>{1 << 20, 1 << 19, 1 << 18}));
    EXPECT_EQ(b.size, 212992u);
    auto messages = io_messages(logs);
    // Three sizes were refused, but the failure is logged once for the whole search, not once per
    // attempt.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string &m) { return m.starts_with("Cannot grow"); }),
              1);
    EXPECT_THAT(messages, Contains("Cannot grow the UDP receive buffer (requested: 1048576 bytes, default: 212992 bytes)"));
  }
}

TEST(QuicReceiveBuffer, SilentCapBelowCurrentCountsAsRefused) {
  // The system takes every size but keeps what it had: nothing was granted.
  zul::testing::LogCapture logs;
  // Both writes return true while the size drops to 212992. Halving goes 1048576, 524288, then
  // stops because 262144 is not above 425984. The floor is therefore the size read before the
  // first write; measured against the lowered 212992, 262144 would have been tried as well.
  IoFakeBuffer b{425984, 212992, true};
  wuk::quic::io::grow_receive_buffer(b.ops(), 1 << 20);
  EXPECT_EQ(b.writes, (std::vector<std::uint64_t>{1 << 20, 1 << 19}));
  EXPECT_THAT(io_messages(logs), Contains(HasSubstr("Cannot grow the UDP receive buffer")));
}

TEST(QuicReceiveBuffer, HugeRequestIsCappedAndUnreadableSizeLeftAlone) {
  {
    zul::testing::LogCapture logs;
    IoFakeBuffer b{212992, UINT64_MAX};
    wuk::quic::io::grow_receive_buffer(b.ops(), 5'000'000'000ULL);
    ASSERT_FALSE(b.writes.empty());
    // The socket option takes an int, so the first attempt is clamped to its maximum, while the
    // log still names the uncapped request.
    EXPECT_EQ(b.writes.front(), 2'147'483'647u);
    EXPECT_THAT(io_messages(logs), Contains("UDP receive buffer set (requested: 5000000000 bytes, granted: "
                                            "2147483647 bytes)"));
  }
  {
    zul::testing::LogCapture logs;
    IoFakeBuffer b{212992, UINT64_MAX};
    // With no current size there is no floor to halve down to, so nothing is written even though
    // this fake would grant any size.
    b.readable = false;
    wuk::quic::io::grow_receive_buffer(b.ops(), 1 << 20);
    EXPECT_TRUE(b.writes.empty());
    EXPECT_THAT(io_messages(logs), Contains("Cannot read the UDP receive buffer size, leaving it unchanged"));
  }
}

TEST(QuicUdpSocket, ClientSocketIsBoundNotConnected) {
  zul::testing::LogCapture logs;
  const wuk::net::SocketAddr peer(wuk::net::IpAddr::v4(127, 0, 0, 1), 9);
  auto s = wuk::quic::io::client_udp_socket(peer, std::uint64_t{6} << 20);
  ASSERT_TRUE(s.is_ok()) << s.error().display();
  auto local = wuk::net::local_address_of(s.value().get());
  ASSERT_TRUE(local.is_ok());
  EXPECT_EQ(local.value().ip(), peer.ip());
  // A non-zero port shows that the system has already assigned one, before any datagram is sent.
  EXPECT_NE(local.value().port(), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // getpeername fails on a UDP socket that has no peer set, which proves the socket is only bound,
  // whatever the "connected" log line says.
  EXPECT_NE(::getpeername(s.value().get(), reinterpret_cast<sockaddr *>(&ss), &len), 0);
  auto messages = io_messages(logs);
  EXPECT_THAT(messages, Contains("Connecting UDP socket (target: 127.0.0.1:9)"));
  EXPECT_THAT(messages, Contains(HasSubstr("UDP socket connected (local address: 127.0.0.1:")));
  // Whatever the machine's rmem_max, one of the three outcomes is logged.
  EXPECT_THAT(messages, Contains(::testing::AnyOf(HasSubstr("UDP receive buffer set"),
                                                  HasSubstr("Cannot grow the UDP receive buffer"),
                                                  HasSubstr("kept at its default"))));
}

TEST(QuicUdpSocket, ServerSocketBindsAndReportsAddressInUse) {
  // Port 0 lets the system pick a free port. `first` stays in scope to the end of the test, so the
  // port is still held when the second bind asks for it.
  auto first = wuk::rt::runtime().block_on(wuk::quic::io::server_udp_socket(
      wuk::net::bind_socket_addr(wuk::net::IpBindConfig::LocalhostIpv4, 0)));
  ASSERT_TRUE(first.is_ok()) << first.error().display();
  auto local = wuk::net::local_address_of(first.value().native_handle());
  ASSERT_TRUE(local.is_ok());
  EXPECT_NE(local.value().port(), 0);
  auto second = wuk::rt::runtime().block_on(wuk::quic::io::server_udp_socket(
      wuk::net::bind_socket_addr(wuk::net::IpBindConfig::LocalhostIpv4, local.value().port())));
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(second.error().kind(), wuk::net::IoErrorKind::AddrInUse);
}

TEST(QuicKeepAlive, ThirdOfIdleOrNone) {
  using Ours = wuk::quic::io::Duration;
  EXPECT_EQ(wuk::quic::io::keep_alive_period(Ours::from_secs(10)), Ours::from_nanos(3'333'333'333));
  // A third of 1 ns truncates to zero, which is still a period. Only a zero idle timeout gives no
  // value at all.
  EXPECT_EQ(wuk::quic::io::keep_alive_period(Ours::from_nanos(1)), Ours());
  EXPECT_EQ(wuk::quic::io::keep_alive_period(Ours()), std::nullopt);
}

TEST(QuicLimits, FromTimeouts) {
  using Ours = wuk::quic::io::Duration;
  // The handshake and idle timeouts differ so that swapped arguments would show: 7 s bounds the
  // handshake, 9 s becomes 9000 ms idle, and a third of it the 3 s keep-alive.
  auto l = wuk::quic::io::build_jov_provider_limits(Ours::from_secs(7), Ours::from_secs(9));
  ASSERT_TRUE(l.is_ok());
  EXPECT_EQ(l.value().max_idle_timeout_ms, 9000u);
  EXPECT_EQ(l.value().max_handshake_duration, Duration::from_secs(7));
  EXPECT_EQ(l.value().max_keep_alive_period, Duration::from_secs(3));
  EXPECT_EQ(l.value().max_open_remote_unidirectional_streams, 0u);
  EXPECT_EQ(l.value().max_open_remote_bidirectional_streams, 100u);
  EXPECT_EQ(l.value().max_open_local_bidirectional_streams, 100u);
  EXPECT_EQ(l.value().initial_round_trip_time, Duration::from_millis(333));

  auto zero = wuk::quic::io::build_jov_provider_limits(Ours::from_secs(10), Ours());
  ASSERT_TRUE(zero.is_ok());
  // In QUIC an idle timeout of 0 means none. The keep-alive field then reads 30 s instead of a
  // third of zero.
  EXPECT_EQ(zero.value().max_idle_timeout_ms, 0u);
  EXPECT_EQ(zero.value().max_keep_alive_period, Duration::from_secs(30));

  // QUIC's variable-length integers hold at most 2^62 - 1, so this millisecond count cannot be
  // encoded and comes back as an error instead of being clamped.
  auto huge = wuk::quic::io::build_jov_provider_limits(Ours::from_secs(10), Ours::from_millis(UINT64_MAX));
  ASSERT_TRUE(huge.is_err());
  EXPECT_EQ(huge.error().kind(), wuk::net::IoErrorKind::Other);
  EXPECT_THAT(huge.error().display(), HasSubstr("provided value exceeds maximum encodable value"));
}

TEST(QuicCloseCodes, Values) {
  EXPECT_EQ(wuk::quic::io::close_codes::NORMAL, 0u);
  EXPECT_EQ(wuk::quic::io::close_codes::ABANDONED, 1u);
}

}  // namespace
