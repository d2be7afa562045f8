/*
 * Tests whether endpoints given as URL text can be reached. Each text is parsed, matched to a
 * transport by its scheme and turned into a task, either from a prober the caller supplies or from
 * a built-in fallback. A joining step polls the tasks side by side and returns one result per
 * input, in input order. Bad URLs and failed probes become results too, so one of them does not
 * stop the rest. The resolver is passed by reference throughout and has to outlive the returned
 * tasks.
 */
#include "wuk/net/probe.h"

#include <atomic>
#include <cctype>

#include "wuk/net/net_log.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/worker.h"

namespace wuk::net {

namespace {
// Operations and single queries are numbered separately, so an operation and a query may carry the
// same number in the logs.
std::atomic<std::uint64_t> g_operation_ids{0};
std::atomic<std::uint64_t> g_query_ids{0};

std::chrono::nanoseconds time_left(std::chrono::nanoseconds limit, rt::Instant start) {
  auto used = rt::Clock::now() - start;
  // Stops at zero instead of going negative: a 5 s limit with 7 s used leaves 0.
  return used >= limit ? std::chrono::nanoseconds(0) : limit - std::chrono::duration_cast<std::chrono::nanoseconds>(used);
}
}  // namespace

ProbeOperationId ProbeOperationId::next_id() { return {g_operation_ids.fetch_add(1, std::memory_order_relaxed)}; }
ProbeQueryId ProbeQueryId::next_id() { return {g_query_ids.fetch_add(1, std::memory_order_relaxed)}; }

const char *to_text(ProbeTransport t) noexcept { return t == ProbeTransport::Quic ? "QUIC" : "WebSocket"; }

std::string ParseProbeEndpointUrlError::display() const {
  if (auto *u = std::get_if<UnsupportedScheme>(&value)) return "invalid probe url: scheme ('" + u->scheme + "') not supported";
  return "invalid probe url: " + std::get<EndpointParseUrlError>(value).display();
}

std::string ParseProbeEndpointUrlError::debug() const {
  if (auto *u = std::get_if<UnsupportedScheme>(&value)) return "UnsupportedScheme(\"" + u->scheme + "\")";
  return "InvalidEndpoint(" + std::get<EndpointParseUrlError>(value).debug() + ")";
}

Result<ProbeEndpoint, ParseProbeEndpointUrlError> ProbeEndpoint::with_url(const Url &url) {
  ProbeTransport t;
  // Only these two schemes are accepted. The scheme is checked before host and port, so an
  // unsupported scheme is reported even when the rest of the URL is bad too.
  if (url.scheme() == "quic")
    t = ProbeTransport::Quic;
  else if (url.scheme() == "wss")
    t = ProbeTransport::WebSocket;
  else
    return err(ParseProbeEndpointUrlError{ParseProbeEndpointUrlError::UnsupportedScheme{url.scheme()}});
  auto e = Endpoint::parse_url(url);
  if (e.is_err()) return err(ParseProbeEndpointUrlError{std::move(e).error()});
  return ProbeEndpoint{std::move(e).value(), t};
}

Url ProbeEndpoint::to_url() const {
  // Relies on the brackets that the endpoint's text puts around IPv6 addresses; without them the
  // port could not be told apart and the parse would end in the panic below.
  auto u = Url::parse(std::string(transport == ProbeTransport::Quic ? "quic" : "wss") + "://" + endpoint.to_string());
  if (u.is_err()) panic("valid url");
  return std::move(u).value();
}

bool ProbeEndpointResult::is_reachable() const noexcept {
  auto *p = parsed();
  // Text that could not be parsed has no parsed part and so counts as unreachable.
  return p && !p->error;
}

std::string ProbeEndpointResult::to_string() const {
  std::string who, suffix;
  if (auto *p = parsed()) {
    who = p->endpoint.to_string();
    if (p->error) suffix = " (" + p->error->text() + ")";
  } else {
    who = unparsed()->text;
    suffix = " (" + unparsed()->error.text() + ")";
  }
  return "'" + who + "' is reachable: " + (is_reachable() ? "true" : "false") + suffix;
}

std::string redact_unparsed_url(std::string_view text) {
  // The authority: after "scheme://" when the text has that form, else from
  // the start; up to the path, query or fragment.
  std::size_t start = 0;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    bool scheme = sep > 0;
    for (std::size_t i = 0; i < sep; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      scheme = scheme && (std::isalnum(c) || c == '+' || c == '-' || c == '.');
    }
    // Anything else before "://", a colon for instance, means that it is not a scheme prefix, and
    // the authority is then taken from the very start.
    if (scheme) start = sep + 3;
  }
  std::size_t end = text.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  // The last at sign ends the user part, so a password that itself contains one is covered whole.
  // The first colon below ends the user name.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto pw = authority.find(':');
  if (pw == std::string_view::npos || pw > at) return std::string(text);
  return std::string(text.substr(0, start + pw + 1)) + "[REDACTED]" + std::string(text.substr(start + at));
}

