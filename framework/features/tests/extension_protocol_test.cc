// The extension protocol's frames: exact bytes against protoc's encoding of
// the same schema, and the host's frame reader on a real pipe.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/protocol/extension_protocol.hpp"
#include "support/temp_dir.h"
#include "support/protoc.hpp"

namespace ext = zul::features::extensions;

namespace {

// Reads two digits at a time and skips spaces between bytes: for "0a 05" it takes 0a, steps over
// the space and takes 05. The loop condition ensures that two characters are left, so a single
// digit at the end is ignored. A space must not split a pair.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies into a vector, which gtest can compare and print byte by byte.
std::vector<std::uint8_t> bytes_of(const wuk::Bytes &b) { return {b.data(), b.data() + b.size()}; }

// Puts a name as its raw characters between two runs of hex, so the expected bytes stay readable.
// The length byte in front of the name must be part of the prefix.
std::vector<std::uint8_t> with_name(std::string_view prefix_hex, std::string_view name, std::string_view suffix_hex) {
  auto out = hex(prefix_hex);
  out.insert(out.end(), name.begin(), name.end());
  auto tail = hex(suffix_hex);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// protoc --encode of a text-format message: the body as the reference
// implementation writes it.
std::vector<std::uint8_t> protoc_encode(const char *type, const std::string &text) {
  const std::string out = zul::test::protoc(ZUL_PROTOC, ZUL_EXTENSIONS_PROTO_DIR, "extensions.proto", "encode", type, text);
  // Copies by iterators and not as a C string, since an encoded message may contain zero bytes.
  return {out.begin(), out.end()};
}

// Drops the length header, because protoc writes the bare message. The frame must be at least as
// long as the header.
std::vector<std::uint8_t> body_of(const wuk::Bytes &frame) {
  return {frame.data() + ext::kFrameHeaderSize, frame.data() + frame.size()};
}

}  // namespace

TEST(ExtensionProtocol, FramesMatchTheWireFormAndProtoc) {
  Zul__Extensions__GetZulInfoRequest info = ZUL__EXTENSIONS__GET_ZUL_INFO_REQUEST__INIT;
  Zul__Extensions__Request req1 = ZUL__EXTENSIONS__REQUEST__INIT;
  req1.request_id = const_cast<char *>("1");
  req1.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_GET_ZUL_INFO_REQUEST;
  req1.get_zul_info_request = &info;
  Zul__Extensions__ExtensionMessage m1 = ZUL__EXTENSIONS__EXTENSION_MESSAGE__INIT;
  m1.msg_case = ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST;
  m1.request = &req1;
  const auto f1 = ext::encode_frame(m1);
  // The header is the body length, 7, as four bytes with the lowest first. In the body, 0a 05
  // opens field 1 with 5 bytes: 0a 01 31 is the id "1", and 52 00 is field 10 with an empty
  // message, since 0x52 is 10 * 8 + 2.
  EXPECT_EQ(bytes_of(f1), hex("07 00 00 00 0a 05 0a 01 31 52 00"));
  EXPECT_EQ(body_of(f1), protoc_encode("zul.extensions.ExtensionMessage",
                                       "request { request_id: \"1\" get_zul_info_request {} }"));

  Zul__Extensions__SetupVirtualChannelRequest setup = ZUL__EXTENSIONS__SETUP_VIRTUAL_CHANNEL_REQUEST__INIT;
  setup.virtual_channel_name = const_cast<char *>("webrtc-signaling");
  setup.relay_client_process_id = 1234;
  Zul__Extensions__Request req2 = ZUL__EXTENSIONS__REQUEST__INIT;
  req2.request_id = const_cast<char *>("2");
  req2.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_SETUP_VIRTUAL_CHANNEL_REQUEST;
  req2.setup_virtual_channel_request = &setup;
  Zul__Extensions__ExtensionMessage m2 = ZUL__EXTENSIONS__EXTENSION_MESSAGE__INIT;
  m2.msg_case = ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST;
  m2.request = &req2;
  const auto f2 = ext::encode_frame(m2);
  // The body has 0x1d = 29 bytes. The tag a2 01 takes two bytes because field 20 gives 20 * 8 + 2
  // = 162, which is more than 7 bits hold. Its 21 bytes are 18 for the name and 3 for 10 d2 09,
  // where 1234 is split into 9 * 128 + 82 and written low part first, with the top bit of d2
  // marking that more follows.
  EXPECT_EQ(bytes_of(f2), with_name("1d 00 00 00 0a 1b 0a 01 32 a2 01 15 0a 10", "webrtc-signaling", "10 d2 09"));
  EXPECT_EQ(body_of(f2), protoc_encode("zul.extensions.ExtensionMessage",
                                       "request { request_id: \"2\" setup_virtual_channel_request {"
                                       " virtual_channel_name: \"webrtc-signaling\" relay_client_process_id: 1234 } }"));

  Zul__Extensions__VirtualChannelReadyEvent ready = ZUL__EXTENSIONS__VIRTUAL_CHANNEL_READY_EVENT__INIT;
  ready.virtual_channel_name = const_cast<char *>("webrtc-signaling");
  Zul__Extensions__Event event = ZUL__EXTENSIONS__EVENT__INIT;
  event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_READY_EVENT;
  event.virtual_channel_ready_event = &ready;
  Zul__Extensions__ZulMessage m3 = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m3.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT;
  m3.event = &event;
  const auto f3 = ext::encode_frame(m3);
  // Lengths nest from the inside out: the 16 characters of the name plus 2 bytes make 0x12, 2 more
  // make 0x14, and 2 more give 0x16 in the header.
  EXPECT_EQ(bytes_of(f3), with_name("16 00 00 00 1a 14 52 12 0a 10", "webrtc-signaling", ""));
  EXPECT_EQ(body_of(f3), protoc_encode("zul.extensions.ZulMessage",
                                       "event { virtual_channel_ready_event {"
                                       " virtual_channel_name: \"webrtc-signaling\" } }"));

  // An empty success payload is still written: field 30, length 0.
  Zul__Extensions__SetCursorPointResponse cursor = ZUL__EXTENSIONS__SET_CURSOR_POINT_RESPONSE__INIT;
  Zul__Extensions__Response resp = ZUL__EXTENSIONS__RESPONSE__INIT;
  resp.request_id = const_cast<char *>("3");
  resp.status = ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS;
  resp.response_case = ZUL__EXTENSIONS__RESPONSE__RESPONSE_SET_CURSOR_POINT_RESPONSE;
  resp.set_cursor_point_response = &cursor;
  Zul__Extensions__ZulMessage m4 = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m4.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE;
  m4.response = &resp;
  EXPECT_EQ(body_of(ext::encode_frame(m4)),
            protoc_encode("zul.extensions.ZulMessage",
                          "response { request_id: \"3\" status: SUCCESS set_cursor_point_response {} }"));
  // Field 2 holds 8 bytes: 3 for the id "3", 2 for the status 1 and 3 for f2 01 00. The last three
  // are the tag of field 30, 30 * 8 + 2 = 242, and a zero length, so the receiver can still see
  // which response it got.
  EXPECT_EQ(body_of(ext::encode_frame(m4)), hex("12 08 0a 01 33 10 01 f2 01 00"));
}

TEST(ExtensionProtocol, NegativePointTravelsAsTenByteVarint) {
  Zul__Extensions__Point point = ZUL__EXTENSIONS__POINT__INIT;
  // An int32 is widened to 64 bits before it is written, so -5 becomes fb, eight times ff and 01.
  // That makes the point 11 bytes, the set request 13 and the request 16. The y value stays at 0
  // and, like the unset request id, is left out of the bytes.
  point.x = -5;
  Zul__Extensions__SetCursorPointRequest set = ZUL__EXTENSIONS__SET_CURSOR_POINT_REQUEST__INIT;
  set.point = &point;
  Zul__Extensions__Request req = ZUL__EXTENSIONS__REQUEST__INIT;
  req.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_SET_CURSOR_POINT_REQUEST;
  req.set_cursor_point_request = &set;
  Zul__Extensions__ExtensionMessage m = ZUL__EXTENSIONS__EXTENSION_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST;
  m.request = &req;
  const auto body = body_of(ext::encode_frame(m));
  // request { set_cursor_point_request (30) { point { x: varint of 10 bytes } } }
  EXPECT_EQ(body, hex("0a 10 f2 01 0d 0a 0b 08 fb ff ff ff ff ff ff ff ff 01"));
  EXPECT_EQ(body, protoc_encode("zul.extensions.ExtensionMessage",
                                "request { set_cursor_point_request { point { x: -5 } } }"));
  auto decoded = ext::decode_extension_message(body);
  ASSERT_TRUE(decoded);
  // Reading cuts the ten bytes back to 32 bits, which restores the sign.
  EXPECT_EQ(decoded->request->set_cursor_point_request->point->x, -5);
}

TEST(ExtensionProtocol, StatusNamesForLogs) {
  EXPECT_EQ(ext::status_display_name(ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS), "Success");
  EXPECT_EQ(ext::status_display_name(ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_UNKNOWN_METRIC), "ErrorUnknownMetric");
  // NONE and a number without a name of its own share one text, so a log line can be written for
  // whatever status arrives.
  EXPECT_EQ(ext::status_display_name(ZUL__EXTENSIONS__RESPONSE__STATUS__NONE), "Unknown");
  EXPECT_EQ(ext::status_display_name(5), "Unknown");
}

// What the host reads from an extension's standard output, on a real pipe
// whose write end the test closes after writing.
struct FrameCase {
  const char *what;
  // The raw bytes put into the pipe, header included. They may stop short of the length that the
  // header announces.
  std::vector<std::uint8_t> written;
  std::size_t body_size;    // expected body of the first frame (0: a failure)
  const char *failure;      // expected failure text of the first read
};

// Each FrameCase runs as a test of its own, so one failing length does not hide the others.
class FrameReadTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameReadTest, ReadsFromAPipe) {
  const auto &c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Bodies up to 1025 bytes fit the pipe's buffer: no writer thread needed.
  ASSERT_EQ(write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
  // Without this the reader would wait for more bytes in the cases that are cut short, and after
  // the last frame, instead of seeing the end.
  close(fds[1]);
  // TRUE passes the read end to the stream, which closes it when it is released; the test must not
  // close it as well.
  GInputStream *in = g_unix_input_stream_new(fds[0], TRUE);
  auto frame = ext::read_frame(in, nullptr);
  if (c.failure) {
    ASSERT_TRUE(frame.is_err()) << c.what;
    EXPECT_EQ(frame.error(), c.failure) << c.what;
  } else {
    ASSERT_TRUE(frame.is_ok()) << c.what << ": " << frame.error();
    // The size covers the body alone, without the four header bytes.
    EXPECT_EQ(frame.value().size(), c.body_size) << c.what;
    // After the last frame the closed pipe reads as "Pipe closed".
    auto next = ext::read_frame(in, nullptr);
    ASSERT_TRUE(next.is_err());
    EXPECT_EQ(next.error(), ext::kPipeClosed);
  }
  g_object_unref(in);
}

// The announced length n and the number of bytes that follow are separate, so a frame can lie
// about its size. The header has the lowest byte first: 1025 is 0x0401 and becomes 01 04 00 00.
std::vector<std::uint8_t> frame_of_size(std::uint32_t n, std::size_t body_bytes) {
  std::vector<std::uint8_t> out = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                                   std::uint8_t(n >> 24)};
  out.resize(4 + body_bytes, 0x00);
  return out;
}

