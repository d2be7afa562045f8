// The clipboard protocol: the client messages' bytes (checked against protoc
// as an independent codec) and the server envelope's decoding rules.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "protocol/clipboard_protocol.h"
#include "support/protoc.hpp"

namespace proto = zul::features::clipboard::protocol;

namespace {

// Gives uppercase pairs with one space between them and none at the end, the exact spelling of the
// golden strings: {0xA2, 0x01, 0x00} becomes "A2 01 00". No bytes give an empty string.
std::string clipboard_hex(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // Two digits and the terminating NUL; a smaller buffer would make g_snprintf cut a digit.
    char b[3];
    g_snprintf(b, sizeof b, "%02X", bytes[i]);
    out += b;
  }
  return out;
}

// Copies by the view's length, so zero bytes inside a message are kept.
std::vector<std::uint8_t> clipboard_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// protoc --decode/--encode through a shell, files in a temporary folder.
std::string clipboard_protoc(const std::string &mode, const std::string &type, const std::string &input) {
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value; the call below is therefore made even after this fails.
  EXPECT_FALSE(std::string(ZUL_PROTOC).empty())
      << "protoc not found: install protobuf-compiler (scripts/deps/tests/clipboard.txt)";
  return zul::test::protoc(ZUL_PROTOC, ZUL_CHANNEL_KIT_PROTO_DIR, "clipboard.proto", mode, type, input);
}

struct GoldenCase {
  const char *name;
  proto::ClientMessage message;
  const char *bytes;  // empty: checked by protoc only
  // Compared verbatim with protoc's output, so the two-space indents and the final newline count.
  const char *protoc_text;
};

std::vector<GoldenCase> golden_cases() {
  return {
      {"request data", proto::RequestData{"zul/text", 7}, "F2 01 0C 0A 08 7A 75 6C 2F 74 65 78 74 10 07",
       "request_data {\n  target: \"zul/text\"\n  id: 7\n}\n"},
      {"empty update", proto::UpdateEvent{}, "A2 01 00", "update_event {\n}\n"},
      {"client supported targets", proto::client_supported_targets(), "",
       "supported_targets {\n"
       "  reading: \"zul/text\"\n  reading: \"zul/image\"\n  reading: \"zul/rtf\"\n  reading: \"zul/html\"\n"
       "  reading: \"zul/raw-windows\"\n"
       "  writing: \"zul/text\"\n  writing: \"zul/image\"\n  writing: \"zul/rtf\"\n  writing: \"zul/html\"\n"
       "  writing: \"zul/raw-windows\"\n}\n"},
      {"data with error", proto::ClipboardData{"zul/html", 3, 4}, "",
       "clipboard_data {\n  target: \"zul/html\"\n  id: 3\n  error: DATA_EXCEEDS_LIMIT\n}\n"},
      // A value outside the enumeration goes out unchanged.
      {"data with unknown error", proto::ClipboardData{"zul/text", 1, 9}, "C2 02 0E 0A 08 7A 75 6C 2F 74 65 78 74 10 01 18 09",
       "clipboard_data {\n  target: \"zul/text\"\n  id: 1\n  error: 9\n}\n"},
      {"defaults left out", proto::ClipboardData{}, "C2 02 00", "clipboard_data {\n}\n"},
  };
}

