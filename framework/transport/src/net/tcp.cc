/*
 * Opens TCP client streams and listeners and reads connection statistics from the kernel. The two
 * coroutines configure a SocketBuilder, await the connect or listen, and log the resulting
 * addresses before handing over the socket. Statistics come from one TCP_INFO query in
 * TcpSocketMetrics::read(), used both by a stream on its own descriptor and by a metrics handle on
 * a duplicate. from_kernel() then converts the raw units.
 */
#include "wuk/net/tcp.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include "wuk/net/net_log.h"

namespace wuk::net {

using namespace std::chrono_literals;

// The kernel counts the congestion window in segments, so it is multiplied by the segment size to
// get bytes: 10 segments of 1460 give a cwnd of 14600. An RTT of 12500 us becomes 12.5 ms.
// Widening before the multiplication avoids a 32-bit overflow.
TcpSocketMetrics TcpSocketMetrics::from_kernel(std::uint32_t rtt_us, std::uint32_t cwnd_segments,
                                               std::uint32_t snd_mss, std::uint64_t sent, std::uint64_t received) {
  TcpSocketMetrics m;
  m.smoothed_rtt_ms = static_cast<double>(rtt_us) / 1000.0;
  m.cwnd = static_cast<std::uint64_t>(cwnd_segments) * snd_mss;
  m.bytes_sent = sent;
  m.bytes_received = received;
  m.mss = static_cast<std::uint16_t>(snd_mss & 0xffff);
  return m;
}

Result<TcpSocketMetrics, IoError> TcpSocketMetrics::read(int fd) {
  tcp_info info{};
  // Goes in as the size of the buffer and comes back as the number of bytes the kernel filled,
  // which the checks below rely on.
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return err(IoError::last_os_error());
  // Older kernels fill a shorter record: take what they have.
  auto has = [&](std::size_t end) { return static_cast<std::size_t>(len) >= end; };
  // A field counts only if the returned length reaches its end. Without tcpi_bytes_sent the
  // acknowledged bytes stand in, which leave out data still in flight; without either the result
  // is 0.
  std::uint64_t sent = has(offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) ? info.tcpi_bytes_sent
                       : has(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
                           ? info.tcpi_bytes_acked
                           : 0;
  std::uint64_t received =
      has(offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) ? info.tcpi_bytes_received : 0;
  return from_kernel(info.tcpi_rtt, info.tcpi_snd_cwnd, info.tcpi_snd_mss, sent, received);
}

std::chrono::nanoseconds TcpSocketMetrics::smoothed_rtt() const {
  // Adding 0.5 rounds to the nearest nanosecond instead of cutting off: 12.5 ms becomes 12500000
  // ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(smoothed_rtt_ms * 1e6 + 0.5));
}

// The RTT is cut to whole milliseconds here, so 0.8 ms prints as 0; use smoothed_rtt() where
// precision matters.
std::string TcpSocketMetrics::debug() const {
  return "TCPSocketMetrics { Smoothed RTT [ms]: " + std::to_string(static_cast<std::uint64_t>(smoothed_rtt_ms)) +
         ", CWND [bytes]: " + std::to_string(cwnd) + ", MSS [bytes]: " + std::to_string(mss) +
         ", Bytes Sent [bytes]: " + std::to_string(bytes_sent) + ", Bytes Recv [bytes]: " +
         std::to_string(bytes_received) + " }";
}

// The duplicate refers to the same kernel socket, so metrics stay readable after the stream closes
// its own descriptor. It also keeps that socket open until the last handle sharing the OwnedFd is
// gone. Close-on-exec stops it from leaking into child programs.
Result<TcpSocketMetricsHandle, IoError> TcpSocketMetricsHandle::try_clone_from_fd(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return err(IoError::last_os_error());
  return TcpSocketMetricsHandle(std::make_shared<OwnedFd>(dup));
}

Result<TcpSocketMetrics, IoError> TcpSocketMetricsHandle::retrieve_tcp_socket_metrics() const {
  return TcpSocketMetrics::read(fd_->get());
}

// Closes the write direction only; data from the peer can still be read afterwards.
Result<Ok, IoError> TcpStream::shutdown() {
  auto r = s_.shutdown_write();
  if (r.is_err()) return err(IoError::from_code(r.error()));
  return ok;
}

Result<SocketAddr, IoError> TcpStream::peer_address() const { return peer_address_of(native_handle()); }
Result<SocketAddr, IoError> TcpStream::local_address() const { return local_address_of(native_handle()); }

Result<bool, IoError> TcpStream::is_nodelay() const {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return err(IoError::last_os_error());
  return v != 0;
}

Result<TcpSocketMetricsHandle, IoError> TcpStream::tcp_socket_metrics_handle() const {
  return TcpSocketMetricsHandle::try_clone_from_stream(s_);
}

Result<TcpSocketMetrics, IoError> TcpStream::retrieve_tcp_socket_metrics() const {
  return TcpSocketMetrics::read(native_handle());
}

// Fails only if connecting fails. Once connected, an address that cannot be read costs a warning
// and shows as N/A in the log, and the stream is still returned.
rt::Task<Result<TcpStream, IoError>> client_tcp_stream(SocketAddr target, std::chrono::nanoseconds connect_timeout) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Connecting TCP stream (target: {})", target.to_string());
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "TCP connect timeout: {} ms", detail::whole_ms(connect_timeout));
  auto builder = SocketBuilder::tcp().with_keep_alive(KeepAlive{30, 3}).with_nodelay(true);
  auto connecting = builder.connect_async(target, connect_timeout);
  auto r = co_await std::move(connecting);
  if (r.is_err()) co_return err(std::move(r).error());
  TcpStream stream(std::move(r).value());
  // The outer check avoids querying the socket's properties when debug logging is off.
  if (log::enabled(log::Level::Debug))
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "{}", SocketProperties::of(stream.native_handle()).debug());
  std::string local = "N/A", peer = "N/A";
  if (auto a = stream.local_address(); a.is_ok())
    local = a.value().to_string();
  else
    ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot retrieve local address from socket: {}", a.error().text());
  if (auto a = stream.peer_address(); a.is_ok())
    peer = a.value().to_string();
  else
    ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot retrieve peer address from socket: {}", a.error().text());
  ZUL_LOG_INFO(wuk::transport::log_target(), "TCP stream connected (local address: {}, peer address: {})", local, peer);
  co_return stream;
}

rt::Task<Result<rt::net::TcpListener, IoError>> server_tcp_listener(BindSocketAddr at) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Listening TCP socket (bind: {})", at.debug());
  // Address reuse lets a restarted server bind its port while connections of the previous run
  // linger in TIME_WAIT.
  auto builder = SocketBuilder::tcp().with_keep_alive(KeepAlive{30, 3}).with_reuse_address(true).with_nodelay(true);
  auto listening = builder.listen_async(at);
  auto r = co_await std::move(listening);
  if (r.is_err()) co_return err(std::move(r).error());
  auto listener = std::move(r).value();
  if (log::enabled(log::Level::Debug))
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "{}", SocketProperties::of(listener.native_handle()).debug());
  // Asks the socket rather than logging at again: when binding to port 0, this shows the port the
  // kernel picked.
  if (auto a = local_address_of(listener.native_handle()); a.is_ok())
    ZUL_LOG_INFO(wuk::transport::log_target(), "TCP listener ready (local address: {})", a.value().to_string());
  co_return listener;
}

}  // namespace wuk::net
