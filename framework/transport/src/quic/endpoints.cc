// The QUIC connector and acceptor over the library's client and server
// endpoints.
#include "quic/endpoints.h"
#include "quic/connector_error.h"
#include "quic/endpoint.h"
#include "quic/quic_connection.h"
#include "quic/quic_io.h"
#include "quic/quic_subscriber.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include <zul/log.hpp>

#include <wuk/wuk-errors.h>

#include "wuk/local/acceptor.h"
#include "wuk/local/connector.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/server.h"
#include "wuk/stream/stream_utils.h"

namespace wuk::quic {

using transport::ConnectorError;
using transport::SpanGuard;

namespace {
// Declared ahead because ClientEndpoint keeps a shared pointer to it; the definition follows in
// the unnamed namespace below.
class EndpointsServerVerifier;
}  // namespace

// The started client with the certificate check its TLS configuration uses. It is made by
// start_client at the first connect and then serves every later connection of the connector.
struct QuicConnector::ClientEndpoint {
  ::quic::Client client;
  // The same object the TLS configuration calls, kept so that establish_connection can read its
  // count of checks.
  std::shared_ptr<EndpointsServerVerifier> verifier;
};

// What the acceptor listens with: one TLS configuration and one server per bind address.
struct QuicAcceptor::ServerEndpoints {
  // Empty until create has built the configuration; reload_identity and local_certificate_chain do
  // nothing, or return nothing, while it is.
  std::optional<::quic::tls::Server> tls;
  std::vector<std::optional<::quic::Server>> servers;
};

::quic::SocketAddress to_quic_addr(const net::SocketAddr &a) {
  // Only the address and the port are carried over. An IPv4 address uses the first four octets.
  const auto &o = a.ip().octets();
  if (a.ip().is_v4())
    return ::quic::SocketAddress::from(
        ::quic::SocketAddressV4::create(::quic::IpV4Address{{o[0], o[1], o[2], o[3]}}, a.port()));
  ::quic::IpV6Address v6;
  v6.octets = o;
  return ::quic::SocketAddress::from(::quic::SocketAddressV6::create(v6, a.port()));
}

namespace {

std::vector<std::string> endpoints_alpn_names(const std::vector<ApplicationProtocol> &list) {
  std::vector<std::string> out;
  for (ApplicationProtocol p : list) out.emplace_back(as_bytes(p));
  return out;
}

// Whole seconds and the nanosecond rest are added before the cast: 10 s and 500,000,000 ns become
// 10.5 s. A runtime duration coarser than a nanosecond would truncate the rest.
rt::Duration endpoints_rt(io::Duration d) {
  return std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(d.secs()) +
                                                  std::chrono::nanoseconds(d.subsec_nanos()));
}

// The library's certificate check through the transport's verifier of a
// server's chain (pins by host, else the platform's validation). Every
// connection of the endpoint goes through it, so it counts its checks: an
// attempt tells whether the verifier's latest result is its own.
class EndpointsServerVerifier final : public ::quic::tls::CertificateVerifier {
 public:
  EndpointsServerVerifier(std::shared_ptr<tls::ServerCertificateVerifier> v, net::ServerName name)
      : v_(std::move(v)), name_(std::move(name)) {}
  std::uint64_t checks() const noexcept { return checks_.load(std::memory_order_acquire); }
  bool verify(const std::vector<std::vector<std::uint8_t>> &chain, std::string_view) override {
    // An empty chain is refused before the counter exists, so it does not count as a check and no
    // older result is taken for this attempt's.
    if (chain.empty()) return false;
    // The destructor runs after the return value has been computed, so the count rises only when
    // the verifier has finished, on success and failure alike. The release here pairs with the
    // acquire in checks(): whoever sees the new count also sees what the check wrote before it.
    struct Counted {
      std::atomic<std::uint64_t> &n;
      ~Counted() { n.fetch_add(1, std::memory_order_release); }
    } counted{checks_};
    std::vector<std::span<const std::uint8_t>> intermediates;
    // The peer's own certificate is at index 0 and the others are intermediates. The spans point
    // into the chain and are good only for this call.
    for (std::size_t i = 1; i < chain.size(); ++i) intermediates.emplace_back(chain[i]);
    // The check uses the name from the connector's configuration and ignores the one the library
    // passes in. Validity is judged at the current system time.
    return v_->verify_server_cert(chain[0], intermediates, name_, {}, std::time(nullptr)).is_ok();
  }

 private:
  std::shared_ptr<tls::ServerCertificateVerifier> v_;
  net::ServerName name_;
  std::atomic<std::uint64_t> checks_{0};
};

// The same adapter for the certificates of clients. It has neither a name to match nor a count,
// since the acceptor does not tie a result to one attempt.
class EndpointsClientVerifier final : public ::quic::tls::CertificateVerifier {
 public:
  explicit EndpointsClientVerifier(std::shared_ptr<tls::ClientCertificateVerifier> v) : v_(std::move(v)) {}
  bool verify(const std::vector<std::vector<std::uint8_t>> &chain, std::string_view) override {
    if (chain.empty()) return false;
    std::vector<std::span<const std::uint8_t>> intermediates;
    for (std::size_t i = 1; i < chain.size(); ++i) intermediates.emplace_back(chain[i]);
    return v_->verify_client_cert(chain[0], intermediates).is_ok();
  }

