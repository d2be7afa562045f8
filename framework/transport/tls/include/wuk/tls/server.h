// The server side: the client-certificate verifier (roots, revocation lists
// that can be replaced while serving, pinned client certificates), the
// server-certificate resolver (identity reload while serving), the server
// configuration, and the acceptor and listener that run every handshake in
// a task of its own under a time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wuk/net/handshake_activity.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/stream.h"
#include "wuk/transport/log.h"

namespace wuk::tls {

namespace detail {
struct ClientVerifierInner;
struct ServerConfigImpl;
}  // namespace detail

// A root certificate or a revocation list that the TLS library refuses.
struct ClientVerifierBuildError {
  std::string reason;
  std::string display() const { return "invalid client authentication settings: " + reason; }
};

class ClientCertificateVerifier {
 public:
  class Ready {
   public:
    Ready with_trusted_certificate(Digest d) && {
      trusted_.push_back(d);
      return std::move(*this);
    }
    Ready with_trusted_certificates(const std::vector<Digest> &ds) && {
      trusted_.insert(trusted_.end(), ds.begin(), ds.end());
      return std::move(*this);
    }
    Ready with_crl(CertificateRevocationList crl) && {
      crls_.push_back(std::move(crl));
      return std::move(*this);
    }
    Ready with_crls(const std::vector<CertificateRevocationList> &crls) && {
      crls_.insert(crls_.end(), crls.begin(), crls.end());
      return std::move(*this);
    }
    Ready with_span(std::shared_ptr<transport::Span> span) && {
      span_ = std::move(span);
      return std::move(*this);
    }
    Result<std::shared_ptr<ClientCertificateVerifier>, ClientVerifierBuildError> build() &&;

   private:
    friend class ClientCertificateVerifier;
    std::shared_ptr<transport::Span> span_ = transport::Span::disabled();
    std::vector<Certificate> roots_;
    std::vector<CertificateRevocationList> crls_;
    std::vector<Digest> trusted_;
  };
  // One root; or a non-empty list of roots.
  static Ready with_root_certificate(Certificate root);
  static Ready with_root_certificates(std::vector<Certificate> roots);

  // Makes these lists the only revocation data of later verifications. On
  // error the verifier keeps its previous lists.
  Result<Ok, ClientVerifierBuildError> reload_crls(const std::vector<CertificateRevocationList> &crls);
  bool offer_client_auth() const { return true; }
  bool client_auth_mandatory() const { return true; }
  const std::vector<std::vector<std::uint8_t>> &root_hint_subjects() const { return root_hint_subjects_; }
  const std::vector<Certificate> &roots() const;
  // The decision on a client's chain (DER, end entity first).
  Result<Ok, TlsError> verify_client_cert(std::span<const std::uint8_t> end_entity,
                                          const std::vector<std::span<const std::uint8_t>> &intermediates) const;
  void log_signature_check(bool tls13, const std::string &scheme) const;
  std::string debug() const;

 private:
  ClientCertificateVerifier() = default;
  std::atomic<std::shared_ptr<const detail::ClientVerifierInner>> inner_;
  std::vector<std::vector<std::uint8_t>> root_hint_subjects_;
  std::set<Digest> trusted_;
  std::shared_ptr<transport::Span> span_;
};

class ServerCertificateResolver {
 public:
  explicit ServerCertificateResolver(Identity identity);
  CertificateChain certificate_chain() const;
  // Later handshakes get the new identity; those already resolved keep theirs.
  void reload(Identity identity);
  // The identity for one handshake ("N/A" when the client sent no name).
  std::shared_ptr<const CertifiedKey> resolve(const std::optional<std::string> &sni) const;
  std::string debug() const;

 private:
  std::atomic<std::shared_ptr<const CertifiedKey>> certified_key_;
};

struct InvalidTlsServerConfig {
  std::string reason;
  std::string display() const { return "invalid server TLS configuration: " + reason; }
  std::string debug() const { return "InvalidTlsServerConfig(" + reason + ")"; }
};

class TlsServerConfig {
 public:
  std::vector<CipherSuite> ciphers() const { return ciphers_; }
  const std::vector<TlsVersion> &versions() const { return versions_; }
  bool is_fips() const;
  bool client_authentication() const { return verifier_ != nullptr; }
  CertificateChain identity_certificate_chain() const { return resolver_->certificate_chain(); }
  void reload_identity(Identity identity) const { resolver_->reload(std::move(identity)); }
  // Without client authentication the lists are dropped.
  Result<Ok, ClientVerifierBuildError> reload_client_auth_crls(const std::vector<CertificateRevocationList> &crls) const;
  void log() const;
  std::string display_ciphers() const;
  std::string display_supported_versions() const;
  std::string display_supported_alpn() const;
  std::string display_identity() const;
  const std::shared_ptr<ServerCertificateResolver> &resolver() const { return resolver_; }
  const std::shared_ptr<ClientCertificateVerifier> &verifier() const { return verifier_; }
  bool key_log() const { return key_log_; }
  const detail::ServerConfigImpl &tls() const { return *impl_; }

