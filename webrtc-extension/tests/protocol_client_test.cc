// The extension's protocol client against a scripted host on real pipes:
// frames split across writes, empty and oversized frames, the end of input
// inside a frame, each refusal of a response or an event, and the request's
// exact bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <wuk/runtime/runtime.h>

#include "webrtc_protocol_client.hpp"

namespace wr = zul::webrtc;

namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write(const std::vector<std::uint8_t> &bytes) const {
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

std::vector<std::uint8_t> le32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

std::vector<std::uint8_t> packed(const Zul__Extensions__ZulMessage &m) {
  std::vector<std::uint8_t> body(protobuf_c_message_get_packed_size(&m.base));
  protobuf_c_message_pack(&m.base, body.data());
  return body;
}

std::vector<std::uint8_t> frame(const std::vector<std::uint8_t> &body) {
  auto out = le32(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A host answer to the setup request.
std::vector<std::uint8_t> setup_response(const char *id, Zul__Extensions__Response__Status status, bool payload,
                                         const std::string &name = "webrtc-signaling") {
  Zul__Extensions__SetupVirtualChannelResponse setup = ZUL__EXTENSIONS__SETUP_VIRTUAL_CHANNEL_RESPONSE__INIT;
  std::string n = name, path = "/tmp/relay";
  setup.virtual_channel_name = n.data();
  setup.relay_path = path.data();
  std::uint8_t token[32];
  for (int i = 0; i < 32; ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  setup.virtual_channel_auth_token = {32, token};
  Zul__Extensions__Response response = ZUL__EXTENSIONS__RESPONSE__INIT;
  response.request_id = const_cast<char *>(id);
  response.status = status;
  if (payload) {
    response.response_case = ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE;
    response.setup_virtual_channel_response = &setup;
  }
  Zul__Extensions__ZulMessage m = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE;
  m.response = &response;
  return packed(m);
}

std::vector<std::uint8_t> ready_event(const char *channel, bool closed = false) {
  Zul__Extensions__VirtualChannelReadyEvent ready = ZUL__EXTENSIONS__VIRTUAL_CHANNEL_READY_EVENT__INIT;
  Zul__Extensions__VirtualChannelClosedEvent gone = ZUL__EXTENSIONS__VIRTUAL_CHANNEL_CLOSED_EVENT__INIT;
  ready.virtual_channel_name = const_cast<char *>(channel);
  gone.virtual_channel_name = const_cast<char *>(channel);
  Zul__Extensions__Event event = ZUL__EXTENSIONS__EVENT__INIT;
  if (closed) {
    event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_CLOSED_EVENT;
    event.virtual_channel_closed_event = &gone;
  } else {
    event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_READY_EVENT;
    event.virtual_channel_ready_event = &ready;
  }
  Zul__Extensions__ZulMessage m = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT;
  m.event = &event;
  return packed(m);
}

wr::IoResult<wr::HostMessage> read_from(int fd) { return wuk::rt::runtime().block_on(wr::read_message(fd)); }

TEST(ProtocolClient, ABodyInTwoWritesIsDecodedOnceWhole) {
  Pipe host;
  // A response padded to a 30-byte body.
  std::vector<std::uint8_t> body;
  Zul__Extensions__Response response = ZUL__EXTENSIONS__RESPONSE__INIT;
  std::string id(20, '7');
  response.request_id = id.data();
  response.status = ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS;
  Zul__Extensions__ZulMessage m = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE;
  m.response = &response;
  // Field 2, then field 1 of 20 bytes, then the status: 2 + 2 + 20 + 2 = 26; pad the id.
  id.assign(20 + (30 - packed(m).size()), '7');
  response.request_id = id.data();
  body = packed(m);
  ASSERT_EQ(body.size(), 30u);
  host.write(le32(30));
  host.write(std::vector<std::uint8_t>(body.begin(), body.begin() + 10));
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    host.write(std::vector<std::uint8_t>(body.begin() + 10, body.end()));
  });
  auto message = read_from(host.r);
  late.join();
  ASSERT_TRUE(message.is_ok()) << message.error().text;
  EXPECT_EQ(std::string(message.value()->response->request_id), id);
}

TEST(ProtocolClient, EndsOfInputAndOversizedFrames) {
  {
    // Inside the length.
    Pipe host;
    host.write({1, 0});
    host.close_write();
    auto r = read_from(host.r);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, wr::IoErrorKind::UnexpectedEof);
  }
  {
    // Inside the body: no partial decode.
    Pipe host;
    auto body = ready_event("webrtc-signaling");
    auto f = frame(body);
    f.resize(f.size() - 3);
    host.write(f);
    host.close_write();
    auto r = read_from(host.r);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, wr::IoErrorKind::UnexpectedEof);
  }
  {
    // 2 MiB announced: refused before anything is allocated or read.
    Pipe host;
    host.write(le32(2 * 1048576));
    auto r = read_from(host.r);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, wr::IoErrorKind::InvalidData);
    EXPECT_NE(r.error().text.find("2097152"), std::string::npos) << r.error().text;
  }
  {
    // A body that is no message: kind other, the decoder's text.
    Pipe host;
    host.write(frame({0x12, 0x05, 0x01}));
    auto r = read_from(host.r);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, wr::IoErrorKind::Other);
    EXPECT_NE(r.error().text.find("failed to decode Protobuf message"), std::string::npos) << r.error().text;
  }
}