 private:
  std::shared_ptr<tls::ClientCertificateVerifier> v_;
};

// The throttler of the acceptor's servers: a refused attempt is dropped.
class EndpointsThrottleLimiter final : public ::quic::endpoint_limits::Limiter {
 public:
  EndpointsThrottleLimiter(std::shared_ptr<SharedThrottler> t, std::shared_ptr<QuicAcceptorMetrics> m,
                           std::shared_ptr<transport::Span> span)
      : t_(std::move(t)), m_(std::move(m)), span_(std::move(span)) {}
  ::quic::endpoint_limits::Outcome on_connection_attempt(const ::quic::ConnectionAttempt &attempt) override {
    // Counted before the throttler is asked, so refused attempts are part of the total and also
    // appear in the refused count.
    m_->on_connection_attempt();
    // Without a throttler no attempt is refused. The throttler is shared, hence its own mutex,
    // which is held only for this decision.
    if (t_) {
      std::lock_guard l(t_->mutex);
      if (!t_->throttler.try_accept()) {
        m_->on_refused_connection();
        return ::quic::endpoint_limits::Outcome::Drop;
      }
    }
    ZUL_LOG_DEBUG(transport::log_target(span_.get()), "Connection attempt from: {} (RETRY)",
                  attempt.remote_address ? attempt.remote_address->display() : std::string("unknown"));
    // An admitted attempt is answered with a QUIC Retry, which makes the client prove that it
    // receives packets at its source address before the handshake goes on.
    return ::quic::endpoint_limits::Outcome::Retry;
  }

 private:
  std::shared_ptr<SharedThrottler> t_;
  std::shared_ptr<QuicAcceptorMetrics> m_;
  std::shared_ptr<transport::Span> span_;
};

::quic::tls::certificate::Certificate endpoints_chain(const tls::CertificateChain &c) {
  ::quic::tls::certificate::Certificate out;
  // The DER bytes are copied, so the result does not depend on the lifetime of the given chain.
  for (const tls::Certificate &x : c.iter()) out.chain.emplace_back(x.der().begin(), x.der().end());
  return out;
}

::quic::tls::certificate::PrivateKey endpoints_key(const tls::PrivateKey &k) {
  // The bytes are handed over labelled as PKCS#8, so the private key's DER has to be in that form.
  return ::quic::tls::certificate::PrivateKey(::quic::tls::certificate::KeyEncoding::Pkcs8,
                                              std::vector<std::uint8_t>(k.der().begin(), k.der().end()));
}

// The TLS 1.3 suites of a list, as the library names them (the TLS 1.2
// suites have no QUIC packet protection and drop out).
std::vector<::quic::crypto::CipherSuite> endpoints_suites(const std::vector<tls::CipherSuite> &list) {
  std::vector<::quic::crypto::CipherSuite> out;
  // The order of the list is kept. For example, AES-256, a TLS 1.2 suite and ChaCha20 give AES-256
  // and ChaCha20. A list holding only TLS 1.2 suites gives an empty result, which is left to the
  // library's builder to accept or refuse.
  for (const tls::CipherSuite &c : list) {
    if (c == tls::CipherSuite::TLS13_AES_128_GCM_SHA256)
      out.push_back(::quic::crypto::CipherSuite::TLS_AES_128_GCM_SHA256);
    else if (c == tls::CipherSuite::TLS13_AES_256_GCM_SHA384)
      out.push_back(::quic::crypto::CipherSuite::TLS_AES_256_GCM_SHA384);
    else if (c == tls::CipherSuite::TLS13_CHACHA20_POLY1305_SHA256)
      out.push_back(::quic::crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256);
  }
  return out;
}

// The NSS key-log writer of a connector that asked for one: each secret a
// line appended to the file SSLKEYLOGFILE names when the connection is
// made; nothing when the variable is unset.
std::optional<::quic::tls::KeyLogSink> endpoints_key_log() {
  const char *path = std::getenv("SSLKEYLOGFILE");
  // A variable that is set but empty counts as unset.
  if (!path || !*path) return std::nullopt;
  // The mutex is held by pointer because a mutex cannot be copied: copies of the sink stay
  // possible, and they all share this one lock.
  auto lock = std::make_shared<std::mutex>();
  return ::quic::tls::KeyLogSink([file = std::string(path), lock](std::string_view label, ::quic::Bytes random,
                                                                   ::quic::Bytes secret) {
    std::lock_guard<std::mutex> held(*lock);
    // The file is opened in append mode and closed again for each line, so a line is written out
    // when the call returns. The lock keeps lines from different threads apart.
    std::ofstream(file, std::ios::app) << ::quic::tls::key_log_line(label, random, secret) << "\n";
  });
}

net::IoError endpoints_other(std::string text) { return net::IoError(net::IoErrorKind::Other, std::move(text)); }

}  // namespace

// ---- connector configuration ------------------------------------------------

std::string QuicConnectorConfigParseUrlError::kind_text() const {
  if (auto *d = std::get_if<DnsResolve>(&kind))
    return "error on dns resolution (domain: '" + d->error.domain_name().to_string() + "'): " + d->error.kind_text();
  if (std::holds_alternative<UnsupportedScheme>(kind)) return "scheme not supported";
  // The last alternative is taken without a test. A kind added to the variant needs its own branch
  // above, because std::get throws when another alternative is held.
  return std::get<EndpointParseUrl>(kind).error.display();
}

std::string QuicConnectorConfigParseUrlError::display() const {
  return "cannot parse QUIC config from url (url: '" + url.to_string() + "'): " + kind_text();
}

// The error's domain follows the kind: the resolver's with its own code, the endpoint parser's, or
// the configuration domain with code 0 for an unsupported scheme. The message is the full display
// text in each case. The caller owns the returned error and frees it.
GError *QuicConnectorConfigParseUrlError::into_glib_error() const {
  const std::string text = display();
  if (auto *d = std::get_if<DnsResolve>(&kind))
    return g_error_new_literal(net::dns_resolve_error_quark(), d->error.code(), text.c_str());
  if (auto *e = std::get_if<EndpointParseUrl>(&kind)) return net::to_gerror(e->error, text);
  return g_error_new_literal(wuk_config_error_quark(), 0, text.c_str());
}

Result<net::Endpoint, QuicConnectorConfigParseUrlError> parse_quic_url_endpoint(const net::Url &url) {
  using E = QuicConnectorConfigParseUrlError;
  // The scheme is tested first, so a URL of another scheme is reported as such even when its host
  // or port is malformed too. Errors carry the sanitized URL, not the given one.
  if (url.scheme() != "quic") return err(E{E::UnsupportedScheme{}, net::SanitizedUrl(url)});
  auto e = net::Endpoint::parse_url(url);
  if (e.is_err()) return err(E{E::EndpointParseUrl{std::move(e.error())}, net::SanitizedUrl(url)});
  return std::move(e.value());
}