std::chrono::nanoseconds representable_budget(std::chrono::nanoseconds budget) {
  // A century stands for "no deadline": far below the clock's range.
  constexpr std::chrono::nanoseconds kNoDeadline = std::chrono::hours(24 * 365 * 100);
  // A budget near the maximum would overflow once added to the current time to form a deadline.
  // Smaller values, negative ones included, pass unchanged.
  return budget > kNoDeadline ? kNoDeadline : budget;
}

rt::Task<Result<rt::net::TcpStream, IoError>> probe_connect(SocketAddr target, std::chrono::nanoseconds timeout) {
  return SocketBuilder::tcp().connect_async(target, timeout);
}

rt::Task<std::optional<IoError>> probe_direct(Endpoint endpoint, const DnsResolver &resolver,
                                              std::chrono::nanoseconds limit) {
  // Lookup and connect share one budget: with a 5 s limit and a lookup of 2 s, the connect gets
  // the remaining 3 s. An empty result means the endpoint was reached.
  auto start = rt::Clock::now();
  limit = representable_budget(limit);
  auto lookup = rt::timeout(limit, lookup_socket_address_by_endpoint(resolver, endpoint));
  auto resolved = co_await std::move(lookup);
  // The outer layer is empty only when the time ran out; a lookup that finished with a failure is
  // the inner error handled next.
  if (!resolved) co_return IoError(IoErrorKind::TimedOut, "dns resolution timed-out");
  if (resolved->is_err()) co_return IoError(IoErrorKind::Other, resolved->error().display());
  // Only the first address is tried, so an endpoint counts as unreachable if that one fails, even
  // when others were resolved. front needs at least one address in a successful lookup.
  auto target = resolved->value().front();
  auto connecting = probe_connect(target, time_left(limit, start));
  auto stream = co_await std::move(connecting);
  if (stream.is_err()) co_return std::move(stream).error();
  co_return std::nullopt;  // the connection closes here
}

