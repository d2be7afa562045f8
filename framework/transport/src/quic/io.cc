// UDP sockets, connection limits, keep-alive and close codes of the QUIC
// endpoints.
#include "quic/quic_io.h"

#include <sys/socket.h>

#include <array>

#include <zul/log.hpp>

#include "quic/io.h"
#include "wuk/transport/log.h"

namespace wuk::quic::io {

ReceiveBufferOps ReceiveBufferOps::of(int fd) {
  ReceiveBufferOps ops;
  ops.read = [fd]() -> std::optional<std::uint64_t> {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0 || v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  };
  ops.write = [fd](std::uint64_t size) {
    const int v = static_cast<int>(size);  // callers cap at the largest int
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) == 0;
  };
  return ops;
}

void grow_receive_buffer(const ReceiveBufferOps &ops, std::uint64_t requested) {
  const auto target_log = wuk::transport::log_target();
  const std::optional<std::uint64_t> current = ops.read();
  if (!current) {
    ZUL_LOG_WARN(target_log, "Cannot read the UDP receive buffer size, leaving it unchanged");
    return;
  }
  std::uint64_t target = std::min(requested, kMaxReceiveBufferRequest);
  if (target <= *current) {
    ZUL_LOG_DEBUG(target_log, "UDP receive buffer kept at its default (requested: {} bytes, default: {} bytes)",
                  requested, *current);
    return;
  }
  while (target > *current) {
    if (ops.write(target)) {
      // The system may grant less than asked without refusing: what reads
      // back is what we have.
      const std::uint64_t granted = ops.read().value_or(0);
      if (granted > *current) {
        ZUL_LOG_INFO(target_log, "UDP receive buffer set (requested: {} bytes, granted: {} bytes)", requested,
                     granted);
        return;
      }
    }
    target /= 2;
  }
  ZUL_LOG_WARN(target_log, "Cannot grow the UDP receive buffer (requested: {} bytes, default: {} bytes)", requested,
               *current);
}

Result<net::OwnedFd, net::IoError> client_udp_socket(const net::SocketAddr &peer,
                                                     std::optional<std::uint64_t> receive_buffer_size) {
  const auto target_log = wuk::transport::log_target();
  ZUL_LOG_INFO(target_log, "Connecting UDP socket (target: {})", peer.to_string());
  auto socket = net::SocketBuilder::udp().bind_raw(net::UdpBindMode::automatic(peer));
  if (socket.is_err()) return socket;
  const int fd = socket.value().get();
  if (receive_buffer_size && *receive_buffer_size > 0) grow_receive_buffer(ReceiveBufferOps::of(fd), *receive_buffer_size);
  ZUL_LOG_DEBUG(target_log, "{}", net::SocketProperties::of(fd).debug());
  auto local = net::local_address_of(fd);
  if (local.is_err()) panic("udp socket always bound to ip");
  ZUL_LOG_INFO(target_log, "UDP socket connected (local address: {}, peer address: {})", local.value().to_string(),
               peer.to_string());
  return socket;
}

rt::Task<Result<rt::net::UdpSocket, net::IoError>> server_udp_socket(net::BindSocketAddr at) {
  const auto target_log = wuk::transport::log_target();
  ZUL_LOG_INFO(target_log, "Binding UDP socket (bind: {})", at.debug());
  auto socket = co_await net::SocketBuilder::udp().bind_async(net::UdpBindMode::manual(at));
  if (socket.is_err()) co_return socket;
  ZUL_LOG_DEBUG(target_log, "{}", net::SocketProperties::of(socket.value()).debug());
  auto local = net::local_address_of(socket.value().native_handle());
  if (local.is_err()) panic("udp socket always bound to ip");
  ZUL_LOG_INFO(target_log, "UDP socket bound (local address: {})", local.value().to_string());
  co_return socket;
}

bool is_loopback(const net::SocketAddr &a) {
  const auto &o = a.ip().octets();
  if (a.is_v4()) return o[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (o == one) return true;
  for (int i = 0; i < 10; ++i)
    if (o[i] != 0) return false;
  return o[10] == 0xff && o[11] == 0xff && o[12] == 127;
}

::quic::io::Io endpoint_io(rt::net::UdpSocket socket) {
  auto local = net::local_address_of(socket.native_handle());
  const bool loopback = local.is_ok() && is_loopback(local.value());
  const std::uint16_t max_mtu = loopback ? kLoopbackMaxMtu : kEthernetMaxMtu;
  auto b = ::quic::io::Io::builder().with_rx_socket(std::move(socket)).with_max_mtu(max_mtu);
  if (b.is_err()) panic("the transport's MTUs are valid maximums");
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "{} socket: paths search up to an MTU of {} bytes",
                loopback ? "Loopback" : "Network", max_mtu);
  return std::move(b.value()).build();
}

std::optional<Duration> keep_alive_period(Duration idle_timeout) {
  if (idle_timeout.is_zero()) return std::nullopt;
  return from_library(to_library(idle_timeout) / 3);
}

Result<::quic::Limits, net::IoError> build_jov_provider_limits(Duration connect_timeout,
                                                                          Duration idle_timeout) {
  auto limits = ::quic::Limits{}.with_max_idle_timeout(to_library(idle_timeout));
  if (limits.is_err()) return err(net::IoError(net::IoErrorKind::Other, limits.error().display()));
  ::quic::Limits l = std::move(limits).value();
  l.max_handshake_duration = to_library(connect_timeout);
  if (auto keep_alive = keep_alive_period(idle_timeout)) l.max_keep_alive_period = to_library(*keep_alive);
  auto no_uni = l.with_max_open_remote_unidirectional_streams(0);
  if (no_uni.is_err()) return err(net::IoError(net::IoErrorKind::Other, no_uni.error().display()));
  return std::move(no_uni).value();
}

}  // namespace wuk::quic::io
