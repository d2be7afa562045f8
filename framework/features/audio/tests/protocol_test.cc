// The audio channel's protocol: the client messages' bytes (checked against
// protoc as an independent oracle), the server messages' decoding rules, and
// the wire enumerations' mappings.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "support/hex.hpp"
#include "support/oracle.hpp"
#include "support/peer_skip.hpp"

// Client messages come from one table that is used twice: their encoding is compared with fixed
// hex, then sent through protoc to text and back. Server messages go the other way, from bytes
// written by hand or by protoc into the typed decoder, with separate tests for bodies that decode
// and bodies that must fail. The numeric mappings are checked value by value. The function
// declared here is the fuzz target, with C linkage so that the last test can call it directly on
// each stored seed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace proto = zul::features::audio::protocol;

// The expected strings are compared as text, so the spacing and upper case here have to match the
// way they are written in the tables.
std::string hex(const std::vector<std::uint8_t> &bytes) { return zul::test::to_hex(bytes, " ", true); }

// Takes ints so that values such as 0xFF and characters such as 'V' can share a list without
// narrowing errors; each is cut to its low byte.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// One message in three forms. When a message changes, both the hex and the text have to be
// updated, since different tests read them.
struct EncodeCase {
  const char *name;
  proto::ClientMessage message;
  const char *bytes;
  // Compared exactly, so the two-space indents, the final newline and the absence of
  // default-valued fields all count.
  const char *protoc_text;  // protoc --decode of the bytes
};

// An empty type list and a false flag are both left out of the encoding, so the callers' arguments
// decide which fields appear after the codec.
proto::Capabilities opus_capabilities(std::vector<std::int32_t> types, bool reliable) {
  proto::Capabilities c;
  c.audio_codecs.push_back({"opus", {"generic", "voice"}});
  c.preferred_types = std::move(types);
  c.prefer_reliable_delivery = reliable;
  return c;
}

