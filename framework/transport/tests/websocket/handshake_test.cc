#include "wuk/websocket/handshake.h"

#include <gtest/gtest.h>

namespace wuk::websocket {
namespace {

TEST(WebSocketHandshake, AcceptKeyOfRfcExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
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
  EXPECT_TRUE(r.value().header_has_token("connection", "upgrade"));
  EXPECT_TRUE(r.value().header_has_token("UPGRADE", "websocket"));
  EXPECT_FALSE(r.value().header_has_token("connection", "close"));

  auto s = parse_response_head("HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n");
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s.value().status, 404);
  EXPECT_EQ(s.value().reason, "Not Found");

  for (const char *bad : {"GET\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"})
    EXPECT_TRUE(parse_request_head(bad).is_err()) << bad;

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

}  // namespace
}  // namespace wuk::websocket
