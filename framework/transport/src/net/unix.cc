/*
 * Connects to and listens on Unix domain sockets and looks after the socket file's whole life.
 * Names are made absolute first, the system calls that may block run on a blocking thread, and the
 * descriptor is then converted for async use. Binding places the file with the requested mode, may
 * clear a stale file and try once more, and records the device and inode in a UnixSocketFileGuard.
 * The guard travels with the listener up to UnixSocketListener and deletes the file only while it
 * is still the one that was created.
 */
#include "wuk/net/unix.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "wuk/net/net_log.h"
#include "wuk/runtime/worker.h"
#include "zul/core/utf8.hpp"

namespace wuk::net {

namespace {

constexpr std::size_t kMaxPath = 103;  // the longest path accepted (SUN_LEN of the smallest sun_path)

std::string octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m));
  return buf;
}

// Uses lstat() so that a symbolic link is identified as itself, not as its target. Device and
// inode together tell this file from a later one at the same path.
std::optional<SocketFileIdentity> identity_of(const std::string &path, IoError *error = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (error) *error = IoError::last_os_error();
    return std::nullopt;
  }
  return SocketFileIdentity{st.st_dev, st.st_ino};
}

enum class Removal { Removed, NotRemoved };

// Compares identity before unlinking, so a file that another process has since put at the path is
// kept. A missing file is not an error: it gives NotRemoved.
Result<Removal, IoError> remove_socket_file(const std::string &path, const SocketFileIdentity &expected) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Removal::NotRemoved;
    return err(IoError::last_os_error());
  }
  if (st.st_dev != expected.dev || st.st_ino != expected.ino) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Socket at {} was replaced; leaving it alone", path);
    return Removal::NotRemoved;
  }
  if (::unlink(path.c_str()) != 0) return err(IoError::last_os_error());
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Socket entry removed at {}", path);
  return Removal::Removed;
}

// Free means that the path can be bound again; Leave means that the caller should stay with its
// address-in-use error.
enum class Stale { Free, Leave };

// Whether a socket is bound to the file, asked with a datagram socket's
// connect: the kernel looks up the socket bound to the file and answers
// "wrong protocol type" for a stream listener, or "refused" when none is
// bound (a stale file). Unlike a stream connect, nothing is queued on a live
// listener, so its callers never accept the check as a stream.
Result<Ok, IoError> probe_unix_socket_bound(const UnixSocketName &name) {
  auto addr = name.to_sock_addr();
  if (addr.is_err()) return err(addr.error());
  int raw = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return err(IoError::last_os_error());
  OwnedFd fd(raw);
  // Success means that a datagram socket is bound there, which also counts as in use.
  if (::connect(raw, reinterpret_cast<const sockaddr *>(&addr.value().first), addr.value().second) == 0) return ok;
  const int e = errno;
  if (e == EPROTOTYPE) return ok;  // a socket of another type (a stream listener) is bound there
  return err(IoError::from_os(e));
}

// Runs after a bind has found the path taken. Only a refused probe leads to deletion; a file that
// is not a socket, a live one or an unclear answer leaves the path untouched.
Result<Stale, IoError> unlink_if_stale(const UnixSocketName &name) {
  struct stat st;
  if (::lstat(name.path().c_str(), &st) != 0) {
    // The file vanished between the failed bind and this check, so the path is open for another
    // attempt.
    if (errno == ENOENT) return Stale::Free;
    return err(IoError::last_os_error());
  }
  if (!S_ISSOCK(st.st_mode)) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "What sits at {} is not a socket, leaving it alone", name.to_string());
    return Stale::Leave;
  }
  auto probe = probe_unix_socket_bound(name);
  if (probe.is_ok()) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Another process is already listening on {}", name.to_string());
    return Stale::Leave;
  }
  if (probe.error().kind() == IoErrorKind::ConnectionRefused) {
    ZUL_LOG_INFO(wuk::transport::log_target(), "Removing the stale socket left at {}", name.to_string());
    // Passes the identity read before the probe. If another process replaces the file in the
    // meantime, the inode differs and its socket survives.
    auto removed = remove_socket_file(name.path(), SocketFileIdentity{st.st_dev, st.st_ino});
    if (removed.is_err()) return err(removed.error());
    return removed.value() == Removal::Removed ? Stale::Free : Stale::Leave;
  }
  ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot tell whether {} is stale, leaving it alone: {}", name.to_string(), probe.error().text());
  return Stale::Leave;
}

