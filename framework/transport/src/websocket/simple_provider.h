// The WebSocket acceptor's own server stack: TCP listening sockets, the TLS
// listener, and a second handshake stage for the WebSocket upgrade, each
// handshake in a task of its own under its time limit and within its limit
// of handshakes in flight. Built with a typed builder: bind address, then
// identity, then the optional settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wuk/net/handshake_activity.h"
#include "wuk/net/io_error.h"
#include "wuk/net/listener.h"
#include "wuk/net/socket.h"
#include "wuk/net/throttle.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "wuk/websocket/stream.h"

namespace wuk::websocket {

struct EmptyRootCertificatesError {
  std::string display() const { return "at least one root certificate is required for client authentication"; }
};

// Client certificates asked of every client: accepted when their chain leads
// to one of the roots (and no revocation list names them), or when their
// fingerprint is one of the trusted ones and they are not revoked.
class ClientAuthentication {
 public:
  static Result<ClientAuthentication, EmptyRootCertificatesError> with_root_certificates(
      std::vector<tls::Certificate> roots);
  ClientAuthentication with_revocation_lists(std::vector<tls::CertificateRevocationList> lists) && {
    revocation_lists_ = std::move(lists);
    return std::move(*this);
  }
  ClientAuthentication with_trusted_certificates(std::vector<tls::Digest> digests) && {
    trusted_certificates_ = std::move(digests);
    return std::move(*this);
  }
  const std::vector<tls::Certificate> &root_certificates() const { return root_certificates_; }
  const std::vector<tls::CertificateRevocationList> &revocation_lists() const { return revocation_lists_; }
  const std::vector<tls::Digest> &trusted_certificates() const { return trusted_certificates_; }

 private:
  explicit ClientAuthentication(std::vector<tls::Certificate> roots) : root_certificates_(std::move(roots)) {}
  std::vector<tls::Certificate> root_certificates_;
  std::vector<tls::CertificateRevocationList> revocation_lists_;
  std::vector<tls::Digest> trusted_certificates_;
};

class SimpleWebSocketListener;

// The built provider: the server TLS configuration and the stack's settings.
class SimpleWebSocketProvider {
 public:
  SimpleWebSocketProvider(SimpleWebSocketProvider &&) noexcept;
  SimpleWebSocketProvider &operator=(SimpleWebSocketProvider &&) noexcept;
  ~SimpleWebSocketProvider();

  // Binds the sockets and starts nothing else: handshakes begin when the
  // listener is polled. Streams get `close_timeout` and the idle timeout.
  rt::Task<Result<SimpleWebSocketListener, net::IoError>> listen(rt::Duration close_timeout) &&;

  const std::shared_ptr<const tls::TlsServerConfig> &tls_config() const { return tls_config_; }
  const std::vector<net::BindSocketAddr> &bind_addrs() const { return bind_addrs_; }
  rt::Duration tls_handshake_timeout() const { return tls_handshake_timeout_; }
  rt::Duration websocket_handshake_timeout() const { return websocket_handshake_timeout_; }
  rt::Duration first_byte_timeout() const { return first_byte_timeout_; }
  std::size_t max_tls_handshakes() const { return max_tls_handshakes_; }
  std::size_t max_websocket_handshakes() const { return max_websocket_handshakes_; }
  bool has_throttler() const { return throttler_.has_value(); }
  rt::Duration idle_timeout() const { return idle_timeout_; }

