/*
 * Performs the HTTP upgrade that turns a byte stream into a WebSocket, as client and as server.
 * Both sides send their head with write_all(), collect the peer's with read_head() and prove the
 * exchange through accept_key(). Bytes that arrive behind the head already belong to the first
 * frames and are handed to the WebSocket. The last functions draw the client's address and log
 * fields from an accepted request.
 */
#include "wuk/websocket/handshake.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include "websocket/head/head_text.h"
#include "wuk/net/url.h"
#include "wuk/transport/log.h"
#include "zul/core/base64.hpp"

namespace wuk::websocket {

using transport::LogLevel;
using transport::SpanGuard;
using detail::handshake_iequals;
using detail::trim;

std::string base64_encode(std::span<const std::uint8_t> d) { return zul::base64::encode(d); }

// The key is hashed as the text that was sent, not as its decoded bytes. A 24-character key and
// the 36-character suffix make 60 bytes of input; the 20-byte digest becomes 28 characters of
// base64. Client and server both call this, so their values agree only for the same key text.
std::string accept_key(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[20];
  gnutls_hash_fast(GNUTLS_DIG_SHA1, s.data(), s.size(), digest);
  return base64_encode(digest);
}

// Counts the decoded bytes, so text that is not base64 fails as well as a wrong length. Sixteen
// bytes take 24 characters, padding included.
bool is_valid_client_key(std::string_view key) {
  auto decoded = zul::base64::decoded_size(key);
  return decoded.is_ok() && decoded.value() == 16;
}

// Returns the head with its terminator and puts whatever was read beyond it into rest. On an error
// rest is left untouched.
rt::Task<Result<std::string, WsError>> read_head(IoStream &io, std::vector<std::uint8_t> &rest) {
  std::vector<std::uint8_t> buf;
  std::uint8_t chunk[4096];
  for (;;) {
    auto f = rt::poll_fn([&](rt::Context &cx) { return io.poll_read(cx, chunk); });
    auto r = co_await std::move(f);
    if (r.is_err()) co_return err(io_error_of(io, r.error()));
    // A read of zero bytes is the end of the stream. It is flagged as unexpected because the head
    // was still incomplete.
    if (r.value() == 0) {
      WsError e = WsError::from_io(std::make_error_code(std::errc::connection_aborted),
                                   "Connection closed before the end of the HTTP head");
      e.text = "unexpected end of file";
      e.unexpected_eof = true;
      co_return err(std::move(e));
    }
    // The terminator may be split between two reads, so the search steps back three bytes into the
    // old data. If 100 buffered bytes end in "\r\n\r" and "\n" follows, it starts at 97, finds the
    // end at 4 and gives 101. Starting there also avoids scanning the whole buffer again after
    // each read.
    const std::size_t scan_from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.insert(buf.end(), chunk, chunk + r.value());
    std::size_t end = find_head_end(std::span(buf).subspan(scan_from));
    if (end != 0) {
      end += scan_from;
      rest.assign(buf.begin() + static_cast<std::ptrdiff_t>(end), buf.end());
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Checked after the search, so a head completed by the very read that crosses the limit is
    // still accepted. The buffer can exceed the limit by one chunk at most.
    if (buf.size() > kMaxHeadSize) co_return err(WsError::http("HTTP head too large"));
  }
}

// The data is owned by the coroutine frame, since a poll may suspend halfway and resume later on
// the same bytes.
rt::Task<Result<Ok, WsError>> write_all(IoStream &io, std::string data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto f = rt::poll_fn([&](rt::Context &cx) {
      return io.poll_write(cx, std::span(reinterpret_cast<const std::uint8_t *>(data.data()) + pos, data.size() - pos));
    });
    auto r = co_await std::move(f);
    if (r.is_err()) co_return err(io_error_of(io, r.error()));
    // A write may take only part of the data; the next one starts behind it.
    pos += r.value();
  }
  // The peer answers only once it has the complete head, so nothing may be left waiting in a
  // buffer below.
  auto fl = rt::poll_fn([&](rt::Context &cx) { return io.poll_flush(cx); });
  auto r = co_await std::move(fl);
  if (r.is_err()) co_return err(io_error_of(io, r.error()));
  co_return ok;
}

// The TLS error is copied out before the whole error is moved into the protocol field. That field
// is filled for both kinds, and kind tells which one to report.
ConnectWebSocketError ConnectWebSocketError::from(WsError e) {
  ConnectWebSocketError c;
  if (e.tls) {
    c.kind = Kind::Tls;
    c.tls = *e.tls;
  }
  c.protocol = std::move(e);
  return c;
}

std::string ConnectWebSocketError::display() const {
  if (kind == Kind::Tls) return "websocket handshake failed (TLS): " + tls.display();
  return "websocket handshake failed (protocol): " + protocol.display();
}

namespace {

// The text comes from the peer and goes into the log, so one byte outside printable ASCII and tab
// replaces the whole value.
std::string visible_or_na(const std::string *v) {
  if (!v) return "N/A";
  for (char c : *v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return "N/A";
  return *v;
}

// Writes the request, reads the answer and checks it before making the WebSocket. The stream is
// owned here, so any failed check also gives up the connection.
rt::Task<Result<WebSocket, WsError>> client_handshake(std::unique_ptr<IoStream> io, std::string host_header,
                                                      std::string target, std::string origin, HeaderList custom) {
  // Fresh random bytes for every handshake. The accept value is checked against this key, so an
  // answer prepared for another request does not match.
  std::uint8_t nonce[16];
  gnutls_rnd(GNUTLS_RND_NONCE, nonce, sizeof nonce);
  const std::string key = base64_encode(nonce);
  // User-Agent and Origin first; a custom header of the same name replaces them.
  HeaderList headers{{"User-Agent", "WUK/1.0"}, {"Origin", origin}};
  for (auto &[n, v] : custom) {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto &h) { return handshake_iequals(h.first, n); });
    if (it != headers.end())
      it->second = v;
    else
      headers.emplace_back(n, v);
  }
  // The headers that insert_header() refuses are written here, ahead of the others.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_header +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                    key + "\r\n";
  std::vector<std::string> offered;  // the subprotocols a caller's header offers
  for (auto &[n, v] : headers) {
    req += n + ": " + v + "\r\n";
    if (!handshake_iequals(n, "sec-websocket-protocol")) continue;
    // Splits the list at commas, trims each piece and skips empty ones: "a, b,,c" offers a, b and
    // c. Several headers of this name would add to the same list.
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      if (auto piece = trim(rest.substr(0, comma)); !piece.empty()) offered.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  req += "\r\n";
  {
    auto w = write_all(*io, std::move(req));
    auto r = co_await std::move(w);
    if (r.is_err()) co_return err(std::move(r.error()));
  }
  std::vector<std::uint8_t> rest;
  auto rh = read_head(*io, rest);
  auto head = co_await std::move(rh);
  if (head.is_err()) co_return err(std::move(head.error()));
  auto resp = parse_response_head(head.value());
  if (resp.is_err()) co_return err(WsError::http(resp.error()));
  const HttpHead &h = resp.value();
  // Only 101 continues. Redirects and authentication challenges are not followed but reported with
  // their status.
  if (h.status != 101) co_return err(WsError::http("unexpected status: " + std::to_string(h.status) +
                                                  (h.reason.empty() ? "" : " " + h.reason)));
  if (!h.header_has_token("upgrade", "websocket")) co_return err(WsError::http("missing or invalid Upgrade header"));
  if (!h.header_has_token("connection", "upgrade")) co_return err(WsError::http("missing or invalid Connection header"));
  const std::string *acc = h.header("sec-websocket-accept");
  // Compared byte for byte, since base64 is case-sensitive.
  if (!acc || *acc != accept_key(key)) co_return err(WsError::http("missing or invalid Sec-WebSocket-Accept header"));
  // The handshake adds no extension offer of its own, and a response that names one is refused.
  if (h.header("sec-websocket-extensions")) co_return err(WsError::http("extension not offered in the response"));
  // A server that names a subprotocol the request did not offer speaks
  // something this side does not (RFC 6455 4.1: the client fails then).
  if (const std::string *chosen = h.header("sec-websocket-protocol");
      chosen && std::find(offered.begin(), offered.end(), trim(*chosen)) == offered.end())
    co_return err(WsError::http("subprotocol not offered in the response"));
  ZUL_LOG_INFO(wuk::transport::log_target(SpanGuard::current()), "WebSocket handshake completed successfully (server: {})",
          visible_or_na(h.header("server")));
  // The server may send frames directly behind its response. Those bytes are already in rest, and
  // dropping them would lose the start of the stream.
  co_return WebSocket(std::move(io), Role::Client, kUntrustedMaxMessageSize, rest);
}

}  // namespace

// Splits the URL into Host, request target and Origin, then runs the handshake within the timeout.
// A URL that does not parse or has no host panics, so callers must build it correctly. Every later
// failure is logged once, through fail().
rt::Task<Result<WebSocket, ConnectWebSocketError>> connect_websocket(std::unique_ptr<IoStream> io, std::string url,
                                                                     rt::Duration timeout, HeaderList custom_headers) {
  auto fail = [](ConnectWebSocketError e) -> Result<WebSocket, ConnectWebSocketError> {
    ZUL_LOG_INFO(wuk::transport::log_target(SpanGuard::current()), "WebSocket handshake completed with failure: {}", e.display());
    return err(std::move(e));
  };
  auto parsed = net::Url::parse(url);
  if (parsed.is_err() || !parsed.value().host()) panic("valid uri");
  const net::Url &u = parsed.value();
  std::string authority = u.host_str();
  // The port appears in Host and Origin only if the parsed URL still reports one.
  if (u.port()) authority += ":" + std::to_string(*u.port());
  std::string target = u.path();
  if (target.empty()) target = "/";
  if (u.query()) target += "?" + *u.query();
  const std::string origin = u.scheme() + "://" + authority;

  ZUL_LOG_INFO(wuk::transport::log_target(SpanGuard::current()), "Starting WebSocket handshake (url: {})", u.serialize());
  ZUL_LOG_DEBUG(wuk::transport::log_target(SpanGuard::current()), "WebSocket handshake timeout: {} ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  auto hs = client_handshake(std::move(io), authority, target, origin, std::move(custom_headers));
  std::optional<Result<WebSocket, WsError>> outcome;
  // Durations above a hundred years of 365 days are awaited without any timer.
  if (timeout > std::chrono::hours(24 * 365 * 100)) {
    auto r = co_await std::move(hs);
    outcome.emplace(std::move(r));
  } else {
    // The handshake task owns the stream, so a time-out that drops the task drops the connection
    // with it.
    auto limited = rt::timeout(timeout, std::move(hs));
    auto r = co_await std::move(limited);
    if (r) outcome.emplace(std::move(*r));
  }
  // Only an expired timer leaves the outcome empty.
  if (!outcome)
    co_return fail(ConnectWebSocketError::from(
        WsError::from_io(std::make_error_code(std::errc::timed_out), "WebSocket handshake timed-out")));
  if (outcome->is_err()) co_return fail(ConnectWebSocketError::from(std::move(outcome->error())));
  co_return std::move(outcome->value());
}

rt::Task<Result<WebSocket, ConnectWebSocketError>> connect_websocket_stream(tls::TlsStream tls, std::string url,
                                                                            rt::Duration timeout,
                                                                            HeaderList custom_headers) {
  auto f = connect_websocket(std::make_unique<TlsIoStream>(std::move(tls)), std::move(url), timeout,
                             std::move(custom_headers));
  co_return co_await std::move(f);
}

// Reads one request, checks it and answers with 101 or a refusal. The parsed head is returned with
// the WebSocket so that the caller can still inspect path and headers.
rt::Task<Result<AcceptedWebSocket, WsError>> accept_websocket(std::unique_ptr<IoStream> io,
                                                              std::size_t max_message_size) {
  std::vector<std::uint8_t> rest;
  auto rh = read_head(*io, rest);
  auto head = co_await std::move(rh);
  if (head.is_err()) co_return err(std::move(head.error()));
  auto req = parse_request_head(head.value());
  std::optional<std::string> problem;
  bool wrong_version = false;
  if (req.is_err()) {
    problem = req.error();
  } else {
    const HttpHead &h = req.value();
    const std::string *key = h.header("sec-websocket-key");
    // The first failed test is the one reported. The version test comes before those of the key,
    // so a client with another version learns of that first.
    if (h.method != "GET") problem = "method is not GET";
    else if (h.version != "HTTP/1.1") problem = "HTTP version is not HTTP/1.1";
    else if (!h.header_has_token("connection", "upgrade")) problem = "no \"Connection: upgrade\" header";
    else if (!h.header_has_token("upgrade", "websocket")) problem = "no \"Upgrade: websocket\" header";
    else if (!h.header("sec-websocket-version") || *h.header("sec-websocket-version") != "13") {
      problem = "no \"Sec-WebSocket-Version: 13\" header";
      wrong_version = true;
    } else if (!key || key->empty()) problem = "no \"Sec-WebSocket-Key\" header";
    else if (!is_valid_client_key(*key)) problem = "the Sec-WebSocket-Key is not 16 bytes in base64";
  }
  if (problem) {
    // The result of this write is dropped on purpose: the handshake has failed already, and the
    // caller should see the original problem.
    auto w = write_all(*io, std::string(wrong_version ? kWrongVersionAnswer : kBadRequestAnswer));
    (void)co_await std::move(w);
    co_return err(WsError::http(*problem));
  }
  // With no problem found the request parsed correctly and holds a valid key, so taking the value
  // and dereferencing the key header below are both sound.
  HttpHead h = std::move(req.value());
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                       accept_key(*h.header("sec-websocket-key")) + "\r\n\r\n";
  // The WebSocket is made only after the whole answer is out, so no frame can get ahead of it.
  auto w = write_all(*io, std::move(answer));
  auto wr = co_await std::move(w);
  if (wr.is_err()) co_return err(std::move(wr.error()));
  co_return AcceptedWebSocket{WebSocket(std::move(io), Role::Server, max_message_size, rest), std::move(h)};
}

namespace {
bool visible(const std::string &v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}
// An absent value and one with control bytes both log as empty, and longer text is cut to 256
// bytes.
std::string shown(const std::string *v) {
  if (!v || !visible(*v)) return {};
  return v->substr(0, 256);
}
}  // namespace

// Uses the last entry of the last such header, the one appended most recently: "a, b" yields b. If
// that entry is no IP address the result is empty; earlier entries are not tried.
std::optional<ClientOrigin> extract_client_origin(const HttpHead &request) {
  const std::string *v = request.last_header("x-forwarded-for");
  if (!v || !visible(*v)) return std::nullopt;
  std::string_view s = *v;
  auto comma = s.rfind(',');
  if (comma != std::string_view::npos) s.remove_prefix(comma + 1);
  s = trim(s);
  if (auto ip = net::IpAddr::parse(s)) return ClientOrigin{*ip};
  return std::nullopt;
}

void log_request_info(const HttpHead &request) {
  // Logs the path without its query: "/ws?x=1" becomes "/ws". With no "?" the search gives npos
  // and the whole target is kept.
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path.empty()) path = "/";
  // As the other fields: a request line may hold a lone line feed or other
  // control bytes, which must not forge or garble log lines.
  path = shown(&path);
  const auto *span = SpanGuard::current();
  ZUL_LOG_DEBUG(wuk::transport::log_target(span), "Request path: '{}'", path);
  ZUL_LOG_DEBUG(wuk::transport::log_target(span), "Request version: '{}'", request.version);
  ZUL_LOG_DEBUG(wuk::transport::log_target(span), "Request user-agent: '{}'", shown(request.header("user-agent")));
  ZUL_LOG_DEBUG(wuk::transport::log_target(span), "Request origin: '{}'", shown(request.header("origin")));
  ZUL_LOG_DEBUG(wuk::transport::log_target(span), "Request subprotocol: '{}'", shown(request.header("sec-websocket-protocol")));
  ZUL_LOG_DEBUG(wuk::transport::log_target(span), "Request x-forwarded-for: '{}'", shown(request.header("x-forwarded-for")));
}

}  // namespace wuk::websocket