// Binds with the file created in the given mode at once: on a thread of its
// own whose file-system attributes (umask) are private.
std::optional<int> bind_with_mode(int fd, const sockaddr *sa, socklen_t len, mode_t mode) {
  int result_errno = 0;
  bool unshared = false;
  std::thread t([&] {
    // Without a private umask nothing is bound here, because changing the shared one would affect
    // files created by other threads. The descriptor is still unbound, so the fallback can use it.
    if (::unshare(CLONE_FS) != 0) return;
    // The umask holds the bits to take away: mode 0600 gives 0177, and bind() then creates the
    // file as 0777 without 0177, which is 0600. The thread ends afterwards, so nothing has to be
    // restored.
    unshared = true;
    ::umask(~mode & 0777);
    if (::bind(fd, sa, len) != 0) result_errno = errno;
  });
  // The lambda refers to locals of this function, so the thread must end before they are read or
  // go out of scope.
  t.join();
  if (!unshared) return std::nullopt;
  return result_errno;
}

// Expects a path that contains a slash: "/run/a.sock" gives "/run", and "/a.sock" gives "/".
std::string parent_of(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where the umask cannot be made private: create the socket in a directory
// only this user can enter, set its mode there, and move it into place
// without replacing anything. Returns the errno of the step that failed
// (EADDRINUSE when the path is taken).
int bind_via_private_dir(int fd, const std::string &path, mode_t mode) {
  // The directory sits beside the target because a rename cannot cross file systems. mkdtemp()
  // fills in the X characters and creates it with mode 0700.
  std::string tmpl = parent_of(path) + "/.wuk-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back(0);
  if (::mkdtemp(dir.data()) == nullptr) return errno;
  std::string tmp_dir(dir.data());
  std::string tmp = tmp_dir + "/s";
  int rc = 0;
  // The temporary path is 14 characters longer than the parent directory, so it can be too long
  // even when the final one fits: a 95-character parent with "/x" is 97, but here it becomes 109,
  // above 103.
  if (tmp.size() > kMaxPath) {
    rc = ENAMETOOLONG;
  } else {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, tmp.c_str(), tmp.size() + 1);
    // The kernel keeps this temporary name as the socket's local address even after the rename.
    // Clients are unaffected, since they reach the socket through the file.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0)
      rc = errno;
    else if (::chmod(tmp.c_str(), mode & 0777) != 0)
      rc = errno;
    else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
      rc = errno == EEXIST ? EADDRINUSE : errno;
    // The file has to go before the directory, as rmdir() removes only an empty one. After a
    // successful rename the directory is empty already.
    if (rc != 0) ::unlink(tmp.c_str());
  }
  ::rmdir(tmp_dir.c_str());
  return rc;
}

// One attempt at creating the socket file; the errno of the failure.
int place_socket(int fd, const UnixSocketName &name, const sockaddr_storage &ss, unsigned len,
                 const UnixListenerOptions &options) {
  const auto *sa = reinterpret_cast<const sockaddr *>(&ss);
  // With no mode requested, the process umask decides the permissions.
  if (!options.socket_mode) return ::bind(fd, sa, len) == 0 ? 0 : errno;
  // A value, even a non-zero errno, is the final answer of the bind; only an empty optional leads
  // to the private directory.
  if (auto r = bind_with_mode(fd, sa, len, *options.socket_mode)) return *r;
  return bind_via_private_dir(fd, name.path(), *options.socket_mode);
}

std::atomic<std::uint64_t> g_unix_listener_ids{0};

}  // namespace

// ---- names -----------------------------------------------------------------------