namespace {

rt::Task<ProbeEndpointResult> timed_probe(ProbeEndpoint endpoint, std::chrono::nanoseconds timeout, ProbeLeg leg) {
  auto start = rt::Clock::now();
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Starting probing");
  // The leg receives the remaining time and has to keep to it, as nothing here cuts off one that
  // runs over. It stays in this task's frame until the probe ends, so its captures remain valid
  // while it runs.
  auto probing = leg(time_left(timeout, start));
  std::optional<IoError> error = co_await std::move(probing);
  // Measured for failures as well, so a timed-out probe reports how long it waited.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now() - start);
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Probe completed in {} ms", detail::whole_ms(elapsed));
  if (error)
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Unreachable: {}", error->text());
  else
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Reachable");
  co_return ProbeEndpointResult(ProbeEndpointResult::Parsed{std::move(endpoint), std::move(error), elapsed});
}

rt::Task<std::optional<IoError>> proxy_not_available() {
  co_return IoError(IoErrorKind::Unsupported, "probing through a proxy needs the WebSocket transport's prober");
}

rt::Task<ProbeEndpointResult> websocket_direct(ProbeEndpoint endpoint, const DnsResolver &resolver,
                                               ProbeConfig config) {
  // Copied before endpoint is moved into timed_probe, which keeps it for the result, while this
  // copy goes to the leg.
  Endpoint target = endpoint.endpoint;
  const bool proxied = config.proxy != nullptr;
  return timed_probe(std::move(endpoint), config.timeout,
                     [target = std::move(target), &resolver, proxied](std::chrono::nanoseconds left) {
                       // With a proxy configured the direct connect is not attempted, as it would
                       // say nothing about the path through the proxy. The result is an
                       // Unsupported error.
                       if (proxied) return proxy_not_available();
                       return probe_direct(target, resolver, left);
                     });
}

rt::Task<ProbeEndpointResult> not_supported(ProbeEndpoint endpoint) {
  co_return ProbeEndpointResult(ProbeEndpointResult::Parsed{
      std::move(endpoint), IoError(IoErrorKind::Unsupported, "QUIC probing is not available"),
      std::chrono::nanoseconds(0)});
}

log::Span probe_span(const char *name, const ProbeEndpoint &e) {
  // With Info off the span is empty and no query number is used up, so numbers count logged probes
  // only.
  if (!log::enabled(log::Level::Info)) return log::Span();
  return log::Span(log::Level::Info, log::kTransportTarget, name,
                   {log::num("id", ProbeQueryId::next_id().value), log::display("endpoint", e.endpoint.to_string())});
}

rt::Task<ProbeEndpointResult> unparsed(std::string text, IoError error) {
  co_return ProbeEndpointResult(ProbeEndpointResult::Unparsed{std::move(text), std::move(error)});
}

rt::Task<ProbeEndpointResult> probe_one(const std::string &text, const DnsResolver &resolver, const ProbeConfig &config,
                                        const Probers &probers) {
  // This is a plain function, not a coroutine: parsing and its log lines happen during the call,
  // and only the probe itself is left to the returned task.
  auto url = Url::parse(text);
  if (url.is_err()) {
    // Text that did not parse cannot go through SanitizedUrl, so the password is cut out of the
    // raw string before it is logged or returned.
    std::string shown = redact_unparsed_url(text);
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Cannot parse probe endpoint: invalid URL ('{}')", shown);
    return unparsed(std::move(shown), IoError(IoErrorKind::Other, url.error().display()));
  }
  auto endpoint = ProbeEndpoint::with_url(url.value());
  if (endpoint.is_err()) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Cannot parse probe endpoint: {}", endpoint.error().display());
    return unparsed(redact_unparsed_url(text), IoError(IoErrorKind::Other, endpoint.error().display()));
  }
  auto ep = std::move(endpoint).value();
  if (ep.transport == ProbeTransport::Quic) {
    // The span is made while ep still holds the endpoint, which the following lines move into the
    // probe.
    auto span = probe_span("QuicProbe", ep);
    // Without a caller's prober QUIC endpoints end as unsupported, whereas WebSocket ones below
    // fall back to a direct TCP connect.
    if (!probers.quic) return rt::into_task(worker::Instrumented(not_supported(std::move(ep)), std::move(span)));
    return rt::into_task(worker::Instrumented(probers.quic(std::move(ep), resolver, config), std::move(span)));
  }
  auto span = probe_span("WebSocketProbe", ep);
  if (probers.websocket)
    return rt::into_task(worker::Instrumented(probers.websocket(std::move(ep), resolver, config), std::move(span)));
  return rt::into_task(worker::Instrumented(websocket_direct(std::move(ep), resolver, config), std::move(span)));
}

