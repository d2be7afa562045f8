// The server side's counterpart of the dynamic network stream: one value
// holding a QUIC or a WebSocket acceptor, forwarding the operations both offer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wuk/stream/dyn_network_connector.h"

namespace wuk::transport {

// What the QUIC and WebSocket acceptors offer the dynamic acceptor: each
// kind's adapter (quic/dyn_acceptor.h, http/dyn_acceptor.h beside the
// acceptor) forwards these to the acceptor it holds.
class NetworkAcceptor {
 public:
  virtual ~NetworkAcceptor() = default;
  // The socket addresses the acceptor listens on, as text.
  virtual std::vector<std::string> local_addresses() const = 0;
  // Replaces the certificate and key that new TLS handshakes use.
  virtual void reload_identity(Identity identity) = 0;
  virtual CertificateChain local_certificate_chain() const = 0;
};

class DynNetworkAcceptor {
 public:
  enum class Kind { Quic, WebSocket };

  DynNetworkAcceptor(Kind kind, std::unique_ptr<NetworkAcceptor> inner);

  Kind kind() const { return kind_; }
  std::vector<std::string> local_addresses() const { return inner_->local_addresses(); }
  void reload_identity(Identity identity) { inner_->reload_identity(std::move(identity)); }
  CertificateChain local_certificate_chain() const { return inner_->local_certificate_chain(); }

 private:
  Kind kind_;
  std::unique_ptr<NetworkAcceptor> inner_;
};

}  // namespace wuk::transport