// Turns a URL into a builder in three steps: parse, look up, take an address. The URL is the
// task's own copy, but the resolver is held by reference, so the caller must keep it alive until
// the task has finished.
rt::Task<Result<QuicConnectorConfigBuilder::Ready, QuicConnectorConfigParseUrlError>> quic_connector_config_from_url(
    net::Url url, const net::DnsResolver &resolver) {
  using E = QuicConnectorConfigParseUrlError;
  using R = Result<QuicConnectorConfigBuilder::Ready, E>;
  auto endpoint = parse_quic_url_endpoint(url);
  if (endpoint.is_err()) co_return R(err(std::move(endpoint).error()));
  // Kept in the coroutine's frame, since it is needed again after the lookup has suspended.
  const net::Endpoint at = std::move(endpoint).value();
  auto lookup = net::lookup_socket_address_by_endpoint(resolver, at);
  auto found = co_await std::move(lookup);
  if (found.is_err()) co_return R(err(E{E::DnsResolve{std::move(found).error()}, net::SanitizedUrl(url)}));
  if (found.value().empty()) {
    // Only a name is looked up: an address needs no record.
    co_return R(err(E{E::DnsResolve{net::DnsResolveError::no_records_found(*at.server_name().domain())},
                      net::SanitizedUrl(url)}));
  }
  // Only the first address found is used; the others are not tried later. The server name stays
  // the URL's host rather than the resolved address, so that is what the certificate is checked
  // against.
  co_return R(QuicConnectorConfigBuilder::builder(found.value().front()).with_server_name(at.server_name()));
}

QuicConnectorConfigBuilder::Ready::Ready(net::SocketAddr addr, net::ServerName name)
    : cfg_(addr, std::move(name)) {}

QuicConnectorConfigBuilder::Ready QuicConnectorConfigBuilder::WantsServerName::with_server_name(net::ServerName n) && {
  return Ready(addr_, std::move(n));
}

// A short name for the setters below. Each one consumes the builder and returns it moved, so calls
// chain on a temporary, and a named builder must be assigned from the result.
#define QUIC_READY QuicConnectorConfigBuilder::Ready
QUIC_READY QUIC_READY::with_identity(tls::Identity id) && {
  cfg_.identity.emplace(std::move(id));
  return std::move(*this);
}
QUIC_READY QUIC_READY::with_close_timeout(rt::Duration d) && {
  // The duration is split into seconds and a nanosecond rest for the clamp: 1.5 s is 1,500,000,000
  // ns, which gives 1 and 500,000,000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const wire::Duration w{static_cast<std::uint64_t>(ns) / 1'000'000'000ull,
                         static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1'000'000'000ull)};
  // A value outside the transport's limits is adjusted without an error, so the stored timeout can
  // differ from the one given.
  const wire::Duration c = transport::clamp_close_timeout(w);
  cfg_.close_timeout = std::chrono::seconds(c.secs) + std::chrono::nanoseconds(c.nanos);
  return std::move(*this);
}
QUIC_READY QUIC_READY::with_connect_timeout(io::Duration d) && {
  // This timeout is the whole budget of connect(), so zero would leave no time for any attempt.
  if (d.is_zero()) panic("the connect timeout cannot be zero");
  cfg_.connect_timeout = d;
  return std::move(*this);
}
// Zero is accepted here and means no idle timeout; connections are then made without keep-alive.
QUIC_READY QUIC_READY::with_idle_timeout(io::Duration d) && {
  cfg_.idle_timeout = d;
  return std::move(*this);
}
// Repeated calls add certificates, unlike the list setters below, which replace the whole list.
QUIC_READY QUIC_READY::with_trusted_certificate(tls::Digest d) && {
  cfg_.trusted_certificates.push_back(d);
  return std::move(*this);
}
QUIC_READY QUIC_READY::with_supported_alpns(std::vector<ApplicationProtocol> a) && {
  cfg_.supported_alpns = std::move(a);
  return std::move(*this);
}
QUIC_READY QUIC_READY::with_ciphers(std::vector<tls::CipherSuite> c) && {
  cfg_.ciphers = std::move(c);
  return std::move(*this);
}
// Zero requests no particular size: start_client then passes an empty optional to the socket's
// constructor function.
QUIC_READY QUIC_READY::with_receive_buffer_size(std::uint64_t bytes) && {
  cfg_.receive_buffer_size = bytes;
  return std::move(*this);
}
QUIC_READY QUIC_READY::with_dangerous_no_validation() && {
  cfg_.dangerous_no_validation = true;
  return std::move(*this);
}
// Turning this on has an effect only if SSLKEYLOGFILE is also set when the client is started.
QUIC_READY QUIC_READY::with_key_log_for_debugging(bool on) && {
  cfg_.key_log_for_debugging = on;
  return std::move(*this);
}
QuicConnectorConfig QUIC_READY::build() && { return std::move(cfg_); }
std::shared_ptr<QuicConnector> QUIC_READY::build_connector() && { return QuicConnector::create(std::move(cfg_)); }
#undef QUIC_READY

// ---- connector ------------------------------------------------------------------

std::string QuicConnector::url() const {
  // An IPv6 host is put in brackets, as its colons would otherwise run into the one before the
  // port. The host comes from the server name but the port from the remote address.
  const net::IpAddr *ip = cfg_.server_name.ip();
  const std::string host = ip && ip->is_v6() ? "[" + ip->to_string() + "]" : cfg_.server_name.to_string();
  return "quic://" + host + ":" + std::to_string(cfg_.remote_socket_addr.port());
}

QuicConnector::QuicConnector(QuicConnectorConfig cfg) : cfg_(std::move(cfg)), id_(local::next_connector_id()) {
  span_ = transport::Span::create("QuicConnector", {"id"});
  span_->record("id", std::to_string(id_));
  SpanGuard in(span_.get());
  ZUL_LOG_INFO(transport::log_target(span_.get()), "New");
}

