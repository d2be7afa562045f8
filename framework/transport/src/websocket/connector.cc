/*
 * Opens client WebSocket connections over TLS, directly or through an HTTP, HTTPS or SOCKS5 proxy.
 * A configuration comes from the builder or from a "wss" URL and is then held by a connector. Each
 * connect passes through the certificate verifier, the TCP route, the TLS handshake and the
 * WebSocket handshake, all charged to one deadline. The verifier is built once and shared by later
 * connections, so headers, identity and validation can be altered only before the first connection
 * reaches it. The mutex m_ guards the shared verifier, the frozen flag and the latest verification
 * result.
 */
#include "wuk/websocket/connector.h"

#include <algorithm>
#include <utility>

#include <wuk/wuk-errors.h>

#include "wuk/local/connector.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/panic.h"
#include "wuk/tls/client.h"
#include "wuk/transport/log.h"
#include "wuk/stream/stream_utils.h"
#include "websocket/error_mapping.h"
#include "zul/core/ascii.hpp"

namespace wuk::websocket {

using transport::ConnectorError;
using transport::LogLevel;

namespace {

// This is the server's port in both cases: a proxy destination stores it beside the proxy's own
// configuration.
std::uint16_t port_of(const Destination &d) {
  if (auto *p = std::get_if<ProxyDestination>(&d)) return p->port;
  return std::get<DirectDestination>(d).address.port();
}

// IPv6 text holds colons, so it is put in brackets; without them the ":port" that callers append
// could not be told from the address.
std::string host_of(const tls::ServerName &n) {
  std::string t = n.to_string();
  return t.find(':') != std::string::npos ? "[" + t + "]" : t;
}

// Turns the shared deadline into the time a single step may still use. A deadline already passed
// gives zero, never a negative duration. With a 10 s budget and 3 s spent, the next step gets 7 s.
rt::Duration left(rt::Instant deadline) {
  auto now = rt::Clock::now();
  return now >= deadline ? rt::Duration::zero() : std::chrono::duration_cast<rt::Duration>(deadline - now);
}
}  // namespace

// The path is appended directly after the port in url() and in the handshake URL, so it must be
// empty or begin with "/": "/ws" and "" pass, "ws" comes back inside the error.
Result<WebSocketUrlPath, InvalidWebSocketUrlPath> WebSocketUrlPath::create(std::string path) {
  if (!path.empty() && path[0] != '/') return err(InvalidWebSocketUrlPath{std::move(path)});
  return WebSocketUrlPath(std::move(path));
}

// Names compare without regard to ASCII case. The handshake writes the five managed headers
// itself, so they are refused, with the lower-cased name in the error, before anything changes. A
// repeated name replaces the value but keeps the first spelling and position: "X-A: 1" followed by
// "x-a: 2" leaves the single entry "X-A: 2".
Result<Ok, DisallowedHeaderError> WebSocketConnectorConfig::insert_header(std::string name, std::string value) {
  for (const char *managed : {"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}) {
    if (zul::ascii_iequals(name, managed)) return err(DisallowedHeaderError{zul::ascii_lower(name)});
  }
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto &h) { return zul::ascii_iequals(h.first, name); });
  if (it != headers.end())
    it->second = std::move(value);
  else
    headers.emplace_back(std::move(name), std::move(value));
  return ok;
}

rt::Task<std::shared_ptr<tls::ServerCertificateVerifier>> WebSocketConnectorConfig::build_server_certificate_verifier(
    std::shared_ptr<transport::Span> span) const {
  // Without validation the trusted digests are not consulted at all, and the verifier is built on
  // the spot rather than on a blocking thread.
  if (no_validation)
    co_return tls::ServerCertificateVerifierBuilder::without_validation().with_span(std::move(span)).build().into_arc();
  auto b = tls::ServerCertificateVerifierBuilder::with_validation()
               .with_trusted_certificates(server_name, trusted_certificates)
               .with_span(std::move(span));
  // Building a validating verifier goes to a blocking thread so that it does not hold up the other
  // tasks. The builder is moved into the closure, which therefore needs nothing from this frame
  // while it runs.
  auto h = rt::spawn_blocking([b = std::move(b)]() mutable { return std::move(b).build().into_arc(); });
  co_return co_await std::move(h);
}

