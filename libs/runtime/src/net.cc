#include "wuk/runtime/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
// After the above: the reactor's own header needs the io_context's.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace wuk::rt::net {

namespace detail {

// One socket: its descriptor and, per direction, the task to wake when the
// socket becomes ready. I/O itself is done with non-blocking system calls;
// Asio only reports readiness.
//
// A wait from a `block_on` caller's own thread, with its waker, does not go
// through the reactor: the caller sleeps in poll(2) on the descriptor itself
// (see the runtime's Parker). Sockets this runtime makes non-blocking itself
// (connected, accepted, pairs, adopted stream sockets) are therefore
// registered with the reactor only when a wait first needs it: a socket
// only ever waited on by its caller costs no registration, re-arming or
// removal, and its edges never wake the worker waiting in the reactor.
// Adopted listeners and datagram sockets are registered at once, as the
// reactor's descriptor sets their mode.
//
// The sockets registered lazily keep one read wait standing in the reactor
// for as long as they are registered (`ReadWatch`), instead of a wait
// started for each read that finds nothing. The reactor's registration is
// edge-triggered and drops an edge that comes while no wait is queued, which
// is why each new wait re-arms the registration (one `epoll_ctl` per wait);
// with the standing wait every edge is seen and counted (`Dir::events`), and
// a read that found nothing only has to check that no edge came since it
// started. Their write waits still go through the reactor one at a time.
struct IoCore;

class ReadWatch final : public asio::detail::reactor_op {
 public:
  explicit ReadWatch(IoCore *core) : reactor_op(asio::error_code(), &perform_wait, &finish), core_(core) {}

 private:
  // Run by the reactor, under its lock of the descriptor, for every edge;
  // never done, so it stays queued. The socket removes the wait (which
  // takes that lock) before it goes, so `core_` is alive here.
  static status perform_wait(asio::detail::reactor_op *op);
  // Only once the wait was removed (cancelled) or the reactor shut down.
  static void finish(void *, asio::detail::operation *op, const asio::error_code &, std::size_t) {
    delete static_cast<ReadWatch *>(op);
  }
  IoCore *core_;
};

class OneWait final : public asio::detail::reactor_op {
 public:
  OneWait(std::weak_ptr<IoCore> core, int dir)
      : reactor_op(asio::error_code(), &perform_wait, &finish), core_(std::move(core)), dir_(dir) {}

