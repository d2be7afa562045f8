/*
 * Checks whether a WebSocket endpoint can be reached, directly or through a proxy. probe_websocket
 * gives the generic probe runner a callable that picks the route; with a proxy set,
 * probe_via_proxy_choice resolves the choice and then connects with the connector for that proxy's
 * protocol. An empty optional means the connection was made, an IoError tells why not. Resolving
 * and connecting draw on one time budget.
 */
#include "wuk/websocket/probe.h"

#include "wuk/net/proxy_https.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/runtime.h"

namespace wuk::websocket {

namespace {

// Clamped at zero, so a spent budget never turns negative: of 5 s with 2 s used 3 s remain, with 6
// s used none.
std::chrono::nanoseconds left(std::chrono::nanoseconds budget, rt::Instant start) {
  auto used = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now() - start);
  return used >= budget ? std::chrono::nanoseconds(0) : budget - used;
}

net::ProxyConfigChoice copy_of(const net::ProxyConfigChoice &c) {
  if (auto *p = std::get_if<net::ProxyConfig>(&c.value)) return net::ProxyConfigChoice::configured(p->clone());
  return net::ProxyConfigChoice::system();
}

// Takes the result by value, so the connection inside it is owned here and does not outlive the
// call.
template <class S>
std::optional<net::IoError> close_at_once(Result<S, net::IoError> r) {
  if (r.is_err()) return std::move(r.error());
  return std::nullopt;  // the connection closes with the result
}

}  // namespace

// resolver is used after the first suspension and must outlive the task; choice is copied before
// it.
rt::Task<std::optional<net::IoError>> probe_via_proxy_choice(std::chrono::nanoseconds budget, net::Endpoint target,
                                                             std::vector<tls::CipherSuite> ciphers,
                                                             const net::ProxyConfigChoice &choice,
                                                             const net::DnsResolver &resolver) {
  using net::IoError;
  using net::IoErrorKind;
  // Taken before resolving, so that time spent there is deducted from what the connect may use.
  const auto start = rt::Clock::now();
  auto resolving = rt::timeout(net::representable_budget(budget),
                               net::ProxyConfigChoice::resolve(copy_of(choice), target, resolver));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return IoError(IoErrorKind::TimedOut, "resolution proxy config timed-out");
  if (resolved->is_err()) co_return IoError(IoErrorKind::Other, resolved->error().display());
  // Three layers: an empty outer optional is a timeout, then comes the resolver's own error, and
  // an empty value means that no proxy applies.
  if (!resolved->value()) {
    auto direct = net::probe_direct(std::move(target), resolver, left(budget, start));
    co_return co_await std::move(direct);
  }
  // Refers into resolved, which stays in this coroutine's frame until the connect is done.
  const net::ProxyConfig &proxy = *resolved->value();
  switch (proxy.protocol()) {
    case net::ProxyProtocol::Http: {
      // The connectors' coroutines refer to their objects: kept in this frame.
      net::HttpProxy http(proxy, std::move(target));
      auto c = std::move(http).connect(left(budget, start));
      co_return close_at_once(co_await std::move(c));
    }
    case net::ProxyProtocol::Https: {
      auto https = net::HttpsProxy::builder(proxy).with_target(std::move(target)).with_ciphers(std::move(ciphers)).build();
      auto c = std::move(https).connect(left(budget, start));
      co_return close_at_once(co_await std::move(c));
    }
    case net::ProxyProtocol::Socks5: {
      net::Socks5Proxy socks(proxy);
      auto c = socks.connect(std::move(target), left(budget, start));
      co_return close_at_once(co_await std::move(c));
    }
  }
  co_return std::nullopt;
}

rt::Task<net::ProbeEndpointResult> probe_websocket(net::ProbeEndpoint endpoint, const net::DnsResolver &resolver,
                                                   net::ProbeConfig config) {
  // Copied out first: the call below moves endpoint away, and the order in which its arguments are
  // evaluated is unspecified.
  net::Endpoint target = endpoint.endpoint;
  auto proxy = config.proxy;
  return net::run_websocket_probe(
      std::move(endpoint), config.timeout,
      [target = std::move(target), proxy = std::move(proxy), &resolver](std::chrono::nanoseconds time_left) {
        // The captures are copied, not moved, so the callable can be invoked more than once.
        if (!proxy) return net::probe_direct(target, resolver, time_left);
        return probe_via_proxy_choice(time_left, target, proxy->ciphers, proxy->choice, resolver);
      });
}

}  // namespace wuk::websocket
