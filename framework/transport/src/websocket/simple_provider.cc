/*
 * Builds the listening side in two steps: the builder's settings are checked and turned into a
 * provider holding a finished TLS configuration, then listening binds the TCP sockets and nests
 * the stages, with the upgrade stage owning the TLS listener, which owns the TCP one. Accepting is
 * pull-driven: a poll of the outer listener is what drives the stages beneath it. The addresses,
 * counters and TLS configuration are kept beside the nested stages so that they stay readable once
 * the TCP listener has been moved inside.
 */
#include "websocket/simple_provider.h"

#include "wuk/net/handshake.h"
#include "wuk/transport/log.h"
#include "websocket/acceptor.h"

namespace wuk::websocket {

Result<ClientAuthentication, EmptyRootCertificatesError> ClientAuthentication::with_root_certificates(
    std::vector<tls::Certificate> roots) {
  // Trusted fingerprints do not replace roots: a caller who wants to accept clients by fingerprint
  // alone still has to supply one root certificate here.
  if (roots.empty()) return err(EmptyRootCertificatesError{});
  return ClientAuthentication(std::move(roots));
}

SimpleWebSocketProvider::SimpleWebSocketProvider(SimpleWebSocketProvider &&) noexcept = default;
SimpleWebSocketProvider &SimpleWebSocketProvider::operator=(SimpleWebSocketProvider &&) noexcept = default;
SimpleWebSocketProvider::~SimpleWebSocketProvider() = default;

// The limits are checked before anything is moved out of the builder, and negative durations are
// refused along with zero. From the TLS builder on, the identity has been consumed, so a later
// error leaves nothing to build from again.
Result<SimpleWebSocketProvider, net::IoError> SimpleWebSocketProviderBuilder::Ready::build() && {
  // A zero limit would fail every handshake at once: the caller's mistake,
  // reported rather than served.
  if (tls_handshake_timeout_.count() <= 0)
    return err(net::IoError(net::IoErrorKind::InvalidInput, "the TLS handshake timeout cannot be zero"));
  if (websocket_handshake_timeout_.count() <= 0)
    return err(net::IoError(net::IoErrorKind::InvalidInput, "the WebSocket handshake timeout cannot be zero"));
  if (first_byte_timeout_.count() <= 0)
    return err(net::IoError(net::IoErrorKind::InvalidInput, "the first-byte timeout cannot be zero"));
  auto tls = tls::TlsServerConfigBuilder::create(std::move(identity_)).with_default_tls_version().with_ciphers(
      cipher_suites_);
  // Without client authentication no verifier is attached to the configuration. The verifier can
  // fail to build by itself, and that failure is reported with the same kind as an unusable TLS
  // configuration.
  if (client_authentication_) {
    auto verifier = tls::ClientCertificateVerifier::with_root_certificates(client_authentication_->root_certificates())
                        .with_crls(client_authentication_->revocation_lists())
                        .with_trusted_certificates(client_authentication_->trusted_certificates())
                        .build();
    if (verifier.is_err()) return err(net::IoError(net::IoErrorKind::Other, verifier.error().display()));
    tls = std::move(tls).with_verifier(std::move(verifier.value()));
  }
  auto config = std::move(tls).build();
  if (config.is_err()) return err(net::IoError(net::IoErrorKind::Other, config.error().display()));
  // The idle timeout is the one setting not copied from the builder: it keeps its initializer of
  // 30 seconds, so a stream's ping timers run at 30 / 3 = 10 seconds.
  SimpleWebSocketProvider p;
  p.tls_config_ = std::move(config.value());
  p.bind_addrs_ = std::move(bind_addrs_);
  p.tls_handshake_timeout_ = tls_handshake_timeout_;
  p.websocket_handshake_timeout_ = websocket_handshake_timeout_;
  p.first_byte_timeout_ = first_byte_timeout_;
  p.throttler_ = std::move(throttler_);
  p.max_tls_handshakes_ = max_tls_handshakes_;
  p.max_websocket_handshakes_ = max_websocket_handshakes_;
  return p;
}

namespace detail {
namespace {

// The TCP listener's connections as the TLS stage takes them: the network
// layer's streams, which answer for their socket (addresses, no-delay,
// metrics) through the layers above.
class TcpStreams final : public tls::StreamListener {
 public:
  explicit TcpStreams(net::TcpNetworkListener l) : l_(std::move(l)) {}
  rt::Poll<std::unique_ptr<tls::ByteStream>> poll_accept(rt::Context &cx) override {
    auto p = l_.poll_accept(cx);
    if (p.is_pending()) return rt::pending;
    return tls::byte_stream(p.take());
  }