WebSocketConnectorConfigBuilder::Ready WebSocketConnectorConfigBuilder::WantsPath::with_path(WebSocketUrlPath path) && {
  // The values are matched to the configuration by position, so this list must follow the field
  // order of WebSocketConnectorConfig. Two neighbouring fields of the same type, such as the
  // ten-second durations, could be swapped there without a compile error.
  WebSocketConnectorConfig c{{},
                             std::move(path),
                             std::move(d_),
                             std::move(n_),
                             std::chrono::seconds(10),
                             std::chrono::seconds(10),
                             std::chrono::seconds(10),
                             {},
                             tls::default_ciphers(),
                             std::nullopt,
                             false};
  return Ready(std::move(c));
}

// A refused header yields just the error. The insertion checks the name before it touches the
// list, so a failed call leaves the headers as they were.
Result<WebSocketConnectorConfigBuilder::Ready, DisallowedHeaderError>
WebSocketConnectorConfigBuilder::Ready::with_header(std::string name, std::string value) && {
  auto r = c_.insert_header(std::move(name), std::move(value));
  if (r.is_err()) return err(std::move(r.error()));
  return std::move(*this);
}

WebSocketConnectorConfigBuilder::Ready WebSocketConnectorConfigBuilder::Ready::with_identity(
    std::optional<tls::Identity> identity) && {
  c_.identity = std::move(identity);
  return std::move(*this);
}

// Any value is stored here; build() is where zero and negative durations are refused.
WebSocketConnectorConfigBuilder::Ready WebSocketConnectorConfigBuilder::Ready::with_connect_timeout(rt::Duration d) && {
  c_.connect_timeout = d;
  return std::move(*this);
}

// The duration is split into whole seconds and a remainder so that the transport's clamp can work
// on its wire form, then joined again. 2.5 s becomes 2 and 500000000. The cast rounds towards
// zero, so -1.5 s gives -1 and a negative remainder, and both are raised to 0 before the
// conversion to unsigned, which would otherwise wrap to a huge value.
WebSocketConnectorConfigBuilder::Ready WebSocketConnectorConfigBuilder::Ready::with_close_timeout(rt::Duration d) && {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto w = transport::clamp_close_timeout(
      wire::Duration{static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs.count())),
                     static_cast<std::uint32_t>(std::max<std::int64_t>(0, (d - secs).count()))});
  c_.close_timeout = std::chrono::seconds(w.secs) + std::chrono::nanoseconds(w.nanos);
  return std::move(*this);
}

// Digests add up: each call appends one to those already given.
WebSocketConnectorConfigBuilder::Ready WebSocketConnectorConfigBuilder::Ready::with_trusted_certificate(tls::Digest d) && {
  c_.trusted_certificates.push_back(d);
  return std::move(*this);
}

// Replaces the whole default list. The suites are not checked here; a list the TLS layer cannot
// use shows up in open_tls() as an unreachable endpoint.
WebSocketConnectorConfigBuilder::Ready WebSocketConnectorConfigBuilder::Ready::with_ciphers(
    std::vector<tls::CipherSuite> ciphers) && {
  c_.ciphers = std::move(ciphers);
  return std::move(*this);
}

WebSocketConnectorConfigBuilder::Ready WebSocketConnectorConfigBuilder::Ready::without_validation() && {
  c_.no_validation = true;
  return std::move(*this);
}

// The connect timeout becomes the deadline for every step of a connection, so with zero or less
// left() would grant no time even to the first. Negative values are refused with the same text as
// zero.
Result<WebSocketConnectorConfig, WebSocketConfigError> WebSocketConnectorConfigBuilder::Ready::build() && {
  // A caller's mistake, but not worth the process: an error value.
  if (c_.connect_timeout <= rt::Duration::zero()) return err(WebSocketConfigError{"the connect timeout cannot be zero"});
  return std::move(c_);
}

// ---- a configuration from a URL --------------------------------------------

std::string WebSocketConnectorConfigParseUrlError::kind_text() const {
  if (std::holds_alternative<UnsupportedScheme>(kind)) return "scheme not supported";
  if (auto *e = std::get_if<EndpointParseUrl>(&kind)) return e->error.display();
  if (auto *d = std::get_if<DnsResolve>(&kind)) return d->error.display();
  return std::get<ProxyConfig>(kind).error.display();
}

std::string WebSocketConnectorConfigParseUrlError::display() const {
  return "cannot parse WebSocket config from url (url: '" + url.to_string() + "'): " + kind_text();
}

