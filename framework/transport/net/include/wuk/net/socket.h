// Creating every IP socket of the transport: the socket builder (TCP and
// UDP, with exactly the options a caller chose), listening addresses with
// their IPv6 dual-stack choice, the UDP binding choice, the hand-over of a
// blocking socket to the runtime, and a loggable snapshot of a socket's
// settings. Every socket is created close-on-exec; SIGPIPE is suppressed by
// sending with MSG_NOSIGNAL (Linux has no per-socket option for it). Every
// failure path closes the socket it created.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "wuk/net/addr.h"
#include "wuk/net/io_error.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

typedef struct _GError GError;

namespace wuk::net {

using MaybeTimeout = std::optional<std::chrono::nanoseconds>;

// An owned socket descriptor, closed when dropped (the blocking socket).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd &operator=(OwnedFd &&o) noexcept;
  OwnedFd(const OwnedFd &) = delete;
  ~OwnedFd();
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Ipv6DualStackConfig { OsDefault = 0, Deny = 1, Allow = 2 };
const char *debug_name(Ipv6DualStackConfig c) noexcept;

struct BindAddrParseError {
  std::string display() const { return "cannot parse bind socket address"; }
};
// Domain "wuk-network-error-quark", code 1.
GError *to_gerror(const BindAddrParseError &e);

class BindSocketAddr {
 public:
  static BindSocketAddr v4(SocketAddr a) { return BindSocketAddr(a, Ipv6DualStackConfig::OsDefault); }
  static BindSocketAddr v6(SocketAddr a, Ipv6DualStackConfig dual) { return BindSocketAddr(a, dual); }
  // "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port"; IPv6 gets Deny.
  static Result<BindSocketAddr, BindAddrParseError> parse(std::string_view text);

  const SocketAddr &socket_addr() const noexcept { return addr_; }
  bool is_v6() const noexcept { return addr_.is_v6(); }
  Ipv6DualStackConfig dual_stack() const noexcept { return dual_; }
  // "127.0.0.1:80" or "[::]:443 (DualStackConfig: Deny)".
  std::string to_string() const;
  // "127.0.0.1:80" or "([::]:443, DualStack: Deny)".
  std::string debug() const;
  friend bool operator==(const BindSocketAddr &, const BindSocketAddr &) = default;

 private:
  BindSocketAddr(SocketAddr a, Ipv6DualStackConfig d) : addr_(a), dual_(a.is_v6() ? d : Ipv6DualStackConfig::OsDefault) {}
  SocketAddr addr_;
  Ipv6DualStackConfig dual_;
};

enum class IpBindConfig { LocalhostIpv4 = 0, LocalhostIpv6 = 1, AnyIpv4 = 2, AnyIpv6 = 3, AnyDualStack = 4 };
BindSocketAddr bind_socket_addr(IpBindConfig config, std::uint16_t port);

// Where a UDP socket binds: a given address, or the local address that the
// system would use towards a remote (port 0).
struct UdpBindMode {
  std::variant<BindSocketAddr, SocketAddr> value;
  static UdpBindMode manual(BindSocketAddr a) { return {a}; }
  static UdpBindMode automatic(SocketAddr remote) { return {remote}; }
  static UdpBindMode manual_with_ip_config(IpBindConfig c, std::uint16_t port) { return {bind_socket_addr(c, port)}; }
};

struct KeepAlive {
  std::uint32_t idle_secs;
  std::uint32_t interval_secs;
};

// Builder state of TCP sockets: every option is not set (system default),
// off or on.
class TcpSocketBuilder {
 public:
  TcpSocketBuilder &with_reuse_address(bool on) { reuse_addr_ = on; return *this; }
  TcpSocketBuilder &with_reuse_port(bool on) { reuse_port_ = on; return *this; }
  TcpSocketBuilder &with_nodelay(bool on) { nodelay_ = on; return *this; }
  TcpSocketBuilder &with_keep_alive(std::optional<KeepAlive> k) { keepalive_ = k; return *this; }

