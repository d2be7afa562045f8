// The HTTP CONNECT conversation over any stream connector: the first
// CONNECT without credentials, then each offered scheme on a connection of
// its own (NTLM's type-1 and type-3 on one connection), all under one time
// budget. The HTTP/1.1 side is small and written here: one request, one
// answer head, and for NTLM the 407 body skipped before the second request.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wuk/net/net_log.h"
#include "proxy/replies/replies.h"
#include "proxy/stream_io.h"
#include "wuk/runtime/worker.h"
#include "wuk/net/proxy.h"
#include "wuk/runtime/runtime.h"

namespace wuk::net::proxy_detail {

using Clock = std::chrono::steady_clock;

// A connection with what was read past the last answer head.
template <class S>
struct HttpConn {
  // Moved out by upgrade once the tunnel stands; until then exchange and skip_body read and write
  // it.
  S stream;
  // These bytes come before anything still unread in the stream, so each reader must use them up
  // first. The tunnel is accepted only when this is empty.
  std::vector<std::uint8_t> extra;
};

// Longest answer head accepted.
inline constexpr std::size_t kMaxHead = 64 * 1024;

// Sends one request and reads the answer head; bytes after it stay in extra.
template <class S>
rt::Task<Result<HttpResponseHead, IoError>> exchange(HttpConn<S> &c, std::string request) {
  // The request may carry a Proxy-Authorization value: wiped however this
  // ends, a time-out that drops the exchange included.
  struct Wipe {
    std::string &s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{request};
  // The write refers to request's own buffer, so request must stay unchanged until the write has
  // been awaited.
  auto w = write_all(c.stream, std::string_view(request));
  auto wr = co_await std::move(w);
  // Wiped right after sending, before the wait for the answer, which may be long; Wipe covers the
  // ways out before this point.
  std::fill(request.begin(), request.end(), '\0');
  if (wr.is_err()) co_return err(IoError(IoErrorKind::Other, "HTTP CONNECT failed: " + wr.error().display()));
  // Starts from what the previous read left over, which may already hold part of this answer or
  // all of it.
  std::string buf(c.extra.begin(), c.extra.end());
  c.extra.clear();
  std::uint8_t chunk[4096];
  for (;;) {
    // Searches the whole buffer after each read, so a blank line split between two reads is still
    // found.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // parse_head gets the last header line with its CRLF but not the blank line. For "HTTP/1.1
      // 200 OK\r\n\r\n" end is 15: the head is the first 17 bytes, and extra starts at 19.
      auto head = parse_head(std::string_view(buf).substr(0, end + 2));
      if (!head) co_return err(IoError(IoErrorKind::Other, "HTTP CONNECT failed: invalid HTTP response head"));
      c.extra.assign(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.end());
      co_return std::move(*head);
    }
    // Tested only while the head is incomplete and before the next read, so buf can pass kMaxHead
    // by up to one chunk: 65536 + 4096 = 69632 bytes.
    if (buf.size() > kMaxHead) co_return err(IoError(IoErrorKind::Other, "HTTP CONNECT failed: response head too large"));
    auto r = read_some(c.stream, std::span<std::uint8_t>(chunk, sizeof chunk));
    auto n = co_await std::move(r);
    if (n.is_err()) co_return err(IoError(IoErrorKind::Other, "HTTP CONNECT failed: " + n.error().display()));
    // A read of zero bytes means the peer closed the connection; without this check the loop would
    // never end.
    if (n.value() == 0)
      co_return err(IoError(IoErrorKind::Other, "HTTP CONNECT failed: connection closed before message completed"));
    buf.append(reinterpret_cast<const char *>(chunk), n.value());
  }
}

// Skips the body of an answer the connection is kept for (Content-Length or
// chunked); an answer without either has none (a CONNECT answer).
template <class S>
rt::Task<Result<Ok, IoError>> skip_body(HttpConn<S> &c, const HttpResponseHead &h) {
  auto fail = [](std::string why) { return err(IoError(IoErrorKind::Other, "HTTP CONNECT failed: " + why)); };
  // A transfer coding overrides Content-Length, and none is decoded here:
  // whatever it is (chunked, "gzip, chunked", a malformed value), the
  // body's end is unknown.
  if (!h.values("Transfer-Encoding").empty()) co_return fail("407 body with a transfer coding on a kept connection");
  auto cl = h.values("Content-Length");
  if (cl.empty()) co_return ok;
  // Digits only (a NUL, a sign or a space is no length), and the same
  // length in every Content-Length field.
  for (const auto &v : cl)
    if (v != cl.front()) co_return fail("differing Content-Length values");
  std::size_t n = 0;
  const std::string &text = cl.front();
  if (text.empty()) co_return fail("invalid Content-Length");
  for (char d : text) {
    if (d < '0' || d > '9') co_return fail("invalid Content-Length");
    n = n * 10 + static_cast<std::size_t>(d - '0');
    // Checked after every digit, so n stays near 1 MiB and cannot overflow however long the text
    // is. "1048576" is accepted; "1048577" fails at its last digit.
    if (n > (1u << 20)) co_return fail("invalid Content-Length");
  }
  std::size_t left = n;
  // Body bytes that arrived with the head go first. With a length of 300 and 120 bytes in extra,
  // 120 are dropped and 180 are read from the stream; with 500 in extra, 200 stay there for the
  // next exchange.
  auto take = std::min(left, c.extra.size());
  c.extra.erase(c.extra.begin(), c.extra.begin() + static_cast<std::ptrdiff_t>(take));
  left -= take;
  std::uint8_t chunk[4096];
  while (left) {
    // Never asks for more than the rest of the body, so the start of the next answer stays in the
    // stream.
    auto r = read_some(c.stream, std::span<std::uint8_t>(chunk, std::min(left, sizeof chunk)));
    auto got = co_await std::move(r);
    if (got.is_err()) co_return fail(got.error().display());
    if (got.value() == 0) co_return fail("connection closed in the 407 body");
    left -= got.value();
  }
  co_return ok;
}

inline IoError tunnel_timed_out() { return IoError(IoErrorKind::TimedOut, "connect HTTP tunnel timed-out"); }
// Used for every final status outside 2xx, so the caller sees ConnectionRefused with the proxy's
// code in the text.
inline IoError refused(int status) {
  return IoError(IoErrorKind::ConnectionRefused, "proxy refused connect (code: " + status_text(status) + ")");
}
inline bool success(int status) { return status >= 200 && status <= 299; }

// One attempt to get through the proxy, driven by establish_tunnel. The coroutine methods use this
// object through "this", so it must stay in place until their tasks have ended or been dropped.
template <class C>
class HttpTunnelConversation {
 public:
  using S = typename C::Stream;