// connect() calls shared_from_this(), so a connector must be owned by a shared_ptr, which this
// function ensures.
std::shared_ptr<QuicConnector> QuicConnector::create(QuicConnectorConfig cfg) {
  return std::shared_ptr<QuicConnector>(new QuicConnector(std::move(cfg)));
}

QuicConnector::~QuicConnector() {
  // The cached guard's release closes the connection once no stream holds it.
  cached_.reset();
}

// An empty optional removes the identity. Changes are refused once the first connect has built the
// verifier, because the client's TLS configuration is made from these settings once and then
// reused.
Result<Ok, std::string> QuicConnector::set_identity(std::optional<tls::Identity> id) {
  std::lock_guard l(m_);
  // The refusal names the setting, as the other connector kinds' do.
  if (connected_once_) return err(std::string("cannot alter connector (identity) after first connect"));
  cfg_.identity = std::move(id);
  return ok;
}

Result<Ok, std::string> QuicConnector::set_dangerous_no_validation(bool on) {
  std::lock_guard l(m_);
  if (connected_once_) return err(std::string("cannot alter connector (dangerous no validation) after first connect"));
  cfg_.dangerous_no_validation = on;
  return ok;
}

// Null when nothing is cached. The handle may belong to a connection that has closed since, as
// that is noticed only by the next connect.
ConnectionHandle QuicConnector::cached_connection() const {
  std::lock_guard l(m_);
  return cached_ ? cached_->connection : nullptr;
}

// Builds the client in order: TLS settings, limits, UDP socket, endpoint. The verifier must
// already be set. client_ is assigned only at the very end, so a failure at any step leaves it
// null and the next connect starts over.
Result<Ok, ConnectorError> QuicConnector::start_client() {
  SpanGuard in(span_.get());
  // An endpoint that cannot be built (a TLS configuration the library
  // refuses, no UDP socket, limits it cannot announce) leaves the server
  // unreachable for us; the reason is kept beside the kind.
  auto cannot_open = [&](const std::string &text) {
    ZUL_LOG_WARN(transport::log_target(span_.get()), "Cannot open connection: {}", text);
    return err(ConnectorError(ConnectorError::EndpointUnreachable{text}));
  };
  // One check object goes both into the TLS configuration and into client_, so the count read
  // there is that of the real checks.
  auto checker = std::make_shared<EndpointsServerVerifier>(verifier_, cfg_.server_name);
  auto tb = ::quic::tls::ClientBuilder()
                .with_verifier(checker)
                .with_application_protocols(endpoints_alpn_names(cfg_.supported_alpns));
  // The fallible steps consume the builder and return it inside a result, so it is moved back into
  // tb only after the error test.
  auto suited = std::move(tb).with_cipher_suites(endpoints_suites(cfg_.ciphers));
  if (suited.is_err()) return cannot_open(suited.error().display());
  tb = std::move(suited.value());
  if (cfg_.identity) {
    // Presented when the server asks for a client certificate.
    auto with_id = std::move(tb).with_identity(endpoints_chain(cfg_.identity->chain()),
                                               endpoints_key(cfg_.identity->private_key()));
    if (with_id.is_err()) return cannot_open(with_id.error().display());
    tb = std::move(with_id.value());
  }
  if (cfg_.key_log_for_debugging) {
    ZUL_LOG_WARN(transport::log_target(span_.get()), "LogKeyFile enabled");
    // No sink comes back when the variable is unset; the connector then works as if key logging
    // were off, apart from the warning above.
    if (auto sink = endpoints_key_log()) tb = std::move(tb).with_key_logging(std::move(*sink));
  }
  auto tls = std::move(tb).build();
  if (tls.is_err()) return cannot_open(tls.error().display());
  {
    // The same settings as the transport's TLS configuration shows them.
    std::vector<std::string> alpn = endpoints_alpn_names(cfg_.supported_alpns);
    // This second configuration is built only to check the settings and to log them; the client
    // below uses the one built before. A failure here still ends the connect.
    auto shown = tls::TlsClientConfigBuilder::create(verifier_)
                     .with_quic()
                     .with_ciphers(cfg_.ciphers)
                     .with_alpn(alpn)
                     .with_identity(cfg_.identity ? std::optional(cfg_.identity->clone_identity()) : std::nullopt)
                     .with_key_log_for_debugging(cfg_.key_log_for_debugging)
                     .build();
    if (shown.is_err()) return cannot_open(shown.error().display());
    shown.value()->log();
  }
  auto limits = io::build_jov_provider_limits(cfg_.connect_timeout, cfg_.idle_timeout);
  if (limits.is_err()) return cannot_open(limits.error().display());
  auto fd = io::client_udp_socket(cfg_.remote_socket_addr,
                                  cfg_.receive_buffer_size ? std::optional(cfg_.receive_buffer_size) : std::nullopt);
  if (fd.is_err()) return cannot_open(fd.error().display());
  // release() gives up the descriptor, so from here on the runtime's socket is its only owner and
  // it is not closed twice.
  auto sock = rt::net::UdpSocket::from_fd(fd.value().release());
  if (sock.is_err()) return cannot_open(sock.error().message());
  // The subscriber gets the connector's span but no counters; those belong to acceptors, which
  // pass their own.
  auto client = ::quic::Client::builder()
                    .with_tls(tls.value())
                    .with_limits(limits.value())
                    .with_event(std::make_shared<Subscriber>(span_, nullptr))
                    .with_datagram_provider(datagram_provider())
                    .with_io(io::endpoint_io(std::move(sock.value())))
                    .start();
  if (client.is_err()) return cannot_open(client.error().display());
  ZUL_LOG_INFO(transport::log_target(span_.get()), "Created QUIC connector at {}",
               client.value().local_addr().display());
  client_ = std::make_unique<ClientEndpoint>(ClientEndpoint{std::move(client.value()), std::move(checker)});
  return ok;
}

