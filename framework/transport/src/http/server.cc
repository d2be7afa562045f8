#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "http/connection.h"
#include "http/pipeline.h"
#include "wuk/tls/session.h"
#include "wuk/net/listener.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/panic.h"
#include "wuk/transport/log.h"

namespace wuk::http {

namespace {

std::atomic<std::uint64_t> g_server_ids{0};
std::atomic<std::uint64_t> g_connection_ids{0};

using detail::kSpanTarget;

// ---- accepted TCP connections, with their addresses kept for the request --

class PeerTcpStream final : public tls::ByteStream {
 public:
  explicit PeerTcpStream(net::TcpStream s) : s_(std::move(s)) {
    auto p = s_.peer_address();
    if (p.is_ok()) tcp.peer = p.value();
    else peer_error = p.error().text();
    auto l = s_.local_address();
    if (l.is_ok()) tcp.local = l.value();
  }
  // Every read asks the socket first: the client's next bytes may already
  // be there (TLS 1.3 sends the first request right behind the client's
  // Finished, before our session tickets go out), and the reactor's wait
  // does not report readiness it saw before the wait was armed.
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) override { return s_.poll_read(cx, b); }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  Result<Ok, std::error_code> shutdown_write() override { return s_.inner().shutdown_write(); }

  websocket::TcpFacts tcp;
  std::string peer_error;

 private:
  net::TcpStream s_;
};

class TcpAcceptAdapter final : public tls::StreamListener {
 public:
  explicit TcpAcceptAdapter(net::TcpNetworkListener l) : l_(std::move(l)) {}
  rt::Poll<std::unique_ptr<tls::ByteStream>> poll_accept(rt::Context &cx) override {
    auto p = l_.poll_accept(cx);
    if (p.is_pending()) return rt::pending;
    return std::unique_ptr<tls::ByteStream>(std::make_unique<PeerTcpStream>(p.take()));
  }

 private:
  net::TcpNetworkListener l_;
};

PeerTcpStream *peer_of(tls::TlsStream &s) { return dynamic_cast<PeerTcpStream *>(s.session().io.get()); }

// ---- one connection --------------------------------------------------------

struct Shared {
  std::shared_ptr<const detail::Pipeline> pipeline;
  std::optional<Duration> header_read_timeout;
  rt::Event shutdown;
  std::atomic<std::size_t> live{0};
  rt::Event drained;
  log::Span server_span;

  void connection_ended() {
    if (live.fetch_sub(1, std::memory_order_acq_rel) == 1 && shutdown.is_set()) drained.set();
  }
};

// A request's upgrade on the TLS stream: the route takes the receiver out
// of the request's slot; after the 101 answer the stream and the bytes read
// past the request go to it.
class TlsUpgrade {
 public:
  void attach(Request &req) {
    auto [tx, rx] = rt::oneshot<Upgraded>();
    tx_.emplace(std::move(tx));
    slot_ = std::make_shared<UpgradeSlot>();
    slot_->receiver.emplace(std::move(rx));
    req.upgrade = slot_;
  }
  bool taken() const { return tx_ && slot_ && !slot_->receiver; }
  void hand_off(tls::TlsStream &&stream, std::vector<std::uint8_t> buffered) {
    Upgraded up{std::move(stream), std::move(buffered), {}};
    if (auto *p = peer_of(up.stream)) up.tcp = p->tcp;
    (void)tx_->send(std::move(up));
  }

 private:
  std::optional<rt::OneshotSender<Upgraded>> tx_;
  std::shared_ptr<UpgradeSlot> slot_;
};

rt::Task<void> handle_connection(std::shared_ptr<Shared> sh, tls::TlsStream stream) {
  log::Span span;
  {
    auto e = sh->server_span.enter();
    if (log::enabled(log::Level::Info))
      span = log::Span(log::Level::Info, kSpanTarget, "HttpConnection", {log::num("id", HttpConnectionId::next_id())});
  }
  const auto start = rt::Clock::now();
  const PeerTcpStream *peer = peer_of(stream);
  if (!peer || !peer->tcp.peer) {
    auto e = span.enter();
    ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot retrieve peer address: {}. Dropping connection",
                 peer ? peer->peer_error : std::string("not a TCP connection"));
    sh->connection_ended();
    co_return;
  }
  {
    auto e = span.enter();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Peer address: {}", peer->tcp.peer->to_string());
  }
  std::string panic_text;
  try {
    auto route = [sh, peer_text = peer->tcp.peer->to_string()](Request req) {
      req.peer = peer_text;
      return detail::Pipeline::run(sh->pipeline, std::move(req));
    };
    auto serving = detail::serve_connection(
        detail::ConnectionEnv{sh->header_read_timeout, &sh->shutdown},
        std::make_unique<detail::Connection<tls::TlsStream>>(std::move(stream)), span, std::move(route),
        [] { return TlsUpgrade(); });
    co_await std::move(serving);
  } catch (const std::exception &ex) {
    panic_text = ex.what();
  }
  {
    auto e = span.enter();
    if (!panic_text.empty()) ZUL_LOG_DEBUG(wuk::transport::log_target(), "Connection error: {}", panic_text);
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Connection closed ({}s)", secs2(rt::Clock::now() - start));
  }
  sh->connection_ended();
}

