// Stand-in for the operating system's certificate trust evaluation: the
// system trust store through GnuTLS, with the chain, validity, purpose and
// server-name checks GnuTLS makes.
#pragma once

#include <gnutls/x509.h>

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

 private:
  gnutls_x509_trust_list_t list_ = nullptr;
};

// Replaces the system trust store with the CA certificates of a PEM file for
// every platform verifier created afterwards; an empty path restores the
// system store. For tests only: no setting of the product reaches it.
void set_trust_anchors_for_testing(std::string pem_path);

// The text and the alert of a GnuTLS verification status.
TlsError verification_error(unsigned status);

}  // namespace wuk::tls::platform
