#include "wuk/runtime/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace wuk::rt::net {

namespace detail {

// One socket: its descriptor and, per direction, the task to wake when the
// socket becomes ready. I/O itself is done with non-blocking system calls;
// Asio only reports readiness.
//
// A wait from a `block_on` caller's own thread, with its waker, does not go
// through the reactor: the caller sleeps in poll(2) on the descriptor itself
// (see the runtime's Parker). Sockets this runtime makes non-blocking itself
// (connected, accepted, pairs) are therefore registered with the reactor
// only when a wait first needs it: a socket only ever waited on by its
// caller costs no registration, re-arming or removal, and its edges never
// wake the worker waiting in the reactor. Sockets adopted from elsewhere,
// listeners and datagram sockets are registered at once, as the reactor's
// descriptor sets their mode.
struct IoCore : std::enable_shared_from_this<IoCore> {
  IoCore(int fd, asio::io_context &io, bool lazy) : fd(fd), desc(io) {
    if (lazy) return;
    desc.assign(fd);
    // Set once here so that later waits from two threads only read it.
    desc.non_blocking(true);
    registered.store(true, std::memory_order_relaxed);
  }
  ~IoCore() {
    if (registered.load(std::memory_order_acquire)) {
      std::error_code ec;
      desc.close(ec);
    } else {
      ::close(fd);
    }
  }
  IoCore(const IoCore &) = delete;
  struct Dir {
    std::mutex m;
    bool armed = false;
    // Readiness reported (or the caller's parker asked to watch the
    // descriptor) since the last readiness poll: read only by poll_ready.
    bool fired = false;
    Waker waker;
  };
  int fd;
  asio::posix::stream_descriptor desc;
  std::atomic<bool> registered{false};
  std::mutex reg_m;
  Dir dirs[2];  // 0: readable, 1: writable

  std::error_code ensure_registered() {
    if (registered.load(std::memory_order_acquire)) return {};
    std::lock_guard l(reg_m);
    if (registered.load(std::memory_order_relaxed)) return {};
    std::error_code ec;
    desc.assign(fd, ec);
    if (ec) return ec;  // still ours to close
    // As above: the reactor's descriptor learns the mode only by setting it.
    desc.non_blocking(true, ec);
    registered.store(true, std::memory_order_release);
    return ec;
  }

  // A poll that comes while this direction's wait is still armed (no
  // readiness reported since the call that found the socket empty or full)
  // would only repeat that call: it leaves its waker instead. The handler of
  // an event already reported but not yet run still wakes it.
  bool still_waiting(int dir, const Waker &w) {
    auto &d = dirs[dir];
    std::lock_guard l(d.m);
    if (!d.armed) return false;
    update_waker(d.waker, w);
    return true;
  }

  // Arranges for `w` to be woken when the direction is ready; an error when
  // the socket cannot be registered with the reactor.
  std::error_code wait(int dir, const Waker &w) {
    if (auto *p = wuk::rt::detail::own_parker(w)) {
      if (p->wait_fd(fd, dir == 0 ? POLLIN : POLLOUT, weak_from_this())) return {};
    }
    if (auto ec = ensure_registered()) return ec;
    auto &d = dirs[dir];
    {
      std::lock_guard l(d.m);
      d.waker = w;
      if (d.armed) return {};
      d.armed = true;
    }
    std::weak_ptr<IoCore> weak = shared_from_this();
    desc.async_wait(dir == 0 ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                    [weak, dir](const std::error_code &) {
                      auto self = weak.lock();
                      if (!self) return;
                      Waker wk;
                      {
                        std::lock_guard l(self->dirs[dir].m);
                        self->dirs[dir].armed = false;
                        self->dirs[dir].fired = true;
                        wk = std::move(self->dirs[dir].waker);
                      }
                      wk.wake();
                    });
    return {};
  }

  // For callers that make their own system calls on the descriptor: ready
  // when the direction may have become ready since the last such poll (a
  // readiness reported by the reactor, or a parker that watched the
  // descriptor), else the waker waits for it. Ready may be spurious: the
  // caller repeats its call and polls again when it finds nothing.
  Poll<Result<Ok, std::error_code>> poll_ready(int dir, const Waker &w) {
    using R = Result<Ok, std::error_code>;
    auto &d = dirs[dir];
    {
      std::lock_guard l(d.m);
      if (d.armed) {
        update_waker(d.waker, w);
        return pending;
      }
      if (d.fired) {
        d.fired = false;
        return R(Ok{});
      }
    }
    if (wuk::rt::detail::own_parker(w)) {
      // The parker watches the descriptor only for its next sleep: the poll
      // after it counts as ready.
      std::lock_guard l(d.m);
      d.fired = true;
    }
    if (auto ec = wait(dir, w)) return R(err(ec));
    return pending;
  }
};

}  // namespace detail

