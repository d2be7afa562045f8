/*
 * Tests the WebSocket handshake from its text helpers up to a whole client exchange, without TCP
 * or TLS. The helper tests feed literal heads to the parsers, the origin lookup and the request
 * logging. The client tests go through run_client, which joins connect_websocket with a scripted
 * server over a Unix socket pair and hands back both the request seen by the server and the
 * client's outcome. Refusals are then passed through map_connect_websocket_error as well, so the
 * text and the kind the transport reports are checked together.
 */
#include "wuk/websocket/handshake.h"

#include <gtest/gtest.h>

#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/transport/log.h"
#include "websocket/error_mapping.h"

namespace wuk::websocket {
namespace {

TEST(WebSocketHandshake, AcceptKeyOfRfcExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Three lengths cover the base64 padding forms: 3 bytes fill a group of four characters, 4 bytes
  // leave one over and need two '=', 5 bytes leave two over and need one '='.
  const std::uint8_t d[] = {'f', 'o', 'o', 'b', 'a'};
  EXPECT_EQ(base64_encode(std::span(d, 3)), "Zm9v");
  EXPECT_EQ(base64_encode(std::span(d, 4)), "Zm9vYg==");
  EXPECT_EQ(base64_encode(std::span(d, 5)), "Zm9vYmE=");
}

TEST(WebSocketHandshake, HeadParsing) {
  auto r = parse_request_head(
      "GET /ws?x=1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value().method, "GET");
  EXPECT_EQ(r.value().target, "/ws?x=1");
  // Names and tokens are compared without regard to case, and a token is looked for inside the
  // comma-separated list: "upgrade" is found as the second item of "keep-alive, Upgrade".
  EXPECT_TRUE(r.value().header_has_token("connection", "upgrade"));
  EXPECT_TRUE(r.value().header_has_token("UPGRADE", "websocket"));
  EXPECT_FALSE(r.value().header_has_token("connection", "close"));

  auto s = parse_response_head("HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n");
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s.value().status, 404);
  EXPECT_EQ(s.value().reason, "Not Found");

  // In order: a request line without target and version, a header line without a colon, a space
  // inside a header name, and a control byte inside a value.
  for (const char *bad : {"GET\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"})
    EXPECT_TRUE(parse_request_head(bad).is_err()) << bad;

  // The result is the offset just past the blank line, where bytes of the next protocol may
  // already follow. The head takes 18 bytes and "rest" 4, so 22 - 4 = 18 is expected.
  const std::string head = "GET / HTTP/1.1\r\n\r\nrest";
  EXPECT_EQ(find_head_end(std::span(reinterpret_cast<const std::uint8_t *>(head.data()), head.size())), head.size() - 4);
}

TEST(WebSocketHandshake, ClientOriginFromNearestProxy) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", "198.51.100.7, 203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "203.0.113.9, proxy-a"}}, std::nullopt},
      {{{"X-Forwarded-For", "203.0.113.9"}, {"x-forwarded-for", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "2001:db8::1"}, {"x-forwarded-for", "garbage"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"X-Forwarded-For", "203.0.113.9\xff"}}, std::nullopt},
  };
  for (const auto &c : cases) {
    HttpHead h;
    h.headers = c.headers;
    auto o = extract_client_origin(h);
    EXPECT_EQ(o.has_value(), c.origin.has_value());
    if (o && c.origin) {
      EXPECT_EQ(o->address.to_string(), *c.origin);
    }
  }
}

using namespace std::chrono_literals;

// Lets a Unix socket stand in for the TLS stream the handshake code normally sits on, by passing
// the poll calls through to it.
class PairIo final : public IoStream {
 public:
  explicit PairIo(rt::net::UnixStream s) : s_(std::move(s)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) override { return s_.poll_read(cx, b); }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  // Nothing is buffered in this class, so a flush is complete at once.
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  // Shuts down the writing half: the other end reads an end of file, while this end could still
  // read.
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &) override { return s_.shutdown_write(); }

 private:
  rt::net::UnixStream s_;
};

