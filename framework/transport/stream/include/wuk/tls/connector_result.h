// The certificate record of a connect outcome, for a certificate prompt:
// the accepted chain of a connected stream, the record a handshake error
// carries, or the chain an open-stream error carries.
#pragma once

#include <optional>

#include "wuk/runtime/panic.h"
#include "wuk/tls/verify_result.h"
#include "wuk/stream/error.h"

namespace wuk::tls {

std::optional<CertificateVerifyResult> parse_connector_result(const transport::ConnectorError &error);

// A connected stream: any stream that reports its peer's certificates.
template <class S>
  requires requires(const S &s) {
    { s.peer_certificates() } -> std::same_as<std::optional<CertificateChain>>;
  }
std::optional<CertificateVerifyResult> parse_connector_result(const S &connected) {
  auto chain = connected.peer_certificates();
  if (!chain) throw Panic("a connected stream always has its peer's certificates");
  return CertificateVerifyResult::accepted(std::move(*chain));
}

}  // namespace wuk::tls