namespace {

asio::io_context &io() {
  Runtime *rt = Runtime::current();
  return rt ? rt->io() : runtime().io();
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// `lazy`: the descriptor is non-blocking already (made so by this file) and
// is registered with the reactor at its first wait through it.
std::shared_ptr<detail::IoCore> adopt(int fd, bool lazy = false) {
  return std::make_shared<detail::IoCore>(fd, io(), lazy);
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Adopts a descriptor made elsewhere; closes it when it cannot be adopted.
// The descriptor is made non-blocking by the adoption itself (the reactor's
// descriptor records the mode only by setting it), so it is not set twice.
Result<std::shared_ptr<detail::IoCore>, std::error_code> adopt_fd(int fd) {
  try {
    return adopt(fd);
  } catch (const std::system_error &e) {
    // Only the registration with the reactor can fail here (once registered,
    // a descriptor takes the mode), and a descriptor it refused is still ours
    // to close.
    ::close(fd);
    return err(e.code());
  }
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
};

Result<SockAddr, std::error_code> parse(const SocketAddress &a) {
  SockAddr out;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out.ss);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.ss);
  if (inet_pton(AF_INET, a.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (inet_pton(AF_INET6, a.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return err(std::make_error_code(std::errc::invalid_argument));
}

Result<SockAddr, std::error_code> unix_addr(const std::string &path) {
  SockAddr out;
  auto *un = reinterpret_cast<sockaddr_un *>(&out.ss);
  if (path.size() >= sizeof(un->sun_path)) return err(std::make_error_code(std::errc::filename_too_long));
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

SocketAddress to_address(const sockaddr_storage &ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return {buf, ntohs(v4->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return {buf, ntohs(v6->sin6_port)};
  }
  if (ss.ss_family == AF_UNIX) return {reinterpret_cast<const sockaddr_un *>(&ss)->sun_path, 0};
  return {};
}

SocketAddress name_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  if (r != 0) return {};
  return to_address(ss);
}

// Starts a non-blocking connect; the socket is connected once writable.
Result<std::shared_ptr<detail::IoCore>, std::error_code> start_connect(const SockAddr &a, bool &in_progress) {
  int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(last_error());
  // Registered with the reactor only once connecting (and then only when a
  // wait goes through it): a socket that is not yet connecting reports a
  // hang-up, which would wake the worker waiting in the reactor for nothing.
  in_progress = false;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&a.ss), a.len) != 0) {
    if (errno != EINPROGRESS) {
      auto e = last_error();
      ::close(fd);
      return err(e);
    }
    in_progress = true;
  }
  try {
    return adopt(fd, true);
  } catch (const std::system_error &e) {
    ::close(fd);
    return err(e.code());
  }
}

Task<Result<Stream, std::error_code>> connect_stream(Result<SockAddr, std::error_code> addr) {
  if (addr.is_err()) co_return err(addr.error());
  bool in_progress = false;
  auto started = start_connect(addr.value(), in_progress);
  if (started.is_err()) co_return err(started.error());
  auto core = std::move(started).value();
  if (in_progress) {
    // SO_ERROR is cleared when read: keep the value the poll saw.
    // A connected socket has a peer name (on loopback usually by the first
    // poll, without waiting); the error is read only when it has none.
    auto connected = poll_fn([&](Context &cx) -> Poll<int> {
      if (core->still_waiting(1, cx.waker())) return pending;
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      if (getpeername(core->fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) return 0;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      getsockopt(core->fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) return so_error;
      if (auto ec = core->wait(1, cx.waker())) return ec.value();
      return pending;
    });
    int so_error = co_await std::move(connected);
    if (so_error != 0) co_return err(std::error_code(so_error, std::system_category()));
  }
  co_return Stream(std::move(core));
}

Result<std::shared_ptr<detail::IoCore>, std::error_code> listen_on(const SockAddr &a) {
  int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(last_error());
  auto core = adopt(fd);
  if (a.family() != AF_UNIX) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&a.ss), a.len) != 0) return err(last_error());
  if (::listen(fd, SOMAXCONN) != 0) return err(last_error());
  return core;
}

}  // namespace

std::string SocketAddress::display() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  if (!host.empty() && host[0] == '/') return host;
  return host + ":" + std::to_string(port);
}

// ---- streams -----------------------------------------------------------------

