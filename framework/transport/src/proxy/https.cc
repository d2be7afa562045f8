// The HTTPS proxy connector: every connection to the proxy is TCP, then TLS
// verified against the platform's trust for the proxy's name.
#include "proxy/http_tunnel.h"
#include "wuk/net/proxy_https.h"
#include "wuk/tls/client.h"
#include "wuk/tls/server_verifier.h"

namespace wuk::net {

namespace proxy_detail {
struct HttpsProxyStreamConnector {
  using Stream = tls::TlsStream;
  static constexpr bool kEncrypted = true;
  SocketAddr proxy_address;
  const ServerName *server_name;
  std::vector<tls::CipherSuite> ciphers;

  rt::Task<Result<tls::TlsStream, IoError>> connect(std::chrono::nanoseconds timeout) const {
    auto start = Clock::now();
    auto c = client_tcp_stream(proxy_address, timeout);
    auto tcp = co_await std::move(c);
    if (tcp.is_err()) co_return err(std::move(tcp.error()));
    // The verifier logs inside the span current here (the "HttpsProxy" one
    // when it is enabled).
    auto span = transport::Span::wrap(log::Span::current());
    auto job = rt::spawn_blocking([span = std::move(span)] {
      return tls::ServerCertificateVerifierBuilder::with_validation().with_span(span).build();
    });
    auto verifier = co_await std::move(job);
    auto config = tls::TlsClientConfigBuilder::create(std::move(verifier).into_arc())
                      .with_default_tls_version()
                      .with_ciphers(ciphers)
                      .build();
    if (config.is_err()) co_return err(IoError(IoErrorKind::Other, config.error().display()));
    config.value()->log();
    auto el = Clock::now() - start;
    auto left = el >= timeout ? std::chrono::nanoseconds(0)
                              : timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(el);
    auto hs = tls::connect_tls_stream(tls::byte_stream(std::move(tcp.value())), config.value(), *server_name,
                                      std::chrono::duration_cast<rt::Duration>(left));
    auto r = co_await std::move(hs);
    if (r.is_err()) co_return err(IoError(IoErrorKind::Other, r.error().display()));
    co_return std::move(r.value());
  }
  std::string proxy_text() const { return proxy_address.to_string(); }
};
}  // namespace proxy_detail

HttpsProxy::Ready HttpsProxy::WantsTarget::with_target(Endpoint target) && {
  return Ready{proxy_config, std::move(target), tls::default_ciphers()};
}

namespace {
rt::Task<Result<tls::TlsStream, IoError>> https_connect(HttpsProxy::Ready r_, std::chrono::nanoseconds timeout) {
  const ProxyConfig &config = *r_.proxy_config;
  Endpoint target = std::move(r_.target);
  auto span = detail::info_span("HttpsProxy", {}, "plov_zul_transport::transport::websocket::proxy::https");
  {
    auto e = span.enter();
    proxy_detail::log_proxy_facts(config, target);
  }
  proxy_detail::HttpsProxyStreamConnector connector{config.address(), &config.endpoint().server_name(),
                                                    std::move(r_.ciphers)};
  auto t = proxy_detail::establish_http_tunnel(connector, std::move(target), config.credentials(), timeout);
  auto r = co_await worker::Instrumented(std::move(t), span);
  if (r.is_err()) {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy connection failed: {}", r.error().display());
  }
  co_return r;
}
}  // namespace

// Not a coroutine itself: the connection must not refer to this object,
// which is often a temporary gone before the task first runs.
rt::Task<Result<tls::TlsStream, IoError>> HttpsProxy::connect(std::chrono::nanoseconds timeout) && {
  return https_connect(std::move(r_), timeout);
}

}  // namespace wuk::net
