/*
 * Creates, configures, connects and binds IP sockets, and reads their properties back. The raw
 * methods do blocking system calls and return an owned descriptor, so each early error return
 * closes the socket. The async methods copy the builder into a task, run the raw method on a
 * blocking thread and then wrap the descriptor in a runtime object. Options are applied right
 * after creation, before bind or connect, because several have no effect or fail later on.
 */
#include "wuk/net/socket.h"

#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "wuk/net/net_log.h"
#include "wuk/net/names.h"

namespace wuk::net {

OwnedFd &OwnedFd::operator=(OwnedFd &&o) noexcept {
  // Without this guard, assigning an object to itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so only one object ever closes the descriptor.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  // Zero is a valid descriptor; only negative values mean empty.
  if (fd_ >= 0) ::close(fd_);
}

const char *debug_name(Ipv6DualStackConfig c) noexcept {
  switch (c) {
    case Ipv6DualStackConfig::OsDefault: return "OsDefault";
    case Ipv6DualStackConfig::Deny: return "Deny";
    case Ipv6DualStackConfig::Allow: return "Allow";
  }
  return "OsDefault";
}

GError *to_gerror(const BindAddrParseError &e) {
  return g_error_new_literal(network_error_quark(), 1, e.display().c_str());
}

Result<BindSocketAddr, BindAddrParseError> BindSocketAddr::parse(std::string_view text) {
  auto a = SocketAddr::parse(text);
  if (!a) return err(BindAddrParseError{});
  if (a->is_v4()) return BindSocketAddr::v4(*a);
  // The text has no way to ask for dual stack, so a parsed "[::]:80" takes IPv6 connections only.
  // IPv4 addresses carry no such setting.
  return BindSocketAddr::v6(*a, Ipv6DualStackConfig::Deny);
}

std::string BindSocketAddr::to_string() const {
  if (addr_.is_v4()) return addr_.to_string();
  return addr_.to_string() + " (DualStackConfig: " + debug_name(dual_) + ")";
}

std::string BindSocketAddr::debug() const {
  if (addr_.is_v4()) return addr_.to_string();
  return "(" + addr_.to_string() + ", DualStack: " + debug_name(dual_) + ")";
}

BindSocketAddr bind_socket_addr(IpBindConfig c, std::uint16_t port) {
  switch (c) {
    case IpBindConfig::LocalhostIpv4: return BindSocketAddr::v4(SocketAddr(IpAddr::v4(127, 0, 0, 1), port));
    case IpBindConfig::LocalhostIpv6:
      return BindSocketAddr::v6(SocketAddr(*IpAddr::parse("::1"), port), Ipv6DualStackConfig::Deny);
    case IpBindConfig::AnyIpv4: return BindSocketAddr::v4(SocketAddr(IpAddr::v4(0, 0, 0, 0), port));
    case IpBindConfig::AnyIpv6:
      return BindSocketAddr::v6(SocketAddr(*IpAddr::parse("::"), port), Ipv6DualStackConfig::Deny);
    case IpBindConfig::AnyDualStack:
      // The same address as AnyIpv6, but with Allow the socket also takes IPv4 peers, which show
      // up as IPv4-mapped IPv6 addresses.
      return BindSocketAddr::v6(SocketAddr(*IpAddr::parse("::"), port), Ipv6DualStackConfig::Allow);
  }
  // Reached only by a value outside the enumerators handled above.
  return BindSocketAddr::v4(SocketAddr());
}

namespace {

int family_of(const SocketAddr &a) { return a.is_v4() ? AF_INET : AF_INET6; }

Result<Ok, IoError> set_int(int fd, int level, int opt, int value) {
  // errno is read straight after the failed call, before another call can overwrite it.
  if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) return err(IoError::last_os_error());
  return ok;
}

Result<Ok, IoError> apply_dual_stack(int fd, Ipv6DualStackConfig d) {
  if (d == Ipv6DualStackConfig::OsDefault) return ok;
  // The option is the reverse of the setting: 1 restricts the socket to IPv6, so Deny maps to 1
  // and Allow to 0. OsDefault makes no call and leaves the system's choice in place.
  return set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, d == Ipv6DualStackConfig::Deny ? 1 : 0);
}

Result<Ok, IoError> bind_to(int fd, const SocketAddr &a) {
  sockaddr_storage ss;
  unsigned len = a.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) return err(IoError::last_os_error());
  return ok;
}

Result<Ok, IoError> set_nonblocking(int fd, bool on) {
  // The current flags are read first so that only the one bit changes and other status flags
  // survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return err(IoError::last_os_error());
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return err(IoError::last_os_error());
  return ok;
}

