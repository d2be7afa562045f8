#include "wuk/http/server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "http/pipeline.h"
#include "http/request/request_reader.h"
#include "tls/session.h"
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

const PeerTcpStream *peer_of(tls::TlsStream &s) {
  return dynamic_cast<const PeerTcpStream *>(s.session().io.get());
}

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

std::string http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local char cached[64];
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return cached;
}

class Connection;

// The request body, read from the connection by whoever polls it (the
// request's own task). Once the exchange is over it reads nothing more.
class ConnBody final : public BodySource {
 public:
  ConnBody(Connection *c, std::shared_ptr<std::atomic<bool>> live) : c_(c), live_(std::move(live)) {}
  FramePoll poll_frame(rt::Context &cx) override;
  bool is_end_stream() const override;
  SizeHint size_hint() const override;

 private:
  Connection *c_;
  std::shared_ptr<std::atomic<bool>> live_;
};

enum class HeadEvent { Head, Eof, Error };

class Connection {
 public:
  explicit Connection(tls::TlsStream io)
      : io_(std::move(io)), reader_(detail::RequestReader::Limits{kMaxHeadBytes, kMaxHeaderFields, kMaxTargetBytes}) {}
  Connection(const Connection &) = delete;

  tls::TlsStream &io() { return io_; }

  // ---- parsing --------------------------------------------------------
  void begin_next() {
    reader_.begin_next();
    body_gen_ = std::make_shared<std::atomic<bool>>(true);
    sent_continue_ = false;
  }
  bool idle() const { return reader_.idle(); }

  rt::Poll<HeadEvent> poll_head(rt::Context &cx) {
    for (;;) {
      const auto step = reader_.next_head();
      if (step == detail::RequestReader::HeadStep::Error) return HeadEvent::Error;
      if (step == detail::RequestReader::HeadStep::Head) return HeadEvent::Head;
      auto r = poll_fill(cx);
      if (r.is_pending()) return rt::pending;
      if (!r.value()) return HeadEvent::Eof;
    }
  }

  FramePoll poll_body(rt::Context &cx) {
    using Out = std::optional<Result<Frame, FaultPtr>>;
    if (expect_continue_ && !sent_continue_) {
      // The client waits for this before it sends the body.
      while (cont_pos_ < kContinue.size()) {
        auto w = io_.poll_write(cx, std::span(reinterpret_cast<const std::uint8_t *>(kContinue.data()) + cont_pos_,
                                              kContinue.size() - cont_pos_));
        if (w.is_pending()) return rt::pending;
        if (w.value().is_err()) return Out(Result<Frame, FaultPtr>(err(BodyFault::other(w.value().error().message()))));
        cont_pos_ += w.value().value();
      }
      auto f = io_.poll_flush(cx);
      if (f.is_pending()) return rt::pending;
      sent_continue_ = true;
    }
    for (;;) {
      Bytes piece;
      switch (reader_.next_body(piece)) {
        case detail::RequestReader::BodyStep::Piece: return Out(Result<Frame, FaultPtr>(Frame(std::move(piece))));
        case detail::RequestReader::BodyStep::End: return Out();
        case detail::RequestReader::BodyStep::Error:
          return Out(Result<Frame, FaultPtr>(err(BodyFault::other(*reader_.parse_error()))));
        case detail::RequestReader::BodyStep::NeedBytes: break;
      }
      auto r = poll_fill(cx);
      if (r.is_pending()) return rt::pending;
      if (!r.value()) {
        body_error_ = true;
        return Out(Result<Frame, FaultPtr>(err(BodyFault::other(read_error_.empty()
                                                                    ? "connection closed before message completed"
                                                                    : read_error_))));
      }
    }
  }
  bool body_ended() const { return reader_.body_ended(); }
  std::optional<std::uint64_t> body_length() const { return reader_.body_length(); }

  // Parses what is buffered after an answer that left the body unread;
  // true when the message ended without reading more.
  bool finish_buffered() { return reader_.finish_buffered(); }