 private:
  net::TcpNetworkListener l_;
};

}  // namespace

// Defined here while the header only declares it, which is why the listener's move constructor and
// destructor are defaulted further down in this file: destroying the owning pointer needs the
// complete type. The members are initialized by position, so their order is part of the contract
// with the code that creates the stack.
struct SimpleStack {
  net::HandshakeListener<tls::TlsNetworkListener, WebSocketUpgradeAcceptor> upgrades;
  std::vector<net::SocketAddr> local_addresses;
  std::shared_ptr<net::AcceptCounters> counters;
  std::shared_ptr<const tls::TlsServerConfig> tls_config;
  rt::Duration idle_timeout;
  rt::Duration close_timeout;
};

}  // namespace detail

// Static and taking the provider by value, so that the coroutine's own frame holds the settings
// across the suspension at the bind. Unusable bind addresses come back as invalid input; a failed
// bind passes its own error on unchanged.
rt::Task<Result<SimpleWebSocketListener, net::IoError>> SimpleWebSocketProvider::listen_impl(
    SimpleWebSocketProvider p, rt::Duration close_timeout) {
  auto tcp_builder = net::TcpNetworkListenerBuilder::with_bind_addrs(p.bind_addrs());
  if (tcp_builder.is_err()) co_return err(net::IoError(net::IoErrorKind::InvalidInput, tcp_builder.error().display()));
  auto ready = std::move(tcp_builder.value());
  if (p.throttler_) ready = std::move(ready).with_throttler(std::move(*p.throttler_));
  auto bound = std::move(ready).build();
  auto tcp = co_await std::move(bound);
  if (tcp.is_err()) co_return err(std::move(tcp.error()));
  // Read before the TCP listener is moved into the TLS stage just below; afterwards it can no
  // longer be asked.
  std::vector<net::SocketAddr> local = tcp.value().local_addresses();
  std::shared_ptr<net::AcceptCounters> counters = tcp.value().counters();
  auto tls = tls::TlsNetworkListener::Builder{std::make_unique<detail::TcpStreams>(std::move(tcp.value())),
                                              p.tls_config(), p.max_tls_handshakes(), p.tls_handshake_timeout(),
                                              p.first_byte_timeout()}
                 .build();
  // The two stages' limits add up: with the builder's defaults a client may spend 10 seconds on
  // TLS and another 10 on the upgrade. The last two values have the same type, so swapping the
  // idle and close timeouts would compile unnoticed.
  auto stack = std::unique_ptr<detail::SimpleStack>(new detail::SimpleStack{
      net::HandshakeListener<tls::TlsNetworkListener, WebSocketUpgradeAcceptor>(
          std::move(tls), std::make_shared<WebSocketUpgradeAcceptor>(),
          std::chrono::duration_cast<std::chrono::nanoseconds>(p.websocket_handshake_timeout()),
          p.max_websocket_handshakes(), std::chrono::duration_cast<std::chrono::nanoseconds>(p.first_byte_timeout())),
      std::move(local), std::move(counters), p.tls_config(), p.idle_timeout(), close_timeout});
  co_return SimpleWebSocketListener(std::move(stack));
}

rt::Task<Result<SimpleWebSocketListener, net::IoError>> SimpleWebSocketProvider::listen(rt::Duration close_timeout) && {
  // A member coroutine would keep only a pointer to this object, which is often a temporary gone
  // before the task finishes; moving it into a parameter avoids that.
  return listen_impl(std::move(*this), close_timeout);
}

SimpleWebSocketListener::SimpleWebSocketListener(std::unique_ptr<detail::SimpleStack> s) : s_(std::move(s)) {}
SimpleWebSocketListener::SimpleWebSocketListener(SimpleWebSocketListener &&) noexcept = default;
SimpleWebSocketListener::~SimpleWebSocketListener() = default;

rt::Poll<std::unique_ptr<WebSocketStream>> SimpleWebSocketListener::poll_accept(rt::Context &cx) {
  // A connection whose stream cannot be created is logged and the loop polls again instead of
  // returning. Pending is returned only when the upgrade stage itself reported it, so the task is
  // not left waiting without a wake-up arranged.
  for (;;) {
    auto p = s_->upgrades.poll_accept(cx);
    if (p.is_pending()) return rt::pending;
    UpgradedWebSocket up = p.take();
    // The TCP facts are passed empty because creation fills in the addresses and the metrics
    // handle from the socket beneath the TLS layer.
    auto s = WebSocketStream::create(std::move(up.ws), s_->idle_timeout, s_->close_timeout,
                                     std::move(up.peer_certificates), {}, up.origin);
    if (s.is_ok()) return std::move(s.value());
    ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot accept WebSocket stream: {}", s.error().message());
  }
}

// These accessors return references into the stack, valid only while it lives. A listener that has
// been moved from has no stack, so neither they nor the accept poll may be called on it.
const std::vector<net::SocketAddr> &SimpleWebSocketListener::local_addresses() const { return s_->local_addresses; }
const std::shared_ptr<net::AcceptCounters> &SimpleWebSocketListener::accept_counters() const { return s_->counters; }
const std::shared_ptr<const tls::TlsServerConfig> &SimpleWebSocketListener::tls_config() const {
  return s_->tls_config;
}

}  // namespace wuk::websocket