// Waits for a connect in progress to finish (until the deadline, if any) and
// gives the socket's pending error.
Result<Ok, IoError> await_connect(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    timespec ts{};
    // A null timeout makes ppoll wait without limit, which is the case when no deadline is given.
    timespec *tsp = nullptr;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      // A deadline already passed becomes a zero wait: ppoll checks once and returns, where a
      // negative time would be refused as invalid.
      if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Split because the nanosecond part has to stay below one second: 1500000000 ns becomes 1 s
      // and 500000000 ns.
      ts = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      tsp = &ts;
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::ppoll(&p, 1, tsp, nullptr);
    // A signal ended the wait early. The next round works out the time left from the fixed
    // deadline, so repeated signals do not lengthen the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(IoError::last_os_error());
    if (n == 0) return err(IoError::from_os(ETIMEDOUT));
    // Being writable does not mean connected: a refused connect also wakes the poll. The pending
    // error tells the two apart, and zero means success.
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0) return err(IoError::last_os_error());
    if (so_error != 0) return err(IoError::from_os(so_error));
    return ok;
  }
}

// Connect with a deadline: non-blocking connect, wait for writability, take
// the socket's pending error, back to blocking mode.
Result<Ok, IoError> connect_with_timeout(int fd, const sockaddr *sa, socklen_t len, std::chrono::nanoseconds limit) {
  // The deadline is fixed before the connect starts, so the time spent in the call counts too.
  // limit must be small enough for the sum to fit the clock, which the probe code ensures by
  // capping its budget.
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (auto r = set_nonblocking(fd, true); r.is_err()) return r;
  if (::connect(fd, sa, len) != 0) {
    // Both codes mean that the connect goes on in the background; any other is final.
    if (errno != EINPROGRESS && errno != EINTR) return err(IoError::last_os_error());
    if (auto r = await_connect(fd, deadline); r.is_err()) return r;
  }
  // Reached only on success. After a failure the descriptor stays non-blocking, which does not
  // matter because the caller closes it.
  return set_nonblocking(fd, false);
}

Result<OwnedFd, IoError> make_socket(int family, int type, int protocol) {
  // Setting close-on-exec in the same call leaves no gap in which another thread could start a
  // process that inherits the descriptor.
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return err(IoError::last_os_error());
  return OwnedFd(fd);
}

template <class T, class Fn>
Result<T, IoError> adopt(OwnedFd fd, Fn from_fd) {
  // release empties fd before the runtime object takes over, so the destructor here does not close
  // a descriptor that now belongs to someone else.
  auto r = from_fd(fd.release());
  if (r.is_err()) return err(IoError::from_code(r.error()));
  return std::move(r).value();
}

}  // namespace

Result<SocketAddr, IoError> local_address_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return err(IoError::last_os_error());
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr *>(&ss), len);
  // The system call worked, but the socket belongs to another family, such as a Unix socket, which
  // SocketAddr cannot hold.
  if (!a) return err(IoError(IoErrorKind::InvalidInput, "not an IP socket address"));
  return *a;
}

Result<SocketAddr, IoError> peer_address_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails on a socket that has no peer; connect_raw uses this to confirm a connection.
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return err(IoError::last_os_error());
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr *>(&ss), len);
  if (!a) return err(IoError(IoErrorKind::InvalidInput, "not an IP socket address"));
  return *a;
}

Result<OwnedFd, IoError> TcpSocketBuilder::tcp_socket(int family) const {
  auto s = make_socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s.is_err()) return s;
  int fd = s.value().get();
  // An unset option leaves the system default alone, while one set to false is written as 0. On
  // any failure below, s goes out of scope and closes the socket.
  if (reuse_addr_)
    if (auto r = set_int(fd, SOL_SOCKET, SO_REUSEADDR, *reuse_addr_); r.is_err()) return err(r.error());
  if (reuse_port_)
    if (auto r = set_int(fd, SOL_SOCKET, SO_REUSEPORT, *reuse_port_); r.is_err()) return err(r.error());
  if (nodelay_)
    if (auto r = set_int(fd, IPPROTO_TCP, TCP_NODELAY, *nodelay_); r.is_err()) return err(r.error());
  // Two levels of optional give three cases: outer empty leaves the setting alone, inner empty
  // switches keepalive off, and a value switches it on with its own idle and interval times.
  if (keepalive_) {
    if (!*keepalive_) {
      if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 0); r.is_err()) return err(r.error());
    } else {
      const KeepAlive &k = **keepalive_;
      if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1); r.is_err()) return err(r.error());
      if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle_secs)); r.is_err())
        return err(r.error());
      if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval_secs)); r.is_err())
        return err(r.error());
    }
  }
  return s;
}