bool valid_route_path(const std::string &p) { return !p.empty() && p[0] == '/'; }

std::string debug_quoted(const std::string &s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch < 0x20 || ch == 0x7f) {
      char b[16];
      std::snprintf(b, sizeof b, "\\u{%x}", ch);
      out += b;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

}  // namespace

std::uint64_t HttpServerId::next_id() { return g_server_ids.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t HttpConnectionId::next_id() { return g_connection_ids.fetch_add(1, std::memory_order_relaxed); }

namespace {
log::Span server_span(std::uint64_t id) {
  if (!log::enabled(log::Level::Info)) return log::Span();
  return log::Span(log::Level::Info, kSpanTarget, "HttpsServer", {log::num("id", id)});
}

ServerHandle make_handle(const HttpServerConfig &c, std::uint64_t id) {
  log::Span span = server_span(id);
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "New");
  }
  return ServerHandle(c.tls_config, std::move(span));
}
}  // namespace

HttpServer::HttpServer(HttpServerConfig config, std::uint64_t id)
    : config_(std::move(config)), handle_(make_handle(config_, id)), id_(id) {}

void HttpServer::register_pattern(const std::string &pattern) {
  if (!valid_route_path(pattern)) panic("HTTP handler path must start with '/': " + debug_quoted(pattern));
  for (const auto &p : patterns_)
    if (p == pattern) panic("HTTP handler path already registered: " + debug_quoted(pattern));
  patterns_.push_back(pattern);
}

void HttpServer::handler(std::string path, RequestFunction f) {
  register_pattern(path);
  routes_.push_back(HttpRoute{std::move(path), std::move(f)});
}

// The path is not checked here: one without a leading "/" is kept and never
// matches a request.
void HttpServer::add_websocket_route(WebSocketRoute route) {
  for (const auto &r : ws_routes_)
    if (r.path() == route.path()) panic("WebSocket handler path already registered: " + debug_quoted(route.path()));
  ws_routes_.push_back(std::move(route));
}

void HttpServer::recursive_handler(std::string path, RequestFunction f) {
  // P with one trailing "/" removed (T) stands for three patterns, checked in
  // this order: T + "/", everything below T + "/", and T itself when not empty.
  std::string t = path;
  if (!t.empty() && t.back() == '/') t.pop_back();
  register_pattern(t + "/");
  register_pattern(t + "/{*rest}");
  if (!t.empty()) register_pattern(t);
  prefix_routes_.push_back(HttpRoute{t + "/", std::move(f)});
}

