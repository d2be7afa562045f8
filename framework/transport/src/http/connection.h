// One HTTP/1.1 connection of the server, over any byte stream: heads and
// bodies read through the request reader, "100 Continue" before a body the
// client holds back, the answers written with their framing, the close when
// an answer leaves body bytes unread, and the hand-over after a 101 answer.
// Generic over the stream so that its fuzz target drives it on a scripted
// client without TLS; the server instantiates it on its TLS stream.
#pragma once

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request/request_reader.h"
#include "http/body.h"
#include "http/config.h"
#include "http/server.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "wuk/transport/log.h"

namespace wuk::http::detail {

// The date header's value, formatted once a second per thread; written
// into `out` (29 bytes). Out of line: a coroutine must not name a
// thread_local (the runtime's coroutine rules).
[[gnu::noinline]] inline std::size_t http_date(char (&out)[64]) {
  thread_local std::time_t cached_at = 0;
  thread_local char cached[64];
  thread_local std::size_t cached_len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached_len = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  std::memcpy(out, cached, cached_len);
  return cached_len;
}

template <class Io>
class Connection;

// The request body, read from the connection by whoever polls it (the
// request's own task). Once the exchange is over it reads nothing more.
template <class Io>
class ConnBody final : public BodySource {
 public:
  ConnBody(Connection<Io> *c, std::shared_ptr<std::atomic<bool>> live) : c_(c), live_(std::move(live)) {}
  FramePoll poll_frame(rt::Context &cx) override {
    if (!live_->load(std::memory_order_acquire))
      return std::optional<Result<Frame, FaultPtr>>(
          Result<Frame, FaultPtr>(err(BodyFault::other("request body read after the exchange ended"))));
    return c_->poll_body(cx);
  }
  bool is_end_stream() const override { return !live_->load(std::memory_order_acquire) || c_->body_ended(); }
  SizeHint size_hint() const override {
    auto n = c_->body_length();
    if (n) return {*n, *n};
    return {0, std::nullopt};
  }

 private:
  Connection<Io> *c_;
  std::shared_ptr<std::atomic<bool>> live_;
};

enum class HeadEvent { Head, Eof, Error };

// One connection's requests read from its stream `Io` (the TLS stream; any
// stream with its poll_read, poll_write, poll_flush, read, write_all and
// shutdown).
template <class Io>
class Connection {
 public:
  explicit Connection(Io io)
      : io_(std::move(io)), reader_(detail::RequestReader::Limits{kMaxHeadBytes, kMaxHeaderFields, kMaxTargetBytes}) {}
  Connection(const Connection &) = delete;

  Io &io() { return io_; }