 private:
  friend class TlsServerConfigBuilder;
  std::vector<TlsVersion> versions_;
  std::vector<CipherSuite> ciphers_;
  std::vector<std::vector<std::uint8_t>> alpn_;
  std::shared_ptr<ServerCertificateResolver> resolver_;
  std::shared_ptr<ClientCertificateVerifier> verifier_;
  std::shared_ptr<detail::ServerConfigImpl> impl_;
  bool key_log_ = false;
};

class TlsServerConfigBuilder {
 public:
  class Ready {
   public:
    template <class Seq>
    Ready with_alpn(const Seq &protocols) && {
      alpn_.clear();
      for (const auto &p : protocols) alpn_.emplace_back(std::begin(p), std::end(p));
      return std::move(*this);
    }
    Ready with_verifier(std::shared_ptr<ClientCertificateVerifier> v) && {
      verifier_ = std::move(v);
      return std::move(*this);
    }
    Ready with_key_log_for_debugging(bool on) && {
      key_log_ = on;
      return std::move(*this);
    }
    const std::vector<CipherSuite> &ciphers() const { return ciphers_; }
    Result<std::shared_ptr<const TlsServerConfig>, InvalidTlsServerConfig> build() &&;

   private:
    friend class TlsServerConfigBuilder;
    std::vector<TlsVersion> versions_;
    std::vector<CipherSuite> ciphers_;
    std::vector<std::vector<std::uint8_t>> alpn_;
    std::optional<Identity> identity_;
    std::shared_ptr<ClientCertificateVerifier> verifier_;
    bool key_log_ = false;
  };
  class WantsCiphers {
   public:
    Ready with_default_ciphers() && { return std::move(*this).with_ciphers(default_ciphers()); }
    Ready with_ciphers(const std::vector<CipherSuite> &ciphers) &&;
    bool is_only_tls13() const;

   private:
    friend class TlsServerConfigBuilder;
    std::vector<TlsVersion> versions_;
    std::optional<Identity> identity_;
    bool quic_ = false;
  };
  class WantsVersions {
   public:
    WantsCiphers with_default_tls_version() && { return make({TlsVersion::Tls12, TlsVersion::Tls13}, false); }
    WantsCiphers with_only_tls13() && { return make({TlsVersion::Tls13}, false); }
    WantsCiphers with_quic() && { return make({TlsVersion::Tls13}, true); }

   private:
    friend class TlsServerConfigBuilder;
    WantsCiphers make(std::vector<TlsVersion> v, bool quic);
    std::optional<Identity> identity_;
  };
  static WantsVersions create(Identity identity) {
    WantsVersions w;
    w.identity_ = std::move(identity);
    return w;
  }
};

// Numbers of server handshakes, from one process-wide counter starting at 0.
struct TlsHandshakeId {
  std::uint64_t value;
  static TlsHandshakeId next_id();
};

// The server handshake on one accepted connection.
class TlsAcceptor {
 public:
  explicit TlsAcceptor(std::shared_ptr<const TlsServerConfig> config) : config_(std::move(config)) {}
  // The "TLS Handshake" span (field id) and the handshake, which does nothing
  // until polled. With an activity, the handshake reports there the first
  // byte that comes from the client.
  std::pair<std::shared_ptr<transport::Span>, rt::Task<Result<TlsStream, IoError>>> start_handshake(
      std::unique_ptr<ByteStream> stream, std::shared_ptr<net::HandshakeActivity> activity = nullptr) const;

  // The handshake stage of the network layer's HandshakeListener: the same
  // span and handshake, the task holding its own reference to the acceptor.
  using Input = std::unique_ptr<ByteStream>;
  using Output = TlsStream;
  using Error = IoError;
  static std::pair<log::Span, rt::Task<Result<TlsStream, IoError>>> start_handshake(
      std::shared_ptr<TlsAcceptor> acceptor, Input stream);
  static std::pair<log::Span, rt::Task<Result<TlsStream, IoError>>> start_handshake(
      std::shared_ptr<TlsAcceptor> acceptor, Input stream, std::shared_ptr<net::HandshakeActivity> activity);

 private:
  std::shared_ptr<const TlsServerConfig> config_;
};

// The seam with the network layer's listeners: accepted connections as byte
// streams. A listener never reports an error (failed accepts are its own).
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual rt::Poll<std::unique_ptr<ByteStream>> poll_accept(rt::Context &cx) = 0;
};

namespace detail {
struct HandshakeSet;
}

// Yields only connections whose TLS handshake succeeded; failures, time-outs
// and panics are logged and dropped. At most max_concurrent_handshakes run at
// once; further connections wait in the backlog. A client that has sent
// nothing within first_byte_timeout is dropped, and while every slot is
// taken the oldest such silent client gives way to a new connection.
class TlsNetworkListener {
 public:
  struct Builder {
    std::unique_ptr<StreamListener> listener;
    std::shared_ptr<const TlsServerConfig> server_config;
    std::size_t max_concurrent_handshakes = 256;
    rt::Duration handshake_timeout = std::chrono::seconds(10);
    rt::Duration first_byte_timeout = net::kDefaultFirstByteTimeout;
    TlsNetworkListener build() &&;
  };
  TlsNetworkListener(TlsNetworkListener &&) noexcept;
  ~TlsNetworkListener();
  rt::Poll<TlsStream> poll_accept(rt::Context &cx);
  rt::Task<TlsStream> accept();
  const std::shared_ptr<const TlsServerConfig> &server_config() const { return server_config_; }

 private:
  TlsNetworkListener() = default;
  std::unique_ptr<detail::HandshakeSet> handshakes_;
  std::shared_ptr<const TlsServerConfig> server_config_;
};

// The runtime's TCP listener as a StreamListener.
std::unique_ptr<StreamListener> tcp_stream_listener(rt::net::TcpListener listener);

}  // namespace wuk::tls