// Each vector starts with a key, which is the field number times 8 plus the wire type, as a
// varint. A2 01 is 0x22 + 1 * 128 = 162 = 20 * 8 + 2, so field 20, length-delimited. The body's
// length follows, then the body.
std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;
  // Service 0 is the default and is not written, but the empty message must still be there with
  // length 0, because its presence is what selects the case. Service 1 adds the two bytes 08 01.
  cases.push_back({"attach speakers", proto::make_attach_service(0), "A2 01 00", "attach_service {\n}\n"});
  cases.push_back({"attach microphone", proto::make_attach_service(1), "A2 01 02 08 01",
                   "attach_service {\n  service: MicrophoneInjection\n}\n"});
  cases.push_back({"detach microphone", proto::make_detach_service(1), "AA 01 02 08 01",
                   "detach_service {\n  service: MicrophoneInjection\n}\n"});
  cases.push_back({"detach speakers", proto::make_detach_service(0), "AA 01 00", "detach_service {\n}\n"});
  cases.push_back({"empty stream configuration", proto::make(proto::SetStreamConfiguration{}), "F2 01 00",
                   "set_stream_configuration {\n}\n"});
  // The body's 9 bytes are level 2 (08 02), type 1 (10 01), frame length 20 (28 14) and the flag.
  // The flag takes three bytes because its key, F0 01, is 240 = 30 * 8, and field numbers above 15
  // need a two-byte key.
  cases.push_back({"stream configuration with av sync", proto::make(proto::SetStreamConfiguration{2, 1, 20, true}),
                   "F2 01 09 08 02 10 01 28 14 F0 01 01",
                   "set_stream_configuration {\n  encoding_level: 2\n  type: Stereo\n  frame_length: 20\n"
                   "  av_sync: true\n}\n"});
  // At most two preferred channels: no preferred_types field.
  cases.push_back({"capabilities stereo, datagrams off", proto::make(opus_capabilities({}, true)),
                   "52 1A 0A 16 0A 04 6F 70 75 73 12 07 67 65 6E 65 72 69 63 12 05 76 6F 69 63 65 28 01",
                   "capabilities {\n  audio_codecs {\n    name: \"opus\"\n    audio_profiles: \"generic\"\n"
                   "    audio_profiles: \"voice\"\n  }\n  prefer_reliable_delivery: true\n}\n"});
  // The types are packed into one field: 52 is field 10, 02 the length, then 6 and 1 in the order
  // given, so the order of preference survives. The false flag leaves no bytes, where the case
  // above ends in 28 01.
  cases.push_back({"capabilities 5.1, datagrams on", proto::make(opus_capabilities({6, 1}, false)),
                   "52 1C 0A 16 0A 04 6F 70 75 73 12 07 67 65 6E 65 72 69 63 12 05 76 6F 69 63 65 52 02 06 01",
                   "capabilities {\n  audio_codecs {\n    name: \"opus\"\n    audio_profiles: \"generic\"\n"
                   "    audio_profiles: \"voice\"\n  }\n  preferred_types: MultiChannel51\n"
                   "  preferred_types: Stereo\n}\n"});
  // The timestamp 1000 is the varint E8 07 (104 + 7 * 128). The zero in the middle is omitted, and
  // -1 is a little-endian 32-bit float, 00 00 80 BF, under the key 55.
  cases.push_back({"silence notice", proto::make(proto::AudioPacket{1000, 0, -1.0f}), "C2 02 08 08 E8 07 55 00 00 80 BF",
                   "audio_packet {\n  timestamp: 1000\n  strength: -1\n}\n"});
  // Each codec string is wrapped in a message of its own: "vp8" becomes 1A 05 around 0A 03 76 70
  // 38. In the resolution, 640 is 80 05 (0 + 5 * 128) and 480 is E0 03 (96 + 3 * 128).
  proto::WebcamAttach attach;
  attach.name = "Cam";
  attach.resolutions = {{640, 480}};
  attach.codecs = {"vp8", "jpeg"};
  attach.videoscale = true;
  cases.push_back({"attach Cam 640x480", proto::make(attach),
                   "E2 03 20 0A 03 43 61 6D 12 06 08 80 05 10 E0 03 1A 05 0A 03 76 70 38 1A 06 0A 04 6A 70 65 67 "
                   "22 02 08 01",
                   "webcam_attach {\n  name: \"Cam\"\n  resolutions {\n    width: 640\n    height: 480\n  }\n"
                   "  codecs {\n    name: \"vp8\"\n  }\n  codecs {\n    name: \"jpeg\"\n  }\n"
                   "  capabilities {\n    videoscale: true\n  }\n}\n"});
  // The capabilities message is written even with all its fields default.
  proto::WebcamAttach bare;
  cases.push_back({"attach without modes", proto::make(bare), "E2 03 02 22 00",
                   "webcam_attach {\n  capabilities {\n  }\n}\n"});
  cases.push_back({"webcam detach", proto::make(proto::WebcamDetach{}), "EA 03 00", "webcam_detach {\n}\n"});
  // Only the index is written, as stream 0 and timestamp 0 are defaults; the next case sets all
  // three fields, with 1234 as D2 09 (82 + 9 * 128).
  cases.push_back({"frame 1 of stream 0", proto::make(proto::WebcamFrame{1, 0, 0}), "F2 03 02 08 01",
                   "webcam_frame {\n  frame_index: 1\n}\n"});
  cases.push_back({"frame 2 of stream 3", proto::make(proto::WebcamFrame{2, 3, 1234}), "F2 03 07 08 02 10 03 18 D2 09",
                   "webcam_frame {\n  frame_index: 2\n  stream_id: 3\n  timestamp: 1234\n}\n"});
  return cases;
}

TEST(AudioProtocol, ClientMessageBytes) {
  for (const EncodeCase &c : encode_cases()) EXPECT_EQ(hex(proto::encode(c.message)), c.bytes) << c.name;
  // A message with no case chosen encodes to no bytes at all, unlike an empty message of a chosen
  // case, which still has its key and a zero length.
  EXPECT_TRUE(proto::encode(proto::ClientMessage{}).empty());
}

