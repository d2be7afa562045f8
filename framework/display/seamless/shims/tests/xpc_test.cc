/*
 * Exercises the message codec, the frame reader and the socket connection with ordinary values and
 * values at the limits. Codec tests mostly encode a message, strip the length header and decode
 * the rest, so one comparison covers both directions. Connection tests use either a listener in a
 * temporary folder or a socketpair, whose far end can write raw bytes and so put a bad or cut
 * frame on the wire. The last test feeds stored inputs to the fuzzing entry point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <support/temp_dir.h>
#include <zul/seamless/xpc.hpp>

// libFuzzer's entry point has no header by convention, so it is declared here to be called as an
// ordinary function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace zs = zul::seamless;
using zs::Message;

// The first four bytes of a frame hold its length, and the decoder wants the payload without them.
// The message passed in must be one that can be encoded.
Message xpc_test_round_trip(const Message &m) {
  auto frame = zs::encode_frame(m);
  EXPECT_TRUE(frame.is_ok());
  std::vector<std::uint8_t> payload(frame.value().begin() + 4, frame.value().end());
  return zs::decode_frame_payload(std::move(payload));
}

// Builds from the inside out: two levels of arrays give [["leaf"]], and zero levels give the bare
// string.
Message xpc_test_nested(int levels, bool dictionaries) {
  Message m = Message::string("leaf");
  for (int i = 0; i < levels; ++i)
    m = dictionaries ? Message::dictionary({{"k", std::move(m)}}) : Message::array({std::move(m)});
  return m;
}

// Counts containers along the first child. A leaf or null counts 0 and an empty container 1, so
// [["leaf"]] gives 2.
int xpc_test_depth_of(const Message &m) {
  if (auto *d = m.as_dictionary()) return d->empty() ? 1 : 1 + xpc_test_depth_of(d->begin()->second);
  if (auto *a = m.as_array()) return a->empty() ? 1 : 1 + xpc_test_depth_of(a->front());
  return 0;
}

TEST(XpcMessageTest, EveryValueKindRoundTrips) {
  Message::Uuid u{};
  // The bytes run 0, 17, 34 up to 255, all different, so a swapped or lost byte shows.
  for (int i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(i * 17);
  // The extremes are chosen to catch a wrong conversion: a date before the epoch, integers that do
  // not fit the opposite signedness, and a string that is not valid UTF-8 and must return byte for
  // byte.
  const std::vector<Message> values = {
      Message::null(),
      Message::boolean(true),
      Message::boolean(false),
      Message::date_ns(-1),
      Message::date_ns(1'700'000'000'123'456'789),
      Message::real(-2.5),
      Message::int64(INT64_MIN),
      Message::uint64(UINT64_MAX),
      Message::string(""),
      Message::string("héllo"),
      Message::string(std::string("\xff\xfe", 2)),
      Message::data({}),
      Message::data({0, 1, 2, 255}),
      Message::uuid(u),
      Message::array({}),
      Message::array({Message::int64(1), Message::string("two"), Message::array({Message::uint64(3)})}),
      Message::dictionary({}),
      Message::dictionary({{"type", Message::string("register")}, {"n", Message::uint64(7)},
                           {"nested", Message::dictionary({{"b", Message::boolean(true)}})}}),
  };
  for (const Message &m : values) EXPECT_EQ(xpc_test_round_trip(m), m) << zs::describe(m);
  // The date one nanosecond before the epoch stays there.
  EXPECT_EQ(xpc_test_round_trip(Message::date_ns(-1)).as_date()->time_since_epoch().count(), -1);
}

TEST(XpcMessageTest, TextsEndAtTheirFirstNul) {
  // The explicit length 5 keeps the NUL inside the string; what arrives is "ab".
  EXPECT_EQ(xpc_test_round_trip(Message::string(std::string("ab\0cd", 5))), Message::string("ab"));
  // Dictionary keys are cut in the same way, so "k", NUL, "x" arrives as "k".
  Message d = Message::dictionary({{std::string("k\0x", 3), Message::int64(1)}});
  EXPECT_EQ(xpc_test_round_trip(d), Message::dictionary({{"k", Message::int64(1)}}));
}

TEST(XpcMessageTest, WhatCannotCrossASocketGoesAsNullAndErrorsAreRefused) {
  // A descriptor does not make the encoding fail; the receiver finds null in its place.
  EXPECT_EQ(xpc_test_round_trip(Message::fd(0)), Message::null());
  // An error is treated more strictly: nested under one key, it makes the whole frame fail.
  auto refused = zs::encode_frame(Message::dictionary({{"e", Message::error(zs::MessageError::ConnectionInvalid)}}));
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error(), "Cannot convert error to `xpc` object!");
  EXPECT_STREQ(zs::message_error_name(zs::MessageError::ConnectionInterrupted), "ConnectionInterrupted");
}

TEST(XpcMessageTest, TheSixtyFifthLevelReadsAsNull) {
  // Both container kinds are tried because either could lose count of the depth on its own.
  for (bool dictionaries : {true, false}) {
    // 64 containers: the innermost sits at depth 63 and keeps its leaf.
    const Message ok = xpc_test_round_trip(xpc_test_nested(64, dictionaries));
    EXPECT_EQ(ok, xpc_test_nested(64, dictionaries));
    // 65: the container at depth 64 becomes null, the outer 64 stay.
    const Message cut = xpc_test_round_trip(xpc_test_nested(65, dictionaries));
    // The null left by the cut counts 0, so the 64 containers around it are what remains.
    EXPECT_EQ(xpc_test_depth_of(cut), 64);
    // Sixty-four steps inward from the outermost container reach the place where the 65th stood.
    const Message *inner = &cut;
    for (int i = 0; i < 64; ++i)
      inner = dictionaries ? &inner->as_dictionary()->begin()->second : &inner->as_array()->front();
    EXPECT_TRUE(inner->is_null());
  }
}

TEST(XpcMessageTest, DataAtTheCapIsDeliveredOneByteMoreIsNullWithALine) {
  // Exactly at the cap the data must arrive whole and without a line on stderr.
  const Message at = Message::dictionary({{"d", Message::data(std::vector<std::uint8_t>(zs::kXpcMaxData, 7))}});
  testing::internal::CaptureStderr();
  const Message back = xpc_test_round_trip(at);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(back.as_dictionary()->at("d").as_data(), nullptr);
  EXPECT_EQ(back.as_dictionary()->at("d").as_data()->bytes.size(), zs::kXpcMaxData);

  // The neighbour "e" shows that the loss stays with the oversized value and does not spread to
  // the dictionary.
  const Message over = Message::dictionary({{"d", Message::data(std::vector<std::uint8_t>(zs::kXpcMaxData + 1, 7))},
                                            {"e", Message::uint64(5)}});
  // GoogleTest allows one stderr capture at a time, so the first was collected before this one
  // starts.
  testing::internal::CaptureStderr();
  const Message cut = xpc_test_round_trip(over);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Data payload 67108865 exceeds cap; decoding to Null"));
  EXPECT_TRUE(cut.as_dictionary()->at("d").is_null());
  EXPECT_EQ(cut.as_dictionary()->at("e"), Message::uint64(5));
}

TEST(XpcMessageTest, MalformedNodesReadAsNull) {
  // Wrong node type, a kind with the wrong payload, an unknown kind, garbage.
  EXPECT_TRUE(zs::decode_frame_payload({1, 2, 3}).is_null());
  // g_variant_new returns a floating reference; sinking it makes the test the owner, which the
  // later unref releases.
  GVariant *wrong = g_variant_ref_sink(g_variant_new("(yv)", guchar(14), g_variant_new_uint64(3)));
  EXPECT_TRUE(zs::variant_to_message(wrong).is_null());
  // The type is read from the tag alone, so it still says String although the value does not
  // decode.
  EXPECT_EQ(zs::variant_to_xpctype(wrong), zs::XpcType::String);
  g_variant_unref(wrong);
  GVariant *unknown = g_variant_ref_sink(g_variant_new("(yv)", guchar(99), g_variant_new_uint64(3)));
  EXPECT_TRUE(zs::variant_to_message(unknown).is_null());
  EXPECT_EQ(zs::variant_to_xpctype(unknown), zs::XpcType::Unknown);
  g_variant_unref(unknown);
  // A uuid needs sixteen bytes and this one carries three.
  GVariant *uuid = g_variant_ref_sink(
      g_variant_new("(yv)", guchar(16), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "abc", 3, 1)));
  EXPECT_TRUE(zs::variant_to_message(uuid).is_null());
  g_variant_unref(uuid);
}

TEST(XpcFrameTest, TruncatedAndOversizedFramesAreRefused) {
  auto frame = zs::encode_frame(Message::dictionary({{"type", Message::string("x")}})).value();
  // Byte by byte: one frame only once the last byte is in.
  zs::FrameReader reader;
  int frames = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // Checked before each byte goes in, so a frame delivered early is caught at the byte that
    // caused it.
    EXPECT_EQ(frames, 0);
    ASSERT_TRUE(reader.feed(&frame[i], 1, [&](std::vector<std::uint8_t> &&) { ++frames; }));
  }
  EXPECT_EQ(frames, 1);
  // A length just above the cap fails at its header, before any body.
  zs::FrameReader big;
  const std::uint32_t n = zs::kXpcMaxFrame + 1;
  // The length goes out with its lowest byte first, whatever the byte order of the machine.
  const std::uint8_t header[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  EXPECT_FALSE(big.feed(header, 4, [&](std::vector<std::uint8_t> &&) { ++frames; }));
  EXPECT_EQ(big.announced(), n);
  // The refusal is lasting: after a bad length the reader cannot know where the next frame begins,
  // so even a valid one is rejected and the count stays at 1.
  EXPECT_FALSE(big.feed(frame.data(), frame.size(), [&](std::vector<std::uint8_t> &&) { ++frames; }));
  EXPECT_EQ(frames, 1);
}

class XpcConnectionTest : public ::testing::Test {
 protected:
  zul::test::TempDir dir;
  // Built from dir, which must therefore be declared first.
  std::string path = dir / "test.xpc";
};

TEST_F(XpcConnectionTest, MessagesCrossTheSocketBothWaysWithThePeersIdentity) {
  auto listener = zs::XpcListener::listen(path);
  ASSERT_TRUE(listener.is_ok()) << listener.error();
  // Both ends live in this process, so the peer's pid and user must equal its own.
  auto client = zs::XpcClient::connect(path);
  ASSERT_TRUE(client->handler_running());
  auto server = listener.value()->accept(std::chrono::seconds(5));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->get_pid(), ::getpid());
  EXPECT_EQ(client->get_euid(), ::geteuid());
  const auto token = client->audit_token();
  // Twelve bytes are copied out of the token; its third word holds the pid.
  std::uint32_t words[3];
  std::memcpy(words, token.data(), sizeof words);
  EXPECT_EQ(words[2], static_cast<std::uint32_t>(::getpid()));

  const Message hello = Message::dictionary({{"type", Message::string("register")}, {"token", Message::string("t")}});
  // Two messages are sent before either is read, so the reads below also check order and frame
  // boundaries.
  ASSERT_TRUE(client->send_message(hello));
  ASSERT_TRUE(client->send_message(Message::array({Message::int64(2)})));
  EXPECT_EQ(server->next_message(std::chrono::seconds(5)), hello);
  EXPECT_EQ(server->next_message(std::chrono::seconds(5)), Message::array({Message::int64(2)}));
  ASSERT_TRUE(server->send_message(Message::uint64(9)));
  EXPECT_EQ(client->next_message(std::chrono::seconds(5)), Message::uint64(9));

  // The peer goes: the stream ends; dropping an ended client does not wait.
  server.reset();
  EXPECT_EQ(client->next_message(std::chrono::seconds(5)), std::nullopt);
  // next_message returns nullopt here and might do so on a timeout too; ended() tells that the
  // stream is over.
  EXPECT_TRUE(client->ended());
  EXPECT_FALSE(client->handler_running());
}

TEST_F(XpcConnectionTest, AFrameAboveTheCapDropsTheConnection) {
  auto listener = zs::XpcListener::listen(path).value();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto client = zs::XpcClient::from_fd(fds[0]);
  const std::uint32_t n = zs::kXpcMaxFrame + 1;
  const std::uint8_t header[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  // Just the header is written, so the refusal must come from the announced length and not from a
  // body.
  ASSERT_EQ(::write(fds[1], header, 4), 4);
  // The far end is still open at this point, so it is the client that ends the stream.
  EXPECT_EQ(client->next_message(std::chrono::seconds(5)), std::nullopt);
  EXPECT_TRUE(client->ended());
  ::close(fds[1]);
}

TEST_F(XpcConnectionTest, ATruncatedFrameNeverArrives) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto client = zs::XpcClient::from_fd(fds[0]);
  auto frame = zs::encode_frame(Message::string("whole")).value();
  // One byte is held back, and closing the far end then makes sure that it cannot follow.
  ASSERT_EQ(::write(fds[1], frame.data(), frame.size() - 1), static_cast<ssize_t>(frame.size() - 1));
  ::close(fds[1]);
  EXPECT_EQ(client->next_message(std::chrono::seconds(5)), std::nullopt);
  EXPECT_TRUE(client->ended());
}

TEST_F(XpcConnectionTest, NoListenerGivesAnEndedStream) {
  // A failed connect still returns an object, so callers look at ended() and not for a null
  // pointer.
  auto client = zs::XpcClient::connect(path);
  EXPECT_TRUE(client->ended());
  EXPECT_FALSE(client->handler_running());
  EXPECT_FALSE(client->send_message(Message::null()));
}

TEST(XpcFuzzSeedsTest, TheSeedsRunCleanly) {
  for (const auto &e : std::filesystem::directory_iterator(ZUL_SEAMLESS_XPC_CORPUS)) {
    std::ifstream f(e.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // There is nothing to compare; the test passes when the call returns for the stored inputs.
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
}

}  // namespace