// The caller owns the returned GError and frees it. Each kind keeps a domain and code that callers
// can match on, while the message is always the full display() text with the URL in it. An
// unsupported scheme has no inner error and falls to the configuration domain with code 0.
GError *WebSocketConnectorConfigParseUrlError::into_glib_error() const {
  const std::string text = display();
  if (auto *e = std::get_if<EndpointParseUrl>(&kind)) return net::to_gerror(e->error, text);
  if (auto *d = std::get_if<DnsResolve>(&kind))
    return g_error_new_literal(net::dns_resolve_error_quark(), d->error.code(), text.c_str());
  if (auto *p = std::get_if<ProxyConfig>(&kind)) {
    // The proxy configuration's own domain and code, with this text.
    GError *inner = net::to_gerror(p->error);
    // g_error_new_literal copies the message and takes the domain and code by value, so the inner
    // error can be freed straight afterwards.
    GError *out = g_error_new_literal(inner->domain, inner->code, text.c_str());
    g_error_free(inner);
    return out;
  }
  return g_error_new_literal(wuk_config_error_quark(), 0, text.c_str());
}

// Checks the scheme, then the endpoint, then either sets up the proxy or resolves the server; the
// first failure ends the task. The URL is taken by value and lives in the coroutine frame, but the
// resolver is a reference and must outlive the task.
rt::Task<Result<WebSocketConnectorConfigBuilder::Ready, WebSocketConnectorConfigParseUrlError>>
websocket_connector_config_from_url(net::Url url, const net::DnsResolver &resolver,
                                    std::optional<net::Url> proxy_url) {
  using E = WebSocketConnectorConfigParseUrlError;
  using R = Result<WebSocketConnectorConfigBuilder::Ready, E>;
  if (url.scheme() != "wss") co_return R(err(E{E::UnsupportedScheme{}, net::SanitizedUrl(url)}));
  auto endpoint = net::Endpoint::parse_url(url);
  if (endpoint.is_err()) co_return R(err(E{E::EndpointParseUrl{std::move(endpoint).error()}, net::SanitizedUrl(url)}));
  const net::Endpoint at = std::move(endpoint).value();
  // A "wss" URL's path always starts with "/".
  auto parsed_path = WebSocketUrlPath::create(url.path());
  // The fallback cannot fail, since create() accepts an empty path.
  WebSocketUrlPath path = parsed_path.is_ok() ? std::move(parsed_path).value() : WebSocketUrlPath::create("").value();
  if (proxy_url) {
    // Through a proxy the server's name is not resolved here: the proxy
    // reaches it by name.
    auto configuring = net::ProxyConfig::with_url(std::move(*proxy_url), resolver);
    auto proxy = co_await std::move(configuring);
    if (proxy.is_err()) co_return R(err(E{E::ProxyConfig{std::move(proxy).error()}, net::SanitizedUrl(url)}));
    // The port stored next to the proxy is the one from the "wss" URL. It is later paired with the
    // server name to form the target the proxy is asked to reach.
    co_return R(WebSocketConnectorConfigBuilder::create(ProxyDestination{std::move(proxy).value(), at.port()},
                                                        at.server_name())
                    .with_path(std::move(path)));
  }
  // The lookup happens once, here. The configuration then holds a socket address, so later
  // connects of the same connector do not ask the resolver again.
  auto lookup = net::lookup_socket_address_by_endpoint(resolver, at);
  auto found = co_await std::move(lookup);
  if (found.is_err()) co_return R(err(E{E::DnsResolve{std::move(found).error()}, net::SanitizedUrl(url)}));
  if (found.value().empty()) {
    // Only a name is looked up: an address needs no record.
    co_return R(err(E{E::DnsResolve{net::DnsResolveError::no_records_found(*at.server_name().domain())},
                      net::SanitizedUrl(url)}));
  }
  // Only the first address found is kept; connecting does not fall back to the others. The server
  // name travels along because TLS checks the certificate against it, not against the address.
  co_return R(WebSocketConnectorConfigBuilder::create(DirectDestination{found.value().front()}, at.server_name())
                  .with_path(std::move(path)));
}