class AudioProtoc : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, so the tests that need no protoc stay outside it and
  // run everywhere.
  void SetUp() override {
    if (!zul::test::find_program("protoc"))
      ZUL_SKIP_WITHOUT_PEER("protoc not found: install the Debian package protobuf-compiler");
  }
  // The mode is "encode" (text to bytes) or "decode" (bytes to text), and the input is what protoc
  // is to convert. EXPECT is used because ASSERT needs a function returning void. If protoc does
  // not start, the result is an empty string, so the caller's own checks run on that.
  static std::string run(const std::string &mode, const std::string &type, const std::string &input) {
    auto result = zul::test::run_oracle({"protoc", std::string("--proto_path=") + ZUL_CHANNEL_KIT_PROTO_DIR,
                                         std::string("--proto_path=") + ZUL_WEBCAM_PROTO_DIR,
                                         "--" + mode + "=" + type, "audio.proto"},
                                        input);
    EXPECT_TRUE(result && result->exit_status == 0) << (result ? result->err : "protoc did not start");
    return result ? result->out : std::string();
  }
};

TEST_F(AudioProtoc, DecodesEveryClientVectorAsWeMeantIt) {
  for (const EncodeCase &c : encode_cases()) {
    const auto bytes = proto::encode(c.message);
    // Built from iterators, not from a C string, so zero bytes within the message are kept.
    const std::string text = run("decode", "zul.audio.ClientMessage", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(text, c.protoc_text) << c.name;
    // The way back catches what the text hides. A default written out as 08 00 would not show in
    // the text, but the re-encoded bytes would then be shorter than ours.
    const std::string again = run("encode", "zul.audio.ClientMessage", text);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(again.begin(), again.end())), hex(bytes)) << c.name;
  }
}

