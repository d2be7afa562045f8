// TCP, UDP and Unix-domain sockets on the runtime, as poll functions and
// small awaitable helpers. Addresses are numeric (name resolution belongs to
// the network layer). A stream can be split into a read half and a write
// half used by two tasks at once. Dropping the last owner closes the socket.
#pragma once

#include <wuk/runtime/export.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"

namespace wuk::rt::net {

using IoResult = Result<std::size_t, std::error_code>;

namespace detail {
struct IoCore;
}

// Not an aggregate on purpose: `co_await connect({"127.0.0.1", port})` must
// not hit GCC 12's double destruction of aggregate temporaries.
struct SocketAddress {
  SocketAddress() = default;
  SocketAddress(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}
  std::string host;  // numeric IPv4 or IPv6 text, or a Unix socket path
  std::uint16_t port = 0;
  std::string display() const;
};

// Reads and writes of one connected stream socket (TCP or Unix).
class WUK_RT_API Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<detail::IoCore> c) : core_(std::move(c)) {}

  // Some bytes into buf; 0 means the peer finished sending.
  Poll<IoResult> poll_read(Context &cx, std::span<std::uint8_t> buf);
  // Some bytes of data (at least one when data is not empty).
  Poll<IoResult> poll_write(Context &cx, std::span<const std::uint8_t> data);
  // Finishes the sending direction.
  Result<Ok, std::error_code> shutdown_write();

  Task<IoResult> read(std::span<std::uint8_t> buf);
  Task<Result<Ok, std::error_code>> write_all(std::span<const std::uint8_t> data);

  // Two handles on the same socket, for a reader task and a writer task.
  std::pair<Stream, Stream> split() const { return {Stream(core_), Stream(core_)}; }
  SocketAddress local_address() const;
  SocketAddress peer_address() const;
  int native_handle() const noexcept;
  bool valid() const noexcept { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::IoCore> core_;
};

class TcpStream : public Stream {
 public:
  using Stream::Stream;
  explicit TcpStream(Stream s) : Stream(std::move(s)) {}
  static Task<Result<TcpStream, std::error_code>> connect(SocketAddress to);
  // Takes a connected socket made elsewhere; see adopt_fd.
  static Result<TcpStream, std::error_code> from_fd(int fd);
};

class WUK_RT_API UnixStream : public Stream {
 public:
  using Stream::Stream;
  explicit UnixStream(Stream s) : Stream(std::move(s)) {}
  static Task<Result<UnixStream, std::error_code>> connect(std::string path);
  // A connected pair (socketpair).
  static Result<std::pair<UnixStream, UnixStream>, std::error_code> pair();
  static Result<UnixStream, std::error_code> from_fd(int fd);
};

// Sockets made elsewhere (by the network layer's socket builder) are handed
// over with `from_fd`: the descriptor is set non-blocking and belongs to the
// runtime of the current context (a stream socket is registered with its
// reactor at its first wait there, a listener at once); on failure it is
// closed.
class Listener {
 public:
  Listener() = default;
  explicit Listener(std::shared_ptr<detail::IoCore> c) : core_(std::move(c)) {}
  Poll<Result<Stream, std::error_code>> poll_accept(Context &cx);
  SocketAddress local_address() const;
  int native_handle() const noexcept;

 protected:
  std::shared_ptr<detail::IoCore> core_;
};

class TcpListener : public Listener {
 public:
  static Result<TcpListener, std::error_code> bind(SocketAddress at);
  static Result<TcpListener, std::error_code> from_fd(int fd);
  Task<Result<TcpStream, std::error_code>> accept();
};

class UnixListener : public Listener {
 public:
  static Result<UnixListener, std::error_code> bind(std::string path);
  static Result<UnixListener, std::error_code> from_fd(int fd);
  Task<Result<UnixStream, std::error_code>> accept();
};

class UdpSocket {
 public:
  static Result<UdpSocket, std::error_code> bind(SocketAddress at);
  static Result<UdpSocket, std::error_code> from_fd(int fd);
  int native_handle() const noexcept;
  Poll<IoResult> poll_send_to(Context &cx, std::span<const std::uint8_t> data, const SocketAddress &to);
  Poll<Result<std::pair<std::size_t, SocketAddress>, std::error_code>> poll_recv_from(Context &cx,
                                                                                     std::span<std::uint8_t> buf);
  Task<IoResult> send_to(std::span<const std::uint8_t> data, SocketAddress to);
  Task<Result<std::pair<std::size_t, SocketAddress>, std::error_code>> recv_from(std::span<std::uint8_t> buf);
  SocketAddress local_address() const;

  // Readiness for callers that make their own system calls on
  // native_handle() (recvmmsg/sendmmsg with control messages): ready when
  // the direction may have become ready since the last such poll, else
  // pending with the waker registered; an error when the socket cannot wait
  // in the reactor. A ready can be spurious: repeat the call, and poll again
  // when it fails with EAGAIN.
  Poll<Result<Ok, std::error_code>> poll_recv_ready(Context &cx);
  Poll<Result<Ok, std::error_code>> poll_send_ready(Context &cx);
  bool valid() const noexcept { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::IoCore> core_;
};

}  // namespace wuk::rt::net
