// The "smartcard" channel's envelopes: golden bytes of both directions
// (checked against protoc when it is installed), decoding rules and errors,
// the service statuses and the application id by protocol version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/smartcard_protocol.h"
#include "support/oracle.hpp"
#include "support/peer_skip.hpp"

namespace {

namespace proto = zul::features::smartcard::protocol;
using Bytes = std::vector<std::uint8_t>;

// The bytes come from the encoder under test, so they are the value being checked, not the
// expectation. That is the literal table in GoldenBytes, or protoc's output for the text form.
struct ProtoGolden {
  const char *name;
  Bytes bytes;
  const char *type;  // protoc's message type
  const char *text;  // protoc's text form of the same envelope
};

// Order matters: GoldenBytes pairs these entries with its own table by position and checks the
// sizes, but not that the names agree. A new entry belongs at the same place in both.
std::vector<ProtoGolden> proto_goldens() {
  return {
      {"Attach", proto::encode(proto::ClientMessage{proto::Attach{}}), "ClientMessage", "attach {\n}\n"},
      {"Release", proto::encode(proto::ClientMessage{proto::Release{}}), "ClientMessage", "release {\n}\n"},
      {"PcscResponse", proto::encode(proto::ClientMessage{proto::PcscResponse{7, 9, 4242}}), "ClientMessage",
       "pcsc_response {\n  destination_id: 7\n  command_id: 9\n  process_id: 4242\n}\n"},
      {"AtrCacheUpdate", proto::encode(proto::ClientMessage{proto::AtrCacheUpdate{{{0x3B, 0x00}}, {}}}),
       "ClientMessage", "atr_cache_update {\n  piv: \";\\000\"\n}\n"},
      {"StatusUpdate", proto::encode(proto::ServerMessage{proto::StatusUpdate{1, true}}), "ServerMessage",
       "status_update {\n  smartcard: SMARTCARD_SERVICE_STATUS_AVAILABLE\n  enable_cache: true\n}\n"},
      {"PcscRequest", proto::encode(proto::ServerMessage{proto::PcscRequest{7, 9, 4242}}), "ServerMessage",
       "pcsc_request {\n  source_id: 7\n  command_id: 9\n  process_id: 4242\n}\n"},
  };
}

TEST(SmartcardProtocol, GoldenBytes) {
  // Each body is a tag, a length and the member's fields. A tag is the field number times 8 plus
  // the wire type: A2 01 is 0x22 + 128 = 162 = 20 * 8 + 2, a length-delimited field 20. The number
  // 4242 travels as 92 21, that is 0x12 + 0x21 * 128. An empty member still takes its tag and a
  // zero length, which is how Attach differs from an empty body.
  const std::vector<std::pair<const char *, Bytes>> want = {
      {"Attach", {0x52, 0x00}},
      {"Release", {0xA2, 0x01, 0x00}},
      {"PcscResponse", {0xF2, 0x01, 0x07, 0x08, 0x07, 0x10, 0x09, 0x18, 0x92, 0x21}},
      {"AtrCacheUpdate", {0xC2, 0x02, 0x04, 0x0A, 0x02, 0x3B, 0x00}},
      {"StatusUpdate", {0x52, 0x04, 0x08, 0x01, 0x10, 0x01}},
      {"PcscRequest", {0xA2, 0x01, 0x07, 0x08, 0x07, 0x10, 0x09, 0x18, 0x92, 0x21}},
  };
  const auto goldens = proto_goldens();
  ASSERT_EQ(goldens.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(goldens[i].bytes, want[i].second) << want[i].first;
}

// protoc encodes the same text to the same bytes, independently of protobuf-c.
TEST(SmartcardProtocol, GoldenBytesMatchProtoc) {
  if (!zul::test::find_program("protoc")) ZUL_SKIP_WITHOUT_PEER("protoc not installed (protobuf-compiler)");
  for (const auto &g : proto_goldens()) {
    // With --encode, protoc reads the text form on standard input and writes the binary message to
    // standard output. The message type needs its package in front.
    auto r = zul::test::run_oracle({"protoc", std::string("--proto_path=") + ZUL_CHANNEL_KIT_PROTO_DIR,
                                    std::string("--encode=zul.smartcard.") + g.type, "smartcard.proto"},
                                   g.text);
    ASSERT_TRUE(r.has_value()) << g.name;
    ASSERT_EQ(r->exit_status, 0) << g.name << ": " << r->err;
    EXPECT_EQ(Bytes(r->out.begin(), r->out.end()), g.bytes) << g.name;
  }
}

TEST(SmartcardProtocol, BothDirectionsRoundTrip) {
  // The large values fill their fields to the last bit, so a conversion that narrows a number on
  // the way would show. NoMember stands for an envelope with nothing set.
  const std::vector<proto::ServerMessage> server = {
      proto::HandshakeStart{0x1122334455667788ull}, proto::StatusUpdate{3, false},
      proto::PcscRequest{0xFFFFFFFFu, 0x802, 0xFFFFFFFFFFFFFFFFull}, proto::PcscAppDisconnected{5, 77},
      proto::NoMember{}};
  for (const auto &m : server) {
    const Bytes body = proto::encode(m);
    auto decoded = proto::kSchema.decode_server(body);
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    // The cast only views the unpacked message that decoded owns, so decoded has to stay alive
    // while it is converted.
    const auto back = proto::server_message_from(*reinterpret_cast<const proto::ServerMessageC *>(decoded.value().get()));
    EXPECT_EQ(back.index(), m.index());
    // Comparing the encoded bytes covers every encoded field without needing an equality operator
    // on the message types.
    EXPECT_EQ(proto::encode(back), body);
  }
  const std::vector<proto::ClientMessage> client = {
      proto::Attach{}, proto::Release{}, proto::PcscResponse{1, 2, 3},
      proto::AtrCacheUpdate{{{0x3B, 0x01}, {0x3B, 0x02}}, {{0x3B, 0x8F, 0x80}}}};
  for (const auto &m : client) {
    const Bytes body = proto::encode(m);
    auto decoded = proto::kSchema.decode_client(body);
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    const auto back = proto::client_message_from(*reinterpret_cast<const proto::ClientMessageC *>(decoded.value().get()));
    // Here a missing member gives an empty optional, whereas the server direction has NoMember as
    // an alternative of its own. The assertion keeps the dereference below valid.
    ASSERT_TRUE(back.has_value()) << proto::message_name(m);
    EXPECT_EQ(proto::encode(*back), body) << proto::message_name(m);
  }
}

TEST(SmartcardProtocol, DecodingRules) {
  // An empty body and a body of unknown fields only give the envelope
  // without a member; the channel treats that as a protocol error.
  for (const Bytes &body : {Bytes{}, Bytes{0xF8, 0x06, 0x01}}) {
    // The bytes F8 06 01 are field 111 as a varint with value 1: 0x78 + 6 * 128 = 888 = 111 * 8 +
    // 0. Index 4 is the NoMember alternative.
    auto decoded = proto::kSchema.decode_server(body);
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    EXPECT_EQ(proto::server_message_from(*reinterpret_cast<const proto::ServerMessageC *>(decoded.value().get())).index(),
              4u);
  }
  // A service status outside the enumeration survives decoding (the channel
  // warns about it); -1 travels as a ten-byte varint.
  {
    const Bytes body = proto::encode(proto::ServerMessage{proto::StatusUpdate{-1, true}});
    auto decoded = proto::kSchema.decode_server(body);
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    const auto m = proto::server_message_from(*reinterpret_cast<const proto::ServerMessageC *>(decoded.value().get()));
    ASSERT_TRUE(std::holds_alternative<proto::StatusUpdate>(m));
    EXPECT_EQ(std::get<proto::StatusUpdate>(m).smartcard, -1);
  }
  // Truncated bodies fail with the walker's text naming the path.
  for (const Bytes &body : {Bytes{0xA2, 0x01, 0x07, 0x08}, Bytes{0x52}, Bytes{0xA2, 0x01, 0x05, 0x08, 0xFF}}) {
    // The first body announces 7 bytes and holds one, the second ends right after its tag, and the
    // third announces 5 and holds two.
    auto decoded = proto::kSchema.decode_server(body);
    ASSERT_FALSE(decoded.is_ok());
    EXPECT_NE(decoded.error().find("failed to decode Protobuf message"), std::string::npos) << decoded.error();
  }
}

TEST(SmartcardProtocol, ServiceStatuses) {
  struct Row {
    std::int32_t wire;
    bool known;
    const char *name;
  };
  // The values 4 and -1 lie just outside either end of the known range and must give an empty
  // optional, not the nearest status.
  for (const Row &r : {Row{0, true, "NotAvailable"}, Row{1, true, "Available"}, Row{2, true, "Active"},
                       Row{3, true, "Busy"}, Row{4, false, ""}, Row{-1, false, ""}}) {
    const auto s = proto::service_status_from_wire(r.wire);
    ASSERT_EQ(s.has_value(), r.known) << r.wire;
    if (s) {
      EXPECT_STREQ(proto::service_status_name(*s), r.name);
    }
  }
}

TEST(SmartcardProtocol, ApplicationIdByVersion) {
  struct Row {
    std::uint32_t major, minor;
    std::uint64_t want;
  };
  // Below 1.2 the third argument, 7, is the id; from 1.2 on it is the fourth, 4242. The rows catch
  // wrong comparisons: 0.9 has a high minor under an old major, 2.0 and 2.1 a low minor under a
  // new one, and 1.10 has to rank above 1.2.
  for (const Row &r : {Row{1, 1, 7}, Row{0, 9, 7}, Row{1, 2, 4242}, Row{1, 4, 4242}, Row{1, 10, 4242},
                       Row{2, 0, 4242}, Row{2, 1, 4242}}) {
    EXPECT_EQ(proto::application_id(r.major, r.minor, 7, 4242), r.want) << r.major << "." << r.minor;
  }
}

}  // namespace

// Name and C linkage must match the definition in the fuzz target, or the test does not link.
extern "C" int zul_smartcard_protocol_fuzz_one(const std::uint8_t *data, std::size_t size);

namespace {

// The fuzz target's seeds, replayed (it aborts on a broken property).
TEST(SmartcardProtocol, FuzzSeedsReplay) {
  std::size_t seeds = 0;
  for (const auto &entry :
       std::filesystem::directory_iterator(ZUL_CHANNEL_KIT_CORPUS "/protocol")) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zul_smartcard_protocol_fuzz_one(bytes.data(), bytes.size());
    ++seeds;
  }
  // Guards against an empty corpus directory, with which the loop would pass without testing
  // anything. If the directory is missing, the iterator throws and the test fails as well.
  EXPECT_GE(seeds, 10u);
}

}  // namespace