namespace {
// Every call makes a new span, but all spans of one connector carry the same id, which ties its
// log lines together. The "id" field is declared on creation and filled by record().
std::shared_ptr<transport::Span> connector_span(std::uint64_t id) {
  std::shared_ptr<transport::Span> span = transport::Span::create("WebSocketConnector", {"id"});
  span->record("id", std::to_string(id));
  return span;
}
}  // namespace

WebSocketConnector::WebSocketConnector(WebSocketConnectorConfig config)
    : config_(std::move(config)), id_(local::next_connector_id()) {
  auto span = connector_span(id_);
  ZUL_LOG_INFO(wuk::transport::log_target(span.get()), "New");
}

std::string WebSocketConnector::url() const {
  return "wss://" + host_of(config_.server_name) + ":" + std::to_string(port_of(config_.destination)) +
         config_.path.text();
}

std::string WebSocketConnector::debug() const {
  return "WebSocketConnector { connector_id: " + std::to_string(id_) + " }";
}

// Stops the process when the connector is already frozen. Later connections reuse the verifier
// built from the first configuration, so a change made after that point could not reach it. The
// argument only names the refused change in the message.
void WebSocketConnector::assert_is_first_connection(std::string_view what) const {
  std::lock_guard l(m_);
  if (frozen_) panic("cannot alter connector (" + std::string(what) + ") after first connect");
}

// Turns false as soon as an attempt enters verifier(), whether or not that attempt succeeds.
// Callers that want an error instead of a panic ask this before altering anything.
bool WebSocketConnector::is_first_connection() const {
  std::lock_guard l(m_);
  return !frozen_;
}

// Two kinds of refusal: a managed header name gives an error value, a call after the first connect
// panics.
Result<Ok, DisallowedHeaderError> WebSocketConnector::add_header(std::string name, std::string value) {
  assert_is_first_connection("header");
  return config_.insert_header(std::move(name), std::move(value));
}

// Passing nullopt removes the identity, and later handshakes then present none.
void WebSocketConnector::set_identity(std::optional<tls::Identity> identity) {
  assert_is_first_connection("identity");
  config_.identity.reset();  // the previous key is wiped before its memory goes
  config_.identity = std::move(identity);
}

void WebSocketConnector::dangerous_with_no_validation() {
  assert_is_first_connection("dangerous no validation");
  config_.no_validation = true;
}

// Takes ownership for the length of the call. When the header is refused, only the error is
// returned and the connector is destroyed with the parameter.
Result<std::unique_ptr<WebSocketConnector>, DisallowedHeaderError> WebSocketConnector::with_header(
    std::unique_ptr<WebSocketConnector> self, std::string name, std::string value) {
  auto r = self->add_header(std::move(name), std::move(value));
  if (r.is_err()) return err(std::move(r.error()));
  return self;
}

// Chainable form of set_identity(): the same connector is handed back, it must not be null, and
// the panic after the first connect applies here too.
std::unique_ptr<WebSocketConnector> WebSocketConnector::with_identity(std::unique_ptr<WebSocketConnector> self,
                                                                      std::optional<tls::Identity> identity) {
  self->set_identity(std::move(identity));
  return self;
}

std::unique_ptr<WebSocketConnector> WebSocketConnector::with_dangerous_with_no_validation(
    std::unique_ptr<WebSocketConnector> self) {
  self->dangerous_with_no_validation();
  return self;
}

// Grows only when a build has run to its end; an abandoned one is not counted. Once a verifier is
// cached no further build starts, however many connections follow.
std::uint64_t WebSocketConnector::verifiers_built() const {
  std::lock_guard l(m_);
  return verifiers_built_;
}

// Empty until a TLS handshake has been tried. When several connections run at once, the handshake
// that ended last determines the value.
std::optional<tls::CertificateVerifyResult> WebSocketConnector::latest_verification_result() const {
  std::lock_guard l(m_);
  return latest_;
}

