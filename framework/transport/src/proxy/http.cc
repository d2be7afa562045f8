// The HTTP proxy connector: CONNECT over a plain TCP connection.
#include "proxy/http_tunnel.h"

namespace wuk::net {

std::string build_http_connect_request(const Endpoint &target, std::optional<std::string_view> authorization) {
  std::string r = "CONNECT " + target.build_http_authority() + " HTTP/1.1\r\nHost: " + target.to_string() +
                  "\r\nProxy-Connection: Keep-Alive\r\nUser-Agent: WUK/1.0\r\n";
  if (authorization) {
    r += "Proxy-Authorization: ";
    r += *authorization;
    r += "\r\n";
  }
  return r + "\r\n";
}

namespace proxy_detail {
struct HttpProxyStreamConnector {
  using Stream = TcpStream;
  static constexpr bool kEncrypted = false;
  SocketAddr proxy_address;
  rt::Task<Result<TcpStream, IoError>> connect(std::chrono::nanoseconds timeout) const {
    return client_tcp_stream(proxy_address, timeout);
  }
  std::string proxy_text() const { return proxy_address.to_string(); }
};
}  // namespace proxy_detail

namespace {
rt::Task<Result<TcpStream, IoError>> http_connect(const ProxyConfig &config, Endpoint target,
                                                  std::chrono::nanoseconds timeout) {
  auto span = detail::info_span("HttpProxy", {}, "plov_zul_transport::transport::websocket::proxy::http");
  std::optional<Result<TcpStream, IoError>> r;
  {
    auto e = span.enter();
    proxy_detail::log_proxy_facts(config, target);
  }
  proxy_detail::HttpProxyStreamConnector connector{config.address()};
  auto t = proxy_detail::establish_http_tunnel(connector, std::move(target), config.credentials(), timeout);
  r.emplace(co_await worker::Instrumented(std::move(t), span));
  if (r->is_err()) {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy connection failed: {}", r->error().display());
  }
  co_return std::move(*r);
}
}  // namespace

// Not a coroutine itself: the connection must not refer to this object,
// which is often a temporary gone before the task first runs.
rt::Task<Result<TcpStream, IoError>> HttpProxy::connect(std::chrono::nanoseconds timeout) && {
  return http_connect(*config_, std::move(target_), timeout);
}

}  // namespace wuk::net
