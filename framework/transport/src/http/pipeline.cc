#include "http/pipeline.h"

#include <atomic>

#include "http/server.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/worker.h"
#include "wuk/transport/log.h"

namespace wuk::http {

namespace {
std::atomic<std::uint64_t> g_request_ids{0};
}

std::uint64_t HttpRequestId::next_id() { return g_request_ids.fetch_add(1, std::memory_order_relaxed); }

namespace detail {

const RequestFunction *Pipeline::route(std::string_view path) const {
  if (auto it = exact.find(std::string(path)); it != exact.end()) return &it->second;
  for (const auto &[p, f] : prefix)
    if (path.size() > p.size() - 1 && path.substr(0, p.size()) == p) return &f;
  return nullptr;
}

std::optional<std::uint64_t> declared_length(const std::string &v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  std::string_view s = v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

using FrameResult = std::optional<Result<Frame, FaultPtr>>;

class LimitSource final : public BodySource {
 public:
  LimitSource(std::unique_ptr<BodySource> in, std::uint64_t n) : in_(std::move(in)), left_(n) {}
  FramePoll poll_frame(rt::Context &cx) override {
    auto p = in_->poll_frame(cx);
    if (p.is_pending()) return rt::pending;
    auto v = p.take();
    if (v && v->is_ok()) {
      if (auto *b = std::get_if<Bytes>(&v->value())) {
        if (b->size() > left_) return FrameResult(Result<Frame, FaultPtr>(err(BodyFault::length_limit())));
        left_ -= b->size();
      }
    }
    return v;
  }
  bool is_end_stream() const override { return in_->is_end_stream(); }
  SizeHint size_hint() const override {
    SizeHint h = in_->size_hint();
    if (h.lower > left_) return h;
    if (!h.upper || *h.upper > left_) h.upper = left_;
    return h;
  }

 private:
  std::unique_ptr<BodySource> in_;
  std::uint64_t left_;
};

class InactivitySource final : public BodySource {
 public:
  InactivitySource(std::unique_ptr<BodySource> in, Duration d) : in_(std::move(in)), d_(d) {}
  FramePoll poll_frame(rt::Context &cx) override {
    if (!sleep_) sleep_.emplace(rt::Clock::now() + d_);
    if (sleep_->poll(cx).ready()) {
      sleep_.reset();
      return FrameResult(Result<Frame, FaultPtr>(err(BodyFault::timeout())));
    }
    auto p = in_->poll_frame(cx);
    if (p.is_pending()) return rt::pending;
    sleep_.reset();
    return p;
  }
  bool is_end_stream() const override { return in_->is_end_stream(); }
  SizeHint size_hint() const override { return in_->size_hint(); }

 private:
  std::unique_ptr<BodySource> in_;
  Duration d_;
  std::optional<rt::Sleep> sleep_;
};

class DeadlineSource final : public BodySource {
 public:
  DeadlineSource(std::unique_ptr<BodySource> in, Duration d) : in_(std::move(in)), sleep_(rt::Clock::now() + d) {}
  FramePoll poll_frame(rt::Context &cx) override {
    if (expired_ || sleep_.poll(cx).ready()) {
      expired_ = true;
      return FrameResult(Result<Frame, FaultPtr>(err(BodyFault::timeout())));
    }
    return in_->poll_frame(cx);
  }
  bool is_end_stream() const override { return in_->is_end_stream(); }
  SizeHint size_hint() const override { return in_->size_hint(); }

 private:
  std::unique_ptr<BodySource> in_;
  rt::Sleep sleep_;
  bool expired_ = false;
};

// Visible ASCII or tab only, cut to 256 bytes; otherwise empty.
std::string loggable_header(const HeaderMap &h, std::string_view name) {
  const std::string *v = h.get(name);
  if (!v) return {};
  for (unsigned char c : *v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return {};
  return v->substr(0, 256);
}

std::string loggable_path(const std::string &path) {
  if (path.size() <= 256) return path;
  // Cut only on a character boundary.
  const unsigned char c = static_cast<unsigned char>(path[256]);
  if ((c & 0xC0) == 0x80) return path;
  return path.substr(0, 256);
}

rt::Task<Response> route_layer(std::shared_ptr<const Pipeline> p, Request req) {
  const RequestFunction *f = p->route(req.path);
  if (!f) co_return Response::empty(404);
  auto fut = (*f)(std::move(req));
  co_return co_await std::move(fut);
}

// The body layers (deadline, inactivity, limit, outermost first) around the
// request's body; the answer itself when the declared length is over the
// limit. Not a task of its own: they take no time, and the route runs in
// the caller's frame.
std::optional<Response> body_layers(const Pipeline &p, Request &req) {
  // A body that has ended without a byte (most requests) can neither go
  // over the limit nor fall silent: it goes on unwrapped by those two.
  const bool ended_empty = req.body.size_hint().exact() == std::uint64_t{0} && req.body.is_end_stream();
  if (p.body_limit) {
    std::optional<std::uint64_t> declared;
    if (const std::string *cl = req.headers.get("content-length")) declared = declared_length(*cl);
    if (declared && *declared > *p.body_limit) {
      Response r;
      r.status = 413;
      r.headers.append("content-type", "text/plain; charset=utf-8");
      r.body = Body::copy_from("length limit exceeded");
      return r;
    }
    const std::uint64_t n = declared ? *declared : *p.body_limit;
    if (!ended_empty) req.body = Body(limit_body(std::move(req.body).into_source(), n));
  }
  if (p.body_inactivity && !(ended_empty && *p.body_inactivity > Duration::zero()))
    req.body = Body(inactivity_body(std::move(req.body).into_source(), *p.body_inactivity));
  if (p.body_deadline) req.body = Body(deadline_body(std::move(req.body).into_source(), *p.body_deadline));
  return std::nullopt;
}

// The response body as the trace hands it on: every read inside the
// request's span, and one DEBUG record when the body has been read to its
// end, with the time since the response was ready. Data and errors are not
// logged; a body dropped before its end gets no record.
class TraceSource final : public BodySource {
 public:
  TraceSource(std::unique_ptr<BodySource> in, log::Span span, bool debug)
      : in_(std::move(in)), span_(std::move(span)), debug_(debug), since_(rt::Clock::now()) {}
  FramePoll poll_frame(rt::Context &cx) override {
    auto e = span_.enter();
    auto p = in_->poll_frame(cx);
    if (p.is_pending()) return rt::pending;
    auto v = p.take();
    // The end: no more frames, trailers (the last frame), or data after
    // which the source says it has nothing more.
    if (!v || (v->is_ok() && (std::holds_alternative<HeaderMap>(v->value()) || in_->is_end_stream()))) ended();
    return v;
  }
  bool is_end_stream() const override { return in_->is_end_stream(); }
  SizeHint size_hint() const override { return in_->size_hint(); }

 private:
  void ended() {
    if (done_) return;
    done_ = true;
    if (!debug_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since_).count();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Response body ended ({}ms)", ms);
  }

  std::unique_ptr<BodySource> in_;
  log::Span span_;
  bool debug_;
  rt::Clock::time_point since_;
  bool done_ = false;
};

rt::Task<Response> guarded(std::shared_ptr<const Pipeline> p, Request req) {
  std::string message;
  try {
    if (auto refused = body_layers(*p, req)) co_return std::move(*refused);
    if (p->handler_timeout) {
      auto t = rt::timeout(*p->handler_timeout, route_layer(p, std::move(req)));
      auto r = co_await std::move(t);
      if (!r) co_return Response::empty(408);
      co_return std::move(*r);
    }
    const RequestFunction *f = p->route(req.path);
    if (!f) co_return Response::empty(404);
    auto fut = (*f)(std::move(req));
    co_return co_await std::move(fut);
  } catch (const std::exception &e) {
    message = e.what();
  } catch (...) {
    message = "N/A";
  }
  ZUL_LOG_WARN(wuk::transport::log_target(), "Handler panicked: {}", message);
  co_return Response::empty(500);
}

}  // namespace

std::unique_ptr<BodySource> limit_body(std::unique_ptr<BodySource> inner, std::uint64_t n) {
  return std::make_unique<LimitSource>(std::move(inner), n);
}
std::unique_ptr<BodySource> inactivity_body(std::unique_ptr<BodySource> inner, Duration d) {
  return std::make_unique<InactivitySource>(std::move(inner), d);
}
std::unique_ptr<BodySource> deadline_body(std::unique_ptr<BodySource> inner, Duration d) {
  return std::make_unique<DeadlineSource>(std::move(inner), d);
}

rt::Task<Response> Pipeline::run(std::shared_ptr<const Pipeline> p, Request req) {
  const auto start = rt::Clock::now();
  log::Span span;
  const bool debug = log::enabled(log::Level::Debug);
  if (log::enabled(log::Level::Info))
    span = log::Span(log::Level::Info, kSpanTarget, "HttpRequest", {log::num("id", HttpRequestId::next_id())});
  if (debug) {
    auto e = span.enter();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "{} {} {}", req.method, loggable_path(req.path), req.version_text());
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Request user-agent: '{}'", loggable_header(req.headers, "user-agent"));
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Request origin: '{}'", loggable_header(req.headers, "origin"));
  }
  // The inner layers and the route run inside the request's span: what they
  // log, the panic warning included, carries the request's context.
  auto fut = worker::Instrumented(guarded(p, std::move(req)), span);
  Response resp = co_await std::move(fut);
  for (const auto &[name, value] : p->default_headers)
    if (!resp.headers.contains(name)) resp.headers.append(name, value);
  const bool failed = resp.status >= 500 && resp.status <= 599;
  if (debug || failed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
    auto e = span.enter();
    if (debug) ZUL_LOG_DEBUG(wuk::transport::log_target(), "Response: {} ({}ms)", status_text(resp.status), ms);
    if (failed)
      ZUL_LOG_WARN(wuk::transport::log_target(), "HTTP request failed: Status code: {} ({}ms)",
                   status_text(resp.status), ms);
  }
  // Nothing to record and no span to enter: the body goes on as it is.
  if (debug || !span.is_none())
    resp.body = Body(std::make_unique<TraceSource>(std::move(resp.body).into_source(), std::move(span), debug));
  co_return resp;
}

}  // namespace detail
}  // namespace wuk::http