Result<OwnedFd, IoError> TcpSocketBuilder::connect_raw(const SocketAddr &remote, MaybeTimeout timeout) const {
  auto s = tcp_socket(family_of(remote));
  if (s.is_err()) return s;
  // Borrowed from s, which keeps ownership until it is returned.
  int fd = s.value().get();
  sockaddr_storage ss;
  unsigned len = remote.to_sockaddr(ss);
  if (timeout) {
    auto r = connect_with_timeout(fd, reinterpret_cast<sockaddr *>(&ss), len, *timeout);
    if (r.is_err()) return err(r.error());
  } else {
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&ss), len);
    if (rc != 0 && errno == EINTR) {
      // The connect goes on in the background: wait for its outcome.
      if (auto r = await_connect(fd, std::nullopt); r.is_err()) return err(r.error());
    } else if (rc != 0) {
      return err(IoError::last_os_error());
    }
  }
  // Last check that the connection stands: a socket that is not connected, or whose peer has
  // already dropped it, fails here instead of at the first read or write.
  if (auto p = peer_address_of(fd); p.is_err()) return err(p.error());
  return s;
}

namespace {
// The builders' asynchronous operations take copies: a task starts lazily,
// after a temporary builder is gone.
rt::Task<Result<rt::net::TcpStream, IoError>> tcp_connect_async(TcpSocketBuilder self, SocketAddr remote,
                                                                MaybeTimeout timeout) {
  // connect_raw blocks, so it runs on a thread where it cannot hold up the event loop. The lambda
  // has its own copies and refers to nothing in this frame.
  auto handle = rt::spawn_blocking([self, remote, timeout] { return self.connect_raw(remote, timeout); });
  auto r = co_await std::move(handle);
  if (r.is_err()) co_return err(std::move(r).error());
  co_return to_async_io_tcp_stream(std::move(r).value());
}
}  // namespace

rt::Task<Result<rt::net::TcpStream, IoError>> TcpSocketBuilder::connect_async(SocketAddr remote,
                                                                              MaybeTimeout timeout) const {
  return tcp_connect_async(*this, remote, timeout);
}

Result<OwnedFd, IoError> TcpSocketBuilder::listen_raw(const BindSocketAddr &at) const {
  auto s = tcp_socket(family_of(at.socket_addr()));
  if (s.is_err()) return s;
  int fd = s.value().get();
  // Has to come before bind, as Linux refuses to change this option once the socket is bound.
  if (at.is_v6())
    if (auto r = apply_dual_stack(fd, at.dual_stack()); r.is_err()) return err(r.error());
  if (auto r = bind_to(fd, at.socket_addr()); r.is_err()) return err(r.error());
  // A negative backlog asks for the system's largest queue.
  if (::listen(fd, -1) != 0) return err(IoError::last_os_error());
  return s;
}

namespace {
rt::Task<Result<rt::net::TcpListener, IoError>> tcp_listen_async(TcpSocketBuilder self, BindSocketAddr at) {
  auto handle = rt::spawn_blocking([self, at] { return self.listen_raw(at); });
  // Only the blocking setup leaves the event loop; wrapping the descriptor happens back in this
  // task.
  auto r = co_await std::move(handle);
  if (r.is_err()) co_return err(std::move(r).error());
  co_return to_async_io_tcp_listener(std::move(r).value());
}
}  // namespace

rt::Task<Result<rt::net::TcpListener, IoError>> TcpSocketBuilder::listen_async(BindSocketAddr at) const {
  return tcp_listen_async(*this, at);
}

Result<OwnedFd, IoError> UdpSocketBuilder::udp_socket(int family) const {
  auto s = make_socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s.is_err()) return s;
  int fd = s.value().get();
  // For UDP too these options count only if set before bind, so bind_raw gets its socket from
  // here.
  if (reuse_addr_)
    if (auto r = set_int(fd, SOL_SOCKET, SO_REUSEADDR, *reuse_addr_); r.is_err()) return err(r.error());
  if (reuse_port_)
    if (auto r = set_int(fd, SOL_SOCKET, SO_REUSEPORT, *reuse_port_); r.is_err()) return err(r.error());
  return s;
}

