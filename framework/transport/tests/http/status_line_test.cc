// The status line of an answer, as the WebSocket handshake and the HTTP and
// HTTPS proxy conversations read it: one rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/status_line/status_line.h"
#include "proxy/replies/replies.h"
#include "wuk/websocket/handshake.h"

namespace wuk::http {
namespace {

// Runs one table of status lines through three readers, the bare line parser, the WebSocket
// response head parser and the proxy head parser, and checks that each accepts or refuses a line
// as the table says. The one allowed difference is the version: the proxy reader must also refuse
// HTTP/2.0. Rows without a status have their reason left unchecked.
TEST(HttpStatusLine, ExactlyThreeDigitsThenASpaceOrTheEnd) {
  struct Case {
    std::string line;
    std::optional<int> status;  // none: refused
    std::string reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1 101 Switching Protocols", 101, "Switching Protocols"},
      {"HTTP/1.0 407 Proxy Authentication Required", 407, "Proxy Authentication Required"},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.1 204 ", 204, ""},
      {"HTTP/2.0 101 x", 101, "x"},
      {"HTTP/1.1 2001", std::nullopt, ""},
      {"HTTP/1.1 1010", std::nullopt, ""},
      {"HTTP/1.1 2001 OK", std::nullopt, ""},
      {"HTTP/1.1 101\tSwitching Protocols", std::nullopt, ""},
      {"HTTP/1.1 20", std::nullopt, ""},
      {"HTTP/1.1 20 OK", std::nullopt, ""},
      {"HTTP/1.1  200 OK", std::nullopt, ""},
      {"HTTP/1.1 +20 OK", std::nullopt, ""},
      {"HTTP/1.1 2x0 OK", std::nullopt, ""},
      {"HTTP/1.x 200 OK", std::nullopt, ""},
      {"HTTP/11 200 OK", std::nullopt, ""},
      {"HTTP/1.1\t200 OK", std::nullopt, ""},
      {"http/1.1 200 OK", std::nullopt, ""},
      {"ICY 200 OK", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto &c : cases) {
    const auto line = parse_status_line(c.line);
    // Stops the test on a mismatch, so past this point a parsed line implies that c.status holds a
    // value to dereference.
    ASSERT_EQ(line.has_value(), c.status.has_value()) << c.line;
    if (line) {
      EXPECT_EQ(line->status, *c.status) << c.line;
      // With or without the space after the code, as in "HTTP/1.1 204 " and "HTTP/1.1 200", the
      // reason is empty.
      EXPECT_EQ(line->reason, c.reason) << c.line;
    }
    // The WebSocket handshake's answer: the whole head.
    const auto ws = websocket::parse_response_head(c.line + "\r\nServer: x\r\n\r\n");
    ASSERT_EQ(ws.is_ok(), c.status.has_value()) << c.line;
    if (ws.is_ok()) {
      EXPECT_EQ(ws.value().status, *c.status) << c.line;
      EXPECT_EQ(ws.value().reason, c.reason) << c.line;
    }
    // A proxy's answer to CONNECT: HTTP/1.x only.
    const bool http1 = c.line.starts_with("HTTP/1.");
    const auto proxy = net::proxy_detail::parse_head(c.line + "\r\nServer: x\r\n");
    // "HTTP/2.0 101 x" has a status but fails the prefix, so it must be refused; "HTTP/1.x 200 OK"
    // has the prefix but no status, and is refused too.
    ASSERT_EQ(proxy.has_value(), c.status.has_value() && http1) << c.line;
    if (proxy) {
      EXPECT_EQ(proxy->status, *c.status) << c.line;
    }
  }
}

}  // namespace
}  // namespace wuk::http