namespace {

rt::Task<Result<Ok, net::IoError>> serve_impl(HttpServer server) {
  const log::Span span = server_span(server.id());
  HttpServerConfig &cfg = server.config();
  const ServerHandle handle = server.handle();
  // Whatever ends this task (a failed bind, the end of the drain, the task
  // dropped), whoever waits for the listening sockets to close is released.
  struct ListenerClosedOnExit {
    ServerHandle handle;
    ~ListenerClosedOnExit() { handle.set_listener_closed(); }
  } listener_closed_on_exit{handle};

  // 1. Bind.
  std::optional<log::Span::Entered> entered;
  entered.emplace(span);
  auto b = net::TcpNetworkListenerBuilder::with_bind_addrs(cfg.bind_addrs);
  if (b.is_err()) {
    entered.reset();
    co_return err(net::IoError(net::IoErrorKind::InvalidInput, b.error().display()));
  }
  auto ready = std::move(b).value();
  if (cfg.throttler) {
    ready = std::move(ready).with_throttler(std::move(*cfg.throttler));
    cfg.throttler.reset();
  }
  auto building = std::move(ready).build();
  entered.reset();
  auto built = co_await std::move(building);
  if (built.is_err()) co_return err(std::move(built).error());
  net::TcpNetworkListener tcp = std::move(built).value();
  const std::vector<net::SocketAddr> local = tcp.local_addresses();
  auto counters = tcp.counters();

  // 2. Publish.
  handle.set_local_addresses(local);
  handle.set_accept_counters(counters);

  auto sh = std::make_shared<Shared>();
  sh->server_span = span;
  auto pipeline = std::make_shared<detail::Pipeline>();
  {
    auto e = span.enter();
    // 3. TLS settings.
    cfg.tls_config->log();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "TLS handshake timeout: {} s", secs2(cfg.tls_handshake_timeout));
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "TLS first-byte timeout: {} s", secs2(cfg.tls_first_byte_timeout));
    // 5, 6. Routes.
    auto &ws = server.websocket_routes();
    if (!ws.empty())
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "WebSocket upgrade timeout: {} s",
                    secs2(cfg.websocket_upgrade_timeout));
    for (auto &route : ws) {
      std::string path = route.path();
      auto f = std::move(route).into_method_router(ServerBinding{local, counters}, cfg.websocket_upgrade_timeout);
      pipeline->exact[path] = std::move(f);
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Registered WebSocket handler (path: '{}')", path);
    }
    ws.clear();
    for (auto &r : server.http_routes()) {
      if (pipeline->exact.count(r.path)) {
        // The WebSocket route keeps the path.
        ZUL_LOG_WARN(wuk::transport::log_target(), "HTTP handler path '{}' is a WebSocket path; ignored", r.path);
        continue;
      }
      pipeline->exact[r.path] = std::move(r.handler);
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Registered HTTP handler (path: '{}')", r.path);
    }
    for (auto &r : server.http_prefix_routes()) {
      // r.path is T + "/": T itself (or "/" for an empty T), and below it.
      std::string base = r.path.size() > 1 ? r.path.substr(0, r.path.size() - 1) : r.path;
      if (!pipeline->exact.count(base)) pipeline->exact[base] = r.handler;
      pipeline->prefix.emplace_back(r.path, std::move(r.handler));
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Registered HTTP handler (path: '{}')", r.path);
    }
    std::sort(pipeline->prefix.begin(), pipeline->prefix.end(),
              [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    // 7. Connection settings.
    if (cfg.header_read_timeout)
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Header read timeout: {} s", secs2(*cfg.header_read_timeout));
    else
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Header read timeout: none");
    sh->header_read_timeout = cfg.header_read_timeout;
    // 8. Pipeline.
    pipeline->body_limit = cfg.max_request_body_size;
    if (cfg.max_request_body_size)
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Request body size limit: {} bytes", *cfg.max_request_body_size);
    else
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Request body size limit: unlimited");
    pipeline->body_inactivity = cfg.request_body_timeout;
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Request body inactivity timeout: {}",
                  cfg.request_body_timeout ? secs2(*cfg.request_body_timeout) + " s" : std::string("none"));
    pipeline->body_deadline = cfg.request_body_deadline;
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Request body deadline: {}",
                  cfg.request_body_deadline ? secs2(*cfg.request_body_deadline) + " s" : std::string("none"));
    pipeline->handler_timeout = cfg.handler_timeout;
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Handler timeout: {}",
                  cfg.handler_timeout ? secs2(*cfg.handler_timeout) + " s" : std::string("none"));
    for (std::size_t i = 0; i < cfg.default_response_headers.size(); ++i)
      for (std::size_t j = i + 1; j < cfg.default_response_headers.size(); ++j)
        if (iequals(cfg.default_response_headers.entries()[i].first, cfg.default_response_headers.entries()[j].first))
          panic("default response headers do not have duplicates");
    pipeline->default_headers = std::move(cfg.default_response_headers);
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Number of default headers in response: {}",
                  pipeline->default_headers.size());
  }
  sh->pipeline = std::move(pipeline);

  // 4. TLS in front.
  tls::TlsNetworkListener::Builder tb;
  tb.listener = std::make_unique<TcpAcceptAdapter>(std::move(tcp));
  tb.server_config = cfg.tls_config;
  tb.max_concurrent_handshakes = kMaxTlsHandshakes;
  tb.handshake_timeout = cfg.tls_handshake_timeout;
  tb.first_byte_timeout = cfg.tls_first_byte_timeout;
  std::optional<tls::TlsNetworkListener> listener(std::move(tb).build());

  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "HTTP server serving");
  }
  auto stop = handle.shutdown_signal();
  for (;;) {
    auto accept = rt::poll_fn([&listener](rt::Context &cx) { return listener->poll_accept(cx); });
    auto sel = rt::select(std::move(accept), rt::poll_fn([&stop](rt::Context &cx) { return stop.poll(cx); }));
    auto r = co_await std::move(sel);
    if (r.index() == 1) break;
    sh->live.fetch_add(1, std::memory_order_acq_rel);
    rt::spawn(handle_connection(sh, std::move(std::get<0>(r)))).detach();
  }
  // The port closes now, not after the drain: a caller that shut the server
  // down may bind it again at once, and no new connection waits unserved.
  // Connections still in their TLS handshake go with the listener.
  listener.reset();
  handle.set_listener_closed();
  const std::size_t live = sh->live.load(std::memory_order_acquire);
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Shutting down");
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Waiting for {} connection(s) to drain", live);
  }
  sh->shutdown.set();
  // A read-modify-write, not a load: the last connection's fetch_sub then
  // either comes after it in the counter's order (and, reading from it, sees
  // the shutdown set, so it sets "drained") or before it (and the count read
  // here is 0). A plain load may be ordered before the store of the event,
  // and both sides would miss each other: the drain would wait for ever.
  if (sh->live.fetch_add(0, std::memory_order_acq_rel) != 0) {
    auto d = sh->drained.wait();
    co_await std::move(d);
  }
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "HTTP server shut down");
  }
  co_return ok;
}

}  // namespace

rt::Task<Result<Ok, net::IoError>> HttpServer::serve(HttpServer server) { return serve_impl(std::move(server)); }

}  // namespace wuk::http