  // The time budget starts running here, not at the first connect.
  HttpTunnelConversation(const C &connector, Endpoint target, const std::optional<ProxyCredentials> &credentials,
                         std::chrono::nanoseconds timeout)
      : connector_(connector), target_(std::move(target)), credentials_(credentials), start_(Clock::now()),
        timeout_(timeout) {}

  // Never negative: with a timeout of 10 s, 4 s elapsed leaves 6 s, and 12 s elapsed leaves 0.
  // Each step asks again, so time spent on one scheme is missing for the next.
  std::chrono::nanoseconds time_left() const {
    auto el = Clock::now() - start_;
    return el >= timeout_ ? std::chrono::nanoseconds(0) : timeout_ - std::chrono::duration_cast<std::chrono::nanoseconds>(el);
  }

  rt::Task<Result<HttpResponseHead, IoError>> http_connect(HttpConn<S> &c, std::optional<std::string> auth) {
    // Captures nothing and takes all it needs as parameters: those live in the coroutine's frame,
    // while captures would live in the lambda object. conn and target remain references and must
    // outlive the call.
    auto body = [](HttpConn<S> &conn, std::string request, const Endpoint &target) -> rt::Task<Result<HttpResponseHead, IoError>> {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Start HTTP tunnel");
      ZUL_LOG_INFO(wuk::transport::log_target(), "Sending CONNECT request for target: '{}'", target.to_string());
      auto x = exchange(conn, std::move(request));
      auto r = co_await std::move(x);
      if (r.is_ok()) ZUL_LOG_INFO(wuk::transport::log_target(), "Received CONNECT response (status: {})", status_text(r.value().status));
      co_return r;
    };
    auto request = build_http_connect_request(target_, auth ? std::optional<std::string_view>(*auth) : std::nullopt);
    // The request now holds its own copy of the value, and exchange wipes that one. This must come
    // after the request is built, which reads auth through a view.
    if (auth) std::fill(auth->begin(), auth->end(), '\0');
    auto bounded = rt::timeout(time_left(), body(c, std::move(request), target_));
    auto r = co_await std::move(bounded);
    // An empty result means the time ran out and the exchange was abandoned halfway, so the
    // connection is of no further use.
    if (!r) co_return err(tunnel_timed_out());
    co_return std::move(*r);
  }