rt::Task<std::shared_ptr<tls::ServerCertificateVerifier>> WebSocketConnector::verifier() {
  // Connections that start at once: one builds the verifier, the others
  // wait for it. A builder dropped before it finished (its connect given
  // up) hands the turn to a waiter.
  for (;;) {
    // The event is copied while the lock is held. A finishing builder swaps built_ for a fresh
    // event, so reading the member after unlocking could pick up the next round's event and miss
    // this wake-up.
    std::shared_ptr<rt::Event> built;
    {
      std::lock_guard l(m_);
      // Frozen before the build starts, because the build reads config_ without holding the lock
      // and no setter may change it meanwhile.
      frozen_ = true;
      if (verifier_) co_return verifier_;
      if (!building_) {
        building_ = true;
        break;
      }
      built = built_;
    }
    // The wait happens outside the lock, which the builder needs in order to finish. Waking does
    // not mean a verifier exists, so the loop looks again and may take over the build.
    co_await built->wait();
  }
  // Gives up the build turn on every way out, including destruction of the coroutine frame while
  // it is suspended on the build below. Without it, an abandoned connect would leave building_ set
  // and the waiters stuck.
  struct Turn {
    WebSocketConnector *self;
    ~Turn() {
      std::shared_ptr<rt::Event> done;
      {
        std::lock_guard l(self->m_);
        self->building_ = false;
        // The flag is cleared and the event replaced in one locked step, and the old event is set
        // only after unlocking. A woken waiter therefore finds building_ false and can take the
        // mutex at once.
        done = std::exchange(self->built_, std::make_shared<rt::Event>());
      }
      done->set();
    }
  } turn{this};
  // The verifier logs its checks inside the connector's span, for every
  // connection of the connector.
  auto b = config_.build_server_certificate_verifier(connector_span(id_));
  auto v = co_await std::move(b);
  // This guard is declared after the turn and so is released before it. In the opposite order the
  // destructor of Turn would lock m_ while this frame still held it.
  std::lock_guard l(m_);
  // Stored before the turn ends, so the waiters it wakes find the verifier and return it.
  verifier_ = std::move(v);
  ++verifiers_built_;
  co_return verifier_;
}

// The span is kept in this frame because the inner task holds just a raw pointer to it. InSpan
// runs that task within the span, which is where the handshake code's log lines get their current
// span.
rt::Task<Result<std::unique_ptr<WebSocketStream>, ConnectorError>> WebSocketConnector::connect() {
  std::shared_ptr<transport::Span> span = connector_span(id_);
  auto inner = connect_in_span(span.get());
  co_return co_await transport::InSpan(std::move(inner), std::shared_ptr<const transport::Span>(span));
}

// Runs verifier, TCP and TLS in that order, giving each whatever is left before the deadline. The
// facts pointer may be null; if given, it must stay valid until the task ends. Errors come back
// already mapped to connector errors.
rt::Task<Result<tls::TlsStream, ConnectorError>> WebSocketConnector::open_tls(const transport::Span *span,
                                                                              rt::Instant deadline, TcpFacts *facts,
                                                                              bool show_config) {
  using R = Result<tls::TlsStream, ConnectorError>;
  auto timed_out = [](const char *what) {
    return ConnectorError(transport::HandshakeError::with_io_text(what, std::nullopt));
  };

  // On a time-out the verifier task is dropped. If it was the one building, its turn passes to
  // another waiting connection.
  auto vb = rt::timeout(left(deadline), verifier());
  auto shared = co_await std::move(vb);
  if (!shared) co_return R(err(timed_out("TLS configuration timed-out")));
  // Each connection works with its own clone, so the result read after the handshake comes from
  // this connection's verifier and not from the shared one.
  auto verifier = tls::ServerCertificateVerifier((*shared)->clone_for_handshake()).into_arc();
  auto cb = tls::TlsClientConfigBuilder::create(verifier).with_default_tls_version().with_ciphers(config_.ciphers);
  // The identity is cloned because the connector needs its own copy again for the next connection.
  auto cfg = std::move(cb).with_identity(config_.identity ? std::optional(config_.identity->clone_identity())
                                                          : std::nullopt)
                 .build();
  // A configuration the TLS layer refuses (no suite usable with the
  // versions) opens nothing: the endpoint cannot be reached with it.
  if (cfg.is_err()) {
    ZUL_LOG_WARN(wuk::transport::log_target(span), "Cannot open connection: {}", cfg.error().display());
    co_return R(err(ConnectorError(ConnectorError::EndpointUnreachable{cfg.error().display()})));
  }
  if (show_config) cfg.value()->log();

  auto route = open_tcp_connection(left(deadline));
  auto tcp = co_await std::move(route);
  if (tcp.is_err()) {
    ZUL_LOG_INFO(wuk::transport::log_target(span), "Cannot open connection: {}", tcp.error().display());
    co_return R(err(ConnectorError(ConnectorError::EndpointUnreachable{tcp.error().display()})));
  }
  // Every transport socket has no-delay on; one without it is refused.
  auto nodelay = tcp.value().is_nodelay();
  if (nodelay.is_err() || !nodelay.value())
    co_return R(err(ConnectorError(transport::OpenStreamError::new_websocket(
        transport::OpenStreamErrorKind::Other, true, "TCP_NODELAY is not set on the connection"))));
  // The addresses must be read now, as the TCP stream is moved into the TLS handshake next. A
  // failed lookup is no reason to stop; it just leaves that field as it was.
  if (facts) {
    if (auto a = tcp.value().local_address(); a.is_ok()) facts->local = a.value();
    if (auto a = tcp.value().peer_address(); a.is_ok()) facts->peer = a.value();
  }

  auto th = tls::connect_tls_stream(tls::byte_stream(std::move(tcp.value())), cfg.value(), config_.server_name,
                                    left(deadline));
  auto t = co_await std::move(th);
  {
    // Recorded before the outcome is examined, so that the result of a rejected certificate can be
    // read from the connector as well.
    std::lock_guard l(m_);
    latest_ = verifier->latest_verification_result();
  }
  if (t.is_err()) co_return R(err(map_tls_connector_error(std::move(t.error()), verifier->latest_verification_result())));
  co_return R(std::move(t.value()));
}

