// The record of one server-certificate decision: accepted or the TLS error
// that rejected it, with the chain the server presented.
#pragma once

#include <string>

#include "wuk/runtime/result.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

struct CertificateVerifyResult {
  Result<Ok, TlsError> result;
  CertificateChain peer_certificate_chain;

  static CertificateVerifyResult accepted(CertificateChain chain) { return {Ok{}, std::move(chain)}; }
  static CertificateVerifyResult rejected(TlsError e, CertificateChain chain) {
    return {err(std::move(e)), std::move(chain)};
  }
  bool is_accepted() const { return result.is_ok(); }
  const TlsError *error() const { return result.is_ok() ? nullptr : &const_cast<Result<Ok, TlsError> &>(result).error(); }
  CertificateChain take_peer_certificate_chain() && { return std::move(peer_certificate_chain); }
  std::string debug() const;
};

}  // namespace wuk::tls
