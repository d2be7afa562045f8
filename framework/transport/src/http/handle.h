// The shared control handle of one HTTPS server: the serve task publishes
// its bound addresses and accept counters through it; the owner waits for
// the binding, reads them, asks for shutdown, and reloads the identity or
// the client-certificate revocation lists while the server runs.
#pragma once

#include <memory>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/net/listener.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/task.h"
#include "wuk/runtime/task_util.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"

namespace wuk::http {

class ServerHandle {
 public:
  ServerHandle(std::shared_ptr<const tls::TlsServerConfig> tls, log::Span span);

  void set_local_addresses(std::vector<net::SocketAddr> addrs) const;
  void set_accept_counters(std::shared_ptr<net::AcceptCounters> c) const;
  // Completes once the addresses and then the counters are set.
  rt::Task<void> bind_done() const;
  bool is_bound() const;
  // These three need bind_done; before it they panic with
  // "serve() has not bound sockets yet".
  const std::vector<net::SocketAddr> &local_addresses() const;
  std::shared_ptr<net::AcceptCounters> accept_counters() const;
  std::uint64_t incoming_connections() const;

  void shutdown() const;
  bool is_shutdown() const;
  rt::Task<void> shutdown_signal() const;
  // Completes once the serve task has closed its listening sockets: after
  // shutdown, before the open connections drain (or when serving ends).
  // From then on the port refuses connections and may be bound again.
  rt::Task<void> listener_closed() const;
  void set_listener_closed() const;

  void reload_identity(tls::Identity identity) const;
  void reload_client_auth_crls(std::vector<tls::CertificateRevocationList> crls) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace wuk::http
