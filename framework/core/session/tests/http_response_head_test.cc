// The response heads the downloads' HTTP client accepts and refuses.
#include <gtest/gtest.h>

#include <string>

#include "../src/resources/http_response_head.hpp"

namespace zul::session {
namespace {

using namespace std::string_view_literals;

TEST(HttpResponseHeadParse, AcceptedAndRefusedHeads) {
  struct Case {
    std::string_view text;
    const char *error;  // empty when accepted
    unsigned status;
    std::uint64_t content_length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Disposition: attachment; filename=a\r\n\r\n"sv, "", 200, 5},
      {"HTTP/1.0 404 Not Found\r\n\r\n"sv, "", 404, 0},
      {"HTTP/1.1 204\r\n\r\n"sv, "", 204, 0},
      {"HTTP/1.1 200 OK\r\ncontent-length:  7 \r\n\r\n"sv, "", 200, 7},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"sv, "", 200, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n"sv, "", 200, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"sv, "", 200, 0},
      {"HTTP/2 200 OK\r\n\r\n"sv, "invalid status line", 0, 0},
      {"HTTP/1.1 20 OK\r\n\r\n"sv, "invalid status line", 0, 0},
      {"HTTP/1.1 099 Low\r\n\r\n"sv, "invalid status line", 0, 0},
      {"HTTP/1.1 200OK\r\n\r\n"sv, "invalid status line", 0, 0},
      {"HTTP/1.1 200 OK\r\nNo-Colon\r\n\r\n"sv, "invalid header line", 0, 0},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n"sv, "invalid header line", 0, 0},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"sv, "invalid header line", 0, 0},
      {"HTTP/1.1 200 OK\r\n folded: x\r\n\r\n"sv, "invalid header line", 0, 0},
      {"HTTP/1.1 200 OK\r\nA\0B: x\r\n\r\n"sv, "invalid header line", 0, 0},
      {"HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n"sv, "invalid header value", 0, 0},
      {"HTTP/1.1 200 OK\r\nA: x\r\n"sv, "incomplete header", 0, 0},
      {"HTTP/1.1 200 OK\r\n\r\nbody"sv, "data after the header", 0, 0},
  };
  for (const Case &c : cases) {
    HttpResponseHead head;
    std::string error;
    const bool ok = parse_response_head(c.text, head, error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (!ok) continue;
    EXPECT_EQ(head.status, c.status) << c.text;
    EXPECT_EQ(head.content_length(), c.content_length) << c.text;
  }
}

TEST(HttpResponseHeadParse, HeaderLookupIgnoresCaseAndKeepsTheFirst) {
  HttpResponseHead head;
  std::string error;
  ASSERT_TRUE(parse_response_head("HTTP/1.1 200 OK\r\nX-A: one\r\nx-a: two\r\n\r\n", head, error)) << error;
  ASSERT_NE(head.header("X-a"), nullptr);
  EXPECT_EQ(*head.header("X-a"), "one");
  EXPECT_EQ(head.header("Missing"), nullptr);
  EXPECT_EQ(head.reason, "OK");
}

}  // namespace
}  // namespace zul::session
