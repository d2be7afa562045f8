// The example channel through the path the channel layer's stream takes:
// bytes decoded by the stream's decoder from the schema, handed to the
// channel typed, its answers encoded; protoc is the independent codec.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "channel/example_channel.hpp"
#include "support/protoc.hpp"

namespace {

namespace ep = zul::example::protocol;

struct RecordingHost : zul::example::ExampleHost {
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> sent;
  void note(const std::string &text, std::uint32_t level) override {
    events.push_back("note " + text + " " + std::to_string(level));
  }
  void send(std::vector<std::uint8_t> body) override {
    events.push_back("send");
    sent.push_back(std::move(body));
  }
  void protocol_error(const std::string &text) override { events.push_back("error " + text); }
};

std::string protoc(const std::string &mode, const std::string &type, const std::string &input) {
  return zul::test::protoc(ZUL_PROTOC, ZUL_CHANNEL_KIT_PROTO_DIR, "example.proto", mode, type, input);
}

// What the stream does with one received body: decode, then deliver or
// report the decoder's text.
std::string deliver(zul::example::ExampleChannel &channel, const std::string &body) {
  std::string error;
  ProtobufCMessage *message = zul::example::ExampleChannel::decoder()(
      reinterpret_cast<const std::uint8_t *>(body.data()), body.size(), error);
  if (message == nullptr) return error;
  channel.receiver()(message, {}, ZulReliabilityFlags(0));
  protobuf_c_message_free_unpacked(message, nullptr);
  return {};
}

TEST(ExampleChannel, ServerMessagesReachTheChannelTyped) {
  struct Case {
    const char *name;
    const char *text;  // protoc's text format of a ServerMessage
    std::vector<std::string> events;
  } cases[] = {
      {"note", "note { text: \"disk almost full\" level: 2 }", {"note disk almost full 2"}},
      {"note with defaults", "note {}", {"note  0"}},
      {"ping", "ping { id: 42 }", {"send"}},
      {"no member", "", {"error a server message without a member"}},
  };
  for (const Case &c : cases) {
    RecordingHost host;
    zul::example::ExampleChannel channel(host);
    EXPECT_EQ(deliver(channel, protoc("encode", "zul.example.ServerMessage", c.text)), "") << c.name;
    EXPECT_EQ(host.events, c.events) << c.name;
  }
}

TEST(ExampleChannel, APingIsAnsweredWithAPongOfItsId) {
  RecordingHost host;
  zul::example::ExampleChannel channel(host);
  ASSERT_EQ(deliver(channel, protoc("encode", "zul.example.ServerMessage", "ping { id: 18446744073709551615 }")), "");
  ASSERT_EQ(host.sent.size(), 1u);
  const std::string body(host.sent[0].begin(), host.sent[0].end());
  EXPECT_EQ(protoc("decode", "zul.example.ClientMessage", body), "pong {\n  id: 18446744073709551615\n}\n");
  // The schema reads the client's half as a test server would.
  auto decoded = ep::kSchema.decode_client(host.sent[0]);
  ASSERT_TRUE(decoded.is_ok()) << decoded.error();
}

TEST(ExampleChannel, BodiesThatDoNotDecodeNameTheFieldAndReachNothing) {
  struct Case {
    const char *name;
    std::string body;
    const char *error_part;
  } cases[] = {
      {"text not UTF-8", std::string("\x0a\x03\x0a\x01\xff", 5), "Note.text"},
      {"note cut short", std::string("\x0a\x05\x0a\x03h", 5), "ServerMessage.msg"},
      {"wire type of a message given a number", std::string("\x08\x01", 2), "ServerMessage"},
  };
  for (const Case &c : cases) {
    RecordingHost host;
    zul::example::ExampleChannel channel(host);
    const std::string error = deliver(channel, c.body);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(host.events.empty()) << c.name;
  }
}

// The fuzz target's seeds, replayed here too: each decodes or fails with a
// reason, as the fuzz target requires.
TEST(ExampleChannel, FuzzSeedsDecodeOrSayWhy) {
  int seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_CHANNEL_KIT_CORPUS "/server_message")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = ep::kSchema.decode_server(body);
    EXPECT_TRUE(decoded.is_ok() || !decoded.error().empty()) << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 1);
}

}  // namespace
