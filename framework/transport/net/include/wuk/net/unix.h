// Local (Unix-domain stream) sockets: connecting to a socket path with an
// optional timeout, and listening at a path with an optional file mode,
// recovery of a stale socket file left by a dead process, removal of the
// listener's own file when it goes away (unless another process has put its
// own socket there meanwhile), and an accept loop that never fails.
//
// The file mode is set without a window: the socket file is created with the
// mode already in place (bind under a thread-private umask), or, where that is
// not possible, created in a private directory and renamed into place without
// replacing anything. Permissions are never changed through a path that
// another user could redirect, and symbolic links are never followed.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "wuk/net/io_error.h"
#include "wuk/net/socket.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/runtime/task_util.h"

namespace wuk::net {

// The name of a local socket: a file-system path (any bytes, maybe relative).
class UnixSocketName {
 public:
  static UnixSocketName parse(std::string_view text) { return UnixSocketName(std::string(text)); }
  // The name of an address's path; nothing for an unnamed address.
  static std::optional<UnixSocketName> from_socket_addr(const sockaddr *sa, unsigned len);

  const std::string &path() const noexcept { return path_; }
  // Joined to the working directory, "." and repeated separators dropped
  // (".." and symbolic links kept). Empty: InvalidInput.
  Result<UnixSocketName, IoError> into_absolute() const;
  // The system address; InvalidInput "path must be shorter than SUN_LEN"
  // from 104 bytes on.
  Result<std::pair<sockaddr_storage, unsigned>, IoError> to_sock_addr() const;
  // The path as text (bad UTF-8 as U+FFFD).
  std::string to_string() const;
  // 'Path("/tmp/a.sock")'.
  std::string debug() const;
  friend bool operator==(const UnixSocketName &, const UnixSocketName &) = default;

 private:
  explicit UnixSocketName(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

struct UnixListenerOptions {
  // Permission bits of the socket file (only mask 0777 is used).
  std::optional<mode_t> socket_mode;
  // Whether a taken path may be examined for a stale socket and reclaimed.
  bool unlink_stale = false;
};

struct SocketFileIdentity {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const SocketFileIdentity &, const SocketFileIdentity &) = default;
};

// The socket file a listener created; dropping the guard removes it, unless
// the file at the path is no longer the one created.
class UnixSocketFileGuard {
 public:
  UnixSocketFileGuard(std::string path, std::optional<SocketFileIdentity> id) : path_(std::move(path)), id_(id) {}
  UnixSocketFileGuard(UnixSocketFileGuard &&o) noexcept : path_(std::move(o.path_)), id_(std::exchange(o.id_, {})) {}
  UnixSocketFileGuard &operator=(UnixSocketFileGuard &&) = delete;
  UnixSocketFileGuard(const UnixSocketFileGuard &) = delete;
  ~UnixSocketFileGuard();
  const std::string &path() const noexcept { return path_; }
  const std::optional<SocketFileIdentity> &identity() const noexcept { return id_; }

 private:
  std::string path_;
  std::optional<SocketFileIdentity> id_;
};

// ---- client ---------------------------------------------------------------------

// A connect waits at most `timeout` for room in the listener's backlog.
Result<OwnedFd, IoError> connect_unix_stream_blocking(const UnixSocketName &name, MaybeTimeout timeout);
rt::Task<Result<OwnedFd, IoError>> connect_unix_stream(UnixSocketName name, MaybeTimeout timeout);
rt::Task<Result<rt::net::UnixStream, IoError>> client_unix_stream(UnixSocketName name, MaybeTimeout timeout);

// ---- server ---------------------------------------------------------------------

struct BoundUnixSocket {
  OwnedFd fd;  // listening
  UnixSocketFileGuard guard;
};
// `name` must already be absolute.
Result<BoundUnixSocket, IoError> bind_unix_listener_blocking(const UnixSocketName &name,
                                                             const UnixListenerOptions &options);
rt::Task<Result<BoundUnixSocket, IoError>> bind_unix_listener(UnixSocketName name, UnixListenerOptions options);

struct BoundUnixListener {
  rt::net::UnixListener listener;
  std::optional<UnixSocketFileGuard> guard;
};
rt::Task<Result<BoundUnixListener, IoError>> server_unix_listener(UnixSocketName name, UnixListenerOptions options);

// A listening socket registered with the runtime, and its name.
class AsyncUnixListener {
 public:
  AsyncUnixListener(rt::net::UnixListener l, UnixSocketName name) : l_(std::move(l)), name_(std::move(name)) {}
  rt::Poll<Result<rt::net::UnixStream, IoError>> poll_accept(rt::Context &cx);
  const UnixSocketName &name() const noexcept { return name_; }
  int native_handle() const noexcept { return l_.native_handle(); }
  std::string debug() const { return "AsyncUnixListener { name: " + name_.debug() + ", .. }"; }

 private:
  rt::net::UnixListener l_;
  UnixSocketName name_;
};

struct UnixSocketListenerId {
  std::uint64_t value;
  static UnixSocketListenerId next_id();
};

// Accepts without failing: an accept error is logged and answered by a pause.
// Polled by one task at a time.
class UnixSocketListener {
 public:
  UnixSocketListener(rt::net::UnixListener l, std::optional<UnixSocketFileGuard> guard, UnixSocketName name,
                     std::chrono::nanoseconds accept_error_delay);
  UnixSocketListener(UnixSocketListener &&) = default;
  rt::Poll<rt::net::UnixStream> poll_accept(rt::Context &cx);
  // Awaits the next connection (the listener must outlive the future).
  auto accept() {
    return rt::poll_fn([this](rt::Context &cx) { return poll_accept(cx); });
  }
  const UnixSocketName &name() const noexcept { return inner_.name(); }
  std::uint64_t id() const noexcept { return id_; }
  std::string debug() const { return "UnixSocketListener { name: " + inner_.name().debug() + ", .. }"; }
  // Test hook: the next accepts fail with this error first.
  void inject_accept_errors_for_testing(int count) { injected_errors_ = count; }

 private:
  AsyncUnixListener inner_;
  std::optional<UnixSocketFileGuard> guard_;
  log::Span span_;
  std::uint64_t id_;
  std::chrono::nanoseconds delay_;
  std::unique_ptr<ReusableFuture<void>> pause_;
  int injected_errors_ = 0;
};

class UnixSocketListenerBuilder {
 public:
  class Ready {
   public:
    Ready &with_options(UnixListenerOptions o) {
      options_ = o;
      return *this;
    }
    Ready &with_accept_error_delay(std::chrono::nanoseconds d) {
      delay_ = d;
      return *this;
    }
    rt::Task<Result<UnixSocketListener, IoError>> build() const;

   private:
    friend class UnixSocketListenerBuilder;
    explicit Ready(UnixSocketName n) : name_(std::move(n)) {}
    UnixSocketName name_;
    UnixListenerOptions options_;
    std::chrono::nanoseconds delay_ = std::chrono::seconds(1);
  };
  static Ready with_name(UnixSocketName name) { return Ready(std::move(name)); }
};

}  // namespace wuk::net
