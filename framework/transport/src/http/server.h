// The HTTPS server: TLS on every bound address, HTTP/1.1 with persistent
// connections, pipelining and upgrades, the request pipeline (trace,
// default headers, panic recovery, handler timeout, body deadline, body
// inactivity timeout, body limit) around exact and prefix routes, and a
// graceful drain on shutdown.
//
// Framing is strict: Content-Length together with Transfer-Encoding,
// differing or invalid lengths, a last coding other than chunked, obsolete
// line folding and bad chunk sizes are answered 400 and the connection is
// closed; a head above 64 KiB or 100 fields gets 431, a target above 8 KiB
// gets 414. A connection is closed whenever an answer leaves body bytes
// unread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/config.h"
#include "http/handle.h"
#include "http/websocket.h"
#include "wuk/net/io_error.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/task.h"

namespace wuk::http {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxTargetBytes = 8 * 1024;
inline constexpr std::size_t kMaxTlsHandshakes = 256;
// Limit on waiting for the peer to take response bytes.
inline constexpr Duration kResponseWriteTimeout = std::chrono::seconds(30);

struct HttpRoute {
  std::string path;
  RequestFunction handler;
};

struct HttpRequestId {
  static std::uint64_t next_id();
};
struct HttpServerId {
  static std::uint64_t next_id();
};
struct HttpConnectionId {
  static std::uint64_t next_id();
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerConfig config) : HttpServer(std::move(config), HttpServerId::next_id()) {}
  HttpServer(HttpServer &&) noexcept = default;

  // Exact path; panics on a path without a leading "/" or registered twice.
  void handler(std::string path, RequestFunction f);
  // Prefix route: P, P/ and everything below P/ (P without one trailing
  // "/"). It takes the patterns P/, P/{*rest} and P (when not empty), each
  // checked as by handler(); so a P of "" or "/" answers every path.
  void recursive_handler(std::string path, RequestFunction f);
  // Panics on a path registered twice. A path without a leading "/" is
  // accepted and matches no request.
  void add_websocket_route(WebSocketRoute route);

  const ServerHandle &handle() const { return handle_; }
  std::vector<WebSocketRoute> &websocket_routes() { return ws_routes_; }
  std::vector<HttpRoute> &http_routes() { return routes_; }
  std::vector<HttpRoute> &http_prefix_routes() { return prefix_routes_; }
  HttpServerConfig &config() { return config_; }
  std::uint64_t id() const { return id_; }

  // Binds, then serves until shutdown; fails only while binding.
  static rt::Task<Result<Ok, net::IoError>> serve(HttpServer server);

 private:
  HttpServer(HttpServerConfig config, std::uint64_t id);
  // Checks one HTTP route pattern (leading "/", not taken yet) and takes it.
  void register_pattern(const std::string &pattern);
  HttpServerConfig config_;
  std::vector<WebSocketRoute> ws_routes_;
  std::vector<HttpRoute> routes_;
  std::vector<HttpRoute> prefix_routes_;
  // Every HTTP pattern taken so far, exact and recursive.
  std::vector<std::string> patterns_;
  ServerHandle handle_;
  std::uint64_t id_;
};

}  // namespace wuk::http
