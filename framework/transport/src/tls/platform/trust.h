// Stand-in for the operating system's certificate trust evaluation: the
// system trust store through GnuTLS, with the chain, validity, purpose and
// server-name checks GnuTLS makes.
#pragma once

#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuk/tls/error.h"
#include "wuk/tls/server_name.h"

namespace wuk::tls::platform {

class PlatformVerifier {
 public:
  // Loads the system trust store (or the anchors set for tests).
  static std::shared_ptr<const PlatformVerifier> create();
  ~PlatformVerifier();
  // Accepts, or the TLS error describing why the chain is not trusted.
  std::optional<TlsError> verify(const std::vector<std::span<const std::uint8_t>> &chain,
                                 const ServerName &server_name) const;
  // The same check on a chain already parsed (`crts` the handles of `chain`).
  std::optional<TlsError> verify(const std::vector<gnutls_x509_crt_t> &crts,
                                 const std::vector<std::span<const std::uint8_t>> &chain,
                                 const ServerName &server_name) const;

 private:
  gnutls_x509_trust_list_t list_ = nullptr;
};

// Replaces the system trust store with the CA certificates of a PEM file for
// every platform verifier created afterwards; an empty path restores the
// system store. For tests only: no setting of the product reaches it.
void set_trust_anchors_for_testing(std::string pem_path);

// The error for a GnuTLS verification status: GnuTLS's description, the alert
// and the one reason it names (with the details read from the chain, end
// entity first, checked at `now`).
TlsError verification_error(unsigned status, const std::vector<std::span<const std::uint8_t>> &chain,
                            std::time_t now);
// The reason alone (no details).
CertificateErrorKind certificate_error_kind(unsigned status);

}  // namespace wuk::tls::platform