TEST_F(AudioProtoc, ServerMessagesProtocWritesDecode) {
  const std::string bytes = run("encode", "zul.audio.ServerMessage",
                                "configuration { sample_rate: 3 type: MultiChannel51 inject_frame_length: 10 "
                                "codec { name: \"opus\" bitrates: [64, 128] level: 5 } av_sync_supported: true }");
  auto decoded = proto::kSchema.decode_server_typed(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // Asserted rather than expected, because the lines below read the value, which exists only on
  // success.
  ASSERT_TRUE(decoded.is_ok()) << decoded.error();
  // The cases share storage in the generated struct, so the configuration pointer may be read only
  // once the case is known to match.
  ASSERT_EQ(decoded.value()->msg_case, ZUL__AUDIO__SERVER_MESSAGE__MSG_CONFIGURATION);
  const auto *c = decoded.value()->configuration;
  // A sample rate other than 48 kHz is still a valid message.
  EXPECT_EQ(static_cast<int>(c->sample_rate), 3);
  EXPECT_EQ(c->type, ZUL__AUDIO__AUDIO_TYPE__MultiChannel51);
  EXPECT_EQ(c->inject_frame_length, 10u);
  ASSERT_NE(c->codec, nullptr);
  EXPECT_STREQ(c->codec->name, "opus");
  // The count has to be settled before the second element is indexed.
  ASSERT_EQ(c->codec->n_bitrates, 2u);
  EXPECT_EQ(c->codec->bitrates[1], 128u);
  EXPECT_EQ(c->codec->level, 5u);
  EXPECT_TRUE(c->av_sync_supported);

  const std::string webcam = run("encode", "zul.audio.ServerMessage",
                                 "webcam_error_response { code: 9 details: \"refused\" }");
  // A second case through the same path, this time from the webcam part of the schema.
  auto error = proto::kSchema.decode_server_typed(std::vector<std::uint8_t>(webcam.begin(), webcam.end()));
  ASSERT_TRUE(error.is_ok()) << error.error();
  ASSERT_EQ(error.value()->msg_case, ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_ERROR_RESPONSE);
  EXPECT_EQ(static_cast<int>(error.value()->webcam_error_response->code), 9);
  EXPECT_STREQ(error.value()->webcam_error_response->details, "refused");
}

// Bodies that decode, and what they decode to.
TEST(AudioProtocol, ServerMessageDecoding) {
  // Empty, and unknown fields only: no case (the channel refuses these).
  for (const auto &body : {bytes_of({}), bytes_of({0x98, 0x06, 0x01}), bytes_of({0x92, 0x06, 0x01, 0x00})}) {
    // The two unknown bodies use different wire types, so both ways of skipping are covered: 98 06
    // is 792 = 99 * 8, field 99 as a varint, and 92 06 is 786 = 98 * 8 + 2, field 98 with one byte
    // of content.
    auto decoded = proto::kSchema.decode_server_typed(body);
    ASSERT_TRUE(decoded.is_ok()) << hex(body) << ": " << decoded.error();
    EXPECT_EQ(decoded.value()->msg_case, ZUL__AUDIO__SERVER_MESSAGE__MSG__NOT_SET) << hex(body);
  }
  // An audio packet with no fields is still an audio packet.
  {
    // 92 03 is 402 = 50 * 8 + 2, field 50, and the length is 0.
    auto decoded = proto::kSchema.decode_server_typed(bytes_of({0x92, 0x03, 0x00}));
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    EXPECT_EQ(decoded.value()->msg_case, ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_PACKET);
  }
  // A speakers status of 7 decodes as its number.
  {
    // Field 20 holds 4 bytes: one service entry (0A 02) whose only field is the status (10 07).
    // The service number is absent and so has its default, 0.
    auto decoded = proto::kSchema.decode_server_typed(bytes_of({0xA2, 0x01, 0x04, 0x0A, 0x02, 0x10, 0x07}));
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    ASSERT_EQ(decoded.value()->msg_case, ZUL__AUDIO__SERVER_MESSAGE__MSG_STATUS_UPDATE);
    ASSERT_EQ(decoded.value()->status_update->n_service, 1u);
    EXPECT_EQ(static_cast<int>(decoded.value()->status_update->service[0]->status), 7);
  }
  // A webcam stream configuration with fps and bitrate 0 and its resolution
  // twice: the later width overrides, the absent later height is kept.
  {
    // The 13 bytes hold field 2 twice. The first has width 80 05 (640) and height E0 03 (480), the
    // second only width C0 02 (64 + 2 * 128 = 320). Repeats of a singular message merge field by
    // field, giving 320 by 480.
    auto decoded = proto::kSchema.decode_server_typed(bytes_of({0xF2, 0x03, 0x0D, 0x12, 0x06, 0x08, 0x80, 0x05, 0x10,
                                                          0xE0, 0x03, 0x12, 0x03, 0x08, 0xC0, 0x02}));
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    const auto *s = decoded.value()->webcam_streaming_configuration;
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->resolution, nullptr);
    EXPECT_EQ(s->resolution->width, 320u);
    EXPECT_EQ(s->resolution->height, 480u);
    EXPECT_EQ(s->fps, 0u);
    EXPECT_EQ(s->bitrate, 0u);
    // An absent submessage is a null pointer, while absent numbers read as 0, so code using the
    // message has to test the pointer first.
    EXPECT_EQ(s->codec, nullptr);
  }
  // Repeated codecs of the server's capabilities are appended.
  {
    // Two entries of 7 and 5 bytes make up the length 0C. The names come out in the case they were
    // sent in, here "VP8" in capitals.
    auto decoded = proto::kSchema.decode_server_typed(
        bytes_of({0xE2, 0x03, 0x0C, 0x0A, 0x05, 0x0A, 0x03, 'V', 'P', '8', 0x0A, 0x03, 0x0A, 0x01, 'j'}));
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    ASSERT_EQ(decoded.value()->msg_case, ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_SERVER_CAPABILITIES);
    const auto *caps = decoded.value()->webcam_server_capabilities;
    ASSERT_EQ(caps->n_codecs, 2u);
    EXPECT_STREQ(caps->codecs[0]->name, "VP8");
    EXPECT_STREQ(caps->codecs[1]->name, "j");
    EXPECT_EQ(caps->max_resolution, nullptr);
  }
  // A packed repeated field read unpacked.
  {
    // Here each element has its own key: 08 01, then 08 7F. The packed form would be 0A 02 01 7F,
    // and a decoder has to accept either.
    auto decoded = proto::kSchema.decode_server_typed(bytes_of({0xC2, 0x02, 0x04, 0x08, 0x01, 0x08, 0x7F}));
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    ASSERT_EQ(decoded.value()->msg_case, ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_SPECTRUM);
    ASSERT_EQ(decoded.value()->audio_spectrum->n_spectrum, 2u);
    EXPECT_EQ(decoded.value()->audio_spectrum->spectrum[1], 127);
  }
}