  // The tunnel: nothing may follow the 2xx head.
  Result<S, IoError> upgrade(HttpConn<S> c, const HttpResponseHead &h) {
    // Checked first, so even a 2xx answer counts as timed out once the budget is spent. The
    // connection is held by value and goes away with each error return.
    if (time_left() == std::chrono::nanoseconds(0)) return err(tunnel_timed_out());
    if (!success(h.status)) return err(refused(h.status));
    if (!c.extra.empty()) return err(IoError(IoErrorKind::Other, "server sent unexpected data after proxy connect"));
    return std::move(c.stream);
  }

  // On success the optional is always filled, which is why the callers dereference it without a
  // check.
  rt::Task<Result<std::optional<HttpConn<S>>, IoError>> open() {
    auto t = connector_.connect(time_left());
    auto s = co_await std::move(t);
    if (s.is_err()) co_return err(std::move(s.error()));
    co_return std::optional<HttpConn<S>>(HttpConn<S>{std::move(s.value()), {}});
  }

  // A 2xx answer on the returned connection, or the attempt's error.
  rt::Task<Result<std::pair<HttpConn<S>, HttpResponseHead>, IoError>> basic_authentication() {
    using R = std::pair<HttpConn<S>, HttpResponseHead>;
    // Comes before open(), so a missing username and password cost no connection to the proxy.
    if (!credentials_) co_return err(IoError(IoErrorKind::PermissionDenied, "no credentials provided"));
    // The Basic value is the base64 of "user:password": "u" and "p" give "u:p" and then "dTpw".
    // Each intermediate string is overwritten once the next one exists.
    std::string joined = credentials_->username() + ":" + std::string(credentials_->expose_password());
    auto encoded = base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(joined.data()), joined.size()));
    std::fill(joined.begin(), joined.end(), '\0');
    std::string value = "Basic " + encoded;
    std::fill(encoded.begin(), encoded.end(), '\0');
    auto o = open();
    auto c = co_await std::move(o);
    if (c.is_err()) {
      // On this way out http_connect never takes the value over, so it is wiped here.
      std::fill(value.begin(), value.end(), '\0');
      co_return err(std::move(c.error()));
    }
    auto conn = std::move(*c.value());
    auto h = http_connect(conn, std::move(value));
    auto r = co_await std::move(h);
    if (r.is_err()) co_return err(std::move(r.error()));
    if (!success(r.value().status)) co_return err(refused(r.value().status));
    co_return R(std::move(conn), std::move(r.value()));
  }

  // NTLM authenticates the connection, so both tokens must travel on the same one. The exchanges
  // here have no time limit of their own; establish_tunnel puts one around the whole method.
  rt::Task<Result<std::pair<HttpConn<S>, HttpResponseHead>, IoError>> ntlm_authentication() {
    using R = std::pair<HttpConn<S>, HttpResponseHead>;
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Start HTTP tunnel for NTLM");
    auto o = open();
    auto c = co_await std::move(o);
    if (c.is_err()) co_return err(std::move(c.error()));
    auto conn = std::move(*c.value());
    NtlmTokenBuilder builder;
    // Without credentials the conversation still goes on, and the type-3 token is then built with
    // an empty user and domain.
    if (credentials_) {
      auto w = builder.with_credentials(*credentials_);
      if (w.is_err()) co_return err(std::move(w.error()));
    }
    // The builder keeps a state: type-1 must be built before type-3, and each of them only once.
    auto t1 = builder.build_type1_token();
    if (t1.is_err()) co_return err(std::move(t1.error()));
    ZUL_LOG_INFO(wuk::transport::log_target(), "Sending CONNECT request for target '{}' with type-1 token", target_.to_string());
    auto x1 = exchange(conn, build_http_connect_request(target_, "NTLM " + base64_encode(t1.value())));
    auto r1 = co_await std::move(x1);
    if (r1.is_err()) co_return err(std::move(r1.error()));
    ZUL_LOG_INFO(wuk::transport::log_target(), "Received CONNECT response (status: {})", status_text(r1.value().status));
    if (success(r1.value().status)) {
      ZUL_LOG_INFO(wuk::transport::log_target(), "NTLM authentication returned success after type-1 token, this is unexpected but still successful");
      co_return R(std::move(conn), std::move(r1.value()));
    }
    // Only a 407 can carry the challenge; any other status outside 2xx ends this attempt.
    if (r1.value().status != 407) co_return err(refused(r1.value().status));
    auto challenge = extract_ntlm_type_2_challenge(r1.value());
    if (challenge.is_err()) co_return err(std::move(challenge.error()));
    // Built before the body is skipped, so an unusable challenge fails without further reading.
    // The builder drops its identity in this call, whether it succeeds or not.
    auto t3 = builder.build_type3_token(std::move(challenge.value()));
    if (t3.is_err()) co_return err(std::move(t3.error()));
    // Without this the next exchange would take the rest of the 407 body for the start of the
    // proxy's second answer.
    auto skip = skip_body(conn, r1.value());
    auto sk = co_await std::move(skip);
    if (sk.is_err()) co_return err(std::move(sk.error()));
    std::string value = "NTLM " + base64_encode(t3.value().span());
    t3.value().wipe();
    auto request = build_http_connect_request(target_, std::string_view(value));
    // request has its own copy by now; wiping earlier would send a blanked header, since it is
    // built from a view of value.
    std::fill(value.begin(), value.end(), '\0');
    auto x3 = exchange(conn, std::move(request));
    auto r3 = co_await std::move(x3);
    if (r3.is_err()) co_return err(std::move(r3.error()));
    if (!success(r3.value().status)) co_return err(refused(r3.value().status));
    co_return R(std::move(conn), std::move(r3.value()));
  }

  rt::Task<Result<S, IoError>> establish_tunnel() {
    auto o = open();
    auto c = co_await std::move(o);
    if (c.is_err()) co_return err(std::move(c.error()));
    auto first = std::move(*c.value());
    auto h = http_connect(first, std::nullopt);
    auto r = co_await std::move(h);
    if (r.is_err()) co_return err(std::move(r.error()));
    if (success(r.value().status)) {
      auto u = upgrade(std::move(first), r.value());
      if (u.is_err()) co_return err(std::move(u.error()));
      ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy connected without credentials");
      co_return std::move(u.value());
    }
    // Only a 407 leads on to authentication; a 403 or 502, for example, is final.
    if (r.value().status != 407) co_return err(refused(r.value().status));
    auto schemes = parse_http_proxy_auth_headers(r.value());
    { auto drop = std::move(first); }
    // Over a plain connection Basic would show the password to anyone on the
    // path: when NTLM is offered too, only NTLM is tried.
    if (!C::kEncrypted && std::count(schemes.begin(), schemes.end(), HttpProxyAuthScheme::Ntlm) > 0) {
      // Removes every Basic entry, so a failed NTLM attempt cannot fall back to Basic on a plain
      // connection. Over an encrypted connector the list keeps all its schemes and their order.
      std::erase(schemes, HttpProxyAuthScheme::Basic);
    } else if (!C::kEncrypted && !schemes.empty() && credentials_) {
      ZUL_LOG_WARN(wuk::transport::log_target(), "The proxy offers only Basic authentication: credentials are sent unencrypted to {}",
                  connector_.proxy_text());
    }
    for (auto scheme : schemes) {
      ZUL_LOG_INFO(wuk::transport::log_target(), "Trying {} authentication", auth_scheme_text(scheme));
      // Preset to the time-out error, because rt::timeout reports an expired NTLM attempt as an
      // empty result, which leaves this value in place.
      Result<std::pair<HttpConn<S>, HttpResponseHead>, IoError> attempt = err(tunnel_timed_out());
      // Basic limits its connect and its exchange separately by the time left; NTLM gets a single
      // limit around all of its steps.
      if (scheme == HttpProxyAuthScheme::Basic) {
        auto b = basic_authentication();
        attempt = co_await std::move(b);
      } else {
        auto bounded = rt::timeout(time_left(), ntlm_authentication());
        auto n = co_await std::move(bounded);
        if (n) attempt = std::move(*n);
      }
      if (attempt.is_err()) {
        ZUL_LOG_INFO(wuk::transport::log_target(), "{} authentication failed, moving to next authentication scheme, if any. Error was: {}",
                    auth_scheme_text(scheme), attempt.error().display());
        // Any error moves on, time-outs and refusals included. The failed attempt's connection is
        // gone, and the next scheme opens a new one with what is left of the budget.
        continue;
      }
      auto &[conn, head] = attempt.value();
      auto u = upgrade(std::move(conn), head);
      // The proxy had already accepted the login, so a failure here, such as data after the 2xx
      // head, ends the conversation instead of trying the next scheme.
      if (u.is_err()) co_return err(std::move(u.error()));
      ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy connected with {} authentication", auth_scheme_text(scheme));
      co_return std::move(u.value());
    }
    // Also reached when the 407 offered no known scheme and the loop never ran. The errors of the
    // single attempts appear only in the log.
    co_return err(IoError(IoErrorKind::PermissionDenied, "all authentication schemes failed"));
  }

 private:
  // A reference, like credentials_: both objects belong to the caller and must outlive the
  // conversation.
  const C &connector_;
  Endpoint target_;
  const std::optional<ProxyCredentials> &credentials_;
  Clock::time_point start_;
  std::chrono::nanoseconds timeout_;
};

template <class C>
rt::Task<Result<typename C::Stream, IoError>> establish_http_tunnel(const C &connector, Endpoint target,
                                                                     const std::optional<ProxyCredentials> &credentials,
                                                                     std::chrono::nanoseconds timeout) {
  // conv lives in this coroutine's frame, which keeps it alive while establish_tunnel runs on it.
  // Returning the inner task from a plain function would leave it with a dead object.
  HttpTunnelConversation<C> conv(connector, std::move(target), credentials, timeout);
  auto t = conv.establish_tunnel();
  co_return co_await std::move(t);
}

// The log lines both HTTP connectors write before the conversation.
inline void log_proxy_facts(const ProxyConfig &config, const Endpoint &target) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy address: {}", config.address().to_string());
  ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy name: {}", config.endpoint().server_name().to_string());
  ZUL_LOG_INFO(wuk::transport::log_target(), "Target: {}", target.to_string());
  // Logs only whether there are credentials, never the username or password.
  ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy credentials: {}", config.credentials() ? "yes" : "no");
}

}  // namespace wuk::net::proxy_detail