// Polls every probe on each wake; yields the results in input order.
class JoinAll {
 public:
  // out_ is sized from tasks_, not from the parameter, which is empty after the move. This needs
  // tasks_ to be declared before out_, as members are set up in declaration order.
  explicit JoinAll(std::vector<rt::Task<ProbeEndpointResult>> tasks) : tasks_(std::move(tasks)), out_(tasks_.size()) {}
  rt::Poll<std::vector<ProbeEndpointResult>> poll(rt::Context &cx) {
    bool all = true;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      // A finished task must not be polled again; its result waits in the same slot until the
      // others are done.
      if (out_[i]) continue;
      auto p = tasks_[i].poll(cx);
      if (p.ready()) {
        out_[i].emplace(p.take());
        // Replacing the task frees its frame right away instead of at the end of the whole join.
        tasks_[i] = rt::Task<ProbeEndpointResult>();
      } else {
        all = false;
      }
    }
    // Each unfinished task has just been polled with cx, so any of them can wake the join. With no
    // tasks at all, the first poll is ready with an empty vector.
    if (!all) return rt::pending;
    std::vector<ProbeEndpointResult> r;
    // The results are moved out, so a join that has reported ready must not be polled again.
    for (auto &o : out_) r.push_back(std::move(*o));
    return r;
  }

 private:
  std::vector<rt::Task<ProbeEndpointResult>> tasks_;
  std::vector<std::optional<ProbeEndpointResult>> out_;
};

rt::Task<std::vector<ProbeEndpointResult>> probe_all(std::vector<std::string> texts, const DnsResolver &resolver,
                                                     ProbeConfig config, Probers probers) {
  auto start = rt::Clock::now();
  ZUL_LOG_INFO(wuk::transport::log_target(), "Starting probe (num endpoints: {})", texts.size());
  std::vector<rt::Task<ProbeEndpointResult>> probes;
  // The built-in probes do no work until JoinAll polls them. They then overlap, so the whole run
  // takes about as long as the slowest probe. config and probers live in this frame until all of
  // them have finished.
  for (const auto &t : texts) probes.push_back(probe_one(t, resolver, config, probers));
  JoinAll all(std::move(probes));
  auto results = co_await std::move(all);
  for (const auto &r : results) ZUL_LOG_DEBUG(wuk::transport::log_target(), "{}", r.to_string());
  ZUL_LOG_INFO(wuk::transport::log_target(), "Probe completed in {} ms", detail::whole_ms(rt::Clock::now() - start));
  co_return results;
}

}  // namespace

rt::Task<ProbeEndpointResult> run_websocket_probe(ProbeEndpoint endpoint, std::chrono::nanoseconds timeout,
                                                  ProbeLeg leg) {
  // Gives a caller's own leg the same timing, logging and result form as the built-in probe.
  return timed_probe(std::move(endpoint), timeout, std::move(leg));
}

rt::Task<ProbeEndpointResult> probe_websocket_direct(ProbeEndpoint endpoint, const DnsResolver &resolver,
                                                     ProbeConfig config) {
  return websocket_direct(std::move(endpoint), resolver, config);
}

rt::Task<std::vector<ProbeEndpointResult>> probe_endpoints(std::vector<std::string> endpoints,
                                                           const DnsResolver &resolver, ProbeConfig config,
                                                           Probers probers) {
  // As with the single probes, an operation number is drawn only when Info logging is on. The span
  // wraps the whole join, so it encloses the spans of the individual probes.
  auto span = detail::info_span(
      "ProbeOperation", log::enabled(log::Level::Info)
                            ? std::vector<log::Field>{log::num("id", ProbeOperationId::next_id().value)}
                            : std::vector<log::Field>{});
  return rt::into_task(
      worker::Instrumented(probe_all(std::move(endpoints), resolver, config, std::move(probers)), std::move(span)));
}

rt::Task<std::vector<ProbeEndpointResult>> probe_endpoints_default_resolver(std::vector<std::string> endpoints,
                                                                            ProbeConfig config, Probers probers) {
  return probe_endpoints(std::move(endpoints), *default_dns_resolver(), config, std::move(probers));
}

}  // namespace wuk::net
