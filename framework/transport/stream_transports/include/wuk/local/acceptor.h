// The server end of the local stream socket transport: a listening socket at
// a path, accepting ahead of demand in a reader worker and handing each
// connection out as a local socket stream. The socket file belongs to the
// acceptor and is removed when it goes away (unless it was replaced).
//
// Place the socket inside a directory that only its owner can enter: the file
// mode alone does not keep other users from connecting on every system.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "wuk/local/stream.h"
#include "wuk/net/unix.h"
#include "wuk/runtime/worker.h"

namespace wuk::local {

// Process-wide acceptor numbers (first 0), shown in the acceptor's spans.
std::uint64_t next_acceptor_id();

struct UnixSocketAcceptorConfig {
  net::UnixSocketName name;
  std::chrono::nanoseconds accept_error_delay = std::chrono::seconds(1);
  wire::Duration close_timeout = wire::Duration::from_secs(10);  // always 1 s .. 60 s
  std::optional<std::uint32_t> socket_mode = 0600;
  bool unlink_stale = true;
  bool delivery_metadata = false;

  // The defaults for a socket name.
  static UnixSocketAcceptorConfig with_name(net::UnixSocketName name) { return {std::move(name)}; }
  // Clamped into 1 s .. 60 s (with a warning when it changed).
  void set_close_timeout(wire::Duration d);
};

// Builds a configuration from a socket name (its only required setting).
class UnixSocketAcceptorConfigBuilder {
 public:
  class Ready {
   public:
    Ready with_close_timeout(wire::Duration d) && {
      config_.set_close_timeout(d);
      return std::move(*this);
    }
    UnixSocketAcceptorConfig build() && { return std::move(config_); }

   private:
    friend class UnixSocketAcceptorConfigBuilder;
    explicit Ready(net::UnixSocketName name) : config_(UnixSocketAcceptorConfig::with_name(std::move(name))) {}
    UnixSocketAcceptorConfig config_;
  };
  static Ready with_name(net::UnixSocketName name) { return Ready(std::move(name)); }
};

class UnixSocketAcceptor {
 public:
  // Binds (on the blocking pool) and starts accepting; the error is the one
  // of the first failing step, unchanged.
  static rt::Task<Result<std::unique_ptr<UnixSocketAcceptor>, net::IoError>> create(UnixSocketAcceptorConfig config);

  // The next accepted stream; waits as long as it takes. Several calls may
  // wait at once and are answered in the order in which their requests reach
  // the accept worker: a call hands its request over at its first poll,
  // except when the worker's request queue (two requests) is full; a call
  // that waited for room hands it over when it is polled again, and a later
  // call that finds room first goes ahead of it.
  rt::Task<std::unique_ptr<UnixSocketStream>> accept() const;
  // The absolute path of the listening socket.
  const net::UnixSocketName &local_name() const { return local_name_; }
  std::uint64_t id() const { return id_; }
  std::string debug_text() const { return "UnixSocketAcceptor"; }

  using Worker = worker::WorkerReaderHandle<std::unique_ptr<UnixSocketStream>, Infallible>;
  UnixSocketAcceptor(std::uint64_t id, net::UnixSocketName local_name, std::shared_ptr<Worker> worker,
                     std::optional<net::UnixSocketFileGuard> guard);
  // Stops accepting (closing the listening socket) and removes the socket file.
  ~UnixSocketAcceptor();

 private:
  std::uint64_t id_;
  net::UnixSocketName local_name_;
  std::shared_ptr<Worker> worker_;
  std::optional<net::UnixSocketFileGuard> file_guard_;
};

}  // namespace wuk::local
