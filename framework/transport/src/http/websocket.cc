/*
 * Turns HTTP upgrade requests into WebSocket streams for an application. A route checks the
 * handshake, asks the decision handler, reserves a place in the connection queue and answers 101;
 * a detached task then waits for the raw stream and sends it through that place. On the other side
 * a worker polls the listener, which wraps queued connections in WebSocketStreams, and accept()
 * reads the results. Route and acceptor share two channels, one for connections and a one-shot for
 * the server's addresses and counters, so an acceptor over an HTTP server is created only once
 * that server has bound.
 */
#include "http/websocket.h"

#include <atomic>

#include "wuk/local/acceptor.h"
#include "wuk/net/io_error.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/panic.h"
#include "wuk/transport/log.h"
#include "wuk/stream/stream_utils.h"

namespace wuk::http {

namespace {

constexpr std::string_view kProtocol = websocket::ApplicationProtocol::kHeaderValue;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are passed on too: "a, ,b" gives "a", "" and "b", and an empty value gives one
// empty piece. Callers that care must skip them.
template <class F>
void for_each_piece(std::string_view v, F f) {
  for (;;) {
    const auto comma = v.find(',');
    f(trim(v.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

constexpr std::string_view kAcceptorSpanTarget = "plov_zul_transport::transport::websocket::acceptor";
constexpr std::size_t kAcceptQueue = 2;

log::Span acceptor_span(std::uint64_t id) {
  if (!log::enabled(log::Level::Info)) return log::Span();
  return log::Span(log::Level::Info, kAcceptorSpanTarget, "WebSocketAcceptor", {log::num("id", id)});
}

}  // namespace

// Searches the comma lists of all fields with this name, ignoring case: "keep-alive, Upgrade"
// contains "upgrade", but "upgrades" does not, since whole pieces are compared.
bool header_contains(const HeaderMap &h, std::string_view name, std::string_view token) {
  bool found = false;
  for (const std::string *v : h.get_all(name))
    for_each_piece(*v, [&](std::string_view piece) { found = found || iequals(piece, token); });
  return found;
}

// Compares the whole value, not a list: "websocket, other" does not equal "websocket". A missing
// header is unequal to any text.
bool header_eq(const HeaderMap &h, std::string_view name, std::string_view text) {
  const std::string *v = h.get(name);
  return v && iequals(*v, text);
}

// Three outcomes: nothing offered (no header, or only empty pieces) gives an empty optional and
// the upgrade goes on without a protocol; an offer that includes ours gives the value to answer
// with; offers without ours give 400. Unlike the header tokens above, the protocol name is
// compared with its case.
Result<std::optional<std::string>, int> negotiate_application_protocol(const HeaderMap &h) {
  bool any = false, zul = false;
  for (const std::string *v : h.get_all("sec-websocket-protocol"))
    for_each_piece(*v, [&](std::string_view piece) {
      if (piece.empty()) return;
      any = true;
      zul = zul || piece == kProtocol;
    });
  if (!any) return std::optional<std::string>();
  if (zul) return std::optional<std::string>(websocket::ApplicationProtocol{}.as_header_value());
  return err(400);
}

std::optional<websocket::ClientOrigin> extract_client_origin(const HeaderMap &h) {
  const std::string *v = h.get_last("x-forwarded-for");
  if (!v) return std::nullopt;
  // Visible ASCII, and the tab a list may hold around its commas.
  for (unsigned char c : *v)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::nullopt;
  std::string_view s = *v;
  const auto comma = s.rfind(',');
  if (comma != std::string_view::npos) s.remove_prefix(comma + 1);
  s = trim(s);
  if (s.empty()) return std::nullopt;
  auto ip = net::IpAddr::parse(s);
  if (!ip) return std::nullopt;
  return websocket::ClientOrigin{*ip};
}

WebSocketRoute::WebSocketRoute(std::string path, ConnectionSender sender, rt::OneshotSender<ServerBinding> binding,
                               std::shared_ptr<const WebSocketDecisionHandler> handler)
    : path_(std::move(path)), sender_(std::move(sender)), binding_(std::move(binding)), handler_(std::move(handler)) {}

namespace {

// Waits for the stream that the connection hands over after the 101 has gone out. The time already
// spent waiting for a queue place counts against the same timeout: with 10 s in all and 4 s spent,
// 6 s are left here, and never less than zero.
rt::Task<void> upgrade_task(rt::OneshotReceiver<Upgraded> rx, rt::Permit<UpgradedConnection> permit,
                            std::optional<websocket::ClientOrigin> origin, rt::Instant start, Duration timeout) {
  const auto elapsed = rt::Clock::now() - start;
  const Duration left = elapsed >= timeout ? Duration::zero() : timeout - std::chrono::duration_cast<Duration>(elapsed);
  auto t = rt::timeout(left, std::move(rx));
  auto r = co_await std::move(t);
  // Two layers of optional: the outer one is empty when the time ran out, the inner one when the
  // sender was dropped without sending a stream.
  if (!r) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "WebSocket upgrade timed out");
    co_return;
  }
  if (!*r) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "WebSocket upgrade failed: connection closed before the upgrade");
    co_return;
  }
  permit.send(UpgradedConnection{std::move(**r), origin});
}

// Refusals come in order of cost: the request's headers first, then the upgrade slot, the decision
// handler and last the queue. The 101 is built only with a queue place in hand, so a connection
// that has switched protocols cannot then find the queue full. `req` is held by value in the
// coroutine, which keeps `hd` and `key` valid across the awaits.
rt::Task<Response> upgrade_handler(Request req, ConnectionSender tx, std::shared_ptr<const WebSocketDecisionHandler> h,
                                   Duration timeout) {
  const HeaderMap &hd = req.headers;
  if (req.method != "GET") co_return Response::empty(405);
  // RFC 6455 4.1: an opening handshake is an HTTP/1.1 request at least.
  if (req.version_major == 1 && req.version_minor == 0) co_return Response::empty(400);
  if (!header_contains(hd, "connection", "upgrade")) co_return Response::empty(400);
  if (!header_eq(hd, "upgrade", "websocket")) co_return Response::empty(400);
  const std::string *key = hd.get("sec-websocket-key");
  if (!key || !websocket::is_valid_client_key(*key)) co_return Response::empty(400);
  if (!header_eq(hd, "sec-websocket-version", "13")) {
    // The versions this server speaks, so that a client can try again
    // (RFC 6455 4.4).
    Response refused = Response::empty(400);
    refused.headers.append("sec-websocket-version", "13");
    co_return refused;
  }
  std::optional<rt::OneshotReceiver<Upgraded>> pending;
  // Taking the receiver empties the request's slot, which is how the connection's side learns that
  // a route wants the stream. The header checks come first, so a request they refuse leaves the
  // slot as it was.
  if (req.upgrade) pending = req.upgrade->take();
  if (!pending) co_return Response::empty(426);
  auto proto = negotiate_application_protocol(hd);
  if (proto.is_err()) co_return Response::empty(proto.error());

  // The decision has a time limit of its own. `start` is read only after it, so a slow handler
  // does not shorten the upgrade timeout.
  auto deciding = rt::timeout(kUpgradeDecisionTimeout, (*h)(WebSocketUpgradeRequest{hd}));
  auto decided = co_await std::move(deciding);
  if (!decided) co_return Response::empty(503);
  const WebSocketDecision d = std::move(*decided);
  if (auto *rej = std::get_if<WebSocketReject>(&d)) {
    if (log::enabled(log::Level::Debug))
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "WebSocket upgrade rejected: {}", status_text(rej->status));
    co_return Response::empty(rej->status);
  }
  auto origin = extract_client_origin(hd);
  const rt::Instant start = rt::Clock::now();