// Stops after the TLS handshake: no WebSocket request is sent, no addresses are collected and the
// TLS configuration is not logged. It still counts as a first connection and freezes the
// connector.
rt::Task<Result<std::unique_ptr<tls::TlsStream>, ConnectorError>> WebSocketConnector::open_tls_stream() {
  using R = Result<std::unique_ptr<tls::TlsStream>, ConnectorError>;
  std::shared_ptr<transport::Span> span = connector_span(id_);
  const rt::Instant deadline = rt::Clock::now() + config_.connect_timeout;
  auto inner = open_tls(span.get(), deadline, nullptr, false);
  auto in_span = transport::InSpan(std::move(inner), std::shared_ptr<const transport::Span>(span));
  auto t = co_await std::move(in_span);
  if (t.is_err()) co_return R(err(std::move(t.error())));
  co_return R(std::make_unique<tls::TlsStream>(std::move(t.value())));
}

// Opens TLS, performs the WebSocket handshake on it and wraps the result in a stream, taking along
// the peer's certificate chain and the socket addresses. The span pointer must outlive the task;
// connect() sees to that.
rt::Task<Result<std::unique_ptr<WebSocketStream>, ConnectorError>> WebSocketConnector::connect_in_span(
    const transport::Span *span) {
  using R = Result<std::unique_ptr<WebSocketStream>, ConnectorError>;
  // One budget for every network step, the verifier's and the TLS
  // configuration's construction included.
  const rt::Instant deadline = rt::Clock::now() + config_.connect_timeout;
  ZUL_LOG_INFO(wuk::transport::log_target(span), "Application requested a new stream");
  ZUL_LOG_INFO(wuk::transport::log_target(span), "Opening a new WebSocket connection");
  TcpFacts facts;
  auto opening = open_tls(span, deadline, &facts, true);
  auto t = co_await std::move(opening);
  if (t.is_err()) co_return R(err(std::move(t.error())));
  // Taken before the TLS stream is moved into the WebSocket handshake, after which it could no
  // longer be asked.
  auto chain = t.value().peer_certificates();

  // The "https" scheme matters beyond parsing: the handshake derives the default Origin header
  // from this URL.
  auto wh = connect_websocket_stream(std::move(t.value()), "https://" + host_of(config_.server_name) + ":" +
                                                               std::to_string(port_of(config_.destination)) +
                                                               config_.path.text(),
                                     left(deadline), config_.headers);
  auto w = co_await std::move(wh);
  if (w.is_err()) {
    // At this point the TLS handshake has succeeded, so the chain is reported as accepted even
    // though the WebSocket handshake failed.
    std::optional<tls::CertificateVerifyResult> accepted;
    if (chain) accepted = tls::CertificateVerifyResult::accepted(*chain);
    co_return R(err(map_connect_websocket_error(std::move(w.error()), std::move(accepted))));
  }
  // The stream keeps the chain; a stream that cannot be made hands it back
  // with the error, for the certificate prompt.
  std::optional<tls::CertificateChain> kept = chain;
  auto s = WebSocketStream::create(std::move(w.value()), config_.stream_idle_timeout, config_.close_timeout,
                                   std::move(chain), facts);
  if (s.is_err()) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(span), "Error during WebSocket stream construction: {}",
                  transport::io_error_text(s.error()));
    auto e = transport::OpenStreamError::from_io(s.error());
    if (kept) e = transport::OpenStreamError::with_peer_certificate_chain(std::move(e), std::move(*kept));
    co_return R(err(ConnectorError(std::move(e))));
  }
  ZUL_LOG_INFO(wuk::transport::log_target(span), "Application connected a new transport stream (stream_id: {})",
               s.value()->stream_id());
  co_return R(std::move(s.value()));
}