Poll<IoResult> Stream::poll_read(Context &cx, std::span<std::uint8_t> buf) {
  if (!buf.empty() && core_->still_waiting(0, cx.waker())) return pending;
  for (;;) {
    ssize_t n = ::recv(core_->fd, buf.data(), buf.size(), 0);
    if (n >= 0) return IoResult(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (!would_block(errno)) return IoResult(err(last_error()));
    if (auto ec = core_->wait(0, cx.waker())) return IoResult(err(ec));
    return pending;
  }
}

Poll<IoResult> Stream::poll_write(Context &cx, std::span<const std::uint8_t> data) {
  if (!data.empty() && core_->still_waiting(1, cx.waker())) return pending;
  for (;;) {
    ssize_t n = ::send(core_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return IoResult(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (!would_block(errno)) return IoResult(err(last_error()));
    if (auto ec = core_->wait(1, cx.waker())) return IoResult(err(ec));
    return pending;
  }
}

Result<Ok, std::error_code> Stream::shutdown_write() {
  if (::shutdown(core_->fd, SHUT_WR) != 0) return err(last_error());
  return ok;
}

Task<IoResult> Stream::read(std::span<std::uint8_t> buf) {
  Stream self = *this;
  auto polling = poll_fn([&](Context &cx) { return self.poll_read(cx, buf); });
  co_return co_await std::move(polling);
}

Task<Result<Ok, std::error_code>> Stream::write_all(std::span<const std::uint8_t> data) {
  Stream self = *this;
  while (!data.empty()) {
    auto polling = poll_fn([&](Context &cx) { return self.poll_write(cx, data); });
    auto r = co_await std::move(polling);
    if (r.is_err()) co_return err(r.error());
    data = data.subspan(r.value());
  }
  co_return ok;
}

SocketAddress Stream::local_address() const { return name_of(core_->fd, false); }
SocketAddress Stream::peer_address() const { return name_of(core_->fd, true); }
int Stream::native_handle() const noexcept { return core_ ? core_->fd : -1; }

Task<Result<TcpStream, std::error_code>> TcpStream::connect(SocketAddress to) {
  auto connecting = connect_stream(parse(to));
  auto r = co_await std::move(connecting);
  if (r.is_err()) co_return err(r.error());
  co_return TcpStream(std::move(r).value());
}

Result<TcpStream, std::error_code> TcpStream::from_fd(int fd) {
  auto c = adopt_fd(fd);
  if (c.is_err()) return err(c.error());
  return TcpStream(std::move(c).value());
}

Result<UnixStream, std::error_code> UnixStream::from_fd(int fd) {
  auto c = adopt_fd(fd);
  if (c.is_err()) return err(c.error());
  return UnixStream(std::move(c).value());
}

Task<Result<UnixStream, std::error_code>> UnixStream::connect(std::string path) {
  auto connecting = connect_stream(unix_addr(path));
  auto r = co_await std::move(connecting);
  if (r.is_err()) co_return err(r.error());
  co_return UnixStream(std::move(r).value());
}

Result<std::pair<UnixStream, UnixStream>, std::error_code> UnixStream::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return err(last_error());
  return std::pair<UnixStream, UnixStream>(UnixStream(adopt(fds[0], true)), UnixStream(adopt(fds[1], true)));
}

// ---- listeners -------------------------------------------------------------------

Poll<Result<Stream, std::error_code>> Listener::poll_accept(Context &cx) {
  // Accepts until the queue is empty, then waits for the next connection:
  // a listener polled again before one came (an acceptor woken by its
  // handshakes) does not ask the kernel again.
  if (core_->still_waiting(0, cx.waker())) return pending;
  for (;;) {
    int fd = ::accept4(core_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Result<Stream, std::error_code>(Stream(adopt(fd, true)));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (!would_block(errno)) return Result<Stream, std::error_code>(err(last_error()));
    if (auto ec = core_->wait(0, cx.waker())) return Result<Stream, std::error_code>(err(ec));
    return pending;
  }
}

SocketAddress Listener::local_address() const { return name_of(core_->fd, false); }
int Listener::native_handle() const noexcept { return core_ ? core_->fd : -1; }

Result<TcpListener, std::error_code> TcpListener::from_fd(int fd) {
  auto c = adopt_fd(fd);
  if (c.is_err()) return err(c.error());
  TcpListener l;
  l.core_ = std::move(c).value();
  return l;
}

Result<UnixListener, std::error_code> UnixListener::from_fd(int fd) {
  auto c = adopt_fd(fd);
  if (c.is_err()) return err(c.error());
  UnixListener l;
  l.core_ = std::move(c).value();
  return l;
}

Result<TcpListener, std::error_code> TcpListener::bind(SocketAddress at) {
  auto a = parse(at);
  if (a.is_err()) return err(a.error());
  auto core = listen_on(a.value());
  if (core.is_err()) return err(core.error());
  TcpListener l;
  l.core_ = std::move(core).value();
  return l;
}

Task<Result<TcpStream, std::error_code>> TcpListener::accept() {
  Listener self = *this;
  auto polling = poll_fn([&](Context &cx) { return self.poll_accept(cx); });
  auto r = co_await std::move(polling);
  if (r.is_err()) co_return err(r.error());
  co_return TcpStream(std::move(r).value());
}

Result<UnixListener, std::error_code> UnixListener::bind(std::string path) {
  auto a = unix_addr(path);
  if (a.is_err()) return err(a.error());
  auto core = listen_on(a.value());
  if (core.is_err()) return err(core.error());
  UnixListener l;
  l.core_ = std::move(core).value();
  return l;
}

Task<Result<UnixStream, std::error_code>> UnixListener::accept() {
  Listener self = *this;
  auto polling = poll_fn([&](Context &cx) { return self.poll_accept(cx); });
  auto r = co_await std::move(polling);
  if (r.is_err()) co_return err(r.error());
  co_return UnixStream(std::move(r).value());
}

// ---- UDP -------------------------------------------------------------------------

Result<UdpSocket, std::error_code> UdpSocket::bind(SocketAddress at) {
  auto a = parse(at);
  if (a.is_err()) return err(a.error());
  int fd = ::socket(a.value().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(last_error());
  UdpSocket s;
  s.core_ = adopt(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&a.value().ss), a.value().len) != 0) return err(last_error());
  return s;
}

Result<UdpSocket, std::error_code> UdpSocket::from_fd(int fd) {
  auto c = adopt_fd(fd);
  if (c.is_err()) return err(c.error());
  UdpSocket s;
  s.core_ = std::move(c).value();
  return s;
}

int UdpSocket::native_handle() const noexcept { return core_ ? core_->fd : -1; }

Poll<IoResult> UdpSocket::poll_send_to(Context &cx, std::span<const std::uint8_t> data, const SocketAddress &to) {
  auto a = parse(to);
  if (a.is_err()) return IoResult(err(a.error()));
  if (core_->still_waiting(1, cx.waker())) return pending;
  for (;;) {
    ssize_t n = ::sendto(core_->fd, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr *>(&a.value().ss), a.value().len);
    if (n >= 0) return IoResult(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (!would_block(errno)) return IoResult(err(last_error()));
    if (auto ec = core_->wait(1, cx.waker())) return IoResult(err(ec));
    return pending;
  }
}

Poll<Result<std::pair<std::size_t, SocketAddress>, std::error_code>> UdpSocket::poll_recv_from(
    Context &cx, std::span<std::uint8_t> buf) {
  using R = Result<std::pair<std::size_t, SocketAddress>, std::error_code>;
  if (core_->still_waiting(0, cx.waker())) return pending;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(core_->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&ss), &len);
    if (n >= 0) return R(std::pair<std::size_t, SocketAddress>(static_cast<std::size_t>(n), to_address(ss)));
    if (errno == EINTR) continue;
    if (!would_block(errno)) return R(err(last_error()));
    if (auto ec = core_->wait(0, cx.waker())) return R(err(ec));
    return pending;
  }
}

Task<IoResult> UdpSocket::send_to(std::span<const std::uint8_t> data, SocketAddress to) {
  UdpSocket self = *this;
  auto polling = poll_fn([&](Context &cx) { return self.poll_send_to(cx, data, to); });
  co_return co_await std::move(polling);
}

Task<Result<std::pair<std::size_t, SocketAddress>, std::error_code>> UdpSocket::recv_from(
    std::span<std::uint8_t> buf) {
  UdpSocket self = *this;
  auto polling = poll_fn([&](Context &cx) { return self.poll_recv_from(cx, buf); });
  co_return co_await std::move(polling);
}

SocketAddress UdpSocket::local_address() const { return name_of(core_->fd, false); }

Poll<Result<Ok, std::error_code>> UdpSocket::poll_recv_ready(Context &cx) { return core_->poll_ready(0, cx.waker()); }

Poll<Result<Ok, std::error_code>> UdpSocket::poll_send_ready(Context &cx) { return core_->poll_ready(1, cx.waker()); }

}  // namespace wuk::rt::net