  std::optional<rt::Permit<UpgradedConnection>> permit;
  // A free place is taken without waiting. A full queue is waited on for up to the upgrade timeout
  // and then answered 429, while a closed one, whose acceptor takes no more connections, is
  // answered 503 at once.
  auto tried = tx.try_reserve();
  if (tried.is_ok()) {
    permit.emplace(std::move(tried).value());
  } else if (tried.error() == rt::TrySendErrorKind::Closed) {
    co_return Response::empty(503);
  } else {
    auto t = rt::timeout(timeout, tx.reserve());
    auto r = co_await std::move(t);
    if (!r) co_return Response::empty(429);
    if (!*r) co_return Response::empty(503);
    permit.emplace(std::move(**r));
  }

  Response resp = Response::empty(101);
  resp.headers.append("upgrade", "websocket");
  resp.headers.append("sec-websocket-accept", websocket::accept_key(*key));
  if (proto.value()) resp.headers.append("sec-websocket-protocol", *proto.value());
  // Detached, not awaited: the stream is handed over only after this handler's answer is written,
  // so waiting for it here would hold back the very 101 it depends on.
  rt::spawn(upgrade_task(std::move(*pending), std::move(*permit), origin, start, timeout)).detach();
  co_return resp;
}

}  // namespace

// Uses up the route: its binding is sent once, which lets a waiting acceptor creation go on. The
// returned function may run for many requests, so each call copies the sender and shares the
// decision handler.
RequestFunction WebSocketRoute::into_method_router(ServerBinding binding, Duration upgrade_timeout) && {
  (void)binding_.send(std::move(binding));
  return [tx = std::move(sender_), h = std::move(handler_), upgrade_timeout](Request req) {
    return upgrade_handler(std::move(req), ConnectionSender(tx), h, upgrade_timeout);
  };
}