TEST(ProtocolClient, ResponsesAndEventsAreChecked) {
  struct Case {
    const char *what;
    std::vector<std::uint8_t> body;
    bool as_event;
    bool ok;
    wr::IoErrorKind kind;
    std::string text;  // the error's text, or its start when it ends in "..."
  } cases[] = {
      {"length 0 has no msg", {}, false, false, wr::IoErrorKind::InvalidData, "Received invalid message None"},
      {"length 0 as an event", {}, true, false, wr::IoErrorKind::InvalidData, "Received invalid message: None"},
      {"status 15 with an empty payload",
       setup_response("2", ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_TOO_MANY_VIRTUAL_CHANNELS, true), false, false,
       wr::IoErrorKind::Other, "Response errored with status code '15' for request ID '2'"},
      {"SUCCESS without a payload", setup_response("2", ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, false), false,
       false, wr::IoErrorKind::InvalidData, "Received invalid response None for request ID '2'"},
      {"a failure without a payload fails for the payload",
       setup_response("2", ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED, false), false, false,
       wr::IoErrorKind::InvalidData, "Received invalid response None for request ID '2'"},
      {"an event where a response is due", ready_event("webrtc-signaling"), false, false,
       wr::IoErrorKind::InvalidData, "Received invalid message case: ..."},
      {"a response where an event is due", setup_response("2", ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, true),
       true, false, wr::IoErrorKind::InvalidData, "Received invalid message case: ..."},
      {"another request id is accepted", setup_response("99", ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, true),
       false, true, wr::IoErrorKind::Other, ""},
      {"an event with no case", {0x1a, 0x00}, true, false, wr::IoErrorKind::InvalidData, "Received invalid event: None"},
  };
  for (const auto &c : cases) {
    auto message = wr::decode_host_message(c.body.data(), c.body.size());
    ASSERT_TRUE(message.is_ok()) << c.what;
    auto r = c.as_event ? wr::read_event(std::move(message).value()) : wr::read_response(std::move(message).value());
    ASSERT_EQ(r.is_ok(), c.ok) << c.what << ": " << (r.is_err() ? r.error().text : "");
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    if (c.text.size() > 3 && c.text.compare(c.text.size() - 3, 3, "...") == 0)
      EXPECT_EQ(r.error().text.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << c.what << ": " << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.text) << c.what;
  }
}

