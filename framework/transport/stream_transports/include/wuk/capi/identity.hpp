// WukIdentity and WukClientAuth for code linked with the transport (the
// server-side configurations that consume them).
#pragma once

#include <wuk/wuk-identity.h>

#include <vector>

#include "wuk/tls/certificate.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/identity.h"

namespace wuk::capi {

// The client-certificate settings of a server-side configuration.
struct ClientAuthConfig {
  std::vector<tls::Certificate> trusted_roots;       // in file order
  std::vector<tls::CertificateRevocationList> crls;  // in file order; may be empty
  std::vector<tls::Digest> trusted_digests;          // in insertion order
};

// A new object (transfer full) holding the identity.
WukIdentity *identity_from(tls::Identity identity);
// Takes the identity out of the object; the caller keeps its reference. A
// second taking stops the process ("identity is always set at construction
// and consumed at most once").
tls::Identity identity_take(WukIdentity *identity);

// Takes the configuration out of the object; the caller keeps its reference.
// A second taking stops the process ("config is always set at construction
// and consumed at most once").
ClientAuthConfig client_auth_take(WukClientAuth *client_auth);

}  // namespace wuk::capi
