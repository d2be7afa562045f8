// What the client and server configuration builders share: which cipher
// suites the chosen protocol versions and transport can use.
#pragma once

#include <algorithm>
#include <vector>

#include "wuk/tls/cipher_suite.h"

namespace wuk::tls::detail {

// Whether the versions leave TLS 1.2 out.
inline bool only_tls13(const std::vector<TlsVersion> &versions) {
  return std::find(versions.begin(), versions.end(), TlsVersion::Tls12) == versions.end();
}

// The suites in their order, without the TLS 1.2 ones when only TLS 1.3 is
// spoken and without those QUIC cannot carry when the transport is QUIC.
inline std::vector<CipherSuite> ciphers_for(const std::vector<CipherSuite> &ciphers,
                                            const std::vector<TlsVersion> &versions, bool quic) {
  const bool only13 = only_tls13(versions);
  std::vector<CipherSuite> kept;
  for (const auto &c : ciphers)
    if ((!only13 || c.is_tls13()) && (!quic || c.supports_quic())) kept.push_back(c);
  return kept;
}

// Whether one of the suites belongs to one of the versions.
inline bool any_cipher_usable(const std::vector<CipherSuite> &ciphers, const std::vector<TlsVersion> &versions) {
  return std::any_of(ciphers.begin(), ciphers.end(), [&](const CipherSuite &c) {
    return std::find(versions.begin(), versions.end(), c.version()) != versions.end();
  });
}

}  // namespace wuk::tls::detail
