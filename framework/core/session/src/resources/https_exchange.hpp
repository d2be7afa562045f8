// One HTTP/1.1 exchange with the server's web port over the TLS connection
// that the WebSocket connector opens (its route, proxies, TLS configuration
// and trust), read from the SDK thread's main context.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wuk/tls/digest.h>

#include "zul/session/proxy.hpp"
#include "http_response_head.hpp"

namespace zul::session {

// Where and how to connect: the server, the session's proxy settings and
// the fingerprint the user accepted for the host, if any.
struct HttpsTarget {
  std::string host;  // as configured (an IPv6 address in brackets)
  std::uint16_t port = 0;
  Proxy proxy;
  std::optional<wuk::tls::Digest> pin;
};

class HttpsExchange;

struct ExchangeOutcome {
  std::shared_ptr<HttpsExchange> exchange;  // the body's reader; null on failure
  HttpResponseHead head;
  std::string error;  // the failure's text
};

// Builds the route, opens the TLS connection, sends `request` (a complete
// HTTP/1.1 request) and reads the response head. `done` runs on the
// thread-default main context; with nullopt when `cancellable` fired.
void https_exchange(HttpsTarget target, std::string request, GCancellable *cancellable,
                    std::function<void(std::optional<ExchangeOutcome>)> done);

// The next piece of the response body (empty at its end) or an error text;
// nullopt when cancelled. One read at a time.
void https_read_body(std::shared_ptr<HttpsExchange> exchange, GCancellable *cancellable,
                     std::function<void(std::optional<std::pair<std::string, std::string>>)> done);

}  // namespace zul::session