ConnectorError connector_error_from_connection_error(const ::quic::connection::Error &e,
                                                    std::optional<tls::CertificateVerifyResult> verify) {
  using K = ::quic::connection::Error::Kind;
  // CRYPTO_ERROR: the low byte is the TLS alert either end sent.
  if (e.kind == K::Transport && e.code.value() >= 0x100 && e.code.value() < 0x200) {
    // Example: code 0x12a minus 0x100 is 0x2a, or 42, which TLS defines as bad_certificate. The
    // verification result is attached only on this path; for other errors it is dropped.
    const auto alert = static_cast<std::uint8_t>(e.code.value() - 0x100);
    return ConnectorError(transport::HandshakeError::with_quic(transport::TlsAlert{alert}, e.display(),
                                                               std::move(verify)));
  }
  // Everything else (the handshake limit, a refusal, a reset, a close by
  // either end): the server could not be reached for a stream. The
  // library's words stay beside the kind.
  return ConnectorError(ConnectorError::EndpointUnreachable{e.display()});
}

// Runs connect_locked under a time limit. The self pointer keeps the connector alive until the
// task has ended, even if the caller lets go of it.
rt::Task<Result<std::unique_ptr<QuicStream>, ConnectorError>> QuicConnector::connect() {
  auto self = shared_from_this();
  // One budget covers everything: waiting for another connect, a new connection with its
  // handshake, a retry, and opening the stream. With 10 s, a connect that waits 4 s for its turn
  // has 6 s left.
  auto budget = endpoints_rt(cfg_.connect_timeout);
  auto inner = connect_locked(self);
  auto bounded = rt::timeout(budget, std::move(inner));
  auto r = co_await std::move(bounded);
  if (!r) {
    ZUL_LOG_INFO(transport::log_target(span_.get()), "Connect timed out");
    // A timeout carries no text, unlike the other unreachable errors.
    co_return err(ConnectorError(ConnectorError::EndpointUnreachable{}));
  }
  co_return std::move(*r);
}

// Makes one connection and returns it only when its handshake is confirmed; the caller puts it in
// the cache. The caller must hold connect_lock_, which keeps two connects from building the
// verifier or the client at the same time.
rt::Task<Result<QuicConnector::Cached, ConnectorError>> QuicConnector::establish_connection(
    std::shared_ptr<QuicConnector> self) {
  using R = Result<Cached, ConnectorError>;
  const transport::Span *span = self->span_.get();
  ZUL_LOG_INFO(transport::log_target(span), "Opening a new QUIC connection");
  if (!self->verifier_) {
    // Built once per connector; with validation on the blocking pool, as
    // loading the platform's trust store blocks.
    std::shared_ptr<tls::ServerCertificateVerifier> v;
    if (self->cfg_.dangerous_no_validation) {
      v = tls::ServerCertificateVerifierBuilder::without_validation().with_span(self->span_).build().into_arc();
    } else {
      // The closure gets copies, so the work on the blocking pool does not depend on this
      // coroutine's frame.
      auto name = self->cfg_.server_name;
      auto trusted = self->cfg_.trusted_certificates;
      auto vspan = self->span_;
      auto handle = rt::spawn_blocking([name, trusted, vspan] {
        return tls::ServerCertificateVerifierBuilder::with_validation()
            .with_trusted_certificates(name, trusted)
            .with_span(vspan)
            .build()
            .into_arc();
      });
      v = co_await std::move(handle);
    }
    // Taken only after the await above: m_ is a plain mutex and must not be held while the
    // coroutine is suspended. It guards connected_once_ against the setters.
    std::lock_guard l(self->m_);
    self->verifier_ = std::move(v);
    // From here on the identity and the verification switch are frozen,
    // whether or not this connect succeeds.
    self->connected_once_ = true;
  }
  // The client outlives single connections. When an earlier start failed it is still null, and
  // this connect tries again with the verifier already built.
  if (!self->client_) {
    if (auto s = self->start_client(); s.is_err()) co_return R(err(std::move(s.error())));
  }
  // The verifier serves every connection of the endpoint: its latest
  // result belongs to this attempt only when this attempt checked a chain
  // (connects take turns under the connector's lock).
  const std::uint64_t checks_before = self->client_->verifier->checks();
  // Example: with 3 checks before the attempt, a rejected certificate makes it 4 and the latest
  // result is this attempt's. If the server never answered, the count is still 3 and the error
  // goes out without a result.
  auto latest_verification = [&self, checks_before]() -> std::optional<tls::CertificateVerifyResult> {
    if (!self->verifier_ || self->client_->verifier->checks() == checks_before) return std::nullopt;
    return self->verifier_->latest_verification_result();
  };
  ZUL_LOG_INFO(transport::log_target(span), "Attempt QUIC connection to {} (server name: '{}')",
               self->cfg_.remote_socket_addr.to_string(), self->cfg_.server_name.to_string());
  ::quic::endpoint::Connect request(to_quic_addr(self->cfg_.remote_socket_addr));
  // The configured name is sent, not the remote address, so it matches the name the certificate is
  // checked against.
  request.set_server_name(self->cfg_.server_name.to_string());
  auto attempt = self->client_->client.connect(std::move(request));
  auto made = co_await std::move(attempt);
  if (made.is_err()) co_return R(err(connector_error_from_connection_error(made.error(), latest_verification())));
  ConnectionHandle conn = EndpointConnection::wrap(std::move(made.value()));
  // Keep-alive exactly when there is an idle timeout.
  if (auto k = conn->keep_alive(!self->cfg_.idle_timeout.is_zero()); k.is_err())
    co_return R(err(connector_error_from_connection_error(k.error(), latest_verification())));
  // The connector's span is the fallback when the context cannot be queried or holds no span, so
  // log lines always have one.
  std::shared_ptr<transport::Span> cspan = self->span_;
  (void)conn->query_context([&](ConnectionContext &c) {
    if (c.span()) cspan = c.span();
  });
  ZUL_LOG_DEBUG(transport::log_target(cspan.get()), "QUIC connection established");
  // Wait for the handshake to be confirmed, or the connection to close
  // (the library's handshake limit closes it when it never confirms).
  auto hs = io::quic_connection_handshake_confirmed(*conn);
  // Both slots are taken from the connection before waiting. They are shared, so they stay usable
  // if the connection ends meanwhile.
  auto closed = io::quic_connection_close_error(*conn);
  ZUL_LOG_DEBUG(transport::log_target(cspan.get()), "Waiting for handshake confirmation");
  auto confirmed = hs.wait();
  auto closing = closed.get();
  auto first = rt::select(std::move(confirmed), std::move(closing));
  auto which = co_await std::move(first);
  // Index 1 is the close error, in the order given to select. Index 0 means the handshake was
  // confirmed first.
  if (which.index() == 1)
    co_return R(err(connector_error_from_connection_error(std::get<1>(which), latest_verification())));
  ZUL_LOG_INFO(transport::log_target(cspan.get()), "QUIC connection ready");
  // The first guard of the connection goes into the cache and copies of it go to the streams. The
  // connection is closed when the last copy is released.
  SharedConnectionGuard guard = QuicConnectionGuard::shared(conn, cspan);
  spawn_monitor_metrics(conn, cspan);
  co_return R(Cached{std::move(conn), std::move(guard)});
}