 private:
  friend class SimpleWebSocketProviderBuilder;
  SimpleWebSocketProvider() = default;
  static rt::Task<Result<SimpleWebSocketListener, net::IoError>> listen_impl(SimpleWebSocketProvider p,
                                                                            rt::Duration close_timeout);
  std::shared_ptr<const tls::TlsServerConfig> tls_config_;
  std::vector<net::BindSocketAddr> bind_addrs_;
  rt::Duration tls_handshake_timeout_{};
  rt::Duration websocket_handshake_timeout_{};
  rt::Duration first_byte_timeout_{};
  std::optional<net::Throttler> throttler_;
  std::size_t max_tls_handshakes_ = 256;
  std::size_t max_websocket_handshakes_ = 256;
  // Streams of this stack time out after this long without traffic (pings go
  // out after a third of it), as the HTTP server's streams do.
  rt::Duration idle_timeout_ = std::chrono::seconds(30);
};

class SimpleWebSocketProviderBuilder {
 public:
  class Ready {
   public:
    Ready with_client_authentication(ClientAuthentication auth) && {
      client_authentication_.emplace(std::move(auth));
      return std::move(*this);
    }
    // A throttler set before is dropped.
    Ready with_throttler(net::Throttler t) && {
      throttler_.emplace(std::move(t));
      return std::move(*this);
    }
    // A zero limit is refused by build.
    Ready with_tls_handshake_timeout(rt::Duration d) && {
      tls_handshake_timeout_ = d;
      return std::move(*this);
    }
    Ready with_websocket_handshake_timeout(rt::Duration d) && {
      websocket_handshake_timeout_ = d;
      return std::move(*this);
    }
    // How long a client may stay silent at the start of either handshake
    // (the TLS one, then the upgrade) before it is dropped; a zero limit is
    // refused by build.
    Ready with_first_byte_timeout(rt::Duration d) && {
      first_byte_timeout_ = d;
      return std::move(*this);
    }
    Ready with_cipher_suites(std::vector<tls::CipherSuite> suites) && {
      cipher_suites_ = std::move(suites);
      return std::move(*this);
    }
    Ready with_max_tls_handshakes(std::size_t n) && {
      max_tls_handshakes_ = n;
      return std::move(*this);
    }
    Ready with_max_websocket_handshakes(std::size_t n) && {
      max_websocket_handshakes_ = n;
      return std::move(*this);
    }
    // The server TLS configuration (TLS 1.2 and 1.3, the cipher suites, the
    // client authentication); an unusable one is an I/O error of kind
    // "other" carrying "invalid server TLS configuration: ...". A zero
    // handshake or first-byte timeout is an error of kind "invalid input".
    Result<SimpleWebSocketProvider, net::IoError> build() &&;

   private:
    friend class SimpleWebSocketProviderBuilder;
    Ready(std::vector<net::BindSocketAddr> addrs, tls::Identity identity)
        : bind_addrs_(std::move(addrs)), identity_(std::move(identity)), cipher_suites_(tls::default_ciphers()) {}
    std::vector<net::BindSocketAddr> bind_addrs_;
    tls::Identity identity_;
    std::optional<ClientAuthentication> client_authentication_;
    rt::Duration tls_handshake_timeout_ = std::chrono::seconds(10);
    rt::Duration websocket_handshake_timeout_ = std::chrono::seconds(10);
    rt::Duration first_byte_timeout_ = net::kDefaultFirstByteTimeout;
    std::optional<net::Throttler> throttler_;
    std::vector<tls::CipherSuite> cipher_suites_;
    std::size_t max_tls_handshakes_ = 256;
    std::size_t max_websocket_handshakes_ = 256;
  };

  class WantsIdentity {
   public:
    Ready with_identity(tls::Identity identity) && { return Ready(std::move(bind_addrs_), std::move(identity)); }

   private:
    friend class SimpleWebSocketProviderBuilder;
    explicit WantsIdentity(std::vector<net::BindSocketAddr> a) : bind_addrs_(std::move(a)) {}
    std::vector<net::BindSocketAddr> bind_addrs_;
  };

  static WantsIdentity with_bind_addr(net::BindSocketAddr addr) { return WantsIdentity({addr}); }
  // 127.0.0.1, [::1] (IPv6 only), 0.0.0.0, [::] (IPv6 only) or [::] taking
  // IPv4 clients too, with the port.
  static WantsIdentity with_ip_bind_config(net::IpBindConfig config, std::uint16_t port) {
    return WantsIdentity({net::bind_socket_addr(config, port)});
  }
};

namespace detail {
struct SimpleStack;
}

// Yields WebSocket transport streams whose TCP accept, TLS handshake and
// upgrade all succeeded; every failure is logged and the connection dropped.
class SimpleWebSocketListener {
 public:
  SimpleWebSocketListener(SimpleWebSocketListener &&) noexcept;
  ~SimpleWebSocketListener();
  rt::Poll<std::unique_ptr<WebSocketStream>> poll_accept(rt::Context &cx);
  const std::vector<net::SocketAddr> &local_addresses() const;
  const std::shared_ptr<net::AcceptCounters> &accept_counters() const;
  const std::shared_ptr<const tls::TlsServerConfig> &tls_config() const;

 private:
  friend class SimpleWebSocketProvider;
  explicit SimpleWebSocketListener(std::unique_ptr<detail::SimpleStack> s);
  std::unique_ptr<detail::SimpleStack> s_;
};

}  // namespace wuk::websocket