// ---- acceptor --------------------------------------------------------------

rt::Poll<std::unique_ptr<websocket::WebSocketStream>> HttpWebSocketListener::poll_accept(rt::Context &cx) {
  for (;;) {
    auto p = rx_.poll_recv(cx);
    if (p.is_pending()) return rt::pending;
    auto item = p.take();
    // A closed queue is no error for the caller: accepting just stays pending from here on.
    if (!item) {
      ZUL_LOG_INFO(wuk::transport::log_target(), "HTTP server shut down");
      return rt::pending;
    }
    Upgraded up = std::move(item->first);
    // A client may send frames only after it has seen the 101, so bytes read past the request mean
    // it did not wait. They are not replayed into the WebSocket; the connection is dropped.
    if (!up.buffered.empty()) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "WebSocket upgrade rejected: {} unexpected buffered bytes",
                    up.buffered.size());
      continue;
    }
    // Read before the stream is moved into the WebSocket below.
    auto peer = up.stream.peer_certificates();
    websocket::WebSocket ws(std::make_unique<websocket::TlsIoStream>(std::move(up.stream)), websocket::Role::Server,
                            websocket::kUntrustedMaxMessageSize);
    auto s = websocket::WebSocketStream::create(std::move(ws), idle_, close_, std::move(peer), up.tcp, item->second);
    if (s.is_err()) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Error during WebSocket stream construction: {}",
                    s.error().message());
      continue;
    }
    return std::move(s).value();
  }
}

// A negative duration becomes 0 before the cast, which would otherwise turn it into a huge
// unsigned count. The clamped value is put together again from seconds and nanoseconds: 1.5 s is 1
// s plus 500000000 ns.
void WebSocketAcceptorConfig::set_close_timeout(Duration d) {
  const auto ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  const wire::Duration c = transport::clamp_close_timeout(wire::Duration::from_nanos(ns));
  close_timeout = std::chrono::seconds(c.secs) + std::chrono::nanoseconds(c.nanos);
}

namespace {

// The acceptor's listener as its worker holds it: whoever drops it (the
// worker ending, or aborted by close) sets the event once the listener and
// its sockets are gone.
template <class L>
class ClosingListener {
 public:
  ClosingListener(L listener, std::shared_ptr<rt::Event> closed)
      : closed_(std::move(closed)), listener_(std::move(listener)) {}
  ClosingListener(ClosingListener &&) noexcept = default;
  auto poll_accept(rt::Context &cx) { return listener_.poll_accept(cx); }