  Result<OwnedFd, IoError> tcp_socket(int family) const;
  // A connected socket (blocking); with a timeout the connect gives up with
  // the system's timed-out error.
  Result<OwnedFd, IoError> connect_raw(const SocketAddr &remote, MaybeTimeout timeout) const;
  Result<OwnedFd, IoError> connect_std(const SocketAddr &remote, MaybeTimeout timeout) const {
    return connect_raw(remote, timeout);
  }
  // The blocking connect on the runtime's blocking pool, then the hand-over.
  rt::Task<Result<rt::net::TcpStream, IoError>> connect_async(SocketAddr remote, MaybeTimeout timeout) const;
  // Bound and listening with the system's largest backlog.
  Result<OwnedFd, IoError> listen_raw(const BindSocketAddr &at) const;
  Result<OwnedFd, IoError> listen_std(const BindSocketAddr &at) const { return listen_raw(at); }
  rt::Task<Result<rt::net::TcpListener, IoError>> listen_async(BindSocketAddr at) const;

 private:
  std::optional<bool> reuse_addr_, reuse_port_, nodelay_;
  std::optional<std::optional<KeepAlive>> keepalive_;
};

class UdpSocketBuilder {
 public:
  UdpSocketBuilder &with_reuse_address(bool on) { reuse_addr_ = on; return *this; }
  UdpSocketBuilder &with_reuse_port(bool on) { reuse_port_ = on; return *this; }

  Result<OwnedFd, IoError> connect_raw(const SocketAddr &remote) const;
  Result<OwnedFd, IoError> connect_std(const SocketAddr &remote) const { return connect_raw(remote); }
  rt::Task<Result<rt::net::UdpSocket, IoError>> connect_async(SocketAddr remote) const;
  Result<OwnedFd, IoError> bind_raw(const UdpBindMode &mode) const;
  Result<OwnedFd, IoError> bind_std(const UdpBindMode &mode) const { return bind_raw(mode); }
  rt::Task<Result<rt::net::UdpSocket, IoError>> bind_async(UdpBindMode mode) const;

 private:
  Result<OwnedFd, IoError> udp_socket(int family) const;
  std::optional<bool> reuse_addr_, reuse_port_;
};

struct SocketBuilder {
  static TcpSocketBuilder tcp() { return {}; }
  static UdpSocketBuilder udp() { return {}; }
};

// The hand-over of a blocking socket to the runtime: set non-blocking and
// registered; on failure the descriptor is closed.
Result<rt::net::TcpStream, IoError> to_async_io_tcp_stream(OwnedFd fd);
Result<rt::net::TcpListener, IoError> to_async_io_tcp_listener(OwnedFd fd);
Result<rt::net::UdpSocket, IoError> to_async_io_udp(OwnedFd fd);
Result<rt::net::UnixStream, IoError> to_async_io_unix_stream(OwnedFd fd);
Result<rt::net::UnixListener, IoError> to_async_io_unix_listener(OwnedFd fd);

// A read-only snapshot of a socket's settings; a value that cannot be read
// is not available. It never fails.
struct SocketProperties {
  std::optional<SocketAddr> local_addr, peer_addr;
  std::optional<std::uint64_t> send_buffer_size, recv_buffer_size;
  std::optional<bool> nonblocking, reuse_port, reuse_addr, keep_alive;
  std::optional<std::chrono::nanoseconds> keep_alive_interval;
  std::optional<std::uint32_t> keep_alive_retries;
  std::optional<std::chrono::nanoseconds> keep_alive_time;
  std::optional<bool> nodelay;
  std::optional<std::chrono::nanoseconds> read_timeout, write_timeout;
  std::optional<bool> only_ipv6;

  // Borrows the descriptor; it stays open and unchanged.
  static SocketProperties of(int fd);
  static SocketProperties of(const rt::net::Stream &s) { return of(s.native_handle()); }
  static SocketProperties of(const rt::net::Listener &l) { return of(l.native_handle()); }
  static SocketProperties of(const rt::net::UdpSocket &u) { return of(u.native_handle()); }
  // 'SocketProperties { local_addr: "127.0.0.1:80", peer_addr: "N/A", ... }'.
  std::string debug() const;
};

// The local and peer addresses of a socket.
Result<SocketAddr, IoError> local_address_of(int fd);
Result<SocketAddr, IoError> peer_address_of(int fd);

}  // namespace wuk::net
