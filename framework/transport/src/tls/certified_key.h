// The GnuTLS side of a certified key.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <vector>

#include "wuk/tls/identity.h"

namespace wuk::tls {

struct TlsCertifiedKey {
  std::vector<gnutls_pcert_st> pcerts;
  gnutls_privkey_t key = nullptr;
  ~TlsCertifiedKey();
};

}  // namespace wuk::tls
