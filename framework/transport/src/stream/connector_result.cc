#include "wuk/tls/connector_result.h"

namespace wuk::tls {

std::optional<CertificateVerifyResult> parse_connector_result(const transport::ConnectorError &error) {
  const auto &v = error.value();
  if (auto *h = std::get_if<transport::HandshakeError>(&v)) {
    if (const auto *r = h->certificate_verify_result()) return *r;
    return std::nullopt;
  }
  if (auto *o = std::get_if<transport::OpenStreamError>(&v)) {
    if (o->peer_certificate_chain()) return CertificateVerifyResult::accepted(*o->peer_certificate_chain());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace wuk::tls
