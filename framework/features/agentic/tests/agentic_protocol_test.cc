// The agent channel's protocol: the client requests' bytes (protoc
// --encode of the same message in text form is the oracle), the server
// envelope's decoding rules, the result codes and their errors.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "protocol/agentic_protocol.h"
#include "support/hex.hpp"
#include "support/protoc.hpp"
#include "support/peer_skip.hpp"

namespace {

namespace agp = zul::features::agentic::protocol;

std::string agentic_protoc_encode(const std::string &type, const std::string &text) {
  if (std::string(ZUL_PROTOC).empty()) return {};
  return zul::test::protoc(ZUL_PROTOC, ZUL_CHANNEL_KIT_PROTO_DIR, "agentic.proto", "encode", type, text);
}

std::vector<std::uint8_t> agentic_unhex(const char *text) { return zul::test::from_hex(text).value(); }

TEST(AgenticProtocol, ZeroPointerMotionIsFiveBytes) {
  EXPECT_EQ(zul::test::to_hex(agp::encode_input_request(0, agp::PointerMotion{})), "f201025200");
}

TEST(AgenticProtocol, ClientRequestsMatchProtocEncoding) {
  if (std::string(ZUL_PROTOC).empty()) ZUL_SKIP_WITHOUT_PEER("protoc not found (Debian: protobuf-compiler)");
  agp::KeyEvent with_key;
  with_key.kind = agp::KeyKind::KeyDown;
  with_key.text = "a";
  with_key.location = agp::KeyLocation::Left;
  with_key.macos_key_code = 0;
  with_key.physical_key_name = "KeyA";
  with_key.caps_lock = true;
  with_key.scroll_lock = false;
  with_key.estimated_timestamp = -5;
  agp::KeyEvent without_key;
  without_key.kind = agp::KeyKind::SpecialKeyUp;
  without_key.text = "Escape";
  without_key.macos_key_code = 53;  // not sent without a physical key name
  without_key.num_lock = true;
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    const char *text;
  };
  const Case cases[] = {
      {"motion", agp::encode_input_request(7, agp::PointerMotion{10, 20, true, 3, 2}),
       "input_request { request_id: 7 pointer_motion { x: 10 y: 20 request_ack: true sequence_num: 3 "
       "last_button_sequence_num: 2 } }"},
      {"press", agp::encode_input_request(8, agp::PointerButton{true, 1, 5, 6, true, 9, 100}),
       "input_request { request_id: 8 pointer_button_press { button: 1 update_position: true x: 5 y: 6 "
       "sequence_num: 9 estimated_timestamp: 100 } }"},
      {"release", agp::encode_input_request(9, agp::PointerButton{false, 3, 0, 0, false, 0, 0}),
       "input_request { request_id: 9 pointer_button_release { button: 3 } }"},
      {"axis", agp::encode_input_request(10, agp::PointerAxisEvent{agp::Axis::Y, -120, 0}),
       "input_request { request_id: 10 pointer_axis { axis: YAxis value: -120 } }"},
      {"key with physical key and locks", agp::encode_input_request(11, with_key),
       "input_request { request_id: 11 key_down { character: \"a\" location: Left locks { key: CapsLock active: true }"
       " locks { key: ScrollLock } physical_key { name: \"KeyA\" } estimated_timestamp: -5 } }"},
      {"special key without physical key", agp::encode_input_request(12, without_key),
       "input_request { request_id: 12 special_key_up { key_name: \"Escape\" locks { key: NumLock active: true } } }"},
      {"telemetry", agp::encode_telemetry_request(13, agp::Telemetry{"latency", 0.25, "ms", {{"a", "b"}, {"c", ""}}, 2}),
       "telemetry_metric_request { request_id: 13 metric_name: \"latency\" value: 0.25 unit: \"ms\" dimensions { name: "
       "\"a\" value: \"b\" } dimensions { name: \"c\" } metric_type: Histogram }"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zul::test::to_hex(c.bytes), zul::test::to_hex(agentic_protoc_encode("zul.agentic.ClientMessage", c.text)))
        << c.name;
}

TEST(AgenticProtocol, LockStateDefaultsAreNotWritten) {
  // A lock that is off carries only its key; LockNone off is empty.
  EXPECT_EQ(zul::test::to_hex(agentic_protoc_encode("zul.agentic.LockState", "key: CapsLock")), "0801");
  EXPECT_EQ(agentic_protoc_encode("zul.agentic.LockState", "key: LockNone active: false"), "");
}

struct DecodedCase {
  const char *name;
  std::string body;
};

TEST(AgenticProtocol, ServerDecodingRules) {
  // Field 80 is unknown: skipped, no member.
  auto unknown = agp::kSchema.decode_server(agentic_unhex("820500"));
  ASSERT_TRUE(unknown.is_ok());
  EXPECT_EQ(reinterpret_cast<const Zul__Agentic__ServerMessage *>(unknown.value().get())->msg_case,
            ZUL__AGENTIC__SERVER_MESSAGE__MSG__NOT_SET);
  // A status of 9 stays the plain number 9 and reads as success.
  const std::string nine = agentic_protoc_encode("zul.agentic.ServerMessage", "mcp_response { request_id: 4 status: 9 }");
  if (!nine.empty()) {
    auto decoded = agp::kSchema.decode_server(std::span(reinterpret_cast<const std::uint8_t *>(nine.data()), nine.size()));
    ASSERT_TRUE(decoded.is_ok());
    const auto *m = reinterpret_cast<const Zul__Agentic__ServerMessage *>(decoded.value().get());
    ASSERT_EQ(m->msg_case, ZUL__AGENTIC__SERVER_MESSAGE__MSG_MCP_RESPONSE);
    EXPECT_EQ(wuk::wire::protobuf::enum_field_value(m->mcp_response->status), 9);
    EXPECT_EQ(agp::result_code(9), agp::ResultCode::Success);
  }
  // Permissions {clipboard} decode to clipboard alone.
  auto perms = agp::kSchema.decode_server(agentic_unhex("9203022001"));
  ASSERT_TRUE(perms.is_ok());
  const auto *p = reinterpret_cast<const Zul__Agentic__ServerMessage *>(perms.value().get());
  ASSERT_EQ(p->msg_case, ZUL__AGENTIC__SERVER_MESSAGE__MSG_AGENTIC_PERMISSIONS);
  EXPECT_TRUE(p->agentic_permissions->clipboard);
  EXPECT_FALSE(p->agentic_permissions->clipboard_copy);
  // The same member twice merges; another member later wins.
  auto merged = agp::kSchema.decode_server(agentic_unhex("92030208019203021001"));
  ASSERT_TRUE(merged.is_ok());
  const auto *mp = reinterpret_cast<const Zul__Agentic__ServerMessage *>(merged.value().get());
  EXPECT_TRUE(mp->agentic_permissions->display);
  EXPECT_TRUE(mp->agentic_permissions->input);
  auto later = agp::kSchema.decode_server(agentic_unhex("92030208015200"));
  ASSERT_TRUE(later.is_ok());
  EXPECT_EQ(reinterpret_cast<const Zul__Agentic__ServerMessage *>(later.value().get())->msg_case,
            ZUL__AGENTIC__SERVER_MESSAGE__MSG_SCREENSHOT_RESPONSE);
  // A manifest text that is not UTF-8 fails with the field's path.
  auto bad = agp::kSchema.decode_server(agentic_unhex("e203030a01ff"));
  ASSERT_TRUE(bad.is_err());
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();
  // A truncated body fails.
  EXPECT_TRUE(agp::kSchema.decode_server(agentic_unhex("920305")).is_err());
}

TEST(AgenticProtocol, ResultCodeTable) {
  struct Case {
    std::int32_t wire;
    const char *name;
    int code;  // -1: no error
    const char *text;
  };
  const Case cases[] = {
      {0, "Success", -1, nullptr},
      {1, "NotAuthorized", G_IO_ERROR_PERMISSION_DENIED, "NOT_AUTHORIZED"},
      {2, "BackendUnavailable", G_IO_ERROR_NOT_FOUND, "BACKEND_UNAVAILABLE"},
      {3, "Cancelled", G_IO_ERROR_CANCELLED, "CANCELLED"},
      {4, "InvalidArgument", G_IO_ERROR_INVALID_ARGUMENT, "INVALID_ARGUMENT"},
      {5, "UnimplementedCommand", G_IO_ERROR_NOT_SUPPORTED, "UNIMPLEMENTED_COMMAND"},
      {6, "Failed", G_IO_ERROR_FAILED, "FAILED"},
      {7, "Success", -1, nullptr},
      {-1, "Success", -1, nullptr},
  };
  for (const Case &c : cases) {
    const agp::ResultCode code = agp::result_code(c.wire);
    EXPECT_STREQ(agp::result_code_name(code), c.name) << c.wire;
    GError *e = agp::resolve_response_code(code, std::nullopt);
    if (c.code < 0) {
      EXPECT_EQ(e, nullptr) << c.wire;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.wire;
    EXPECT_TRUE(g_error_matches(e, G_IO_ERROR, c.code)) << c.wire;
    EXPECT_STREQ(e->message, c.text);
    g_error_free(e);
    e = agp::resolve_response_code(code, std::string("told"));
    EXPECT_STREQ(e->message, "told");
    g_error_free(e);
  }
}

TEST(AgenticProtocol, ShortestDoubleText) {
  EXPECT_EQ(agp::shortest_double(1.0), "1");
  EXPECT_EQ(agp::shortest_double(0.25), "0.25");
  EXPECT_EQ(agp::shortest_double(0.1), "0.1");
  EXPECT_EQ(agp::shortest_double(-3.5), "-3.5");
  EXPECT_EQ(agp::shortest_double(1e20), "100000000000000000000");
  EXPECT_EQ(agp::shortest_double(1.5e-7), "0.00000015");
}

}  // namespace