Result<OwnedFd, IoError> UdpSocketBuilder::connect_raw(const SocketAddr &remote) const {
  auto s = udp_socket(family_of(remote));
  if (s.is_err()) return s;
  sockaddr_storage ss;
  unsigned len = remote.to_sockaddr(ss);
  // For UDP this sends nothing: it fixes the peer and makes the system pick a route and a local
  // address. It therefore needs no timeout and says nothing about whether the peer is there.
  if (::connect(s.value().get(), reinterpret_cast<sockaddr *>(&ss), len) != 0) return err(IoError::last_os_error());
  return s;
}

namespace {
rt::Task<Result<rt::net::UdpSocket, IoError>> udp_connect_async(UdpSocketBuilder self, SocketAddr remote) {
  auto handle = rt::spawn_blocking([self, remote] { return self.connect_raw(remote); });
  auto r = co_await std::move(handle);
  if (r.is_err()) co_return err(std::move(r).error());
  co_return to_async_io_udp(std::move(r).value());
}
}  // namespace

rt::Task<Result<rt::net::UdpSocket, IoError>> UdpSocketBuilder::connect_async(SocketAddr remote) const {
  return udp_connect_async(*this, remote);
}

Result<OwnedFd, IoError> UdpSocketBuilder::bind_raw(const UdpBindMode &mode) const {
  BindSocketAddr at = BindSocketAddr::v4(SocketAddr());
  // Given a remote address, the method finds out which local address the system would use to reach
  // it and binds to that one. Otherwise the caller's bind address is used as given.
  if (const auto *remote = std::get_if<SocketAddr>(&mode.value)) {
    // A throwaway socket, connected only so that its local address can be read. It closes at the
    // end of this block, before the real socket is made.
    auto probe = connect_raw(*remote);
    if (probe.is_err()) return probe;
    auto local = local_address_of(probe.value().get());
    if (local.is_err()) return err(local.error());
    SocketAddr l = local.value();
    // Only the IP is kept. Port 0 lets the system choose a fresh one, so a probe socket on port
    // 41000 does not tie the new socket to 41000.
    at = l.is_v4() ? BindSocketAddr::v4(SocketAddr(l.ip(), 0))
                   : BindSocketAddr::v6(SocketAddr(l.ip(), 0, l.flowinfo(), l.scope_id()), Ipv6DualStackConfig::Deny);
  } else {
    at = std::get<BindSocketAddr>(mode.value);
  }
  auto s = udp_socket(family_of(at.socket_addr()));
  if (s.is_err()) return s;
  if (at.is_v6())
    if (auto r = apply_dual_stack(s.value().get(), at.dual_stack()); r.is_err()) return err(r.error());
  if (auto r = bind_to(s.value().get(), at.socket_addr()); r.is_err()) return err(r.error());
  // The socket is bound but not connected, even in the remote case, so it can exchange datagrams
  // with any peer.
  return s;
}

namespace {
rt::Task<Result<rt::net::UdpSocket, IoError>> udp_bind_async(UdpSocketBuilder self, UdpBindMode mode) {
  auto handle = rt::spawn_blocking([self, mode] { return self.bind_raw(mode); });
  auto r = co_await std::move(handle);
  if (r.is_err()) co_return err(std::move(r).error());
  co_return to_async_io_udp(std::move(r).value());
}
}  // namespace

rt::Task<Result<rt::net::UdpSocket, IoError>> UdpSocketBuilder::bind_async(UdpBindMode mode) const {
  return udp_bind_async(*this, mode);
}

Result<rt::net::TcpStream, IoError> to_async_io_tcp_stream(OwnedFd fd) {
  return adopt<rt::net::TcpStream>(std::move(fd), rt::net::TcpStream::from_fd);
}
Result<rt::net::TcpListener, IoError> to_async_io_tcp_listener(OwnedFd fd) {
  return adopt<rt::net::TcpListener>(std::move(fd), rt::net::TcpListener::from_fd);
}
Result<rt::net::UdpSocket, IoError> to_async_io_udp(OwnedFd fd) {
  return adopt<rt::net::UdpSocket>(std::move(fd), rt::net::UdpSocket::from_fd);
}
Result<rt::net::UnixStream, IoError> to_async_io_unix_stream(OwnedFd fd) {
  return adopt<rt::net::UnixStream>(std::move(fd), rt::net::UnixStream::from_fd);
}
Result<rt::net::UnixListener, IoError> to_async_io_unix_listener(OwnedFd fd) {
  return adopt<rt::net::UnixListener>(std::move(fd), rt::net::UnixListener::from_fd);
}

// ---- properties ------------------------------------------------------------------

