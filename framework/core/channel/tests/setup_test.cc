// The setup protocol: our bytes against protoc, and the meaning of every
// server answer on a data channel.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zul/channel/setup.hpp>
#include <zul/zul-channel-enums.h>
#include <zul/zul-channel-utils.h>

#include "support/oracle.hpp"

namespace setup = zul::channel::setup;

namespace {

// Runs protoc on `input` (bytes or text) with the given mode; fails the test
// naming the package when protoc is missing.
std::string run_protoc(const std::string &mode, const std::string &type, const std::string &input) {
  // A missing protoc is a non-fatal failure: the function still returns, with no bytes, so a
  // calling test runs on and its later comparisons may fail as well. Look at the first failure
  // reported.
  if (std::string(ZUL_PROTOC).empty() || !g_file_test(ZUL_PROTOC, G_FILE_TEST_IS_EXECUTABLE)) {
    ADD_FAILURE() << "protoc is needed as the oracle (Debian: protobuf-compiler)";
    return {};
  }
  // Mode and type form a single argument, for example --decode=zul.setup.ClientMessage. The file
  // name setup.proto is looked up under the proto_path directory, so the test does not depend on
  // the working directory.
  const std::vector<std::string> argv = {ZUL_PROTOC, "--" + mode + "=" + type,
                                         std::string("--proto_path=") + ZUL_CHANNEL_PROTO_DIR, "setup.proto"};
  const auto result = zul::test::run_oracle(argv, input);
  // EXPECT is needed here because the ASSERT macros return without a value, which a function
  // returning a string cannot do. The explicit return below then keeps a null result from being
  // read.
  EXPECT_TRUE(result) << "protoc could not be started";
  if (!result) return {};
  // A non-zero exit is recorded together with protoc's error text, but the output is still handed
  // back, so the caller's own comparison is reported too.
  EXPECT_EQ(result->exit_status, 0) << "protoc --" << mode << "=" << type << ": " << result->err;
  return result->out;
}

std::string encode_with_protoc(const std::string &type, const std::string &text) {
  return run_protoc("encode", type, text);
}

std::string to_string(const wuk::Bytes &bytes) { return std::string(bytes.view()); }

// The fields carry different values, so two swapped field numbers or a wrong type would show up in
// the decoded text. protoc reads the .proto itself, which makes the check independent of the
// generated C code.
TEST(SetupProtocol, ChannelRequestDecodesWithProtoc) {
  setup::ChannelConnectionRequest request;
  request.session_id = "s-1";
  request.connection_id = 7;
  request.channel_name = "display";
  request.channel_namespace = "zul";
  request.authentication_token = "tok";
  request.max_major = 1;
  request.max_minor = 2;
  request.extension_data = "{}";
  const std::string decoded =
      run_protoc("decode", "zul.setup.ClientMessage", to_string(setup::pack_channel_connection_request(request)));
  // The whole text is compared, so a superfluous field fails the test as well; protoc prints
  // fields it does not know by their number.
  EXPECT_EQ(decoded,
            "channel_connection_request {\n"
            "  session_id: \"s-1\"\n"
            "  connection_id: 7\n"
            "  channel_name: \"display\"\n"
            "  channel_namespace: \"zul\"\n"
            "  authentication_token: \"tok\"\n"
            "  max_protocol_version {\n"
            "    major: 1\n"
            "    minor: 2\n"
            "  }\n"
            "  extension_data: \"{}\"\n"
            "}\n");
}

// Fields left at their defaults must not reach the wire: here the namespace, but also the session
// id, the connection id and the minor version. The body is 7 bytes for the channel name (1a 05 and
// five letters) plus 5 for the version (a2 01 02 08 01), which is the 0x0c after the tag, and 14
// bytes with the two leading ones.
TEST(SetupProtocol, ChannelWithoutNamespaceOmitsField4) {
  setup::ChannelConnectionRequest request;
  request.channel_name = "input";
  request.max_major = 1;
  const std::string wire = to_string(setup::pack_channel_connection_request(request));
  // ClientMessage field 11 (0x5a), then the body: field 3 "input" and field 20.
  const std::string expected = std::string("\x5a\x0c\x1a\x05input\xa2\x01\x02\x08\x01", 14);
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(run_protoc("decode", "zul.setup.ClientMessage", wire),
            "channel_connection_request {\n  channel_name: \"input\"\n  max_protocol_version {\n    major: 1\n  }\n}\n");
}

// The generic reason has the enumeration's zero value, which proto3 does not write, so the abort's
// body has no bytes. The envelope must still name its member: a2 01 is the tag of field 20 with
// wire type 2 (20 * 8 + 2 = 162), and 00 is the length of the empty body.
TEST(SetupProtocol, GenericAbortPacksToAnEmptyBody) {
  Zul__Setup__ConnectionAbort abort = ZUL__SETUP__CONNECTION_ABORT__INIT;
  abort.reason = ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GENERIC_ERROR;
  EXPECT_EQ(zul__setup__connection_abort__get_packed_size(&abort), 0u);
  Zul__Setup__ServerMessage message = ZUL__SETUP__SERVER_MESSAGE__INIT;
  message.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_ABORT;
  message.connection_abort = &abort;
  // The pack function is given no buffer size, so the array must be at least as large as the
  // packed message, here 3 of 8 bytes.
  uint8_t out[8];
  ASSERT_EQ(zul__setup__server_message__pack(&message, out), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), std::string("\xa2\x01\x00", 3));
}