// Takes the connector's lock, reuses or makes a connection, and opens one stream on it. The lock
// is held to the end, so concurrent connects share one new connection instead of each making their
// own.
rt::Task<Result<std::unique_ptr<QuicStream>, ConnectorError>> QuicConnector::connect_locked(
    std::shared_ptr<QuicConnector> self) {
  using R = Result<std::unique_ptr<QuicStream>, ConnectorError>;
  const transport::Span *span = self->span_.get();
  ZUL_LOG_INFO(transport::log_target(span), "Application requested a new stream");
  // The connector's lock, released on every path (also when the connect
  // is cancelled: the releaser runs with the frame).
  auto lock = self->connect_lock_;
  // The flag is tested and the waker stored under the same mutex, so a release cannot fall between
  // the two and leave this task waiting without a wake-up.
  auto acquire = rt::poll_fn([lock](rt::Context &cx) -> rt::Poll<void> {
    std::lock_guard l(lock->m);
    if (!lock->held) {
      lock->held = true;
      return rt::ready();
    }
    lock->waiters.push_back(cx.waker());
    return rt::pending;
  });
  co_await std::move(acquire);
  // Created only after the lock has been obtained, so a connect cancelled while waiting does not
  // clear a flag that another one set.
  struct Release {
    std::shared_ptr<ConnectLock> lock;
    ~Release() {
      std::vector<rt::Waker> w;
      {
        std::lock_guard l(lock->m);
        lock->held = false;
        w.swap(lock->waiters);
      }
      // All waiters are woken, outside the mutex that their next poll needs. Of three, the first
      // to poll takes the lock and the other two store their wakers again; no order among them is
      // promised.
      for (auto &x : w) x.wake();
    }
  } release{lock};

  // A cached connection that cannot open a stream is dropped and one new
  // connection is tried: a server that restarted since the last stream
  // left us a connection that only looks alive.
  bool retried = false;
  // At most two passes. If the cached connection fails to open a stream, it is dropped and the
  // second pass makes a new one. A failure there finds reused false and returns, as does a failure
  // on a connection made in the first pass.
  for (;;) {
    ConnectionHandle conn;
    SharedConnectionGuard guard;
    bool reused = false;
    {
      std::lock_guard l(self->m_);
      // One that has closed is released before anything else.
      if (self->cached_ && io::quic_connection_close_error(*self->cached_->connection).is_closed())
        self->cached_.reset();
      if (self->cached_) {
        // The handle and guard are copied out because m_ is released before the stream is opened;
        // the copies keep the connection open even if the cache is cleared meanwhile.
        reused = true;
        conn = self->cached_->connection;
        guard = self->cached_->guard;
      }
    }
    if (!reused) {
      auto establishing = establish_connection(self);
      auto made = co_await std::move(establishing);
      if (made.is_err()) co_return R(err(std::move(made.error())));
      // Copied before made is moved into the cache two lines below.
      conn = made.value().connection;
      guard = made.value().guard;
      std::lock_guard l(self->m_);
      self->cached_ = std::move(made.value());
    }
    auto opening = conn->open_bidirectional_stream();
    auto stream = co_await std::move(opening);
    if (stream.is_err()) {
      ZUL_LOG_DEBUG(transport::log_target(span), "Existing QUIC connection terminated: {}",
                    stream.error().display());
      {
        std::lock_guard l(self->m_);
        // The cache is cleared only if it still holds the connection that failed.
        if (self->cached_ && self->cached_->connection == conn) self->cached_.reset();
      }
      if (reused && !retried) {
        retried = true;
        continue;
      }
      // The handshake was over before the stream was requested, so no verification result goes
      // with this error.
      co_return R(err(connector_error_from_connection_error(stream.error(), std::nullopt)));
    }
    std::unique_ptr<QuicStream> made;
    {
      SpanGuard in(span);
      // The stream gets its own copy of the guard, so its connection outlasts the cache entry, and
      // the connector itself, for as long as the stream holds it.
      made = QuicStream::create(std::move(stream.value()), guard, self->cfg_.close_timeout);
    }
    ZUL_LOG_INFO(transport::log_target(span), "Application connected a new transport stream (stream_id: {})",
                 made->stream_id());
    co_return R(std::move(made));
  }
}

// ---- acceptor -------------------------------------------------------------------