struct Exchange {
  std::string request;  // what the client sent
  Result<WebSocket, ConnectWebSocketError> outcome;
};

// Runs the client handshake against a scripted server: it reads the request
// head and answers with the answer built from it (or nothing when empty).
Exchange run_client(std::string url, HeaderList headers, std::function<std::string(const std::string &)> answer,
                    rt::Duration limit = 2s) {
  // The lambda is called on the spot and captures by reference. That holds because the closure and
  // the parameters live until block_on returns, which is after the coroutine has finished.
  return rt::runtime().block_on([&]() -> rt::Task<Exchange> {
    auto p = rt::net::UnixStream::pair();
    auto [a, b] = std::move(p.value());
    PairIo server(std::move(b));
    auto client = connect_websocket(std::make_unique<PairIo>(std::move(a)), url, limit, headers);
    auto serve = [&]() -> rt::Task<std::string> {
      std::vector<std::uint8_t> rest;
      auto rh = read_head(server, rest);
      auto head = co_await std::move(rh);
      // A head that cannot be read gives an empty request in the Exchange, and the scripted answer
      // is not called.
      if (head.is_err()) co_return std::string();
      std::string reply = answer(head.value());
      // With an empty answer nothing is written and the writing half stays open. The server object
      // belongs to the outer coroutine, so it outlives this task and the client meets silence, not
      // an end of file.
      if (!reply.empty()) {
        auto w = write_all(server, reply);
        (void)co_await std::move(w);
        // The scripted server says no more.
        auto sd = rt::poll_fn([&](rt::Context &cx) { return server.poll_shutdown(cx); });
        (void)co_await std::move(sd);
      }
      co_return head.value();
    };
    // Both sides run under one join: the server waits for the request and the client for the
    // answer, so running one to its end before starting the other would stall.
    auto both = rt::join(std::move(client), serve());
    auto [outcome, request] = co_await std::move(both);
    co_return Exchange{request, std::move(outcome)};
  }());
}

// Builds a valid 101 answer. The accept value is computed from the key in the request, so a fixed
// string would not do. The request must carry a sec-websocket-key header, because the looked-up
// pointer is dereferenced unchecked.
std::string upgrade_answer(const std::string &request) {
  auto r = parse_request_head(request);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept_key(*r.value().header("sec-websocket-key")) + "\r\n\r\n";
}

// The request line may hold any byte but CR LF: the path is logged only when
// it is visible ASCII, and cut to 256 bytes.
TEST(WebSocketHandshake, RequestInfoLogsOnlyVisiblePaths) {
  struct Case {
    std::string target;
    std::string logged;
  };
  // The query is dropped before logging. A bare line feed passes the parser, which splits at CR
  // LF, and so has to be caught at logging. The long target is a slash and 300 letters, 301 bytes;
  // cut to 256 it keeps the slash and 255 letters.
  const Case cases[] = {
      {"/ws?secret=1", "Request path: '/ws'"},
      {"/a\nFORGED LINE", "Request path: ''"},
      {"/\x1b[31mred", "Request path: ''"},
      {"/caf\xc3\xa9", "Request path: ''"},
      {"/" + std::string(300, 'a'), "Request path: '/" + std::string(255, 'a') + "'"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> lines;
    transport::set_log_capture([&](const transport::LogRecord &r) { lines.push_back(r.message); });
    auto head = parse_request_head("GET " + c.target + " HTTP/1.1\r\nUser-Agent: a\tb\r\n\r\n");
    ASSERT_TRUE(head.is_ok()) << c.target;
    log_request_info(head.value());
    transport::set_log_capture({});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.logged);
    // The tab in the User-Agent makes sure that other header values are logged too; no line may
    // hold a line feed or an escape byte, whichever header it came from.
    for (const auto &l : lines) EXPECT_EQ(l.find_first_of("\n\x1b"), std::string::npos) << l;
  }
}

