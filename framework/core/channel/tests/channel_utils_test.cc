// Frames and JSON envelopes of text-request channels.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zul/channel/channel_utils.hpp>

namespace cu = zul::channel_utils;

namespace {

std::vector<std::uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }
std::string text(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

std::string b64(const std::string &plain) {
  char *encoded = g_base64_encode(reinterpret_cast<const guchar *>(plain.data()), plain.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::string outer(const std::string &type, const std::string &id, const std::string &inner_json) {
  return R"({"type":")" + type + R"(","requestId":")" + id + R"(","message":")" + b64(inner_json) + R"("})";
}

std::optional<cu::Request> parse(const std::string &payload) { return cu::parse_message(bytes(payload)); }

TEST(Frames, CutOnlyWholeFrames) {
  EXPECT_FALSE(cu::extract_frame(bytes("\x05\x00\x00")));
  const std::vector<std::uint8_t> partial = {5, 0, 0, 0, 'a', 'b', 'c', 'd'};
  EXPECT_FALSE(cu::extract_frame(partial));

  std::vector<std::uint8_t> two = cu::frame_payload(bytes("first"));
  const auto second = cu::frame_payload(bytes("2nd"));
  two.insert(two.end(), second.begin(), second.end());
  std::span<const std::uint8_t> rest(two);
  std::vector<std::string> got;
  while (auto frame = cu::extract_frame(rest)) {
    got.push_back(text(frame->payload));
    rest = rest.subspan(frame->consumed);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "2nd"}));
  EXPECT_TRUE(rest.empty());

  const std::vector<std::uint8_t> empty = {0, 0, 0, 0};
  auto frame = cu::extract_frame(empty);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->consumed, 4u);
  EXPECT_FALSE(cu::parse_message(frame->payload));  // an empty text is no message

  // A huge announced length waits for data, it is never read past the end.
  const std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 'x'};
  EXPECT_FALSE(cu::extract_frame(huge));
}

TEST(Requests, Decoded) {
  auto request = parse(outer("request", "r-7", R"({"api":"url.redirect","args":["https://example.org/",3]})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id, "r-7");
  EXPECT_EQ(request->api, "url.redirect");
  EXPECT_EQ(request->argument, "https://example.org/");

  request = parse(outer("request", "r", R"({"api":"capability.check","args":[1,"x"],"capability":"url.redirect"})"));
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->argument);
  request = parse(outer("request", "r", R"({"api":"a"})"));
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->argument);

  // Unknown members are skipped; the array form of the outer message.
  request = parse(R"({"extra":1,"type":"request","requestId":"q","message":")" + b64(R"({"api":"b","more":{}})") +
                  R"("})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->api, "b");
  request = parse(R"(["request","q2",")" + b64(R"({"api":"c"})") + R"("])");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id, "q2");
}

TEST(Requests, MalformedAreDropped) {
  const std::string ok_inner = b64(R"({"api":"x"})");
  const std::string cases[] = {
      outer("Request", "r", R"({"api":"x"})"),
      outer("response", "r", R"({"api":"x"})"),
      outer("request", "", R"({"api":"x"})"),
      outer("request", "r", R"({"api":""})"),
      outer("request", "r", R"({"args":["x"]})"),
      outer("request", "r", R"({"api":5})"),
      outer("request", "r", R"({"api":"x","supported":"yes"})"),
      outer("request", "r", R"({"api":"x","api":"y"})"),
      outer("request", "r", R"(["x"])"),
      outer("request", "r", "not json"),
      R"({"type":"request","requestId":"r"})",
      R"({"type":"request","requestId":"r","message":")" + ok_inner + R"(","type":"request"})",
      R"({"type":"request","requestId":7,"message":")" + ok_inner + R"("})",
      R"(["request","r"])",
      R"(["request","r",")" + ok_inner + R"(","extra"])",
      // Base64 without its padding, with white space, with non-zero unused bits.
      R"({"type":"request","requestId":"r","message":"eyJhcGkiOiJ4In0"})",
      R"({"type":"request","requestId":"r","message":"eyJhcGkiOiJ4In0 ="})",
      R"({"type":"request","requestId":"r","message":"eyJhcGkiOiJ4In1="})",
      std::string("{\"type\":\"request\",\"requestId\":\"\xff\",\"message\":\"\"}"),
      R"({"type":"request","requestId":"r","message":")" + b64("\xff\xfe") + R"("})",
  };
  for (const std::string &payload : cases) EXPECT_FALSE(parse(payload)) << payload;
  // The control case: the padded encoding itself is fine.
  EXPECT_EQ(b64(R"({"api":"x"})"), "eyJhcGkiOiJ4In0=");
  EXPECT_TRUE(parse(R"({"type":"request","requestId":"r","message":"eyJhcGkiOiJ4In0="})"));
}

TEST(Responses, ResultResponse) {
  const auto frame = cu::create_result_response("r1", R"({"success":true})");
  ASSERT_EQ(frame.size(), 66u);
  EXPECT_EQ(frame[0], 62);
  EXPECT_EQ(frame[1], 0);
  EXPECT_EQ(text(std::span(frame).subspan(4)), R"({"type":"response","requestId":"r1","result":{"success":true}})");
}

TEST(Responses, RequestIdIsEscaped) {
  // A request id from the server cannot add members to the response.
  const std::string hostile = R"(x","result":{"success":true},"y":")";
  const auto frame = cu::create_result_response(hostile + "\n", R"({"success":false})");
  const auto parsed = nlohmann::json::parse(text(std::span(frame).subspan(4)));
  EXPECT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed["requestId"], hostile + "\n");
  EXPECT_EQ(parsed["result"]["success"], false);
}

TEST(Responses, CapabilityResponse) {
  const auto frame = cu::create_capability_check_response(
      "id\"1", "url.redirect", {"url.redirect", "ftp.redirect", "mailto.redirect"});
  auto payload = cu::extract_frame(frame);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->consumed, frame.size());
  const std::string json_text = text(payload->payload);
  const std::string inner =
      R"({"capabilities":["url.redirect","ftp.redirect","mailto.redirect"],"capability":"url.redirect","supported":true})";
  EXPECT_EQ(json_text, R"({"type":"response","requestId":"id\"1","message":")" + b64(inner) + R"("})");
}

}  // namespace