 private:
  static status perform_wait(asio::detail::reactor_op *) { return done; }
  static void finish(void *owner, asio::detail::operation *op, const asio::error_code &, std::size_t);
  std::weak_ptr<IoCore> core_;
  int dir_;
};

struct IoCore : std::enable_shared_from_this<IoCore> {
  // `lazy`: non-blocking already, registered at the first wait through the
  // reactor, with the standing read wait.
  IoCore(int fd, asio::io_context &io, bool lazy)
      : fd(fd), desc(io), reactor(asio::use_service<asio::detail::reactor>(io)), watched(lazy) {
    if (lazy) return;
    desc.assign(fd);
    // Set once here so that later waits from two threads only read it.
    desc.non_blocking(true);
    registered.store(true, std::memory_order_relaxed);
  }
  ~IoCore() {
    if (!registered.load(std::memory_order_acquire)) {
      ::close(fd);
    } else if (watched) {
      // As the reactor's descriptor closes one it may share with a
      // duplicate: removed explicitly, then closed.
      reactor.deregister_descriptor(fd, rdata, false);
      ::close(fd);
      reactor.cleanup_descriptor_data(rdata);
    } else {
      std::error_code ec;
      desc.close(ec);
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
    // Readiness reports so far (changed under `m`).
    std::atomic<std::uint64_t> events{0};
  };
  int fd;
  asio::posix::stream_descriptor desc;
  asio::detail::reactor &reactor;
  asio::detail::reactor::per_descriptor_data rdata = nullptr;  // watched sockets
  const bool watched;
  std::atomic<bool> registered{false};
  std::mutex reg_m;
  Dir dirs[2];  // 0: readable, 1: writable

  std::error_code ensure_registered() {
    if (registered.load(std::memory_order_acquire)) return {};
    std::lock_guard l(reg_m);
    if (registered.load(std::memory_order_relaxed)) return {};
    if (watched) {
      if (int e = reactor.register_descriptor(fd, rdata)) {
        reactor.cleanup_descriptor_data(rdata);
        return std::error_code(e, std::system_category());
      }
      // Queued without a first try of its own, so that the reactor re-arms
      // the registration once it is queued: readiness that came before
      // (between the caller's read and the registration) is reported.
      reactor.start_op(asio::detail::reactor::read_op, fd, rdata, new ReadWatch(this), false, false);
      registered.store(true, std::memory_order_release);
      return {};
    }
    std::error_code ec;
    desc.assign(fd, ec);
    if (ec) return ec;  // still ours to close
    // As above: the reactor's descriptor learns the mode only by setting it.
    desc.non_blocking(true, ec);
    registered.store(true, std::memory_order_release);
    return ec;
  }

  // The readiness reported: the wait is over, its waker woken. `keep`: the
  // waker stays in its slot (the reactor's standing wait runs under the
  // reactor's lock of the descriptor, where dropping what may be the last
  // hold on a task could end this socket, and its removal takes that lock).
  void on_ready(int dir, bool keep = false) {
    auto &d = dirs[dir];
    Waker wk;
    {
      std::lock_guard l(d.m);
      // The standing wait sees edges nobody waits for: only an armed wait
      // has a waker to wake.
      if (!keep)
        wk = std::move(d.waker);
      else if (d.armed)
        wk = d.waker;
      d.armed = false;
      d.fired = true;
      d.events.store(d.events.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    wk.wake();
  }

  // What a read notes before its system call, for `wait`.
  std::uint64_t read_mark() const { return dirs[0].events.load(std::memory_order_acquire); }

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

  enum class Wait { Waiting, Again };

  // Arranges for `w` to be woken when the direction is ready; an error when
  // the socket cannot be registered with the reactor. `mark`: what the call
  // that found the socket empty noted before it (`read_mark`); on a watched
  // socket an edge reported since then means "ask again" (`Wait::Again`).
  Result<Wait, std::error_code> wait(int dir, const Waker &w, std::optional<std::uint64_t> mark = std::nullopt) {
    if (auto *p = wuk::rt::detail::own_parker(w)) {
      if (p->wait_fd(fd, dir == 0 ? POLLIN : POLLOUT, weak_from_this())) return Wait::Waiting;
    }
    if (auto ec = ensure_registered()) return err(ec);
    auto &d = dirs[dir];
    if (watched && dir == 0) {
      std::lock_guard l(d.m);
      if (mark && d.events.load(std::memory_order_relaxed) != *mark) return Wait::Again;
      d.waker = w;
      d.armed = true;
      return Wait::Waiting;
    }
    {
      std::lock_guard l(d.m);
      d.waker = w;
      if (d.armed) return Wait::Waiting;
      d.armed = true;
    }
    if (watched) {
      reactor.start_op(asio::detail::reactor::write_op, fd, rdata, new OneWait(weak_from_this(), dir), false, false);
      return Wait::Waiting;
    }
    std::weak_ptr<IoCore> weak = shared_from_this();
    desc.async_wait(dir == 0 ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                    [weak, dir](const std::error_code &) {
                      if (auto self = weak.lock()) self->on_ready(dir);
                    });
    return Wait::Waiting;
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
    if (auto r = wait(dir, w); r.is_err()) return R(err(r.error()));
    return pending;
  }
};

ReadWatch::status ReadWatch::perform_wait(asio::detail::reactor_op *op) {
  static_cast<ReadWatch *>(op)->core_->on_ready(0, true);
  return not_done;
}

void OneWait::finish(void *owner, asio::detail::operation *op, const asio::error_code &, std::size_t) {
  auto *w = static_cast<OneWait *>(op);
  std::weak_ptr<IoCore> core = std::move(w->core_);
  const int dir = w->dir_;
  delete w;
  if (!owner) return;  // the reactor shut down with the wait queued
  if (auto self = core.lock()) self->on_ready(dir);
}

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

// Adopts a connected stream socket made elsewhere (the network layer's
// connect, a descriptor passed in): made non-blocking here, it is then kept
// like the sockets this file connects itself, registered at its first wait
// through the reactor and with the standing read wait, instead of a wait
// started (and the registration re-armed, one `epoll_ctl`) for every read
// that finds nothing. Closes the descriptor when it cannot be adopted.
Result<std::shared_ptr<detail::IoCore>, std::error_code> adopt_stream_fd(int fd) {
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) {
    auto ec = last_error();
    ::close(fd);
    return err(ec);
  }
  return adopt(fd, true);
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
      if (auto r = core->wait(1, cx.waker()); r.is_err()) return r.error().value();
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
    const std::uint64_t mark = core_->read_mark();
    ssize_t n = ::recv(core_->fd, buf.data(), buf.size(), 0);
    if (n >= 0) return IoResult(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (!would_block(errno)) return IoResult(err(last_error()));
    auto r = core_->wait(0, cx.waker(), mark);
    if (r.is_err()) return IoResult(err(r.error()));
    if (r.value() == detail::IoCore::Wait::Again) continue;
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
    if (auto w = core_->wait(1, cx.waker()); w.is_err()) return IoResult(err(w.error()));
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
  auto c = adopt_stream_fd(fd);
  if (c.is_err()) return err(c.error());
  return TcpStream(std::move(c).value());
}

Result<UnixStream, std::error_code> UnixStream::from_fd(int fd) {
  auto c = adopt_stream_fd(fd);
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
    if (auto w = core_->wait(0, cx.waker()); w.is_err()) return Result<Stream, std::error_code>(err(w.error()));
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
    if (auto w = core_->wait(1, cx.waker()); w.is_err()) return IoResult(err(w.error()));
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
    if (auto w = core_->wait(0, cx.waker()); w.is_err()) return R(err(w.error()));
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