namespace {

std::optional<int> get_int(int fd, int level, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  // Failure is normal here, for instance when a TCP option is asked of a UDP socket, so it gives
  // an empty value and no error.
  if (::getsockopt(fd, level, opt, &v, &len) != 0) return std::nullopt;
  return v;
}

std::optional<std::chrono::nanoseconds> get_timeout(int fd, int opt) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0) return std::nullopt;
  // A zero timeval is how the system says that no timeout is set, so it is reported as absent,
  // just like a failed read.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

template <class T>
std::string field(const char *name, const std::optional<T> &v, std::string (*show)(const T &)) {
  // Values are quoted even when they are numbers or flags, and a missing one prints as "N/A", so
  // each field keeps the same shape.
  return std::string(name) + ": \"" + (v ? show(*v) : std::string("N/A")) + "\"";
}
std::string show_addr(const SocketAddr &a) { return a.to_string(); }
std::string show_u64(const std::uint64_t &v) { return std::to_string(v); }
std::string show_u32(const std::uint32_t &v) { return std::to_string(v); }
std::string show_bool(const bool &b) { return b ? "true" : "false"; }
std::string show_dur(const std::chrono::nanoseconds &d) { return detail::duration_debug(d); }

}  // namespace

SocketProperties SocketProperties::of(int fd) {
  SocketProperties p;
  // Each property is read on its own and stays empty if its call fails. A listener without a peer
  // or a socket of another type still yields all the properties that do apply.
  if (auto a = local_address_of(fd); a.is_ok()) p.local_addr = a.value();
  if (auto a = peer_address_of(fd); a.is_ok()) p.peer_addr = a.value();
  // Linux reports twice the size that was requested, as it counts its own bookkeeping, so this can
  // differ from a value set earlier.
  if (auto v = get_int(fd, SOL_SOCKET, SO_SNDBUF)) p.send_buffer_size = static_cast<std::uint64_t>(*v);
  if (auto v = get_int(fd, SOL_SOCKET, SO_RCVBUF)) p.recv_buffer_size = static_cast<std::uint64_t>(*v);
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) p.nonblocking = (fl & O_NONBLOCK) != 0;
  if (auto v = get_int(fd, SOL_SOCKET, SO_REUSEPORT)) p.reuse_port = *v != 0;
  if (auto v = get_int(fd, SOL_SOCKET, SO_REUSEADDR)) p.reuse_addr = *v != 0;
  if (auto v = get_int(fd, SOL_SOCKET, SO_KEEPALIVE)) p.keep_alive = *v != 0;
  if (auto v = get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL)) p.keep_alive_interval = std::chrono::seconds(*v);
  if (auto v = get_int(fd, IPPROTO_TCP, TCP_KEEPCNT)) p.keep_alive_retries = static_cast<std::uint32_t>(*v);
  if (auto v = get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE)) p.keep_alive_time = std::chrono::seconds(*v);
  if (auto v = get_int(fd, IPPROTO_TCP, TCP_NODELAY)) p.nodelay = *v != 0;
  p.read_timeout = get_timeout(fd, SO_RCVTIMEO);
  p.write_timeout = get_timeout(fd, SO_SNDTIMEO);
  // Stays empty for an IPv4 socket, where the option does not exist, so empty and false mean
  // different things.
  if (auto v = get_int(fd, IPPROTO_IPV6, IPV6_V6ONLY)) p.only_ipv6 = *v != 0;
  return p;
}

std::string SocketProperties::debug() const {
  std::string out = "SocketProperties { ";
  out += field("local_addr", local_addr, show_addr) + ", ";
  out += field("peer_addr", peer_addr, show_addr) + ", ";
  out += field("send_buffer_size", send_buffer_size, show_u64) + ", ";
  out += field("recv_buffer_size", recv_buffer_size, show_u64) + ", ";
  out += field("nonblocking", nonblocking, show_bool) + ", ";
  out += field("reuse_port", reuse_port, show_bool) + ", ";
  out += field("reuse_addr", reuse_addr, show_bool) + ", ";
  out += field("keep_alive", keep_alive, show_bool) + ", ";
  out += field("keep_alive_interval", keep_alive_interval, show_dur) + ", ";
  out += field("keep_alive_retries", keep_alive_retries, show_u32) + ", ";
  out += field("keep_alive_time", keep_alive_time, show_dur) + ", ";
  out += field("nodelay", nodelay, show_bool) + ", ";
  out += field("read_timeout", read_timeout, show_dur) + ", ";
  out += field("write_timeout", write_timeout, show_dur) + ", ";
  out += field("only_ipv6", only_ipv6, show_bool) + " }";
  return out;
}

}  // namespace wuk::net