rt::Task<Result<std::shared_ptr<QuicAcceptor>, net::IoError>> QuicAcceptor::create(QuicAcceptorConfig cfg) {
  using R = Result<std::shared_ptr<QuicAcceptor>, net::IoError>;
  // Each early return below drops this pointer, and with it the servers started up to then: a
  // caller gets either an acceptor with every address bound or an error.
  std::shared_ptr<QuicAcceptor> a(new QuicAcceptor());
  a->id_ = local::next_acceptor_id();
  a->span_ = transport::Span::create("QuicAcceptor", {"id"});
  a->span_->record("id", std::to_string(a->id_));
  a->close_timeout_ = std::chrono::seconds(cfg.close_timeout.secs) + std::chrono::nanoseconds(cfg.close_timeout.nanos);
  a->subscriber_ = std::make_shared<Subscriber>(a->span_, a->counters_);
  a->throttler_ = cfg.throttler;
  // The same rule as for connectors: keep-alive is used exactly when there is an idle timeout.
  a->keep_alive_ = !cfg.idle_timeout.is_zero();
  SpanGuard in(a->span_.get());
  ZUL_LOG_INFO(transport::log_target(a->span_.get()), "New");

  // The limits and the TLS settings are checked before any socket is bound, so a bad configuration
  // is reported without opening a port.
  auto limits = io::build_jov_provider_limits(cfg.connect_timeout, cfg.idle_timeout);
  if (limits.is_err()) co_return R(err(limits.error()));
  std::shared_ptr<tls::ClientCertificateVerifier> client_verifier;
  if (cfg.client_authentication) {
    auto v = cfg.build_client_certificate_verifier();
    if (v.is_err()) co_return R(err(endpoints_other("cannot build the client certificate verifier")));
    client_verifier = v.value();
    // The acceptor keeps the very verifier the servers check with, so that reload_client_auth_crls
    // reaches them.
    a->client_verifier_ = client_verifier;
  }
  {
    // The TLS layer's own view of these settings: its checks, and its log
    // of what the servers will offer.
    auto tb = tls::TlsServerConfigBuilder::create(cfg.identity.clone_identity())
                  .with_quic()
                  .with_ciphers(cfg.ciphers)
                  .with_alpn(endpoints_alpn_names(cfg.supported_alpns));
    if (client_verifier) tb = std::move(tb).with_verifier(client_verifier);
    // As in the connector, this configuration is only checked and logged; the servers use the one
    // built below.
    auto shown = std::move(tb).build();
    if (shown.is_err()) co_return R(err(endpoints_other(shown.error().display())));
    shown.value()->log();
  }
  // One TLS configuration shared by every server (a reload reaches all).
  auto sb = ::quic::tls::ServerBuilder().with_certificate(endpoints_chain(cfg.identity.chain()),
                                                           endpoints_key(cfg.identity.private_key()));
  if (sb.is_err()) co_return R(err(endpoints_other(sb.error().display())));
  auto suited = std::move(sb.value()).with_cipher_suites(endpoints_suites(cfg.ciphers));
  if (suited.is_err()) co_return R(err(endpoints_other(suited.error().display())));
  auto b = std::move(suited.value()).with_application_protocols(endpoints_alpn_names(cfg.supported_alpns));
  if (client_verifier) {
    // Without client authentication this step is left out and no client verifier is set.
    auto cb = std::move(b).with_client_verifier(std::make_shared<EndpointsClientVerifier>(client_verifier));
    if (cb.is_err()) co_return R(err(endpoints_other(cb.error().display())));
    b = std::move(cb.value());
  }
  auto tls = std::move(b).build();
  if (tls.is_err()) co_return R(err(endpoints_other(tls.error().display())));
  // Kept as the handle through which reload_identity replaces the certificate and
  // local_certificate_chain reads it.
  a->engine_->tls.emplace(tls.value());
  // One server per address, each with its own socket and limiter, while the TLS configuration,
  // subscriber, throttler and counters are shared.
  for (const net::BindSocketAddr &at : cfg.bind_addrs) {
    auto binding = io::server_udp_socket(at);
    auto sock = co_await std::move(binding);
    if (sock.is_err()) co_return R(err(sock.error()));
    auto server = ::quic::Server::builder()
                      .with_tls(tls.value())
                      .with_limits(limits.value())
                      .with_event(a->subscriber_)
                      .with_datagram_provider(datagram_provider())
                      .with_endpoint_limits(std::make_shared<EndpointsThrottleLimiter>(a->throttler_, a->counters_, a->span_))
                      .with_io(io::endpoint_io(std::move(sock.value())))
                      .start();
    if (server.is_err()) co_return R(err(endpoints_other(server.error().display())));
    // This is the address really bound, so a requested port 0 shows up as the port the system
    // chose. An address that cannot be converted is left out, so this list can be shorter than the
    // list of servers.
    if (auto la = to_net_addr(server.value().local_addr())) a->local_addrs_.push_back(*la);
    ZUL_LOG_INFO(transport::log_target(a->span_.get()), "Created QUIC listener at {}",
                 server.value().local_addr().display());
    a->engine_->servers.emplace_back(std::move(server.value()));
  }
  // Such an acceptor never yields a stream.
  if (a->engine_->servers.empty()) ZUL_LOG_WARN(transport::log_target(a->span_.get()), "No endpoints for accepting");
  co_return R(a);
}

// The engine exists from the start, so the methods need not test the pointer itself, only whether
// its TLS slot is filled.
QuicAcceptor::QuicAcceptor() : engine_(std::make_unique<ServerEndpoints>()) {}

// Defined here because the unique_ptr's deleter needs the complete ServerEndpoints type.
QuicAcceptor::~QuicAcceptor() = default;

// There is no result to return: a failed reload shows only as a warning in the log.
void QuicAcceptor::reload_identity(tls::Identity id) {
  SpanGuard in(span_.get());
  if (!engine_->tls) return;
  auto r = engine_->tls->reload_certificate(endpoints_chain(id.chain()), endpoints_key(id.private_key()));
  if (r.is_err())
    ZUL_LOG_WARN(transport::log_target(span_.get()), "Cannot reload the identity: {}", r.error().display());
}

