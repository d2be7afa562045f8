// The file-storage protocol: the client messages' bytes (checked against
// protoc as an independent codec), the server envelope's decoding rules and
// the completion codes' mapping to GIO errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/filestorage_protocol.h"
#include "support/hex.hpp"
#include "support/oracle.hpp"
#include "support/peer_skip.hpp"

namespace {

namespace fsp = zul::features::filestorage::protocol;

std::string fsp_hex(const std::vector<std::uint8_t> &bytes) {
  return zul::test::to_hex(bytes.data(), bytes.size(), " ", true);
}

std::optional<std::string> fsp_protoc(const std::string &mode, const std::string &type, const std::string &input) {
  const auto protoc = zul::test::find_program("protoc");
  if (!protoc) return std::nullopt;
  auto r = zul::test::run_oracle({*protoc, std::string("--proto_path=") + ZUL_CHANNEL_KIT_PROTO_DIR,
                                  "--" + mode + "=" + type, "filestorage.proto"},
                                 input);
  EXPECT_TRUE(r && r->exit_status == 0) << (r ? r->err : "protoc did not start");
  return r ? std::optional<std::string>(r->out) : std::nullopt;
}

struct FspGolden {
  const char *name;
  fsp::ClientMessage message;
  const char *bytes;
  const char *protoc_text;
};

TEST(FilestorageProtocol, GoldenBytesAndProtocAgree) {
  const FspGolden cases[] = {
      {"list of the root", fsp::CommandRequest{1, fsp::ListCommand{"/"}}, "52 08 50 01 D2 0A 03 52 01 2F",
       "CommandRequest {\n  request_id: 1\n  List {\n    pathname: \"/\"\n  }\n}\n"},
      {"transfer chunk", fsp::TransferChunk{5}, "F2 01 02 08 05", "TransferChunk {\n  request_id: 5\n}\n"},
      {"transfer end completed", fsp::TransferEnd{5, fsp::TransferEndReason::Completed}, "FA 01 02 08 05",
       "TransferEnd {\n  request_id: 5\n}\n"},
      {"transfer end error", fsp::TransferEnd{5, fsp::TransferEndReason::Error}, "FA 01 04 08 05 10 01",
       "TransferEnd {\n  request_id: 5\n  reason: Error\n}\n"},
      {"command cancel", fsp::CommandCancel{5}, "A2 01 02 50 05", "CommandCancel {\n  request_id: 5\n}\n"},
      {"chunk of request 0 is empty inside", fsp::TransferChunk{0}, "F2 01 00", "TransferChunk {\n}\n"},
      {"store of an empty file leaves the size out", fsp::CommandRequest{2, fsp::StoreFile{"/a", 0}},
       "52 09 50 02 82 0A 04 52 02 2F 61", "CommandRequest {\n  request_id: 2\n  StoreFile {\n    pathname: \"/a\"\n  }\n}\n"},
      {"store with its size", fsp::CommandRequest{3, fsp::StoreFile{"/a", 16385}}, "",
       "CommandRequest {\n  request_id: 3\n  StoreFile {\n    pathname: \"/a\"\n    file_size: 16385\n  }\n}\n"},
      {"move directory", fsp::CommandRequest{4, fsp::MoveDirectory{"/x", "/y"}}, "",
       "CommandRequest {\n  request_id: 4\n  MoveDirectory {\n    old_pathname: \"/x\"\n    new_pathname: \"/y\"\n  }\n}\n"},
      {"delete file", fsp::CommandRequest{6, fsp::DeleteFile{"/f"}}, "",
       "CommandRequest {\n  request_id: 6\n  DeleteFile {\n    pathname: \"/f\"\n  }\n}\n"},
  };
  for (const FspGolden &c : cases) {
    const auto bytes = fsp::encode(c.message);
    if (*c.bytes) {
      EXPECT_EQ(fsp_hex(bytes), c.bytes) << c.name;
    }
    EXPECT_TRUE(fsp::kSchema.decode_client(bytes).is_ok()) << c.name;
    auto text = fsp_protoc("decode", "zul.filestorage.ClientMessage", std::string(bytes.begin(), bytes.end()));
    if (!text) ZUL_SKIP_WITHOUT_PEER("protoc not found: install protobuf-compiler");
    EXPECT_EQ(*text, c.protoc_text) << c.name;
    auto again = fsp_protoc("encode", "zul.filestorage.ClientMessage", *text);
    ASSERT_TRUE(again);
    EXPECT_EQ(fsp_hex(std::vector<std::uint8_t>(again->begin(), again->end())), fsp_hex(bytes)) << c.name;
  }
}

// As the channel decodes: a listing's entry whose text is not UTF-8 keeps
// its batch (the channel repairs the text); any other text must be UTF-8.
TEST(FilestorageProtocol, ServerEnvelopeDecoding) {
  using namespace std::string_literals;
  struct Case {
    const char *name;
    std::string body;
    int msg_case;
    bool fails;
    int item_type = 0;        // of the listing's one entry
    std::string item_name{};  // as decoded, before the channel's repair
  };
  const Case cases[] = {
      {"only field 2: no member", "\x10\x01"s, ZUL__FILESTORAGE__SERVER_MESSAGE__MSG__NOT_SET, false},
      {"empty body", ""s, ZUL__FILESTORAGE__SERVER_MESSAGE__MSG__NOT_SET, false},
      {"file type 7 decodes", "\xA2\x01\x07\x50\x01\xA2\x01\x02\x50\x07"s,
       ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_LIST_MESSAGE, false, 7},
      {"completion code 53 decodes", "\x52\x05\x50\x09\xA0\x01\x35"s,
       ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_COMMAND_RESULT, false},
      {"status update", "\x0A\x04\x08\x01\x10\x01"s, ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_STATUS_UPDATE, false},
      {"truncated", "\x52\x08\x50"s, 0, true},
      {"listed name not UTF-8: the batch decodes", "\xA2\x01\x0A\x50\x01\xA2\x01\x05\xA2\x01\x02\xC3\x28"s,
       ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_LIST_MESSAGE, false, 0, "\xC3\x28"s},
      {"listed name not UTF-8 in a truncated batch", "\xA2\x01\x0A\x50\x01\xA2\x01\x05\xA2\x01\x04\xC3\x28"s, 0,
       true},
      {"command result's message not UTF-8", "\x52\x0A\x50\x09\xA0\x01\x32\xF2\x01\x02\xC3\x28"s, 0, true},
      {"pushed file's name not UTF-8", "\xC2\x02\x05\xF2\x01\x02\xC3\x28"s, 0, true},
  };
  for (const Case &c : cases) {
    std::string error;
    ProtobufCMessage *raw =
        fsp::decode_server_into(reinterpret_cast<const std::uint8_t *>(c.body.data()), c.body.size(), nullptr, error);
    wuk::wire::protobuf::UnpackedMessage decoded(raw);
    if (c.fails) {
      EXPECT_EQ(decoded, nullptr) << c.name;
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    ASSERT_NE(decoded, nullptr) << c.name << ": " << error;
    const auto *m = reinterpret_cast<const Zul__Filestorage__ServerMessage *>(decoded.get());
    EXPECT_EQ(static_cast<int>(m->msg_case), c.msg_case) << c.name;
    if (m->msg_case == ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_LIST_MESSAGE) {
      ASSERT_EQ(m->listmessage->n_item, 1u);
      EXPECT_EQ(static_cast<int>(m->listmessage->item[0]->type), c.item_type) << c.name;
      const char *name = m->listmessage->item[0]->name;
      EXPECT_EQ(std::string(name != nullptr ? name : ""), c.item_name) << c.name;
    }
    if (m->msg_case == ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_COMMAND_RESULT) {
      EXPECT_EQ(static_cast<int>(m->commandresult->completion_code), 53);
    }
  }
}

TEST(FilestorageProtocol, EveryCompletionCodeToItsError) {
  struct Case {
    std::int32_t code;
    int gio;  // -1: success
    const char *message;
    const char *name;
  };
  const Case cases[] = {
      {10, -1, "", "OK"},
      {0, G_IO_ERROR_FAILED, "Error: why code: 0", "NONE"},
      {50, G_IO_ERROR_FAILED, "Error: why code: 50", "ERROR"},
      {15, G_IO_ERROR_INVALID_ARGUMENT, "Unexpected Ready message for file storage request 9", "READY"},
      {20, G_IO_ERROR_CANCELLED, "why", "CANCELLED"},
      {25, G_IO_ERROR_CANCELLED, "why", "ABORTED"},
      {30, G_IO_ERROR_INVALID_ARGUMENT, "why", "INVALID_ARGUMENT"},
      {40, G_IO_ERROR_NOT_SUPPORTED, "why", "UNIMPLEMENTED_COMMAND"},
      {51, G_IO_ERROR_EXISTS, "why", "ERROR_ALREADY_EXIST"},
      {52, G_IO_ERROR_NOT_FOUND, "why", "ERROR_NOT_FOUND"},
      {53, G_IO_ERROR_FAILED, "Invalid completion code 53: unknown enumeration value 53", "Unknown"},
      {1, G_IO_ERROR_FAILED, "Invalid completion code 1: unknown enumeration value 1", "Unknown"},
  };
  for (const Case &c : cases) {
    auto e = fsp::handle_command_result(9, c.code, "why");
    EXPECT_STREQ(fsp::completion_code_name(c.code), c.name);
    if (c.gio < 0) {
      EXPECT_FALSE(e) << c.code;
      continue;
    }
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->domain, G_IO_ERROR) << c.code;
    EXPECT_EQ(e->code, c.gio) << c.code;
    EXPECT_STREQ(e->message, c.message) << c.code;
  }
}

}  // namespace