  // ---- parsing --------------------------------------------------------
  void begin_next() {
    reader_.begin_next();
    // The last request's body still held somewhere keeps its own (ended)
    // flag; otherwise the flag is reused.
    if (body_gen_.use_count() == 1)
      body_gen_->store(true, std::memory_order_release);
    else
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
    r.path = request_path(r.target);
    r.version_major = reader_.http_major();
    r.version_minor = reader_.http_minor();
    r.headers = reader_.take_headers();
    expect_continue_ = false;
    if (r.version_minor >= 1 || r.version_major > 1) {
      const std::string *e = r.headers.get("expect");
      expect_continue_ = e && iequals(*e, "100-continue") && !reader_.message_done();
    }
    cont_pos_ = 0;
    r.body = Body(std::make_unique<ConnBody<Io>>(this, body_gen_));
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

  Io io_;
  detail::RequestReader reader_;
  bool body_error_ = false;
  std::string read_error_;
  std::shared_ptr<std::atomic<bool>> body_gen_ = std::make_shared<std::atomic<bool>>(true);
  bool expect_continue_ = false, sent_continue_ = false;
  std::size_t cont_pos_ = 0;
};

template <class Io>
rt::Task<Result<Ok, std::error_code>> write_with_timeout(Io &io, std::span<const std::uint8_t> data) {
  auto t = rt::timeout(kResponseWriteTimeout, io.write_all(data));
  auto r = co_await std::move(t);
  if (!r) co_return err(std::make_error_code(std::errc::timed_out));
  co_return std::move(*r);
}

inline bool status_has_body(int s) { return !(s < 200 || s == 204 || s == 304); }

// Writes the response; false when the connection cannot go on.
template <class Io>
rt::Task<bool> write_response(Connection<Io> &c, Response &resp, bool head_request, bool keep_alive, bool http11) {
  // The head is written straight into the bytes that go out.
  std::vector<std::uint8_t> out;
  out.reserve(256);
  auto put = [&out](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
  auto put_number = [&out](auto n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.insert(out.end(), digits, r.ptr);
  };
  put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  put_number(resp.status);
  put(" ");
  const char *reason = reason_phrase(resp.status);
  if (reason) put(reason);
  put("\r\n");
  const bool body_allowed = status_has_body(resp.status);
  const auto exact = resp.body.size_hint().exact();
  bool chunked = false;
  bool close_delimited = false;
  for (const auto &[n, v] : resp.headers) {
    // Framing is ours: a handler's own framing headers would desynchronise.
    if (iequals(n, "content-length") || iequals(n, "transfer-encoding") || iequals(n, "connection")) continue;
    put(n);
    put(": ");
    put(v);
    put("\r\n");
  }
  if (body_allowed) {
    if (exact) {
      put("content-length: ");
      put_number(*exact);
      put("\r\n");
    } else if (http11) {
      if (!head_request) put("transfer-encoding: chunked\r\n");
      chunked = !head_request;
    } else {
      close_delimited = true;
    }
  }
  if (resp.status == 101) {
    put("connection: upgrade\r\n");
  } else if (!keep_alive || close_delimited) {
    put("connection: close\r\n");
  } else if (!http11) {
    put("connection: keep-alive\r\n");
  }
  if (!resp.headers.contains("date")) {
    char date[64];
    const std::size_t n = http_date(date);
    put("date: ");
    out.insert(out.end(), date, date + n);
    put("\r\n");
  }
  put("\r\n");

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

inline Response error_response(int status) {
  Response r = Response::empty(status);
  return r;
}

template <class Io>
rt::Task<void> shutdown_io(Io &io) {
  auto t = rt::timeout(std::chrono::seconds(1), io.shutdown());
  (void)co_await std::move(t);
}

// Closes after an answer that left request bytes unread: the peer gets our
// side's end, and what it still sends is read and dropped for a moment, so
// that the close does not reset the connection before the peer has read the
// answer.
template <class Io>
rt::Task<void> linger_close(Io &io) {
  auto closing = shutdown_io(io);
  co_await std::move(closing);
  auto drain = [](Io &s) -> rt::Task<void> {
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

// What a connection needs of its server: the header read timeout and the
// server's shutdown notice (set once serving ends).
struct ConnectionEnv {
  std::optional<Duration> header_read_timeout;
  rt::Event *shutdown;
};

// The exchanges of one connection, request after request, until it closes
// or is upgraded. `route(Request)` answers a request (a task giving the
// Response); `make_upgrade()` gives, for each request, the upgrade's
// hand-over: `attach(Request &)` for a request asking for an upgrade,
// `taken()` once a route took it, `hand_off(Io &&, buffered bytes)` after
// the 101 answer.
template <class Io, class Route, class MakeUpgrade>
rt::Task<void> serve_connection(ConnectionEnv env, std::unique_ptr<Connection<Io>> c, log::Span span, Route route,
                                MakeUpgrade make_upgrade) {
  // One timer and one shutdown wait for the connection's life, re-armed per
  // request rather than made anew.
  std::optional<rt::Sleep> timer;
  rt::Instant head_deadline{};
  auto stop = env.shutdown->wait();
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
      if (env.header_read_timeout) {
        head_deadline = rt::Clock::now() + *env.header_read_timeout;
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
        auto t = shutdown_io(c->io());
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
    if (const int refused = head_refusal(req); refused != 0) {
      {
        auto e = span.enter();
        ZUL_LOG_DEBUG(wuk::transport::log_target(), "Connection error: request refused with {}", status_text(refused));
      }
      Response r = error_response(refused);
      auto w = write_response(*c, r, head_request, false, true);
      (void)co_await std::move(w);
      auto t = linger_close(c->io());
      co_await std::move(t);
      co_return;
    }
    auto upgrade = make_upgrade();
    const bool upgrade_asked = c->is_upgrade();
    if (upgrade_asked) upgrade.attach(req);
    auto run = route(std::move(req));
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
    // The new protocol starts after the request's body: with body bytes
    // still unread (or a body that broke), they would reach it as its own.
    // The upgrade is not carried out then; the connection closes after the
    // answer, and the route learns that the takeover failed.
    const bool upgrading = !close_after && resp.status == 101 && upgrade_asked && upgrade.taken();
    if (c->is_upgrade() && !upgrading) close_after = true;
    const bool keep_alive = !close_after && c->keep_alive() && !env.shutdown->is_set();
    auto w = write_response(*c, resp, head_request, keep_alive || upgrading, http11);
    const bool ok = co_await std::move(w);
    if (upgrading && ok) {
      upgrade.hand_off(std::move(c->io()), c->take_buffered());
      co_return;
    }
    if (!ok) co_return;
    if (!keep_alive) {
      if (close_after && !c->body_ended()) {
        auto t = linger_close(c->io());
        co_await std::move(t);
      } else {
        auto t = shutdown_io(c->io());
        co_await std::move(t);
      }
      co_return;
    }
  }
}

}  // namespace wuk::http::detail