TEST(ClipboardProtocol, GoldenBytesAndProtocAgree) {
  for (const GoldenCase &c : golden_cases()) {
    const auto bytes = proto::encode(c.message);
    if (*c.bytes) {
      EXPECT_EQ(clipboard_hex(bytes), c.bytes) << c.name;
    }
    // Built from iterators, not from a C string: the empty update ends in a zero byte that would
    // otherwise be lost.
    const std::string text =
        clipboard_protoc("decode", "zul.clipboard.ClientMessage", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(text, c.protoc_text) << c.name;
    // Encodes the text protoc has just produced, not the expected text, so this round trip depends
    // on the client's bytes alone. Equal bytes mean that field order and left-out defaults agree
    // with protoc too.
    const std::string again = clipboard_protoc("encode", "zul.clipboard.ClientMessage", text);
    EXPECT_EQ(clipboard_hex(clipboard_bytes(again)), clipboard_hex(bytes)) << c.name;
    // The test server reads what the client writes.
    EXPECT_TRUE(proto::kSchema.decode_client(bytes).is_ok()) << c.name;
  }
}

TEST(ClipboardProtocol, DecodesWhatProtocEncodes) {
  const std::string bytes = clipboard_protoc(
      "encode", "zul.clipboard.ServerMessage",
      "supported_targets {\n  reading: \"zul/text\"\n  writing: \"zul/raw-windows\"\n}\n");
  auto decoded = proto::kSchema.decode_server_typed(clipboard_bytes(bytes));
  ASSERT_TRUE(decoded.is_ok()) << decoded.error();
  const auto &m = *decoded.value();
  // Fatal, because protobuf-c keeps the members of a oneof in a union: supported_targets may be
  // read only once msg_case names it.
  ASSERT_EQ(m.msg_case, ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_SUPPORTED_TARGETS);
  // Also fatal, as the next line indexes the first entry.
  ASSERT_EQ(m.supported_targets->n_writing, 1u);
  EXPECT_STREQ(m.supported_targets->writing[0], "zul/raw-windows");
}

// A non-null error makes the case expect failure, and msg_case is then never looked at; the
// failing rows put 0 there.
struct DecodeCase {
  const char *name;
  // A std::string, with the s suffix on the literals, carries its length: "\xA2\x01\x00"s holds
  // three bytes, where a plain char pointer would stop after two.
  std::string body;
  int msg_case;       // when it decodes
  const char *error;  // start of the failure text, or null
};

TEST(ClipboardProtocol, ServerEnvelopeDecoding) {
  using namespace std::string_literals;
  // A hex escape takes in every hex digit that follows it. "\x08zul" works because z is not one;
  // text starting with a to f or a digit would need the literal split after the escape.
  const DecodeCase cases[] = {
      {"empty body has no member", ""s, ZUL__CLIPBOARD__SERVER_MESSAGE__MSG__NOT_SET, nullptr},
      {"only an unknown field (50)", "\x90\x03\x01"s, ZUL__CLIPBOARD__SERVER_MESSAGE__MSG__NOT_SET, nullptr},
      {"unknown fields inside are skipped", "\xF2\x01\x0E\x0A\x08zul/html\x48\x01\x10\x01"s,
       ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_REQUEST_DATA, nullptr},
      {"empty update event", "\xA2\x01\x00"s, ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_UPDATE_EVENT, nullptr},
      {"handshake", "\x0A\x02\x08\x2A"s, ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_HANDSHAKE_START, nullptr},
      {"string not UTF-8", "\xA2\x01\x04\x0A\x02\xC3\x28"s, 0, "failed to decode Protobuf message: "},
      {"truncated", "\xA2\x01\x0A\x0A\x08zul"s, 0, "failed to decode Protobuf message: "},
  };
  for (const DecodeCase &c : cases) {
    auto decoded = proto::kSchema.decode_server_typed(clipboard_bytes(c.body));
    if (c.error) {
      ASSERT_TRUE(decoded.is_err()) << c.name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the detail after the prefix may vary.
      EXPECT_EQ(decoded.error().rfind(c.error, 0), 0u) << c.name << ": " << decoded.error();
      continue;
    }
    // Ends the whole test at the first body that unexpectedly fails, since value() is read next.
    ASSERT_TRUE(decoded.is_ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(static_cast<int>(decoded.value()->msg_case), c.msg_case) << c.name;
  }
}

TEST(ClipboardProtocol, ErrorNames) {
  EXPECT_STREQ(proto::data_error_name(0), "NONE");
  EXPECT_STREQ(proto::data_error_name(2), "EMPTY_CLIPBOARD");
  EXPECT_STREQ(proto::data_error_name(4), "DATA_EXCEEDS_LIMIT");
  EXPECT_STREQ(proto::data_error_name(7), "GENERIC");
  EXPECT_STREQ(proto::data_error_name(-1), "GENERIC");
  // The name alone doesn't show whether a code is known: 7 is named "GENERIC" above and still
  // counts as unknown here.
  EXPECT_FALSE(proto::data_error_known(7));
}

}  // namespace
