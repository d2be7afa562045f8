// The server-certificate verifier of every TLS client handshake: a chain is
// accepted when the platform trust check accepts it, or when the end-entity
// certificate's SHA-256 fingerprint was pinned for the host being connected
// to. Each handshake works on its own copy, which keeps the latest outcome.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "wuk/runtime/result.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/error.h"
#include "wuk/tls/server_name.h"
#include "wuk/tls/verify_result.h"
#include "wuk/transport/log.h"

namespace wuk::tls {

namespace detail {
struct InnerVerifier;
}

class ServerCertificateVerifier {
 public:
  class ReadyWithValidation;
  class ReadyWithoutValidation;

  ServerCertificateVerifier clone_for_handshake() const;
  std::shared_ptr<ServerCertificateVerifier> into_arc() && {
    return std::make_shared<ServerCertificateVerifier>(std::move(*this));
  }
  std::optional<CertificateVerifyResult> latest_verification_result() const;
  bool is_validating() const;

  // The decision on the chain a server presented (DER, end entity first).
  Result<Ok, TlsError> verify_server_cert(std::span<const std::uint8_t> end_entity,
                                          const std::vector<std::span<const std::uint8_t>> &intermediates,
                                          const ServerName &server_name, std::span<const std::uint8_t> ocsp,
                                          std::time_t now);
  // The DEBUG line of a handshake signature check; the TLS library checks
  // handshake signatures itself, in both modes.
  void log_signature_check(bool tls13, const std::string &scheme) const;
  std::string debug() const;

  ServerCertificateVerifier(ServerCertificateVerifier &&o) noexcept;
  ServerCertificateVerifier &operator=(ServerCertificateVerifier &&) = delete;

 private:
  ServerCertificateVerifier(std::shared_ptr<transport::Span> span, std::shared_ptr<const detail::InnerVerifier> inner)
      : span_(std::move(span)), inner_(std::move(inner)) {}
  std::shared_ptr<transport::Span> span_;
  std::shared_ptr<const detail::InnerVerifier> inner_;
  mutable std::shared_mutex lock_;
  std::optional<CertificateVerifyResult> latest_verify_;
  friend class ReadyWithValidation;
  friend class ReadyWithoutValidation;
};

class ServerCertificateVerifier::ReadyWithValidation {
 public:
  // Pins are keyed by host: a fingerprint trusted for one host is never
  // consulted for another.
  ReadyWithValidation with_trusted_certificate(const ServerName &host, Digest d) &&;
  ReadyWithValidation with_trusted_certificates(const ServerName &host, const std::vector<Digest> &ds) &&;
  ReadyWithValidation with_trusted_certificates(const ServerName &host, const std::optional<Digest> &d) &&;
  ReadyWithValidation with_span(std::shared_ptr<transport::Span> span) &&;
  // Loads the platform trust store: run it on a blocking thread.
  ServerCertificateVerifier build() &&;

 private:
  std::shared_ptr<transport::Span> span_ = transport::Span::disabled();
  std::vector<std::pair<std::string, Digest>> trusted_;
  friend struct ServerCertificateVerifierBuilder;
};

class ServerCertificateVerifier::ReadyWithoutValidation {
 public:
  ReadyWithoutValidation with_span(std::shared_ptr<transport::Span> span) &&;
  ServerCertificateVerifier build() &&;

 private:
  std::shared_ptr<transport::Span> span_ = transport::Span::disabled();
};

struct ServerCertificateVerifierBuilder {
  static ServerCertificateVerifier::ReadyWithValidation with_validation() { return {}; }
  // Every certificate is accepted (handshake signatures are still checked).
  // Reachable from code only: no URL, file or environment setting leads here.
  static ServerCertificateVerifier::ReadyWithoutValidation without_validation() { return {}; }
};

}  // namespace wuk::tls
