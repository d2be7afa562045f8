#include "wuk/stream/dyn_network_connector.h"

#include "wuk/stream/dyn_network_acceptor.h"

#include <glib.h>

#include <algorithm>
#include "zul/core/ascii.hpp"

namespace wuk::transport {

namespace {
struct UriDeleter {
  void operator()(GUri *u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse(std::string_view url, GUriFlags flags) {
  const std::string text(url);
  return UriPtr(g_uri_parse(text.c_str(), flags, nullptr));
}
}  // namespace

SanitizedUrl::SanitizedUrl(std::string_view url) {
  UriPtr uri = parse(url, GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED));
  if (!uri || g_uri_get_password(uri.get()) == nullptr) {
    text_ = std::string(url);
    if (uri) return;
    // Not a URL we can take apart: hide everything between "://" and "@".
    const auto start = text_.find("://");
    const auto at = text_.find('@', start == std::string::npos ? 0 : start);
    if (start != std::string::npos && at != std::string::npos) {
      const auto colon = text_.find(':', start + 3);
      if (colon != std::string::npos && colon < at) text_.replace(colon + 1, at - colon - 1, "[REDACTED]");
    }
    return;
  }
  char *joined = g_uri_join_with_user(GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD),
                                      g_uri_get_scheme(uri.get()), g_uri_get_user(uri.get()), "[REDACTED]", nullptr,
                                      g_uri_get_host(uri.get()), g_uri_get_port(uri.get()), g_uri_get_path(uri.get()),
                                      g_uri_get_query(uri.get()), g_uri_get_fragment(uri.get()));
  text_ = joined;
  g_free(joined);
}

std::optional<std::string> url_scheme(std::string_view url) {
  const std::string text(url);
  char *scheme = g_uri_parse_scheme(text.c_str());
  if (!scheme) return std::nullopt;
  std::string out = zul::ascii_lower(scheme);
  g_free(scheme);
  return out;
}

std::string DynNetworkConnectorParseUrlError::text() const {
  if (auto *s = std::get_if<SchemeNotSupported>(&value_)) {
    return "cannot create connector: scheme not supported ('" + s->scheme + "')";
  }
  if (auto *w = std::get_if<WebSocketConfig>(&value_)) {
    return "cannot parse WebSocket config from url (url: '" + w->url.text() + "'): " + w->kind_text;
  }
  const auto &q = std::get<QuicConfig>(value_);
  return "cannot parse QUIC config from url (url: '" + q.url.text() + "'): " + q.kind_text;
}

DynNetworkConnector::DynNetworkConnector(Kind kind, std::unique_ptr<NetworkConnector> inner)
    : kind_(kind), inner_(std::move(inner)) {
  if (!inner_) panic("assertion failed: !inner.is_null()");
}

Result<DynNetworkConnector, DynNetworkConnectorParseUrlError> DynNetworkConnector::from_url(std::string_view url,
                                                                                            const Parsers &parsers) {
  const auto scheme = url_scheme(url).value_or(std::string());
  const bool quic = scheme == "quic";
  if (!quic && scheme != "wss") {
    return err(DynNetworkConnectorParseUrlError(DynNetworkConnectorParseUrlError::SchemeNotSupported{scheme}));
  }
  const auto &parser = quic ? parsers.quic : parsers.websocket;
  if (!parser) {
    return err(DynNetworkConnectorParseUrlError(DynNetworkConnectorParseUrlError::SchemeNotSupported{scheme}));
  }
  auto made = parser(url);
  if (made.is_err()) {
    if (quic) {
      return err(DynNetworkConnectorParseUrlError(
          DynNetworkConnectorParseUrlError::QuicConfig{made.error(), SanitizedUrl(url)}));
    }
    return err(DynNetworkConnectorParseUrlError(
        DynNetworkConnectorParseUrlError::WebSocketConfig{made.error(), SanitizedUrl(url)}));
  }
  if (made.value().kind() != (quic ? Kind::Quic : Kind::WebSocket))
    panic("assertion failed: the parser made a connector of the other kind");
  return std::move(made.value());
}

Result<DynNetworkConnector, ConnectorAlterError> with_identity(DynNetworkConnector c, Identity identity) {
  auto r = c.set_identity(std::move(identity));
  if (r.is_err()) return err(std::move(r.error()));
  return c;
}

Result<DynNetworkConnector, ConnectorAlterError> with_dangerous_with_no_validation(DynNetworkConnector c) {
  auto r = c.dangerous_with_no_validation();
  if (r.is_err()) return err(std::move(r.error()));
  return c;
}

DynNetworkAcceptor::DynNetworkAcceptor(Kind kind, std::unique_ptr<NetworkAcceptor> inner)
    : kind_(kind), inner_(std::move(inner)) {
  if (!inner_) panic("assertion failed: !inner.is_null()");
}

}  // namespace wuk::transport
