// The client side: the client certificate resolver, the client TLS
// configuration with its typed builder, and the client handshake over a
// connected byte stream under a time limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wuk/runtime/runtime.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server_name.h"
#include "wuk/tls/server_verifier.h"
#include "wuk/tls/stream.h"

namespace wuk::tls {

// Holds the client's identity, if any, prepared once.
class ClientCertificateResolver {
 public:
  explicit ClientCertificateResolver(std::optional<Identity> identity);
  std::optional<CertificateChain> certificate_chain() const;
  bool has_certs() const { return certified_key_ != nullptr; }
  // What to present for a certificate request: the identity, or nothing
  // when there is none or when the server named acceptable issuers and the
  // chain matches none of them. Issuers are DER distinguished names,
  // schemes the TLS library's signature algorithm numbers.
  const CertifiedKey *resolve(const std::vector<std::vector<std::uint8_t>> &acceptable_issuers,
                              const std::vector<int> &sigschemes) const;
  std::string debug() const;

 private:
  std::shared_ptr<const CertifiedKey> certified_key_;
};

struct InvalidTlsClientConfig {
  std::string reason;
  std::string display() const { return "invalid client TLS configuration: " + reason; }
  std::string debug() const { return "InvalidTlsClientConfig(" + reason + ")"; }
};

namespace detail {
struct ClientConfigImpl;
}

class TlsClientConfig {
 public:
  const std::vector<TlsVersion> &versions() const { return versions_; }
  std::vector<CipherSuite> ciphers() const { return ciphers_; }
  const std::vector<std::vector<std::uint8_t>> &alpn() const { return alpn_; }
  bool is_fips() const;
  std::optional<CertificateChain> identity_certificate_chain() const { return resolver_->certificate_chain(); }
  const std::shared_ptr<ServerCertificateVerifier> &verifier() const { return verifier_; }
  const std::shared_ptr<const ClientCertificateResolver> &resolver() const { return resolver_; }
  bool key_log() const { return key_log_; }
  bool sni() const { return sni_; }
  void log() const;
  std::string display_ciphers() const;
  std::string display_supported_versions() const;
  std::string display_supported_alpn() const;
  std::string display_identity() const;
  // The TLS library's side, for the handshake.
  const detail::ClientConfigImpl &tls() const { return *impl_; }

 private:
  friend class TlsClientConfigBuilder;
  std::vector<TlsVersion> versions_;
  std::vector<CipherSuite> ciphers_;
  std::vector<std::vector<std::uint8_t>> alpn_;
  std::shared_ptr<ServerCertificateVerifier> verifier_;
  std::shared_ptr<const ClientCertificateResolver> resolver_;
  std::shared_ptr<detail::ClientConfigImpl> impl_;
  bool key_log_ = false;
  bool sni_ = true;
};

class TlsClientConfigBuilder {
 public:
  class Ready {
   public:
    template <class Seq>
    Ready with_alpn(const Seq &protocols) && {
      alpn_.clear();
      for (const auto &p : protocols) alpn_.emplace_back(std::begin(p), std::end(p));
      return std::move(*this);
    }
    Ready with_identity(std::optional<Identity> identity) && {
      identity_ = std::move(identity);  // the replaced key is wiped as it goes
      return std::move(*this);
    }
    // A debugging aid: secrets appended to the file named by SSLKEYLOGFILE.
    Ready with_key_log_for_debugging(bool on) && {
      key_log_ = on;
      return std::move(*this);
    }
    Result<std::shared_ptr<const TlsClientConfig>, InvalidTlsClientConfig> build() &&;
    const std::vector<CipherSuite> &ciphers() const { return ciphers_; }

   private:
    friend class TlsClientConfigBuilder;
    std::vector<TlsVersion> versions_;
    std::vector<CipherSuite> ciphers_;
    std::vector<std::vector<std::uint8_t>> alpn_;
    std::shared_ptr<ServerCertificateVerifier> verifier_;
    std::optional<Identity> identity_;
    bool key_log_ = false;
    bool sni_ = true;
  };
  class WantsCiphers {
   public:
    Ready with_default_ciphers() && { return std::move(*this).with_ciphers(default_ciphers()); }
    Ready with_ciphers(const std::vector<CipherSuite> &ciphers) &&;
    Ready with_ciphers(CipherSuite c) && { return std::move(*this).with_ciphers(std::vector{c}); }
    bool is_only_tls13() const;

   private:
    friend class TlsClientConfigBuilder;
    std::vector<TlsVersion> versions_;
    std::shared_ptr<ServerCertificateVerifier> verifier_;
    bool quic_ = false;
  };
  class WantsVersions {
   public:
    WantsCiphers with_default_tls_version() && { return make({TlsVersion::Tls12, TlsVersion::Tls13}, false); }
    WantsCiphers with_tls12_and_tls13() && { return std::move(*this).with_default_tls_version(); }
    WantsCiphers with_only_tls13() && { return make({TlsVersion::Tls13}, false); }
    WantsCiphers with_quic() && { return make({TlsVersion::Tls13}, true); }

   private:
    friend class TlsClientConfigBuilder;
    WantsCiphers make(std::vector<TlsVersion> v, bool quic);
    std::shared_ptr<ServerCertificateVerifier> verifier_;
  };
  static WantsVersions create(std::shared_ptr<ServerCertificateVerifier> verifier) {
    WantsVersions w;
    w.verifier_ = std::move(verifier);
    return w;
  }
};

// The error of a client handshake.
struct ConnectTlsError {
  enum class Kind { IO, Tls } kind;
  IoError io;
  TlsError tls;
  static ConnectTlsError with_io(IoError e);
  std::string display() const;
  std::string debug() const;
};

// The client handshake over a connected stream, under a time limit.
rt::Task<Result<TlsStream, ConnectTlsError>> connect_tls_stream(std::unique_ptr<ByteStream> stream,
                                                                std::shared_ptr<const TlsClientConfig> config,
                                                                ServerName server_name, rt::Duration timeout);

}  // namespace wuk::tls