std::optional<UnixSocketName> UnixSocketName::from_socket_addr(const sockaddr *sa, unsigned len) {
  // A length that ends before sun_path belongs to an unnamed socket, such as the client side of a
  // connection that was never bound.
  if (sa == nullptr || sa->sa_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) return std::nullopt;
  const auto *un = reinterpret_cast<const sockaddr_un *>(sa);
  std::size_t n = std::min<std::size_t>(len - offsetof(sockaddr_un, sun_path), sizeof un->sun_path);
  // sun_path need not be terminated, so the scan is bounded by n. An abstract name starts with a
  // zero byte, comes out empty and is rejected below.
  std::string p(un->sun_path, strnlen(un->sun_path, n));
  if (p.empty()) return std::nullopt;
  return UnixSocketName(std::move(p));
}

// Works on the text alone, so the file need not exist. Empty and "." components are dropped: with
// /srv as the working directory, "./run//a.sock" becomes "/srv/run/a.sock". A ".." is kept,
// because removing it together with the preceding component would name another file if that
// component is a symbolic link.
Result<UnixSocketName, IoError> UnixSocketName::into_absolute() const {
  if (path_.empty()) return err(IoError(IoErrorKind::InvalidInput, "cannot make an empty path absolute"));
  std::string base;
  if (path_[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return err(IoError::last_os_error());
    base = cwd;
  }
  std::string joined = base.empty() ? path_ : base + "/" + path_;
  std::string out;
  std::size_t i = 0;
  while (i < joined.size()) {
    auto next = joined.find('/', i);
    if (next == std::string::npos) next = joined.size();
    std::string_view comp(joined.data() + i, next - i);
    if (!comp.empty() && comp != ".") {
      out += '/';
      out += comp;
    }
    i = next + 1;
  }
  // The joined path had no real components, as with "/" or "/./".
  if (out.empty()) out = "/";
  return UnixSocketName(std::move(out));
}

Result<std::pair<sockaddr_storage, unsigned>, IoError> UnixSocketName::to_sock_addr() const {
  // A path of 103 bytes passes and one of 104 is refused, before anything is copied into sun_path.
  if (path_.size() > kMaxPath) return err(IoError(IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  sockaddr_storage ss{};
  auto *un = reinterpret_cast<sockaddr_un *>(&ss);
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path_.data(), path_.size());
  // The length includes the terminating zero, which is already there because ss is zeroed.
  return std::pair<sockaddr_storage, unsigned>(ss,
                                               static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + path_.size() + 1));
}

std::string UnixSocketName::to_string() const { return zul::utf8_lossy(path_); }

std::string UnixSocketName::debug() const {
  std::string out = "Path(\"";
  for (char c : to_string()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\")";
}

UnixSocketFileGuard::~UnixSocketFileGuard() {
  // Without a recorded identity, ownership of the file cannot be shown, so it is left in place.
  if (!id_) return;
  auto r = remove_socket_file(path_, *id_);
  if (r.is_err()) ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot remove the socket at {}: {}", path_, r.error().text());
}

// ---- client ----------------------------------------------------------------------

Result<OwnedFd, IoError> connect_unix_stream_blocking(const UnixSocketName &name, MaybeTimeout timeout) {
  auto addr = name.to_sock_addr();
  if (addr.is_err()) return err(addr.error());
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return err(IoError::last_os_error());
  OwnedFd fd(raw);
  if (timeout) {
    // A zero timeval would mean waiting without a limit, so even a zero timeout is raised to 1 us.
    // After that, 1500000 us is split into 1 s and 500000 us.
    auto t = std::max(*timeout, std::chrono::nanoseconds(std::chrono::microseconds(1)));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    if (us == 0) us = 1;
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    // On a Unix stream socket the send timeout also bounds how long connect() waits for room in
    // the listener's backlog.
    if (::setsockopt(raw, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return err(IoError::last_os_error());
  }
  if (::connect(raw, reinterpret_cast<const sockaddr *>(&addr.value().first), addr.value().second) != 0) {
    int e = errno;
    // An expired send timeout shows up as EAGAIN, which is reworded as TimedOut. Without a timeout
    // the plain system error is passed on.
    if (timeout && (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS))
      return err(IoError(IoErrorKind::TimedOut, "no room in the backlog of " + name.to_string() + " within Some(" +
                                                    detail::duration_debug(*timeout) + ")"));
    return err(IoError::from_os(e));
  }
  if (timeout) {
    // Zero switches the limit off again; otherwise it would apply to later writes on the connected
    // socket too.
    timeval zero{0, 0};
    if (::setsockopt(raw, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero) != 0) return err(IoError::last_os_error());
  }
  return fd;
}

rt::Task<Result<OwnedFd, IoError>> connect_unix_stream(UnixSocketName name, MaybeTimeout timeout) {
  auto abs = name.into_absolute();
  if (abs.is_err()) co_return err(abs.error());
  UnixSocketName absolute = std::move(abs).value();
  // The closure has its own copies of the absolute name and the timeout, so the blocking thread
  // does not depend on the caller's objects or on a later change of directory.
  auto handle = rt::spawn_blocking([absolute, timeout] { return connect_unix_stream_blocking(absolute, timeout); });
  co_return co_await std::move(handle);
}

rt::Task<Result<rt::net::UnixStream, IoError>> client_unix_stream(UnixSocketName name, MaybeTimeout timeout) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Connecting Unix domain socket stream (target: {})", name.to_string());
  auto connecting = connect_unix_stream(std::move(name), timeout);
  auto r = co_await std::move(connecting);
  if (r.is_err()) co_return err(std::move(r).error());
  auto s = to_async_io_unix_stream(std::move(r).value());
  if (s.is_err()) co_return err(std::move(s).error());
  ZUL_LOG_INFO(wuk::transport::log_target(), "Unix domain socket stream connected");
  co_return std::move(s).value();
}

// ---- server ----------------------------------------------------------------------

Result<BoundUnixSocket, IoError> bind_unix_listener_blocking(const UnixSocketName &name,
                                                             const UnixListenerOptions &options) {
  auto addr = name.to_sock_addr();
  if (addr.is_err()) return err(addr.error());
  // A socket whose file could not be placed may be bound elsewhere already:
  // each attempt starts from a fresh one.
  auto attempt = [&]() -> Result<OwnedFd, IoError> {
    int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return err(IoError::last_os_error());
    OwnedFd fd(raw);
    int rc = place_socket(raw, name, addr.value().first, addr.value().second, options);
    if (rc != 0) return err(IoError::from_os(rc));
    return fd;
  };
  auto placed = attempt();
  // One retry at most, and only if the stale file was cleared. Otherwise placed still holds the
  // first error, and the caller sees that the address is in use.
  if (placed.is_err() && placed.error().kind() == IoErrorKind::AddrInUse && options.unlink_stale) {
    auto stale = unlink_if_stale(name);
    if (stale.is_err()) return err(stale.error());
    if (stale.value() == Stale::Free) placed = attempt();
  }
  if (placed.is_err()) return err(placed.error());
  OwnedFd fd = std::move(placed).value();
  IoError id_error(IoErrorKind::Other, "");
  // Read straight after placing, so that it describes the file just created. If this fails, the
  // listener still works, but its file stays behind at the end.
  auto id = identity_of(name.path(), &id_error);
  if (!id) ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot identify the socket at {}: {}", name.to_string(), id_error.text());
  // Created before listen(), so a failure there removes the new file on the way out.
  UnixSocketFileGuard guard(name.path(), id);
  if (options.socket_mode) ZUL_LOG_DEBUG(wuk::transport::log_target(), "Socket mode set to {}", octal(*options.socket_mode & 0777));
  if (::listen(fd.get(), 128) != 0) return err(IoError::last_os_error());
  return BoundUnixSocket{std::move(fd), std::move(guard)};
}

rt::Task<Result<BoundUnixSocket, IoError>> bind_unix_listener(UnixSocketName name, UnixListenerOptions options) {
  auto abs = name.into_absolute();
  if (abs.is_err()) co_return err(abs.error());
  UnixSocketName absolute = std::move(abs).value();
  auto handle = rt::spawn_blocking([absolute, options] { return bind_unix_listener_blocking(absolute, options); });
  co_return co_await std::move(handle);
}

rt::Task<Result<BoundUnixListener, IoError>> server_unix_listener(UnixSocketName name, UnixListenerOptions options) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Listening Unix domain socket (bind: {})", name.to_string());
  auto binding = bind_unix_listener(std::move(name), options);
  auto r = co_await std::move(binding);
  if (r.is_err()) co_return err(std::move(r).error());
  BoundUnixSocket bound = std::move(r).value();
  auto l = to_async_io_unix_listener(std::move(bound.fd));
  if (l.is_err()) co_return err(std::move(l).error());  // the guard removes the file
  ZUL_LOG_INFO(wuk::transport::log_target(), "Unix domain socket listener ready");
  // Listener and guard leave together; dropping the guard early would delete the file, and new
  // clients could no longer connect.
  co_return BoundUnixListener{std::move(l).value(), std::move(bound.guard)};
}

rt::Poll<Result<rt::net::UnixStream, IoError>> AsyncUnixListener::poll_accept(rt::Context &cx) {
  using R = Result<rt::net::UnixStream, IoError>;
  auto p = l_.poll_accept(cx);
  if (p.is_pending()) return rt::pending;
  auto r = p.take();
  if (r.is_err()) return R(err(IoError::from_code(r.error())));
  ZUL_LOG_INFO(wuk::transport::log_target(), "Incoming connection (local: {})", name_.to_string());
  return R(rt::net::UnixStream(std::move(r).value()));
}

UnixSocketListenerId UnixSocketListenerId::next_id() {
  // Relaxed order is enough, because the ids only have to be distinct and no other data is
  // published through the counter.
  return {g_unix_listener_ids.fetch_add(1, std::memory_order_relaxed)};
}

UnixSocketListener::UnixSocketListener(rt::net::UnixListener l, std::optional<UnixSocketFileGuard> guard,
                                       UnixSocketName name, std::chrono::nanoseconds accept_error_delay)
    : inner_(std::move(l), std::move(name)),
      guard_(std::move(guard)),
      id_(UnixSocketListenerId::next_id().value),
      delay_(accept_error_delay),
      pause_(std::make_unique<ReusableFuture<void>>()) {
  span_ = detail::info_span("Unix Listener", {log::num("id", id_)}, "plov_zul_transport::net::unix::listener");
}

// Accept errors never reach the caller: they are logged, followed by a pause of delay_ and another
// attempt, so the result is either a stream or pending.
rt::Poll<rt::net::UnixStream> UnixSocketListener::poll_accept(rt::Context &cx) {
  auto entered = span_.enter();
  for (;;) {
    // While a pause is running, the listener is not asked, and waiting connections stay in the
    // backlog.
    if (!pause_->is_terminated() && pause_->block() != nullptr) {
      if (pause_->poll(cx).is_pending()) return rt::pending;
    }
    std::optional<IoError> failure;
    // Each injected error stands in for one accept call and takes the same path as a real failure,
    // pause included.
    if (injected_errors_ > 0) {
      --injected_errors_;
      failure = IoError::from_os(EMFILE);
    } else {
      auto p = inner_.poll_accept(cx);
      if (p.is_pending()) return rt::pending;
      auto r = p.take();
      if (r.is_ok()) return std::move(r).value();
      failure = std::move(r).error();
    }
    ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot accept Unix domain socket connection: {}", failure->text());
    // An error such as EMFILE leaves the connection queued, so an immediate retry would fail again
    // and spin. The loop returns to the top so that the new sleep is polled with cx before pending
    // is returned.
    pause_->set(rt::sleep(delay_));
  }
}

namespace {
// Takes copies: the task starts after a temporary builder is gone.
rt::Task<Result<UnixSocketListener, IoError>> build_unix_listener(UnixSocketName name, UnixListenerOptions options,
                                                                  std::chrono::nanoseconds delay) {
  auto abs = name.into_absolute();
  if (abs.is_err()) co_return err(abs.error());
  UnixSocketName absolute = std::move(abs).value();
  // Passes a copy of absolute, since the name is needed again below for the listener's log
  // messages.
  auto listening = server_unix_listener(absolute, options);
  auto r = co_await std::move(listening);
  if (r.is_err()) co_return err(std::move(r).error());
  auto bound = std::move(r).value();
  co_return UnixSocketListener(std::move(bound.listener), std::move(bound.guard), absolute, delay);
}
}  // namespace

rt::Task<Result<UnixSocketListener, IoError>> UnixSocketListenerBuilder::Ready::build() const {
  return build_unix_listener(name_, options_, delay_);
}

}  // namespace wuk::net