  Request take_request() {
    Request r;
    r.method = reader_.take_method();
    r.target = reader_.take_target();
    const auto q = r.target.find('?');
    r.path = q == std::string::npos ? r.target : r.target.substr(0, q);
    r.version_major = reader_.http_major();
    r.version_minor = reader_.http_minor();
    r.headers = reader_.take_headers();
    expect_continue_ = false;
    if (r.version_minor >= 1 || r.version_major > 1) {
      const std::string *e = r.headers.get("expect");
      expect_continue_ = e && iequals(*e, "100-continue") && !reader_.message_done();
    }
    cont_pos_ = 0;
    r.body = Body(std::make_unique<ConnBody>(this, body_gen_));
    return r;
  }

  // Ends the request body's access to the connection.
  void end_exchange() { body_gen_->store(false, std::memory_order_release); }

  bool keep_alive() const { return reader_.keep_alive(); }
  bool is_upgrade() const { return reader_.is_upgrade(); }
  const std::optional<std::string> &parse_error() const { return reader_.parse_error(); }
  int reject_status() const { return reader_.reject_status(); }
  bool body_error() const { return body_error_; }
  std::vector<std::uint8_t> take_buffered() { return reader_.take_buffered(); }
  const std::string &read_error() const { return read_error_; }

 private:
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  // Reads more bytes: true when some came, false at the end or an error.
  rt::Poll<bool> poll_fill(rt::Context &cx) {
    auto r = io_.poll_read(cx, reader_.read_room());
    if (r.is_pending()) return rt::pending;
    if (r.value().is_err()) {
      read_error_ = r.value().error().message();
      return false;
    }
    const std::size_t n = r.value().value();
    if (n == 0) return false;
    reader_.commit(n);
    return true;
  }

  tls::TlsStream io_;
  detail::RequestReader reader_;
  bool body_error_ = false;
  std::string read_error_;
  std::shared_ptr<std::atomic<bool>> body_gen_ = std::make_shared<std::atomic<bool>>(true);
  bool expect_continue_ = false, sent_continue_ = false;
  std::size_t cont_pos_ = 0;
};

FramePoll ConnBody::poll_frame(rt::Context &cx) {
  if (!live_->load(std::memory_order_acquire))
    return std::optional<Result<Frame, FaultPtr>>(
        Result<Frame, FaultPtr>(err(BodyFault::other("request body read after the exchange ended"))));
  return c_->poll_body(cx);
}
bool ConnBody::is_end_stream() const { return !live_->load(std::memory_order_acquire) || c_->body_ended(); }
SizeHint ConnBody::size_hint() const {
  auto n = c_->body_length();
  if (n) return {*n, *n};
  return {0, std::nullopt};
}

rt::Task<Result<Ok, std::error_code>> write_with_timeout(tls::TlsStream &io, std::span<const std::uint8_t> data) {
  auto t = rt::timeout(kResponseWriteTimeout, io.write_all(data));
  auto r = co_await std::move(t);
  if (!r) co_return err(std::make_error_code(std::errc::timed_out));
  co_return std::move(*r);
}

bool status_has_body(int s) { return !(s < 200 || s == 204 || s == 304); }