TEST(WebSocketClientHandshake, RequestHeaders) {
  auto e = run_client("https://example.test/", {{"X-Custom", "1"}}, upgrade_answer);
  ASSERT_TRUE(e.outcome.is_ok()) << e.outcome.error().display();
  auto r = parse_request_head(e.request).value();
  // A URL without a path still asks for "/". The default port is left out of Host, while 8443 in
  // the second half has to appear there.
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(*r.header("host"), "example.test");
  EXPECT_EQ(*r.header("origin"), "https://example.test");
  EXPECT_EQ(*r.header("user-agent"), "WUK/1.0");
  EXPECT_EQ(*r.header("x-custom"), "1");
  // A missing header is a null pointer. No subprotocol is offered unless the caller adds one.
  EXPECT_EQ(r.header("sec-websocket-protocol"), nullptr);

  e = run_client("https://example.test:8443/ws", {{"User-Agent", "Other/2"}, {"Origin", "https://o.test"}},
                 upgrade_answer);
  ASSERT_TRUE(e.outcome.is_ok());
  r = parse_request_head(e.request).value();
  EXPECT_EQ(r.target, "/ws");
  EXPECT_EQ(*r.header("host"), "example.test:8443");
  // The caller's User-Agent and Origin take the place of the defaults checked above.
  EXPECT_EQ(*r.header("user-agent"), "Other/2");
  EXPECT_EQ(*r.header("origin"), "https://o.test");
}

TEST(WebSocketClientHandshake, RefusedAnswers) {
  struct Case {
    const char *name;
    std::function<std::string(const std::string &)> answer;
    transport::OpenStreamErrorKind kind;
    const char *text;
  };
  const Case cases[] = {
      {"status 200", [](const std::string &) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
       transport::OpenStreamErrorKind::Protocol, "websocket handshake failed (protocol): HTTP error: unexpected status: 200 OK"},
      {"bad accept",
       [](const std::string &) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: nope\r\n\r\n");
       },
       transport::OpenStreamErrorKind::Protocol,
       "websocket handshake failed (protocol): HTTP error: missing or invalid Sec-WebSocket-Accept header"},
      {"closed", [](const std::string &) { return std::string("HTTP/1.1 101"); },
       transport::OpenStreamErrorKind::ConnectionClosed, "websocket handshake failed (protocol): unexpected end of file"},
  };
  // The "closed" case sends part of a status line, and run_client then shuts down the writing
  // half. That makes it an end of file instead of a wait for the time limit.
  for (const auto &c : cases) {
    auto e = run_client("https://example.test/", {}, c.answer);
    ASSERT_TRUE(e.outcome.is_err()) << c.name;
    // The text is checked first because the error is moved into the mapping right after.
    EXPECT_EQ(e.outcome.error().display(), c.text) << c.name;
    auto m = map_connect_websocket_error(std::move(e.outcome.error()), std::nullopt);
    ASSERT_EQ(m.code(), 2) << c.name;
    EXPECT_EQ(std::get<transport::OpenStreamError>(m.value()).kind(), c.kind) << c.name;
  }
}

TEST(WebSocketClientHandshake, ZeroTimeLeftTimesOut) {
  // The server gives no answer and leaves the connection open, so the limit of zero is what ends
  // the handshake.
  auto e = run_client("https://example.test/", {}, [](const std::string &) { return std::string(); }, 0s);
  ASSERT_TRUE(e.outcome.is_err());
  auto m = map_connect_websocket_error(std::move(e.outcome.error()), std::nullopt);
  EXPECT_EQ(m.text(),
            "cannot connect a new stream: cannot open stream: websocket handshake failed (protocol): WebSocket "
            "handshake timed-out");
  EXPECT_EQ(std::get<transport::OpenStreamError>(m.value()).kind(), transport::OpenStreamErrorKind::TimedOut);
}

}  // namespace
}  // namespace wuk::websocket
