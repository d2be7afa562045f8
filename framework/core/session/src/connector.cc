/*
 * Builds a connector for one server, over QUIC or WebSocket, and opens streams through it for GLib
 * callers. Settings pass from create_async into build_connector, which resolves the address and,
 * for the WebSocket, the proxy, and then calls one of two builders that return a shared Inner. A
 * connect that isn't cancelled rewrites the peer cell in that Inner before it reports, so
 * peer_certificate describes the latest attempt to finish, refused ones included. Both transports
 * turn a pinned certificate that has expired since it was trusted into a TLS error. Each finish
 * function takes only results of its own async function.
 */
#include <zul/session/connector.hpp>

#include <type_traits>
#include <utility>
#include <variant>

#include <wuk/wuk-stream.h>
#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>
#include <zul/session/status.hpp>

#include "wuk/capi/bridge.hpp"
#include "wuk/capi/network_stream.hpp"
#include "wuk/capi/probe.hpp"
#include "wuk/net/dns.h"
#include "wuk/tls/connector_result.h"
#include "wuk/tls/private_key.h"

namespace zul::session {
namespace {

constexpr std::string_view kConnectorTarget = "ZUL:connector";

// TLS alert descriptions (RFC 8446) the flags distinguish.
constexpr std::uint8_t kBadCertificate = 42;
constexpr std::uint8_t kCertificateRevoked = 44;
constexpr std::uint8_t kCertificateExpired = 45;
constexpr std::uint8_t kUnknownCa = 48;
constexpr std::uint8_t kInsufficientSecurity = 71;

// Takes over the error, which must not be freed elsewhere afterwards.
wuk::capi::GErrorPtr owned(GError *e) { return wuk::capi::GErrorPtr(e); }

}  // namespace

// Shared by the copies of a Connector and by connects under way. The transport therefore outlives
// a Connector dropped in the middle of a connect, and a certificate seen through one copy shows in
// peer_certificate of the others.
struct Connector::Inner {
  // Exactly one transport connector.
  std::shared_ptr<wuk::websocket::WebSocketConnector> websocket;
  // An owned reference, given up in the destructor. Null means the WebSocket is in use: kind_name
  // and connect_async choose by this pointer.
  WukQuicConnector *quic = nullptr;
  // The certificate cell: written when a connect completes, read by
  // peer_certificate; both on the owning main context.
  PeerCertificate peer;
  // The trust record whose certificate the transport takes, if any.
  std::optional<HostData> pin;