// Writes the response; false when the connection cannot go on.
rt::Task<bool> write_response(Connection &c, Response &resp, bool head_request, bool keep_alive, bool http11) {
  std::string head;
  head.reserve(256);
  head += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(resp.status);
  head += ' ';
  const char *reason = reason_phrase(resp.status);
  head += reason ? reason : "";
  head += "\r\n";
  const bool body_allowed = status_has_body(resp.status);
  const auto exact = resp.body.size_hint().exact();
  bool chunked = false;
  bool close_delimited = false;
  for (const auto &[n, v] : resp.headers) {
    // Framing is ours: a handler's own framing headers would desynchronise.
    if (iequals(n, "content-length") || iequals(n, "transfer-encoding") || iequals(n, "connection")) continue;
    head += n;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (body_allowed) {
    if (exact) {
      head += "content-length: " + std::to_string(*exact) + "\r\n";
    } else if (http11) {
      if (!head_request) head += "transfer-encoding: chunked\r\n";
      chunked = !head_request;
    } else {
      close_delimited = true;
    }
  }
  if (resp.status == 101) {
    head += "connection: upgrade\r\n";
  } else if (!keep_alive || close_delimited) {
    head += "connection: close\r\n";
  } else if (!http11) {
    head += "connection: keep-alive\r\n";
  }
  if (!resp.headers.contains("date")) head += "date: " + http_date() + "\r\n";
  head += "\r\n";

  std::vector<std::uint8_t> out(head.begin(), head.end());
  const bool send_body = body_allowed && !head_request;
  if (send_body) {
    for (;;) {
      // What is gathered goes out before waiting for more of the body: a
      // streamed body's head and chunks must not wait for later chunks.
      using Next = std::optional<Result<Frame, BodyError>>;
      auto next = rt::poll_fn([&resp, gathered = !out.empty()](rt::Context &cx) -> rt::Poll<std::optional<Next>> {
        auto p = resp.body.poll_frame(cx);
        if (p.is_pending()) {
          if (gathered) return std::optional<Next>();
          return rt::pending;
        }
        return std::optional<Next>(p.take());
      });
      auto polled = co_await std::move(next);
      if (!polled) {
        auto w = write_with_timeout(c.io(), out);
        auto r = co_await std::move(w);
        if (r.is_err()) co_return false;
        out.clear();
        continue;
      }
      Next f = std::move(*polled);
      if (!f) break;
      if (f->is_err()) co_return false;  // the peer cannot tell: end the connection
      Frame fr = std::move(*f).value();
      auto *b = std::get_if<Bytes>(&fr);
      if (!b || b->size() == 0) continue;
      if (chunked) {
        char hex[32];
        const int n = std::snprintf(hex, sizeof hex, "%zx\r\n", b->size());
        out.insert(out.end(), hex, hex + n);
      }
      out.insert(out.end(), b->data(), b->data() + b->size());
      if (chunked) out.insert(out.end(), {'\r', '\n'});
      if (out.size() >= 16 * 1024) {
        auto w = write_with_timeout(c.io(), out);
        auto r = co_await std::move(w);
        if (r.is_err()) co_return false;
        out.clear();
      }
    }
    if (chunked) {
      static constexpr std::string_view kEnd = "0\r\n\r\n";
      out.insert(out.end(), kEnd.begin(), kEnd.end());
    }
  }
  if (!out.empty()) {
    auto w = write_with_timeout(c.io(), out);
    auto r = co_await std::move(w);
    if (r.is_err()) co_return false;
  }
  co_return !close_delimited;
}

Response error_response(int status) {
  Response r = Response::empty(status);
  return r;
}

rt::Task<void> shutdown_tls(tls::TlsStream &io) {
  auto t = rt::timeout(std::chrono::seconds(1), io.shutdown());
  (void)co_await std::move(t);
}

// Closes after an answer that left request bytes unread: the peer gets our
// side's end, and what it still sends is read and dropped for a moment, so
// that the close does not reset the connection before the peer has read the
// answer.
rt::Task<void> linger_close(tls::TlsStream &io) {
  auto closing = shutdown_tls(io);
  co_await std::move(closing);
  auto drain = [](tls::TlsStream &s) -> rt::Task<void> {
    std::vector<std::uint8_t> buf(16 * 1024);
    std::size_t total = 0;
    while (total < 1024 * 1024) {
      auto r = s.read(buf);
      auto n = co_await std::move(r);
      if (n.is_err() || n.value() == 0) co_return;
      total += n.value();
    }
  };
  auto t = rt::timeout(std::chrono::seconds(1), drain(io));
  (void)co_await std::move(t);
}

rt::Task<void> serve_connection(std::shared_ptr<Shared> sh, std::unique_ptr<Connection> c, log::Span span) {
  // One timer and one shutdown wait for the connection's life, re-armed per
  // request rather than made anew.
  std::optional<rt::Sleep> timer;
  rt::Instant head_deadline{};
  auto stop = sh->shutdown.wait();
  for (;;) {
    c->begin_next();
    // The next head: under the header read timeout, which also bounds the
    // idle time between requests; a shutdown closes an idle connection.
    bool watch_shutdown = true;
    HeadEvent ev;
    for (;;) {
      auto head = rt::poll_fn([&c](rt::Context &cx) { return c->poll_head(cx); });
      // The timer is armed lazily: when it fires before the real deadline
      // (a later request moved it), it is re-armed for what is left.
      if (sh->header_read_timeout) {
        head_deadline = rt::Clock::now() + *sh->header_read_timeout;
        if (!timer) timer.emplace(head_deadline);
      }
      auto timer_fut = rt::poll_fn([&timer, &head_deadline](rt::Context &cx) -> rt::Poll<void> {
        if (!timer) return rt::pending;
        for (;;) {
          if (timer->poll(cx).is_pending()) return rt::pending;
          if (rt::Clock::now() >= head_deadline) return rt::ready();
          timer->reset(head_deadline);
        }
      });
      auto stop_fut = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<void> {
        if (!watch_shutdown) return rt::pending;
        return stop.poll(cx);
      });
      auto sel = rt::select(std::move(head), std::move(timer_fut), std::move(stop_fut));
      auto r = co_await std::move(sel);
      if (r.index() == 0) {
        ev = std::get<0>(r);
        break;
      }
      if (r.index() == 1) {
        auto e = span.enter();
        ZUL_LOG_DEBUG(wuk::transport::log_target(), "Connection error: read header from client timeout");
        co_return;
      }
      // Shutdown: an idle connection closes at once; one in the middle of a
      // head finishes its exchange and then closes.
      if (c->idle()) {
        auto t = shutdown_tls(c->io());
        co_await std::move(t);
        co_return;
      }
      watch_shutdown = false;
      // Keep waiting for the head without the notice (the timer restarts:
      // the partial head had its own time).
    }
    if (ev == HeadEvent::Eof) {
      if (!c->idle()) {
        auto e = span.enter();
        ZUL_LOG_DEBUG(wuk::transport::log_target(), "Connection error: connection closed before message completed");
      }
      co_return;
    }
    if (ev == HeadEvent::Error) {
      {
        auto e = span.enter();
        ZUL_LOG_DEBUG(wuk::transport::log_target(), "Connection error: {}", *c->parse_error());
      }
      Response r = error_response(c->reject_status() ? c->reject_status() : 400);
      auto w = write_response(*c, r, false, false, true);
      (void)co_await std::move(w);
      auto t = linger_close(c->io());
      co_await std::move(t);
      co_return;
    }

    Request req = c->take_request();
    const bool head_request = req.method == "HEAD";
    const bool http11 = !(req.version_major == 1 && req.version_minor == 0);
    std::optional<rt::OneshotSender<Upgraded>> upgrade_tx;
    if (c->is_upgrade()) {
      auto [tx, rx] = rt::oneshot<Upgraded>();
      upgrade_tx.emplace(std::move(tx));
      req.upgrade = std::make_shared<UpgradeSlot>();
      req.upgrade->receiver.emplace(std::move(rx));
    }
    if (auto *p = peer_of(c->io()); p && p->tcp.peer) req.peer = p->tcp.peer->to_string();
    auto slot = req.upgrade;
    auto run = detail::Pipeline::run(sh->pipeline, std::move(req));
    Response resp = co_await std::move(run);
    c->end_exchange();

    bool close_after = false;
    if (c->parse_error()) {
      // The body broke the framing: whatever the route answered, the
      // connection cannot be trusted any more.
      {
        auto e = span.enter();
        ZUL_LOG_DEBUG(wuk::transport::log_target(), "Connection error: {}", *c->parse_error());
      }
      resp = error_response(c->reject_status() ? c->reject_status() : 400);
      close_after = true;
    } else if (c->body_error()) {
      close_after = true;
    } else if (!c->body_ended() && !c->finish_buffered()) {
      close_after = true;  // body bytes left unread
    }
    const bool upgrading = resp.status == 101 && upgrade_tx && slot && !slot->receiver;
    if (c->is_upgrade() && !upgrading) close_after = true;
    const bool keep_alive = !close_after && c->keep_alive() && !sh->shutdown.is_set();
    auto w = write_response(*c, resp, head_request, keep_alive || upgrading, http11);
    const bool ok = co_await std::move(w);
    if (upgrading && ok) {
      Upgraded up{std::move(c->io()), c->take_buffered(), {}};
      if (auto *p = peer_of(up.stream)) up.tcp = p->tcp;
      (void)upgrade_tx->send(std::move(up));
      co_return;
    }
    if (!ok) co_return;
    if (!keep_alive) {
      if (close_after && !c->body_ended()) {
        auto t = linger_close(c->io());
        co_await std::move(t);
      } else {
        auto t = shutdown_tls(c->io());
        co_await std::move(t);
      }
      co_return;
    }
  }
}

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
    auto serving = serve_connection(sh, std::make_unique<Connection>(std::move(stream)), span);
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
  if (sh->live.load(std::memory_order_acquire) != 0) {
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
