// TCP connections of the transport: the client connect under a timeout,
// the interfaces through which any byte stream on a TCP socket answers for
// its addresses, no-delay flag and kernel metrics (whatever layers such as
// TLS sit on top), and the TCP stream those layers wrap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "wuk/net/addr.h"
#include "wuk/net/io_error.h"
#include "wuk/net/socket.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

namespace wuk::transport {
class MetricsTracker;
}

namespace wuk::net {

// ---- metrics -------------------------------------------------------------------

// The kernel's view of one TCP connection (a snapshot; counters are
// cumulative for the connection).
struct TcpSocketMetrics {
  double smoothed_rtt_ms = 0;
  std::uint64_t cwnd = 0;  // bytes
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint16_t mss = 0;  // the low 16 bits of the kernel's value

  // Linux TCP_INFO: the smoothed RTT in microseconds, the congestion window
  // in segments of the send MSS.
  static TcpSocketMetrics from_kernel(std::uint32_t rtt_us, std::uint32_t snd_cwnd_segments, std::uint32_t snd_mss,
                                      std::uint64_t bytes_sent, std::uint64_t bytes_received);
  // One getsockopt(TCP_INFO) on the descriptor.
  static Result<TcpSocketMetrics, IoError> read(int fd);

  std::chrono::nanoseconds smoothed_rtt() const;
  // One sample each: srtt, cwnd, mss, bytes_sent, bytes_recv.
  void feed_into(transport::MetricsTracker &tracker) const;
  // 'TCPSocketMetrics { Smoothed RTT [ms]: 12, CWND [bytes]: 14480, ... }'.
  std::string debug() const;
};

class TcpRetrieverSocketMetrics {
 public:
  virtual ~TcpRetrieverSocketMetrics() = default;
  virtual Result<TcpSocketMetrics, IoError> retrieve_tcp_socket_metrics() const = 0;
};

// A shareable handle on a duplicate of a connection's socket, so that a
// monitor can read the metrics while another task owns the stream. The
// socket stays open while a copy of the handle exists.
class TcpSocketMetricsHandle final : public TcpRetrieverSocketMetrics {
 public:
  // Duplicates the descriptor (close-on-exec).
  static Result<TcpSocketMetricsHandle, IoError> try_clone_from_fd(int fd);
  static Result<TcpSocketMetricsHandle, IoError> try_clone_from_stream(const rt::net::Stream &s) {
    return try_clone_from_fd(s.native_handle());
  }
  Result<TcpSocketMetrics, IoError> retrieve_tcp_socket_metrics() const override;

 private:
  explicit TcpSocketMetricsHandle(std::shared_ptr<OwnedFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<OwnedFd> fd_;
};

// ---- stream interfaces ------------------------------------------------------------

// Byte streams that sit on a network socket. Layers (TLS, a TLS tunnel to a
// proxy) answer for the socket at the bottom of the stack.
class NetworkStream {
 public:
  virtual ~NetworkStream() = default;
  virtual Result<SocketAddr, IoError> peer_address() const = 0;
  virtual Result<SocketAddr, IoError> local_address() const = 0;
};

class TcpNetworkStream : public NetworkStream {
 public:
  virtual Result<bool, IoError> is_nodelay() const = 0;
  virtual Result<TcpSocketMetricsHandle, IoError> tcp_socket_metrics_handle() const = 0;
};

// The runtime's TCP stream with its socket facts: what `client_tcp_stream`
// and the TCP listener give, and what a TLS layer wraps (reading and writing
// through the poll functions, answering the interfaces through `inner()`).
// Writes never raise SIGPIPE (MSG_NOSIGNAL).
class TcpStream final : public TcpNetworkStream, public TcpRetrieverSocketMetrics {
 public:
  TcpStream() = default;
  explicit TcpStream(rt::net::TcpStream s) : s_(std::move(s)) {}

  rt::Poll<rt::net::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) { return s_.poll_read(cx, buf); }
  rt::Poll<rt::net::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> data) {
    return s_.poll_write(cx, data);
  }
  // Nothing is buffered here.
  rt::Poll<Result<Ok, IoError>> poll_flush(rt::Context &) { return Result<Ok, IoError>(ok); }
  // Finishes the sending direction.
  Result<Ok, IoError> shutdown();
  rt::Task<rt::net::IoResult> read(std::span<std::uint8_t> buf) { return s_.read(buf); }
  rt::Task<Result<Ok, std::error_code>> write_all(std::span<const std::uint8_t> data) { return s_.write_all(data); }

  rt::net::TcpStream &inner() noexcept { return s_; }
  const rt::net::TcpStream &inner() const noexcept { return s_; }
  int native_handle() const noexcept { return s_.native_handle(); }
  bool valid() const noexcept { return s_.valid(); }

  Result<SocketAddr, IoError> peer_address() const override;
  Result<SocketAddr, IoError> local_address() const override;
  Result<bool, IoError> is_nodelay() const override;
  Result<TcpSocketMetricsHandle, IoError> tcp_socket_metrics_handle() const override;
  Result<TcpSocketMetrics, IoError> retrieve_tcp_socket_metrics() const override;

 private:
  rt::net::TcpStream s_;
};

// One attempt to one address: no-delay on, keep-alive 30 s idle / 3 s
// interval, the connect limited by the timeout (on the blocking pool).
rt::Task<Result<TcpStream, IoError>> client_tcp_stream(SocketAddr target, std::chrono::nanoseconds connect_timeout);

// A listening socket for the server side: keep-alive 30 s / 3 s, address
// reuse on, no-delay on, IPv6-only as the address says.
rt::Task<Result<rt::net::TcpListener, IoError>> server_tcp_listener(BindSocketAddr at);

}  // namespace wuk::net