TEST(ProtocolClient, TheTokenNeverReachesADebugText) {
  auto body = setup_response("2", ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, true);
  auto message = wr::decode_host_message(body.data(), body.size());
  ASSERT_TRUE(message.is_ok());
  const std::string text = wr::debug_text(&message.value()->base);
  EXPECT_EQ(text.find("160"), std::string::npos) << text;  // 0xa0, the token's first byte
  EXPECT_NE(text.find("virtual_channel_auth_token: <hidden>"), std::string::npos) << text;
  EXPECT_NE(text.find("relay_path: \"/tmp/relay\""), std::string::npos) << text;
  EXPECT_NE(text.find("status: SUCCESS"), std::string::npos) << text;
}

TEST(ProtocolClient, ValidateEventNamesTheKind) {
  auto check = [](const std::vector<std::uint8_t> &body, const std::string &expected) {
    auto message = wr::decode_host_message(body.data(), body.size());
    auto event = wr::read_event(std::move(message).value());
    return wr::validate_event(expected, event.value());
  };
  auto ready = check(ready_event("webrtc-signaling"), "VirtualChannelReadyEvent");
  EXPECT_TRUE(ready.first);
  EXPECT_EQ(ready.second, "Received 'VirtualChannelReadyEvent' for virtual channel 'webrtc-signaling'");
  auto closed = check(ready_event("webrtc-signaling", true), "VirtualChannelReadyEvent");
  EXPECT_FALSE(closed.first);
  EXPECT_EQ(closed.second.rfind("Received unexpected event. Expected: 'VirtualChannelReadyEvent', Received: ", 0), 0u)
      << closed.second;
  // Names are compared exactly.
  EXPECT_FALSE(check(ready_event("x"), "VirtualChannelReady").first);
  EXPECT_FALSE(check(ready_event("x"), "virtualchannelreadyevent").first);
  // A streaming-views change without views.
  Zul__Extensions__StreamingViewsChangedEvent views = ZUL__EXTENSIONS__STREAMING_VIEWS_CHANGED_EVENT__INIT;
  Zul__Extensions__Event event = ZUL__EXTENSIONS__EVENT__INIT;
  event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_STREAMING_VIEWS_CHANGED_EVENT;
  event.streaming_views_changed_event = &views;
  Zul__Extensions__ZulMessage m = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT;
  m.event = &event;
  auto sv = check(packed(m), "StreamingViewsChangedEvent");
  EXPECT_TRUE(sv.first);
  EXPECT_EQ(sv.second, "Received 'StreamingViewsChangedEvent' for virtual channel: None");
}

TEST(ProtocolClient, TheSetupRequestHasTheDocumentedLayout) {
  Pipe host;
  Zul__Extensions__SetupVirtualChannelRequest setup = ZUL__EXTENSIONS__SETUP_VIRTUAL_CHANNEL_REQUEST__INIT;
  std::string name = "webrtc-signaling", id = "2";
  setup.virtual_channel_name = name.data();
  setup.relay_client_process_id = 1234;
  Zul__Extensions__Request request = ZUL__EXTENSIONS__REQUEST__INIT;
  request.request_id = id.data();
  request.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_SETUP_VIRTUAL_CHANNEL_REQUEST;
  request.setup_virtual_channel_request = &setup;
  auto written = wuk::rt::runtime().block_on(wr::write_request(request, host.w));
  ASSERT_TRUE(written.is_ok());
  std::vector<std::uint8_t> expected = {0x1d, 0x00, 0x00, 0x00, 0x0a, 0x1b, 0x0a, 0x01, 0x32, 0xa2, 0x01, 0x15, 0x0a, 0x10};
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), {0x10, 0xd2, 0x09});
  std::vector<std::uint8_t> got(expected.size() + 8);
  ASSERT_EQ(::read(host.r, got.data(), got.size()), static_cast<ssize_t>(expected.size()));
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
  // A closed pipe fails the write with the system's error (no SIGPIPE: ignored here).
  ::signal(SIGPIPE, SIG_IGN);
  ::close(host.r);
  host.r = -1;
  auto failed = wuk::rt::runtime().block_on(wr::write_request(request, host.w));
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().kind, wr::IoErrorKind::Os);
  EXPECT_EQ(failed.error().os, EPIPE);
}

}  // namespace
