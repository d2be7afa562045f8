// TLS identities: a certificate chain with the private key of its leaf,
// loaded from PEM files or generated self-signed for the local host, and the
// certified key: an identity prepared once for the TLS library and shared by
// every handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

struct ifaddrs;

#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/private_key.h"
#include "wuk/tls/server_name.h"

namespace wuk::tls {

struct IdentityPemLoadError {
  enum class Kind { Certificate = 1, KeyFile = 2, KeyPem = 3 } kind;
  std::optional<CertPemLoadFileError> certificate;
  std::string key_path, io_text;
  std::optional<InvalidKeyPemError> key;
  std::string display() const;
};
GError *to_gerror(const IdentityPemLoadError &e);  // WukTlsError code 0 (chain) or 1 (key)

class Identity {
 public:
  Identity(CertificateChain chain, PrivateKey key) : chain_(std::move(chain)), key_(std::move(key)) {}
  Identity(Identity &&) noexcept = default;
  Identity &operator=(Identity &&) noexcept = default;

  static rt::Task<Result<Identity, IdentityPemLoadError>> load_pemfiles(std::string cert_path, std::string key_path);
  Identity clone_identity() const { return Identity(chain_, key_.clone_key()); }
  const CertificateChain &chain() const { return chain_; }
  const PrivateKey &private_key() const { return key_; }
  PrivateKey take_private_key() && { return std::move(key_); }

 private:
  CertificateChain chain_;
  PrivateKey key_;
};

// The TLS library's form of an identity (certificates and loaded key).
struct TlsCertifiedKey;

// An identity prepared once; immutable and shared by every handshake.
class CertifiedKey {
 public:
  // Never fails; a key that does not match its certificate is logged as a
  // warning ("CertifiedKey built with mismatched identity: {}").
  static std::shared_ptr<const CertifiedKey> create(Identity identity);
  const CertificateChain &certificate_chain() const { return *chain_; }
  const TlsCertifiedKey &tls() const { return *tls_; }
  // The signing key's algorithm ("ECDSA", "RSA", ...).
  std::string algorithm_name() const;
  std::string debug() const;

 private:
  CertifiedKey() = default;
  std::optional<ServerName> server_name_;
  std::shared_ptr<const CertificateChain> chain_;
  std::shared_ptr<TlsCertifiedKey> tls_;
};

// A date-time in UTC to the nanosecond.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The end of validity falls past the year 9999.
struct ValidityOverflowError {
  std::string display() const { return "certificate validity ends after the year 9999"; }
};

// Self-signed identity for the local host: four steps, each taken once and
// in order.
class SelfSignedIdentityBuilder {
 public:
  class ReadyToBuild {
   public:
    Identity build() &&;
    const std::vector<ServerName> &names() const { return names_; }
    UtcTime not_before() const { return not_before_; }
    UtcTime not_after() const { return not_after_; }

   private:
    friend class SelfSignedIdentityBuilder;
    std::vector<ServerName> names_;
    UtcTime not_before_, not_after_;
  };
  class WantsNotAfter {
   public:
    Result<ReadyToBuild, ValidityOverflowError> with_offset(rt::Duration offset) && {
      if (offset.count() < 0) return err(ValidityOverflowError{});
      return std::move(*this).with_offset_parts(offset.count() / 1'000'000'000,
                                                static_cast<std::uint32_t>(offset.count() % 1'000'000'000));
    }
    // Days are counted in seconds: far offsets do not fit a nanosecond duration.
    Result<ReadyToBuild, ValidityOverflowError> with_offset_days(std::uint32_t days) && {
      return std::move(*this).with_offset_parts(std::int64_t{days} * 86400, 0);
    }

   private:
    Result<ReadyToBuild, ValidityOverflowError> with_offset_parts(std::int64_t seconds, std::uint32_t nanos) &&;
    friend class SelfSignedIdentityBuilder;
    std::vector<ServerName> names_;
    UtcTime not_before_;
  };
  class WantsValidityPeriod {
   public:
    WantsNotAfter with_not_before_now_utc() &&;
    // For tests and callers with their own clock.
    WantsNotAfter with_not_before(UtcTime t) &&;

   private:
    friend class SelfSignedIdentityBuilder;
    std::vector<ServerName> names_;
  };

  // Why the host's names could not be read: the system error when a call
  // failed (its errno, so that a caller can say what kind of failure it
  // was), 0 for a host name that is no name.
  struct HostNamesError {
    int system_error = 0;
    std::string message;
  };
  // The system calls the host's names come from, replaceable by a test.
  struct HostNameSources {
    int (*host_name)(char *name, std::size_t length) = nullptr;  // gethostname
    int (*interfaces)(struct ifaddrs **list) = nullptr;         // getifaddrs
  };
  // The host name, then every address of every interface.
  static Result<WantsValidityPeriod, HostNamesError> with_host_subject_alt_names();
  static Result<WantsValidityPeriod, HostNamesError> with_host_subject_alt_names(HostNameSources sources);
  static WantsValidityPeriod with_subject_alt_names(std::vector<ServerName> names);
};

// The host's names not read: a failed system call gives the GIO error of its
// kind (G_IO_ERROR_PERMISSION_DENIED for EACCES, ...), a host name that is
// no name G_IO_ERROR_FAILED; the message is the failure's text.
GError *host_names_gerror(const SelfSignedIdentityBuilder::HostNamesError &e);

}  // namespace wuk::tls
