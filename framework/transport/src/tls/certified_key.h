// The GnuTLS side of a certified key.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <quzlc/gnutls/private_key.h>

#include <vector>

#include "wuk/tls/identity.h"

namespace wuk::tls {

struct TlsCertifiedKey {
  std::vector<gnutls_pcert_st> pcerts;
  // A GnuTLS external key signing through our crypto library (RSA, ECDSA
  // P-256/384/521, Ed25519), or GnuTLS's own import for other key types.
  gnutls_privkey_t key = nullptr;
  quzlc::gnutls::KeyProvider provider = quzlc::gnutls::KeyProvider::kGnuTls;
  ~TlsCertifiedKey();
};

}  // namespace wuk::tls