  ~Inner() {
    if (quic) g_object_unref(quic);
    // The transport connector's verifier and timers belong to the runtime.
    auto guard = wuk::rt::runtime().enter();
    // Reset by hand while the guard is held. Members are destroyed only after the destructor's
    // body, when the guard has already left the runtime.
    websocket.reset();
  }
};

// ---- pieces -----------------------------------------------------------------

std::optional<std::vector<wuk::capi::ApplicationProtocol>> supported_alpn(std::optional<std::string_view> text) {
  // Reads a comma-separated list, keeping its order and any duplicates. No text, an empty list and
  // an unknown name all give nullopt, and the QUIC builder then sets no protocols on its config.
  if (!text) return std::nullopt;
  std::vector<wuk::capi::ApplicationProtocol> list;
  std::string_view rest = *text;
  while (true) {
    // With "Fwx10, WukProbe" the first round takes "Fwx10" and the second " WukProbe", which is
    // trimmed. In that second round find gives npos, so substr takes the whole rest and the loop
    // ends after it.
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && g_ascii_isspace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && g_ascii_isspace(piece.back())) piece.remove_suffix(1);
    // Empty pieces are skipped, so "Fwx10,," gives the same list as "Fwx10".
    if (!piece.empty()) {
      if (piece == "Zul20Basic") {
        list.push_back(wuk::capi::ApplicationProtocol::Zul20Basic);
      } else if (piece == "Fwx10") {
        list.push_back(wuk::capi::ApplicationProtocol::Fwx10);
      } else if (piece == "WukProbe") {
        list.push_back(wuk::capi::ApplicationProtocol::WukProbe);
      } else {
        // One unknown name discards the names already read as well: "Fwx10,abc" counts as no
        // setting, not as Fwx10 alone.
        ZUL_LOG_WARN(kConnectorTarget, "Ignoring the configured ALPN versions '{}': {}", *text,
                     fmt::format("cannot parse ALPN ('{}')", piece));
        return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (list.empty()) return std::nullopt;
  return list;
}

// Appends "/ws" to the configured prefix: no path gives "/ws", "/zul" gives "/zul/ws". A lone "/"
// is refused because it also ends with "/". A bad path goes to zul::fatal and not into an error
// for the caller of create_async.
wuk::websocket::WebSocketUrlPath websocket_url_path(std::optional<std::string_view> path) {
  std::string text(path.value_or(std::string_view{}));
  if ((!text.empty() && text.front() != '/') || (!text.empty() && text.back() == '/'))
    zul::fatal("the web URL path must be empty or start with '/' and not end with '/': '" + text + "'");
  text += "/ws";
  auto parsed = wuk::websocket::WebSocketUrlPath::create(text);
  if (parsed.is_err()) zul::fatal(parsed.error().display());
  return std::move(parsed).value();
}

std::optional<wuk::tls::Digest> trusted_certificate_by_hostname(const CertificateStore *store,
                                                                std::string_view host) {
  // Having no store is an ordinary case and reads as no trusted certificate, here and in the two
  // lookups below.
  if (store == nullptr) return std::nullopt;
  return store->lookup_digest_by_hostname(host);
}

std::optional<wuk::tls::Digest> trusted_certificate(const CertificateStore *store, std::string_view host,
                                                    std::uint16_t port) {
  if (store == nullptr) return std::nullopt;
  return store->lookup_digest(host, port);
}

std::optional<HostData> pinned_record(const CertificateStore *store, std::string_view host, std::uint16_t port,
                                      std::uint16_t web_port) {
  if (store == nullptr) return std::nullopt;
  return store->lookup_record(host, port, web_port);
}

// Takes the flags from the most exact source the error has: the status of the local check, then
// the alert that check chose, then the alert the server sent. A source that is present returns by
// itself, so the order decides when several are set. cell_of stores the result beside the
// certificate.
CertificateFlags certificate_flags_for(const wuk::tls::TlsError &error) {
  // The verification status of our own check names the problem.
  if (error.invalid_certificate) {
    using K = wuk::tls::CertificateErrorKind;
    switch (error.invalid_certificate->kind) {
      case K::Expired: return CertificateFlags(CertificateFlags::EXPIRED);
      case K::NotValidYet: return CertificateFlags(CertificateFlags::NOT_ACTIVATED);
      case K::Revoked: return CertificateFlags(CertificateFlags::REVOKED);
      case K::UnknownIssuer: return CertificateFlags(CertificateFlags::UNKNOWN_CA);
      case K::BadSignature: return CertificateFlags(CertificateFlags::INSECURE);
      // A weak algorithm is told apart from one we cannot check by its details.
      case K::UnsupportedSignatureAlgorithm:
        return CertificateFlags(error.invalid_certificate->details ? CertificateFlags::INSECURE
                                                                   : CertificateFlags::GENERIC_ERROR);
      case K::NotValidForName: return CertificateFlags(CertificateFlags::BAD_IDENTITY);
      default: return CertificateFlags(CertificateFlags::GENERIC_ERROR);
    }
  }
  // Without a status, the alert our check chose for the certificate.
  if (error.invalid_certificate_alert) {
    // Fewer codes are told apart here than for a received alert: 42 and 71 give GENERIC_ERROR on
    // this path, but BAD_IDENTITY and INSECURE when the server sent them.
    switch (error.invalid_certificate_alert->code) {
      case kCertificateRevoked: return CertificateFlags(CertificateFlags::REVOKED);
      case kCertificateExpired: return CertificateFlags(CertificateFlags::EXPIRED);
      case kUnknownCa: return CertificateFlags(CertificateFlags::UNKNOWN_CA);
      default: return CertificateFlags(CertificateFlags::GENERIC_ERROR);
    }
  }
  if (error.received_alert) {
    switch (error.received_alert->code) {
      case kBadCertificate: return CertificateFlags(CertificateFlags::BAD_IDENTITY);
      case kCertificateRevoked: return CertificateFlags(CertificateFlags::REVOKED);
      case kCertificateExpired: return CertificateFlags(CertificateFlags::EXPIRED);
      case kUnknownCa: return CertificateFlags(CertificateFlags::UNKNOWN_CA);
      case kInsufficientSecurity: return CertificateFlags(CertificateFlags::INSECURE);
      default: return CertificateFlags(CertificateFlags::GENERIC_ERROR);
    }
  }
  // A failure with neither status nor alert still gets a flag, which keeps it distinct from an
  // accepted certificate, for which cell_of sets none.
  return CertificateFlags(CertificateFlags::GENERIC_ERROR);
}

// Ends with either addr or error set; callers test addr and pass error on if it is empty. Only the
// first address of the answer is used, so there is no second try with another one.
wuk::rt::Task<ResolvedAddr> resolve_addr(wuk::net::Endpoint endpoint) {
  auto lookup = wuk::capi::lookup_socket_address_by_endpoint_default_resolver(endpoint);
  auto found = co_await std::move(lookup);
  ResolvedAddr out;
  if (found.is_ok() && !found.value().empty()) {
    out.addr = found.value().front();
    co_return out;
  }
  if (found.is_ok()) {
    // A resolver that answers with no address has failed to resolve.
    ZUL_LOG_DEBUG(kConnectorTarget, "Domain lookup of '{}' failed: {}", endpoint.to_string(), "no address");
    out.error = owned(g_error_new(G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, "no address for '%s'",
                                  endpoint.to_string().c_str()));
    co_return out;
  }
  ZUL_LOG_DEBUG(kConnectorTarget, "Domain lookup of '{}' failed: {}", endpoint.to_string(), found.error().display());
  out.error = owned(wuk::net::to_gerror(found.error()));
  co_return out;
}

// Has three outcomes: error set, config set, or neither, which means a direct connection.
// build_connector resolves the server itself only in the third case.
wuk::rt::Task<ProxyConfigOutcome> build_proxy_config(Proxy proxy, wuk::net::Endpoint server) {
  ProxyConfigOutcome out;
  switch (proxy.type()) {
    case ProxyType::None:
      co_return out;
    case ProxyType::System: {
      auto detect = wuk::net::ProxyConfig::detect_from_system_with_default_resolver(server);
      auto found = co_await std::move(detect);
      if (found.is_err()) {
        out.error = owned(wuk::net::to_gerror(found.error()));
        co_return out;
      }
      // Detection can succeed without finding a proxy; config then stays empty and the connection
      // is direct.
      if (found.value()) out.config.emplace(std::move(*found.value()));
      co_return out;
    }
    case ProxyType::Http:
    case ProxyType::Https:
    case ProxyType::Socksv5:
      break;
  }
  // An explicit proxy without a host means a direct connection.
  if (!proxy.host()) co_return out;
  auto name = wuk::net::ServerName::parse(*proxy.host());
  if (name.is_err()) {
    out.error = owned(wuk::net::to_gerror(name.error()));
    co_return out;
  }
  wuk::net::Endpoint endpoint(std::move(name).value(), proxy.port());
  // Works on a copy of the endpoint, since the builder below needs the proxy's name as well as its
  // resolved address.
  auto resolving = resolve_addr(endpoint);
  ResolvedAddr resolved = co_await std::move(resolving);
  if (!resolved.addr) {
    out.error = std::move(resolved.error);
    co_return out;
  }
  std::optional<wuk::net::ProxyCredentials> credentials;
  // The username decides: a password without one is ignored, and a username without a password
  // goes with an empty one.
  if (proxy.username()) {
    // The password passes only through wiped memory from here on.
    auto c = wuk::net::ProxyCredentials::with_username_and_password(
        *proxy.username(), wuk::tls::secret_string(proxy.password().value_or(std::string())));
    if (c.is_err()) {
      out.error = owned(wuk::net::to_gerror(c.error()));
      co_return out;
    }
    credentials.emplace(std::move(c).value());
  }
  // None and System have returned above, so what is neither Http nor Https here is Socksv5.
  wuk::net::ProxyProtocol protocol = proxy.type() == ProxyType::Http    ? wuk::net::ProxyProtocol::Http
                                     : proxy.type() == ProxyType::Https ? wuk::net::ProxyProtocol::Https
                                                                        : wuk::net::ProxyProtocol::Socks5;
  out.config.emplace(wuk::net::ProxyConfig::builder(protocol, std::move(endpoint), *resolved.addr)
                         .with_proxy_credentials(std::move(credentials)));
  co_return out;
}

// ---- building ---------------------------------------------------------------

namespace {

// Holds either inner or error. create_async takes a null inner as the failure and releases error
// into the outcome, so a failed build must carry one.
struct Built {
  std::shared_ptr<Connector::Inner> inner;
  wuk::capi::GErrorPtr error;
};

Built connector_failed(GError *e) { return Built{nullptr, owned(e)}; }
Built connector_failed(wuk::capi::GErrorPtr e) { return Built{nullptr, std::move(e)}; }

// A QUIC connector through the transport's C settings object.
constexpr std::uint64_t kQuicReceiveBufferSize = 6'291'456;

// Fills a settings object with the pin, the buffer size and the protocols, and creates the
// connector from it last. The config gets both the resolved address and the server's name.
Built build_quic_connector(const ConnectorSettings &s, const wuk::net::Endpoint &endpoint,
                           const wuk::net::SocketAddr &addr) {
  const std::string host = endpoint.server_name().to_string();
  GInetAddress *ip = g_inet_address_new_from_string(addr.ip().to_string().c_str());
  GSocketAddress *remote = g_inet_socket_address_new(ip, addr.port());
  // The socket address holds a reference of its own, so the local one can go at once.
  g_object_unref(ip);
  WukQuicConnectorConfig *config = wuk_quic_connector_config_new(G_INET_SOCKET_ADDRESS(remote), host.c_str());
  g_object_unref(remote);
  GError *error = nullptr;
  const CertificateStore *store = s.certificate_store ? &*s.certificate_store : nullptr;
  // The lookup uses the server's name as configured, not the address found for it, so a record
  // still matches after the server has moved to another address.
  const std::optional<HostData> pin = pinned_record(store, host, addr.port(), s.web_port);
  if (pin) {
    auto digest = wuk::tls::Digest::from_str_fmt(pin->fingerprint, wuk::tls::DigestFormat::Hex);
    // The record's fingerprint is read as plain hex, while the config is given the form with
    // colons: "ab12" against "ab:12".
    std::string text = digest.value().fmt(wuk::tls::DigestFormat::ColonHex);
    if (!wuk_quic_connector_config_add_trusted_certificate(config, text.c_str(), &error)) {
      g_object_unref(config);
      return connector_failed(error);
    }
  }
  // The QUIC socket's receive buffer: 6 MiB (what the system grants of it).
  wuk::capi::quic_connector_config_set_receive_buffer_size(config, kQuicReceiveBufferSize);
  if (auto alpns = supported_alpn(s.alpn_versions)) {
    // The config takes a single text, so the parsed protocols are joined again, now without the
    // spaces and empty pieces the setting may have had.
    std::string csl;
    for (auto p : *alpns) {
      if (!csl.empty()) csl += ",";
      csl += wuk::capi::to_name(p);
    }
    if (!wuk_quic_connector_config_set_supported_alpns(config, csl.c_str(), &error)) {
      g_object_unref(config);
      return connector_failed(error);
    }
  }
  WukQuicConnector *connector = wuk_quic_connector_new(config, &error);
  if (!connector) return connector_failed(error);
  auto inner = std::make_shared<Connector::Inner>();
  inner->quic = connector;
  // Kept so that expired_since_pinned can compare it with the certificate seen at each connect.
  inner->pin = pin;
  return Built{std::move(inner), nullptr};
}

// When proxy is empty, direct must hold a value. build_connector ensures this by returning early
// if the server's lookup fails.
Built build_websocket_connector(const ConnectorSettings &s, wuk::net::Endpoint endpoint,
                                std::optional<wuk::net::SocketAddr> direct, std::optional<wuk::net::ProxyConfig> proxy) {
  const std::string host = endpoint.server_name().to_string();
  wuk::websocket::Destination destination =
      proxy ? wuk::websocket::Destination(wuk::websocket::ProxyDestination{std::move(*proxy), endpoint.port()})
            : wuk::websocket::Destination(wuk::websocket::DirectDestination{*direct});
  auto ready = wuk::websocket::WebSocketConnectorConfigBuilder::create(std::move(destination), endpoint.server_name())
                   .with_path(websocket_url_path(s.web_url_path));
  const CertificateStore *store = s.certificate_store ? &*s.certificate_store : nullptr;
  const std::optional<HostData> pin = pinned_record(store, host, endpoint.port());
  if (pin)
    ready = std::move(ready).with_trusted_certificate(
        wuk::tls::Digest::from_str_fmt(pin->fingerprint, wuk::tls::DigestFormat::Hex).value());
  // A with_ call consumes the builder and returns the changed one, so its result must be assigned
  // back to ready.
  if (s.connect_timeout) ready = std::move(ready).with_connect_timeout(*s.connect_timeout);
  auto config = std::move(ready).build();
  if (config.is_err())
    return connector_failed(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, config.error().display().c_str()));
  auto inner = std::make_shared<Connector::Inner>();
  inner->websocket = std::make_shared<wuk::websocket::WebSocketConnector>(std::move(config).value());
  inner->pin = pin;
  return Built{std::move(inner), nullptr};
}

// Forms the endpoint, resolves what the transport needs and hands over to a builder; a failed step
// returns at once with its error. The settings come by value because the coroutine is suspended
// during lookups, when a reference could dangle.
wuk::rt::Task<Built> build_connector(ConnectorSettings s) {
  // An IPv6 host carries its brackets; a bare one (a connection file's
  // "host=::1") gets them, else its last group would read as the port.
  const bool bare_ipv6 = !s.host.starts_with('[') && s.host.find(':') != std::string::npos &&
                         wuk::net::IpAddr::parse(s.host).has_value();
  // Host "::1" with port 443 gives "[::1]:443", and "example.com" gives "example.com:443". A host
  // with a colon that isn't an IP address gets no brackets and is left for Endpoint::parse to
  // judge.
  auto parsed = wuk::net::Endpoint::parse((bare_ipv6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port));
  if (parsed.is_err()) co_return connector_failed(wuk::net::to_gerror(parsed.error()));
  wuk::net::Endpoint endpoint = std::move(parsed).value();

  // QUIC takes no account of the proxy settings and resolves the server here.
  if (s.transport == ZUL_TRANSPORT_TYPE_QUIC) {
    auto resolving = resolve_addr(endpoint);
    ResolvedAddr resolved = co_await std::move(resolving);
    if (!resolved.addr) co_return connector_failed(std::move(resolved.error));
    co_return build_quic_connector(s, endpoint, *resolved.addr);
  }

  auto proxying = build_proxy_config(s.proxy, endpoint);
  ProxyConfigOutcome proxy = co_await std::move(proxying);
  // Tested before config: a proxy that can't be set up must fail the connector, since an empty
  // config alone would read as a direct connection and go around the proxy.
  if (proxy.error) co_return connector_failed(std::move(proxy.error));
  std::optional<wuk::net::SocketAddr> direct;
  if (!proxy.config) {
    // Through a proxy the proxy reaches the server by name.
    auto resolving = resolve_addr(endpoint);
    ResolvedAddr resolved = co_await std::move(resolving);
    if (!resolved.addr) co_return connector_failed(std::move(resolved.error));
    direct = resolved.addr;
  }
  co_return build_websocket_connector(s, std::move(endpoint), direct, std::move(proxy.config));
}

}  // namespace

// Runs build_connector as a task and boxes its result for create_finish. The settings are moved
// into the task, so nothing of the caller's has to outlive this call except what user_data points
// to.
void Connector::create_async(ConnectorSettings settings, GCancellable *cancellable, GAsyncReadyCallback callback,
                             gpointer user_data) {
  wuk::capi::spawn_local_task(
      nullptr, cancellable, callback, user_data,
      wuk::capi::make_operation(
          nullptr, [s = std::move(settings)]() mutable { return build_connector(std::move(s)); },
          [](Built built) {
            if (!built.inner) return wuk::capi::TaskOutcome::failure(built.error.release());
            return wuk::capi::TaskOutcome::boxed(zul_connector_get_type(), to_boxed(Connector(built.inner)));
          }));
}

wuk::Result<Connector, wuk::capi::GErrorPtr> Connector::create_finish(GAsyncResult *result) {
  GError *error = nullptr;
  auto *boxed = static_cast<ZulConnector *>(wuk::capi::finish_boxed(result, &error));
  if (!boxed) return wuk::err(wuk::capi::GErrorPtr(error));
  // The copy must be made before the box is freed, as from_boxed returns a reference into it.
  Connector c = from_boxed(boxed);
  g_boxed_free(zul_connector_get_type(), boxed);
  return c;
}

// ---- streams ----------------------------------------------------------------

const char *Connector::kind_name() const { return inner_->quic ? "QUIC" : "WebSocket"; }

// Empty for QUIC.
std::string Connector::url() const { return inner_->websocket ? inner_->websocket->url() : std::string(); }

// Returns a copy, which a later connect doesn't rewrite.
PeerCertificate Connector::peer_certificate() const { return inner_->peer; }

namespace {

// Starts from a fresh cell, so without a result the certificate and flags of an earlier connect
// are cleared. A refused certificate is stored along with its flags, which lets the caller show
// what was refused.
PeerCertificate cell_of(const std::optional<wuk::tls::CertificateVerifyResult> &result) {
  PeerCertificate cell;
  if (!result) return cell;
  cell.certificate = Certificate::with_transport_certificate(result->peer_certificate_chain.end_entity());
  if (const auto *e = result->error()) cell.flags = certificate_flags_for(*e);
  return cell;
}

// A connect whose certificate the pin alone let through although it has
// expired since the person trusted it: refused as the expired certificate
// it is (the cell says so), so that the person is asked again instead of
// the session going on with no word of it.
bool expired_since_pinned(Connector::Inner &inner) {
  // The cell must already be written for this connect, else the certificate of the previous one
  // would be judged. Without a pin or a certificate there is nothing to refuse.
  if (!inner.pin || !inner.peer.certificate) return false;
  const Certificate &cert = *inner.peer.certificate;
  // Both must hold: the server showed the pinned certificate itself, and it ran out after the
  // record was made. One that had already expired when it was trusted passes, since it was
  // accepted in that state.
  if (cert.digest_hex() != inner.pin->fingerprint || !expired_since_trusted(*inner.pin, cert, g_get_real_time()))
    return false;
  ZUL_LOG_WARN(kConnectorTarget, "The certificate trusted on {} has expired since: asking again", inner.pin->date);
  inner.peer.flags = CertificateFlags(CertificateFlags::EXPIRED);
  return true;
}

GError *expired_since_pinned_error() {
  return new_connection_error(ConnectionError::TlsError, "The server's certificate has expired since it was trusted");
}

// Marks the peer as trusted without a check of its own, so call it only once the transport has
// accepted the connection and expired_since_pinned has returned false, as both connect paths do.
WukNetworkStream *named_trusted(WukNetworkStream *stream, const std::string &name) {
  wuk_stream_set_name(WUK_STREAM(stream), name.c_str());
  wuk_stream_mark_peer_as_trusted(WUK_STREAM(stream));
  return stream;
}

// A connector error's code is its kind's place in the error's variant.
template <class Variant, class Kind, std::size_t At = 0>
constexpr int variant_place() {
  // Counts up from 0 until the type matches, so the third alternative gives 2. A kind that isn't
  // in the variant fails to compile, because variant_alternative_t has no type past the end.
  if constexpr (std::is_same_v<std::variant_alternative_t<At, Variant>, Kind>)
    return static_cast<int>(At);
  else
    return variant_place<Variant, Kind, At + 1>();
}
// Derived from the type, so it follows if the alternatives change their order.
constexpr int kHandshakeErrorCode =
    variant_place<wuk::transport::ConnectorError::Value, wuk::transport::HandshakeError>();

// The QUIC connect: the transport's C object, its outcome in our terms.
struct QuicConnect {
  std::shared_ptr<Connector::Inner> inner;
  std::string name;
};

// Takes the outcome, records the certificate, then reports. user_data carries the task reference
// that connect_async handed over; each way out completes the task once and then drops that
// reference.
void quic_connected(GObject *source, GAsyncResult *result, gpointer user_data) {
  GTask *task = G_TASK(user_data);
  auto *op = static_cast<QuicConnect *>(g_task_get_task_data(task));
  GError *error = nullptr;
  WukNetworkStream *stream = wuk_quic_connector_connect_finish(result, &error);
  // Comes before the cell is written, so a cancelled connect leaves the previous certificate in
  // place. The finish call may already have handed over a stream or an error, which nobody else
  // would release.
  if (g_task_return_error_if_cancelled(task)) {
    if (stream) g_object_unref(stream);
    if (error) g_error_free(error);
    g_object_unref(task);
    return;
  }
  const auto verified = wuk::capi::latest_verification_result(WUK_QUIC_CONNECTOR(source));
  // Written for failures too: this is how a refused certificate reaches a caller that reads
  // peer_certificate after the error.
  op->inner->peer = cell_of(verified);
  if (stream && expired_since_pinned(*op->inner)) {
    g_object_unref(stream);
    g_task_return_error(task, expired_since_pinned_error());
  } else if (stream) {
    // g_object_unref is for a result that is never collected; otherwise connect_finish takes the
    // stream over.
    g_task_return_pointer(task, named_trusted(stream, op->name), g_object_unref);
  } else {
    ZUL_LOG_DEBUG(kConnectorTarget, "Cannot open a {} stream: '{}'", "QUIC", error->message);
    // Every failure of the handshake (our check of the server's certificate,
    // an alert the server sent) is a TLS failure, as it is over the
    // WebSocket: the caller then offers a refused certificate to the person
    // instead of retrying a connect that can only fail the same way. A
    // server that cannot be reached (no answer, a reset) is a network error.
    const bool handshake =
        error->domain == wuk::transport::connector_error_quark() && error->code == kHandshakeErrorCode;
    const bool tls = error->domain == wuk::tls::tls_error_quark() || handshake;
    g_task_return_error(task, new_connection_error(tls ? ConnectionError::TlsError : ConnectionError::NetworkIoError,
                                                   error->message));
    g_error_free(error);
  }
  g_object_unref(task);
}

}  // namespace

// Opens one stream with the given name. On both paths the pending work holds Inner, so this
// Connector may be destroyed while the connect is running.
void Connector::connect_async(std::string name, GCancellable *cancellable, GAsyncReadyCallback callback,
                              gpointer user_data) const {
  auto inner = inner_;
  if (inner->quic) {
    GTask *task = g_task_new(nullptr, cancellable, callback, user_data);
    // Tells connect_finish that this result is a GTask with a plain pointer; the WebSocket's
    // result carries no such tag and is unpacked by finish_object.
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(&Connector::connect_finish));
    g_task_set_task_data(task, new QuicConnect{inner, std::move(name)},
                         [](gpointer p) { delete static_cast<QuicConnect *>(p); });
    wuk_quic_connector_connect_async(inner->quic, cancellable, quic_connected, task);
    return;
  }
  using Connected = wuk::Result<std::unique_ptr<wuk::websocket::WebSocketStream>, wuk::transport::ConnectorError>;
  auto transport = inner->websocket;
  wuk::capi::spawn_local_task(
      nullptr, cancellable, callback, user_data,
      wuk::capi::make_operation(
          nullptr, [transport] { return transport->connect(); },
          [inner, name = std::move(name)](Connected r) {
            // On the caller's context, after a connect that was not cancelled.
            if (r.is_ok()) {
              // A stream always reports the chain it accepted; one that
              // does not leaves the cell without a certificate.
              std::optional<wuk::tls::CertificateVerifyResult> accepted;
              if (auto chain = r.value()->peer_certificates())
                accepted = wuk::tls::CertificateVerifyResult::accepted(std::move(*chain));
              inner->peer = cell_of(accepted);
              // On this refusal r still owns the stream and destroys it.
              if (expired_since_pinned(*inner)) return wuk::capi::TaskOutcome::failure(expired_since_pinned_error());
              return wuk::capi::TaskOutcome::object(
                  named_trusted(wuk::capi::network_stream_from(std::move(r).value()), name));
            }
            const wuk::transport::ConnectorError &e = r.error();
            // The certificate check's result is taken out of the error if it has one; a failure
            // without one empties the cell.
            inner->peer = cell_of(wuk::tls::parse_connector_result(e));
            const std::string text = e.text();
            ZUL_LOG_DEBUG(kConnectorTarget, "Cannot open a {} stream: '{}'", "WebSocket", text);
            const bool handshake = std::holds_alternative<wuk::transport::HandshakeError>(e.value());
            return wuk::capi::TaskOutcome::failure(new_connection_error(
                handshake ? ConnectionError::TlsError : ConnectionError::NetworkIoError, text.c_str()));
          }));
}

wuk::Result<GObjectPtr<WukNetworkStream>, wuk::capi::GErrorPtr> Connector::connect_finish(GAsyncResult *result) {
  GError *error = nullptr;
  auto *stream =
      g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(&Connector::connect_finish)
          ? static_cast<WukNetworkStream *>(g_task_propagate_pointer(G_TASK(result), &error))
          : static_cast<WukNetworkStream *>(wuk::capi::finish_object(result, &error));
  if (stream == nullptr) return wuk::err(wuk::capi::GErrorPtr(error));
  return GObjectPtr<WukNetworkStream>(stream);
}

// Callback form of connect_async and connect_finish. done is called once, with a stream or an
// error and null for the other, and owns what it gets, since release gives up the smart pointer.
void Connector::connect(const std::string &name, GCancellable *cancellable, ConnectDone done) const {
  connect_async(
      name, cancellable,
      [](GObject *, GAsyncResult *result, gpointer user_data) {
        // Takes back the heap copy made below and frees it after the call.
        std::unique_ptr<ConnectDone> done(static_cast<ConnectDone *>(user_data));
        auto stream = connect_finish(result);
        if (stream.is_ok()) {
          (*done)(std::move(stream).value().release(), nullptr);
        } else {
          (*done)(nullptr, std::move(stream).error().release());
        }
      },
      new ConnectDone(std::move(done)));
}

}  // namespace zul::session

// ---- the boxed handle ---------------------------------------------------------

struct _ZulConnector {
  zul::session::Connector connector;
};

namespace zul::session {
// The new box gets its own Connector but shares the Inner, so zul_connector_copy makes a second
// handle to the same transport.
ZulConnector *to_boxed(const Connector &connector) { return new _ZulConnector{connector}; }
// The reference is valid only as long as the box.
const Connector &from_boxed(const ZulConnector *boxed) {
  ZUL_REQUIRE_THIS(boxed);
  return boxed->connector;
}
}  // namespace zul::session

namespace {
ZulConnector *zul_connector_copy(const ZulConnector *c) { return new _ZulConnector{zul::session::from_boxed(c)}; }
void zul_connector_free(ZulConnector *c) { delete c; }
}  // namespace

extern "C" {
// Registers copy and free for the type, so g_boxed_free in create_finish ends in
// zul_connector_free.
ZUL_DEFINE_BOXED_GET_TYPE(zul_connector_get_type, "ZulConnector", zul_connector_copy, zul_connector_free)
}