 private:
  // Destroyed last: the listener goes first.
  struct SetOnDrop {
    std::shared_ptr<rt::Event> event;
    explicit SetOnDrop(std::shared_ptr<rt::Event> e) : event(std::move(e)) {}
    SetOnDrop(SetOnDrop &&) noexcept = default;
    ~SetOnDrop() {
      // A moved-from shared_ptr is null, so moving the listener into the builder and the worker
      // does not set the event; only the last holder does.
      if (event) event->set();
    }
  } closed_;
  L listener_;
};

// A simple provider listens by itself. An HTTP provider waits for the binding that the server
// sends while it sets up its routes, so the server must be running at the same time: awaiting this
// first and starting the server afterwards would wait for ever.
rt::Task<Result<std::unique_ptr<WebSocketAcceptor>, net::IoError>> create_impl(WebSocketAcceptorConfig config) {
  // One count for every kind of acceptor (local socket, WebSocket, QUIC).
  const std::uint64_t id = local::next_acceptor_id();
  log::Span span = acceptor_span(id);
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "New");
  }
  using Stream = std::unique_ptr<websocket::WebSocketStream>;
  if (auto *simple = std::get_if<websocket::SimpleWebSocketProvider>(&config.provider)) {
    auto listening = std::move(*simple).listen(config.close_timeout);
    auto l = co_await std::move(listening);
    if (l.is_err()) co_return err(std::move(l.error()));
    auto e = span.enter();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "WebSocket listener created");
    // Copied out before the listener moves into the worker; afterwards it can no longer be asked.
    auto tls = l.value().tls_config();
    auto local = l.value().local_addresses();
    auto counters = l.value().accept_counters();
    auto closed = std::make_shared<rt::Event>();
    auto worker = worker::WorkerReaderBuilder<Stream, ClosingListener<websocket::SimpleWebSocketListener>>(
                      ClosingListener(std::move(l.value()), closed), acceptor_span(id), kAcceptQueue)
                      .spawn();
    worker->start_prefetch();
    co_return std::make_unique<WebSocketAcceptor>(id, std::move(worker), std::move(tls), std::move(local),
                                                  std::move(counters), std::move(closed));
  }
  auto &provider = std::get<HttpWebSocketProvider>(config.provider);
  auto wait = std::move(provider.binding);
  auto b = co_await std::move(wait);
  // The sender went away unsent, for example because the server failed to bind and its route was
  // destroyed with it.
  if (!b) {
    provider.connections.close();
    co_return err(net::IoError(net::IoErrorKind::BrokenPipe, "HTTP server dropped"));
  }
  ServerBinding binding = std::move(*b);
  auto e = span.enter();
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "WebSocket listener created");
  HttpWebSocketListener listener(std::move(provider.connections), provider.idle_timeout, config.close_timeout);
  auto closed = std::make_shared<rt::Event>();
  auto worker = worker::WorkerReaderBuilder<Stream, ClosingListener<HttpWebSocketListener>>(
                    ClosingListener(std::move(listener), closed), acceptor_span(id), kAcceptQueue)
                    .spawn();
  worker->start_prefetch();
  co_return std::make_unique<WebSocketAcceptor>(id, std::move(worker), std::move(provider.tls_config),
                                                std::move(binding.local_addresses),
                                                std::move(binding.accept_counters), std::move(closed));
}

// Takes shared ownership of the worker and the counter, so the task does not refer to the acceptor
// itself. The count goes up only after a stream has been read; an accept dropped while waiting is
// not counted.
rt::Task<std::unique_ptr<websocket::WebSocketStream>> accept_impl(std::shared_ptr<WebSocketAcceptor::Worker> worker,
                                                                  std::uint64_t id,
                                                                  std::shared_ptr<std::atomic<std::uint64_t>> n) {
  log::Span span = acceptor_span(id);
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Application requested a new stream");
  }
  auto reading = worker->read();
  auto r = co_await std::move(reading);
  std::unique_ptr<websocket::WebSocketStream> s = std::move(r).value();
  n->fetch_add(1, std::memory_order_relaxed);
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Application accepted a new transport stream (stream_id: {})",
                 s->stream_id());
  }
  co_return s;
}

rt::Task<void> wait_listener_closed(std::shared_ptr<rt::Event> closed) {
  auto w = closed->wait();
  co_await std::move(w);
}

}  // namespace

rt::Task<Result<std::unique_ptr<WebSocketAcceptor>, net::IoError>> WebSocketAcceptor::create(
    WebSocketAcceptorConfig config) {
  return create_impl(std::move(config));
}

rt::Task<std::unique_ptr<websocket::WebSocketStream>> WebSocketAcceptor::accept() const {
  return accept_impl(worker_, id_, accepted_);
}

// Not a coroutine itself: the abort happens as soon as close() is called, even if the returned
// task is never awaited. Awaiting it adds the wait until the listener is gone.
rt::Task<void> WebSocketAcceptor::close() const {
  // The worker owns the listener: ending its task drops the listener on the
  // worker that runs it next, which sets the event.
  worker_->task().abort_handle().abort();
  return wait_listener_closed(listener_closed_);
}

void WebSocketAcceptor::reload_identity(tls::Identity identity) const {
  auto s = acceptor_span(id_);
  auto e = s.enter();
  tls_->reload_identity(std::move(identity));
}

// A failed reload is only logged; the caller gets no result to check.
void WebSocketAcceptor::reload_client_auth_crls(const std::vector<tls::CertificateRevocationList> &crls) const {
  auto s = acceptor_span(id_);
  auto e = s.enter();
  auto r = tls_->reload_client_auth_crls(crls);
  if (r.is_err()) ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot reload revocation lists: {}", r.error().display());
}

// The first number is counted by the listening sockets, the second by accept(). Over an HTTP
// server the sockets are the server's own, so connections that carry ordinary requests are in the
// first number as well.
WebSocketAcceptorMetrics WebSocketAcceptor::metrics() const {
  return {counters_ ? counters_->accepts() : 0, accepted_->load(std::memory_order_relaxed)};
}

}  // namespace wuk::http