// Bodies that fail, and the error's path.
TEST(AudioProtocol, ServerMessageDecodeErrors) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> body;
    const char *contains;
  };
  // The first body sends field 1 with wire type 2 where a varint belongs. The second announces 16
  // bytes and carries one. The third puts 0xFF, which cannot occur in UTF-8, in a nested name. The
  // last uses field 50 as a varint (90 03 is 400 = 50 * 8), though the same field decodes when
  // length-delimited.
  const Case cases[] = {
      {"ack frame_index as bytes", bytes_of({0xFA, 0x03, 0x02, 0x0A, 0x00}), "Ack.frame_index"},
      {"truncated length", bytes_of({0x52, 0x10, 0x08}), "failed to decode Protobuf message"},
      {"codec name not UTF-8", bytes_of({0x52, 0x05, 0x52, 0x03, 0x0A, 0x01, 0xFF}), "not UTF-8"},
      {"envelope field as varint", bytes_of({0x90, 0x03, 0x01}), "failed to decode Protobuf message"},
  };
  for (const Case &c : cases) {
    auto decoded = proto::kSchema.decode_server_typed(c.body);
    ASSERT_TRUE(decoded.is_err()) << c.name;
    // Looks for a fragment, so the wording around it may change, but the named field or reason has
    // to stay in the message.
    EXPECT_NE(decoded.error().find(c.contains), std::string::npos) << c.name << ": " << decoded.error();
  }
}

TEST(AudioProtocol, EnumerationMappings) {
  // Type 0 gives a count of 0, which is a value and not the same as no value. Numbers between the
  // mapped ones and a negative one are included, so a mapping that merely returned its argument
  // would fail, for instance at 3.
  const std::pair<std::int32_t, std::optional<unsigned>> channels[] = {
      {0, 0u}, {1, 2u}, {2, std::nullopt}, {3, std::nullopt}, {4, 4u}, {5, std::nullopt},
      {6, 6u}, {7, std::nullopt}, {8, 8u}, {9, std::nullopt}, {-1, std::nullopt}};
  for (const auto &[type, count] : channels) EXPECT_EQ(proto::audio_type_channels(type), count) << type;
  // The audio and webcam statuses are numbered differently, so the two functions cannot stand in
  // for each other: status 0 maps to 6 here and to 0 in the webcam table, and status 3 to 1 here
  // and to 4 there.
  const std::pair<std::int32_t, std::optional<int>> audio[] = {
      {0, 6}, {1, 2}, {2, 0}, {3, 1}, {4, 4}, {5, std::nullopt}, {7, std::nullopt}, {-1, std::nullopt}};
  for (const auto &[status, feature] : audio) EXPECT_EQ(proto::feature_status_from_audio_status(status), feature);
  const std::pair<std::int32_t, std::optional<int>> webcam[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 6}, {5, std::nullopt}, {7, std::nullopt}};
  for (const auto &[status, feature] : webcam) EXPECT_EQ(proto::feature_status_from_webcam_status(status), feature);
  EXPECT_STREQ(proto::case_name(proto::Case::WebcamFrame), "WebcamFrame");
}

// The fuzz target's seeds replay here too, so its properties hold in every
// test run, not only in the sanitizer stage.
TEST(AudioProtocol, FuzzSeedsReplay) {
  const std::string dir = std::string(ZUL_CHANNEL_KIT_CORPUS) + "/protocol";
  GDir *handle = g_dir_open(dir.c_str(), 0, nullptr);
  ASSERT_NE(handle, nullptr) << dir;
  int seeds = 0;
  // The name belongs to the directory handle, so it is not freed here, unlike the path and
  // contents made from it.
  while (const char *name = g_dir_read_name(handle)) {
    gchar *path = g_build_filename(dir.c_str(), name, nullptr);
    gchar *contents = nullptr;
    gsize length = 0;
    // The length is taken from the call because seeds are binary and may contain zero bytes.
    ASSERT_TRUE(g_file_get_contents(path, &contents, &length, nullptr)) << path;
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(contents), length), 0) << name;
    g_free(contents);
    g_free(path);
    ++seeds;
  }
  g_dir_close(handle);
  // With an empty folder the loop would check nothing and still pass, so at least 11 seeds are
  // required.
  EXPECT_GT(seeds, 10);
}

}  // namespace
