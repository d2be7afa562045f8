// Pieces of the connector, the factory of one connection's transport
// streams: the WebSocket endpoint path and the certificate problem flags
// reported after a refused server certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <wuk/tls/error.h>
#include <wuk/websocket/connector.h>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>

namespace zul::session {

// The WebSocket endpoint path: the web URL path (empty or starting with "/",
// never ending with "/"; the client normalises it) followed by "/ws".
wuk::websocket::WebSocketUrlPath websocket_url_path(std::optional<std::string_view> path);

// The digest the store holds for the host (the certificate the user
// accepted earlier), or none; none without a store.
std::optional<wuk::tls::Digest> trusted_certificate_by_hostname(const CertificateStore *store,
                                                                std::string_view host);

// Why a server certificate was refused, as exactly one flag: from the
// verification error of the certificate check, or from the alert the server
// sent; GENERIC_ERROR for anything else.
CertificateFlags certificate_flags_for(const wuk::tls::TlsError &error);

}  // namespace zul::session