// Picks the route from the destination and wraps each result in MaybeTlsStream, so open_tls()
// treats plain TCP and a TLS connection to a proxy alike. Every route receives the same remaining
// time.
rt::Task<Result<net::MaybeTlsStream, net::IoError>> WebSocketConnector::open_tcp_connection(
    std::chrono::nanoseconds time_left) {
  using R = Result<net::MaybeTlsStream, net::IoError>;
  if (auto *direct = std::get_if<DirectDestination>(&config_.destination)) {
    ZUL_LOG_INFO(wuk::transport::log_target(), "No proxy configured (direct connection)");
    auto c = net::client_tcp_stream(direct->address, time_left);
    auto r = co_await std::move(c);
    if (r.is_err()) co_return R(err(std::move(r.error())));
    co_return R(net::MaybeTlsStream(std::move(r.value())));
  }
  const auto &via = std::get<ProxyDestination>(config_.destination);
  // What the proxy is asked to reach: the server by name, with the server's port.
  net::Endpoint target(config_.server_name, via.port);
  switch (via.proxy.protocol()) {
    case net::ProxyProtocol::Http: {
      auto c = open_tcp_connection_http_proxy(std::move(target), via.proxy, time_left);
      auto r = co_await std::move(c);
      if (r.is_err()) co_return R(err(std::move(r.error())));
      co_return R(net::MaybeTlsStream(std::move(r.value())));
    }
    case net::ProxyProtocol::Https: {
      // The connection to the proxy uses the same cipher suites as the one to the server.
      auto c = open_tcp_connection_https_proxy(std::move(target), via.proxy, time_left, config_.ciphers);
      auto r = co_await std::move(c);
      if (r.is_err()) co_return R(err(std::move(r.error())));
      co_return R(net::MaybeTlsStream(std::move(r.value())));
    }
    // SOCKS5 is handled after the switch. A protocol added without a case of its own would end up
    // there too.
    case net::ProxyProtocol::Socks5:
      break;
  }
  ZUL_LOG_INFO(wuk::transport::log_target(), "SOCKS5 proxy configured");
  // The connectors' coroutines refer to their objects: kept in this frame.
  net::Socks5Proxy socks(via.proxy);
  auto c = socks.connect(std::move(target), time_left);
  auto r = co_await std::move(c);
  if (r.is_err()) co_return R(err(std::move(r.error())));
  co_return R(net::MaybeTlsStream(std::move(r.value())));
}

// The proxy object is a local of this coroutine and stays alive until the connection attempt it
// started has finished.
rt::Task<Result<net::TcpStream, net::IoError>> WebSocketConnector::open_tcp_connection_http_proxy(
    net::Endpoint target, const net::ProxyConfig &proxy, std::chrono::nanoseconds time_left) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "HTTP proxy configured");
  net::HttpProxy http(proxy, std::move(target));
  auto c = std::move(http).connect(time_left);
  co_return co_await std::move(c);
}

// Returns a TLS stream to the proxy. The TLS session with the server is later run inside it, so
// traffic on this route is encrypted twice as far as the proxy.
rt::Task<Result<tls::TlsStream, net::IoError>> WebSocketConnector::open_tcp_connection_https_proxy(
    net::Endpoint target, const net::ProxyConfig &proxy, std::chrono::nanoseconds time_left,
    std::vector<tls::CipherSuite> ciphers) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "HTTPS proxy configured");
  auto https = net::HttpsProxy::builder(proxy).with_target(std::move(target)).with_ciphers(std::move(ciphers)).build();
  auto c = std::move(https).connect(time_left);
  co_return co_await std::move(c);
}

}  // namespace wuk::websocket