// The chain is read back from the live TLS configuration, so it follows a reload. A certificate
// that does not parse is left out.
std::vector<tls::Certificate> QuicAcceptor::local_certificate_chain() const {
  std::vector<tls::Certificate> out;
  if (!engine_->tls) return out;
  for (const auto &der : engine_->tls->certificate_chain().chain) {
    auto c = tls::Certificate::with_der(der);
    if (c.is_ok()) out.push_back(std::move(c.value()));
  }
  return out;
}

// Does nothing when the acceptor does not authenticate clients. As with the identity, a failure is
// only logged.
void QuicAcceptor::reload_client_auth_crls(const std::vector<tls::CertificateRevocationList> &crls) {
  SpanGuard in(span_.get());
  if (!client_verifier_) return;
  auto r = client_verifier_->reload_crls(crls);
  if (r.is_err())
    ZUL_LOG_WARN(transport::log_target(span_.get()), "Cannot reload revocation lists: {}", r.error().display());
}

// One poll does two things: it takes in new connections from every server, then looks for a stream
// on the connections held. The mutex covers the whole poll, as both lists may change in it.
rt::Poll<Result<std::unique_ptr<QuicStream>, net::IoError>> QuicAcceptor::poll_accept(rt::Context &cx) {
  using R = Result<std::unique_ptr<QuicStream>, net::IoError>;
  std::lock_guard l(m_);
  SpanGuard in(span_.get());
  // New connections first: each gets its guard and its monitor.
  bool serving = false;
  for (auto &s : engine_->servers) {
    if (!s) continue;
    // Each server is polled until it is pending, which drains the connections that are ready and
    // leaves this task's waker registered for the next one.
    for (;;) {
      auto p = s->poll_accept(cx);
      if (p.is_pending()) {
        serving = true;
        break;
      }
      auto c = p.take();
      // An empty value means the endpoint has ended, not that nothing has arrived yet.
      if (!c) {
        ZUL_LOG_WARN(transport::log_target(span_.get()), "Endpoint closed unexpectedly (local address: {})",
                     s->local_addr().display());
        // The slot is emptied rather than erased, because the loop is still iterating over the
        // vector; later polls skip it.
        s.reset();
        const bool none_left =
            std::none_of(engine_->servers.begin(), engine_->servers.end(), [](const auto &x) { return bool(x); });
        if (none_left && !all_endpoints_ended_) {
          all_endpoints_ended_ = true;
          ZUL_LOG_WARN(transport::log_target(span_.get()), "All endpoints have been terminated unexpectedly");
        }
        break;
      }
      counters_->on_incoming_connection();
      ConnectionHandle conn = EndpointConnection::wrap(std::move(*c));
      // Everything said about the connection from here on is said inside
      // its own span, so each line names the connection it is about.
      std::shared_ptr<transport::Span> cspan = span_;
      (void)conn->query_context([&](ConnectionContext &x) {
        if (x.span()) cspan = x.span();
      });
      SpanGuard in_connection(cspan.get());
      if (auto k = conn->keep_alive(keep_alive_); k.is_err()) {
        ZUL_LOG_WARN(transport::log_target(cspan.get()), "Cannot set keep-alive for connection (quic_connection_id: {}): {}",
                     io::quic_connection_id_from_handle(*conn).value, k.error().display());
        // The connection is not added to the list, though it has already been counted as incoming.
        // The loop goes on with the same server.
        continue;
      }
      spawn_monitor_metrics(conn, cspan);
      ZUL_LOG_INFO(transport::log_target(cspan.get()), "Incoming QUIC connection ready");
      if (auto la = conn->local_addr()) ZUL_LOG_INFO(transport::log_target(cspan.get()), "Local address: {}", la->to_string());
      if (auto ra = conn->remote_addr()) ZUL_LOG_INFO(transport::log_target(cspan.get()), "Peer address: {}", ra->to_string());
      // The guard in this entry keeps the connection open while it has no stream.
      connections_.push_back(Incoming{conn, QuicConnectionGuard::shared(conn, cspan), cspan});
    }
  }
  // Then a stream of any connection; connections that ended are dropped.
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto p = it->connection->poll_accept_bidirectional_stream(cx);
    if (p.is_pending()) {
      ++it;
      continue;
    }
    auto r = p.take();
    // An error and an empty value are treated alike: the connection yields no more streams.
    // Erasing the entry releases its guard, but streams already handed out hold copies of their
    // own.
    if (r.is_err() || !r.value()) {
      it = connections_.erase(it);
      continue;
    }
    counters_->on_accepted_stream();
    SpanGuard in_connection(it->span.get());
    ZUL_LOG_INFO(transport::log_target(it->span.get()), "New incoming bi-directional stream");
    // Returns with the first stream found, without polling the connections after it. Their wakers
    // may not be registered then, so a caller must poll again until pending before relying on a
    // wake-up.
    return R(QuicStream::create(std::move(*r.value()), it->guard, close_timeout_));
  }
  // The acceptor is finished only when no server is left and no connection remains. If the servers
  // have ended but one connection is open, the poll stays pending, since that connection can still
  // bring streams.
  if (!serving && connections_.empty()) return R(err(net::IoError(net::IoErrorKind::NotConnected, "closed")));
  return rt::pending;
}

rt::Task<Result<std::unique_ptr<QuicStream>, net::IoError>> QuicAcceptor::accept() {
  auto self = shared_from_this();
  {
    // The span guard's block ends before the await below, so the span is not left entered while
    // the task is suspended.
    SpanGuard in(span_.get());
    ZUL_LOG_INFO(transport::log_target(span_.get()), "Application requested a new stream");
  }
  // The closure holds its own shared pointer, so the acceptor lives as long as a pending accept.
  auto next = rt::poll_fn([self](rt::Context &cx) { return self->poll_accept(cx); });
  auto r = co_await std::move(next);
  if (r.is_ok()) {
    SpanGuard in(self->span_.get());
    ZUL_LOG_INFO(transport::log_target(self->span_.get()), "Application accepted a new transport stream (stream_id: {})",
                 r.value()->stream_id());
  }
  co_return r;
}

}  // namespace wuk::quic