// 1024 is the longest accepted body and 1025 the first refused one. The largest length comes with
// no body at all and still reports "too long" and not "Pipe closed", so the header is judged
// before the body is read. A pipe that closes before, inside or after the header gives one and the
// same text.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FrameReadTest,
    testing::Values(FrameCase{"length 0", frame_of_size(0, 0), 0, "Message length is zero"},
                    FrameCase{"length 1", frame_of_size(1, 1), 1, nullptr},
                    FrameCase{"length 1024", frame_of_size(1024, 1024), 1024, nullptr},
                    FrameCase{"length 1025", frame_of_size(1025, 1025), 0, "Message length is too long"},
                    FrameCase{"length 4294967295", frame_of_size(0xffffffffu, 0), 0, "Message length is too long"},
                    FrameCase{"stdout closed", {}, 0, "Pipe closed"},
                    FrameCase{"closed inside the header", {0x07, 0x00}, 0, "Pipe closed"},
                    FrameCase{"closed inside the body", frame_of_size(7, 3), 0, "Pipe closed"}));

TEST(ExtensionProtocol, UnknownRequestCaseStillDecodes) {
  // request { request_id: "1", field 12 (unassigned) {} }: the host answers
  // it as not implemented, so the body must decode with no known case.
  auto decoded = ext::decode_extension_message(hex("0a 05 0a 01 31 62 00"));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->msg_case, ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST);
  EXPECT_STREQ(decoded->request->request_id, "1");
  // The tag 62 stands for field 12, as 12 * 8 + 2 = 0x62. An unknown field does not fail the
  // decoding, so the request id is there for an answer while the case stays unset.
  EXPECT_EQ(decoded->request->request_case, ZUL__EXTENSIONS__REQUEST__REQUEST__NOT_SET);
  // Each ff says that another byte follows, so the first tag never ends and the decoding fails as
  // a whole.
  EXPECT_FALSE(ext::decode_extension_message(hex("ff ff ff ff")));
}

