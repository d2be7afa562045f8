// What a failed QUIC connection means to the connector's caller: a TLS
// alert (CRYPTO_ERROR) is a handshake error carrying the alert and the
// verifier's latest result; every other connection error leaves the server
// unreachable, with the library's words as the reason.
#pragma once

#include <optional>

#include "quic/error.h"
#include "wuk/stream/error.h"

namespace wuk::quic {

transport::ConnectorError connector_error_from_connection_error(const ::quic::connection::Error &e,
                                                                std::optional<tls::CertificateVerifyResult> verify);

}  // namespace wuk::quic
