// Everything the server side of the QUIC transport needs before it listens:
// the addresses to bind (one QUIC server each), the identity it presents,
// optional client-certificate authentication, an optional throttler of
// connection attempts, three timeouts, the ALPN names it accepts and the
// cipher suites it allows. The builder's states make the bind addresses and
// then the identity impossible to skip.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wuk/net/socket.h"
#include "wuk/net/throttle.h"
#include "wuk/quic/alpn.h"
#include "quic/quic_forward.h"
#include "wuk/runtime/result.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "wuk/wire/duration.h"

namespace wuk::quic {

struct EmptyRootCertificatesError {
  std::string display() const { return "at least one root certificate is required for client authentication"; }
  // wuk-tls-error-quark code 0 (transfer full).
  GError *into_glib_error() const;
};

struct ClientAuthentication {
  std::vector<tls::Certificate> root_certificates;  // never empty
  std::vector<tls::CertificateRevocationList> crls;
  std::vector<tls::Digest> trusted_certificates;
};

// One throttler shared by every server of an acceptor.
struct SharedThrottler {
  explicit SharedThrottler(net::Throttler t) : throttler(std::move(t)) {}
  std::mutex mutex;
  net::Throttler throttler;
};

struct QuicAcceptorConfig {
  // The defaults below with these addresses and identity.
  QuicAcceptorConfig(std::vector<net::BindSocketAddr> addrs, tls::Identity id)
      : bind_addrs(std::move(addrs)), identity(std::move(id)) {}

  std::vector<net::BindSocketAddr> bind_addrs;
  tls::Identity identity;
  std::optional<ClientAuthentication> client_authentication;
  // Bound of the handshake; never zero.
  io::Duration connect_timeout = io::Duration::from_secs(10);
  // The connections' idle timeout; zero means none, and no keep-alive.
  io::Duration idle_timeout = io::Duration::from_secs(10);
  // Handed to every accepted stream; within 1 s .. 60 s.
  wire::Duration close_timeout = wire::Duration::from_secs(10);
  std::vector<ApplicationProtocol> supported_alpns = default_alpns();
  // All the TLS library's suites; the acceptor keeps those QUIC can use.
  std::vector<tls::CipherSuite> ciphers = tls::default_ciphers();
  std::shared_ptr<SharedThrottler> throttler;

  void set_ciphers(std::vector<tls::CipherSuite> c) { ciphers = std::move(c); }
  void set_supported_alpns(std::vector<ApplicationProtocol> a) { supported_alpns = std::move(a); }
  // Clamped to 1 s .. 60 s (with a warning when out of range).
  void set_close_timeout(wire::Duration d);
  // None without client authentication; otherwise a new verifier over
  // copies of the lists (the configuration keeps its own).
  Result<std::shared_ptr<tls::ClientCertificateVerifier>, tls::ClientVerifierBuildError>
  build_client_certificate_verifier() const;
};

class QuicAcceptorConfigBuilder {
 public:
  class Ready {
   public:
    // Replaces earlier lists; no root certificate is an error (digests
    // alone never do).
    Result<Ready, EmptyRootCertificatesError> with_client_authentication(
        std::vector<tls::Certificate> roots, std::vector<tls::CertificateRevocationList> crls,
        std::vector<tls::Digest> trusted) &&;
    // Replaces a throttler set earlier.
    Ready with_throttler(net::Throttler t) &&;
    Ready with_close_timeout(wire::Duration d) &&;
    // Zero stops the process ("the connect timeout cannot be zero").
    Ready with_connect_timeout(io::Duration d) &&;
    QuicAcceptorConfig build() &&;

   private:
    friend class QuicAcceptorConfigBuilder;
    Ready(std::vector<net::BindSocketAddr> addrs, tls::Identity identity);
    QuicAcceptorConfig cfg_;
    std::optional<net::Throttler> throttler_;
  };

  class WantsIdentity {
   public:
    Ready with_identity(tls::Identity identity) &&;
    Ready next(tls::Identity identity) && { return std::move(*this).with_identity(std::move(identity)); }
    const std::vector<net::BindSocketAddr> &bind_addrs() const { return addrs_; }

   private:
    friend class QuicAcceptorConfigBuilder;
    explicit WantsIdentity(std::vector<net::BindSocketAddr> a) : addrs_(std::move(a)) {}
    std::vector<net::BindSocketAddr> addrs_;
  };

  static WantsIdentity with_bind_addr(net::BindSocketAddr addr);
  static WantsIdentity with_bind_addrs(std::vector<net::BindSocketAddr> addrs);
  static WantsIdentity with_ip_bind_config(net::IpBindConfig config, std::uint16_t port);
  // Texts in the IP socket address form (no host names); the first that
  // does not parse fails the whole list.
  static Result<WantsIdentity, net::BindAddrParseError> with_parsing_bind_addrs(const std::vector<std::string> &texts);
};

}  // namespace wuk::quic