// One row of the answer table. A code of 0 stands for success, and the message is then not
// compared; any other code is the GError code expected in the ZUL_PROTOCOL_ERROR domain.
struct AnswerCase {
  const char *text;  // protoc text format of a ServerMessage
  int code;          // 0: accepted
  const char *message;
};

TEST(SetupProtocol, EveryServerAnswer) {
  const AnswerCase cases[] = {
      {"channel_connection_confirm { channel_connection_id: 9 protocol_version { major: 1 } encryption: true }", 0, ""},
      {"channel_connection_confirm { channel_connection_id: 9 }", 3, "Invalid protocol version"},
      {"connection_confirm { connection_id: 4 }", 2, "Invalid connection confirm message in data channel"},
      {"connection_abort { }", 13, "Error connecting to server"},
      {"connection_abort { reason: INTERNAL_SERVER_ERROR }", 13, "Internal server error"},
      {"connection_abort { reason: PROTOCOL_ERROR }", 13, "Protocol error connecting to server"},
      {"connection_abort { reason: INVALID_SESSION_ID }", 2, "Invalid session id"},
      {"connection_abort { reason: INVALID_CONNECTION_ID }", 2, "Invalid connection id"},
      {"connection_abort { reason: AUTHENTICATION_FAILED }", 9, "Authentication failed connecting to server"},
      {"connection_abort { reason: CONNECTION_LIMIT_REACHED }", 16, "Maximum number of connections reached"},
      {"connection_abort { reason: GATEWAY_BUSY }", 17, "Gateway is busy"},
      {"connection_abort { reason: SERVER_UNREACHABLE }", 18, "Server cannot be reached"},
      {"connection_abort { reason: UNSUPPORTED_CREDENTIAL }", 19, "Credentials provided are unsupported"},
      {"connection_abort { reason: UNSUPERVISED_USER_CONNECTION }", 20, "Unsupervised user connection"},
      {"connection_abort { reason: CLIENT_IP_NOT_ALLOWED }", 13, "Client IP address is not authorized"},
      {"", 13, "Invalid setup message received from server"},
  };
  for (const AnswerCase &c : cases) {
    // protoc does the encoding, so the unpacking code is tested against bytes that its own library
    // did not produce.
    const std::string wire = encode_with_protoc("zul.setup.ServerMessage", c.text);
    setup::ChannelConnectionAnswer answer;
    // The answer is an out parameter beside the result, which lets the test look at its fields
    // even when unpacking reports an error.
    const auto unpacked = setup::unpack_channel_answer(wuk::Bytes::copy_from(wire), answer);
    // Only the confirm with a version gets here. Its text gives no minor version, so the minor
    // must read as 0 while the major is present as 1.
    if (c.code == 0) {
      EXPECT_TRUE(unpacked.is_ok()) << c.text;
      EXPECT_EQ(answer.channel_connection_id, 9u);
      ASSERT_TRUE(answer.major.has_value());
      EXPECT_EQ(*answer.major, 1u);
      EXPECT_EQ(answer.minor, 0u);
      EXPECT_TRUE(answer.encryption);
      continue;
    }
    // This has to stop the test on failure, since the next line reads the error, which exists only
    // in a failed result.
    ASSERT_TRUE(unpacked.is_err()) << c.text;
    const GError *error = unpacked.error().get();
    EXPECT_EQ(error->domain, ZUL_PROTOCOL_ERROR) << c.text;
    EXPECT_EQ(error->code, c.code) << c.text;
    EXPECT_STREQ(error->message, c.message) << c.text;
    if (c.code == 3) {
      EXPECT_EQ(answer.channel_connection_id, 9u);  // kept although the version is missing
    }
  }
}

TEST(SetupProtocol, UnusualAnswers) {
  // An abort reason this client does not know, unknown fields, garbage.
  struct Raw {
    std::string bytes;
    bool ok;
    int code;
  };
  // The first row is field 20 with a 2-byte body, 08 63, which is field 1 set to 99. In the
  // second, 98 06 is the tag 792, or 99 * 8 with wire type 0, and the body is 2 + 5 + 3 = 10
  // bytes, the 0x0a after 5a; the unknown field must be skipped without spoiling the confirm. In
  // the third, each byte has its continuation bit set, so the first tag never ends.
  const Raw cases[] = {
      {std::string("\xa2\x01\x02\x08\x63", 5), false, 13},  // reason 99
      // a confirm with version 1.0 and an unknown field 99 (varint 5) after it
      {std::string("\x5a\x0a\x08\x02\xa2\x01\x02\x08\x01\x98\x06\x05", 12), true, 0},
      {std::string("\xff\xff\xff", 3), false, 13},
  };
  for (const Raw &c : cases) {
    setup::ChannelConnectionAnswer answer;
    const auto unpacked = setup::unpack_channel_answer(wuk::Bytes::copy_from(c.bytes), answer);
    EXPECT_EQ(unpacked.is_ok(), c.ok);
    // The second condition guards the reads below: if unpacking succeeded against expectation, the
    // line above has already recorded that and there is no error to look at.
    if (!c.ok && unpacked.is_err()) {
      EXPECT_EQ(unpacked.error()->domain, ZUL_PROTOCOL_ERROR);
      EXPECT_EQ(unpacked.error()->code, c.code);
    }
  }
}

}  // namespace