TEST(ExtensionProtocol, WriteStallTimesOut) {
  // An extension that never reads: the host's write of a frame larger than
  // the pipe's buffer must give up after 1000 ms, not hang.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The stream owns only the write end. The read end stays open and unread until the stall has
  // been measured, because closing it earlier would break the pipe instead of blocking the write.
  GOutputStream *out = g_unix_output_stream_new(fds[1], TRUE);
  std::vector<std::uint8_t> big(4 * 1024 * 1024, 0x5a);
  const auto frame = wuk::Bytes::from_vector(std::move(big));
  // The monotonic clock counts microseconds and does not jump when the system time is set;
  // dividing by 1000 gives milliseconds.
  const gint64 start = g_get_monotonic_time();
  auto r = ext::write_frame(out, frame, nullptr);
  const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
  ASSERT_TRUE(r.is_err());
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_EQ(r.error().message, "Write timed out after 1000 ms");
  // Only the lower bound is checked, since a busy machine may take longer to come back.
  EXPECT_GE(took_ms, 1000);

  // A small frame to a pipe whose reader is gone fails at once, not as a timeout.
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default. Ignored,
  // it lets the write return an error that the test can look at.
  signal(SIGPIPE, SIG_IGN);
  auto broken = ext::write_frame(out, wuk::Bytes::copy_from("abcd"), nullptr);
  ASSERT_TRUE(broken.is_err());
  // The flag lets a caller tell an extension that is stuck from one that is gone.
  EXPECT_FALSE(broken.error().timed_out);
  g_object_unref(out);
}

TEST(ExtensionProtocol, WriteIsCancelled) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  GOutputStream *out = g_unix_output_stream_new(fds[1], TRUE);
  GCancellable *cancel = g_cancellable_new();
  // Cancelled before the write starts. The read end is still open, so the failure comes from the
  // cancellation and not from a broken pipe.
  g_cancellable_cancel(cancel);
  auto r = ext::write_frame(out, wuk::Bytes::from_vector(std::vector<std::uint8_t>(1 << 20, 1)), cancel);
  ASSERT_TRUE(r.is_err());
  // A cancelled write must not be mistaken for a stall, although both leave the frame undelivered.
  EXPECT_FALSE(r.error().timed_out);
  g_object_unref(cancel);
  g_object_unref(out);
  // Closed by hand, because no stream was made for the read end.
  close(fds[0]);
}
