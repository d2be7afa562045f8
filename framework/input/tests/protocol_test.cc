// The input protocol: the client messages' byte vectors, the server
// messages' decoding rules and error texts, and agreement with protoc as an
// independent codec.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include "input_test_support.hpp"
#include "protocol/protocol.h"
#include "support/protoc.hpp"

namespace proto = zul::input::protocol;
using zul::input::test::hex;
using zul::input::test::to_hex;

namespace {

struct EncodeCase {
  const char *name;
  proto::ClientMessage message;
  const char *bytes;
  const char *protoc_text;  // protoc --decode of the bytes
};

proto::KeyEvent key_with(std::vector<proto::LockState> locks, std::optional<proto::PhysicalKey> physical) {
  proto::KeyEvent k;
  k.locks = std::move(locks);
  k.physical_key = std::move(physical);
  return k;
}

std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;
  cases.push_back({"idle", proto::make_idle(), "A2 0B 00", "idle {\n}\n"});
  cases.push_back({"lock os session", proto::make_lock_os_session(), "D2 0A 00", "lock_os_session {\n}\n"});
  cases.push_back({"use server layout true", proto::make(proto::UseServerKeyboardLayoutRequest{true}),
                   "82 0A 02 08 01", "use_server_keyboard_layout_request {\n  enabled: true\n}\n"});
  cases.push_back({"use server layout false", proto::make(proto::UseServerKeyboardLayoutRequest{false}), "82 0A 00",
                   "use_server_keyboard_layout_request {\n}\n"});
  cases.push_back({"gamepad disconnection 5", proto::make(proto::GamepadDisconnectionRequest{5}), "F2 08 02 08 05",
                   "gamepad_disconnection_request {\n  device_id: 5\n}\n"});
  cases.push_back({"gamepad disconnection 0", proto::make(proto::GamepadDisconnectionRequest{0}), "F2 08 00",
                   "gamepad_disconnection_request {\n}\n"});
  cases.push_back({"webauthn capability 2", proto::make(proto::WebauthnClientCapability{2}), "BA 09 02 08 02",
                   "webauthn_client_capability {\n  version: 2\n}\n"});
  cases.push_back({"empty key", proto::make_key(true, false, proto::KeyEvent{}), "A2 06 00", "key_down_event {\n}\n"});
  cases.push_back({"caps lock inactive", proto::make_key(true, false, key_with({{1, false}}, std::nullopt)),
                   "A2 06 04 1A 02 08 01", "key_down_event {\n  locks {\n    key: CapsLock\n  }\n}\n"});
  cases.push_back({"empty physical key", proto::make_key(false, true, key_with({}, proto::PhysicalKey{})),
                   "BA 06 02 22 00", "special_key_up_event {\n  physical_key {\n  }\n}\n"});
  cases.push_back({"cursor request 5", proto::make(proto::RequireCursorImages{{5}, 1}), "C2 02 05 0A 01 05 50 01",
                   "pointer_require_cursor_images {\n  ids: 5\n  required_pixel_format: RawArgbData\n}\n"});
  {
    proto::Stylus s;
    s.x = -1;
    cases.push_back({"stylus x -1", proto::make(s), "C2 07 0B 50 FF FF FF FF FF FF FF FF FF 01",
                     "stylus_event {\n  x: -1\n}\n"});
  }
  {
    proto::Touch t;
    t.group_id = 1;
    proto::SingleTouch one;
    one.id = 1;
    one.has_pressure = true;
    t.touches.push_back(one);
    cases.push_back({"touch has pressure 0.0", proto::make(t), "F2 06 09 08 01 12 05 08 01 C0 02 01",
                     "touch_event {\n  group_id: 1\n  touches {\n    id: 1\n    has_pressure: true\n  }\n}\n"});
  }
  {
    proto::Gamepad g;
    g.buttons_pressed = {0};
    g.axes_moved = {{1, 0.5}};
    cases.push_back({"gamepad button 0", proto::make(g), "E2 08 0F 12 00 1A 0B 08 01 11 00 00 00 00 00 00 E0 3F",
                     "gamepad_event {\n  buttons_pressed {\n  }\n  axes_moved {\n    axis_id: 1\n    value: 0.5\n  }\n}\n"});
  }
  {
    proto::PointerMotion m;
    m.x = 300;
    m.y = 2;
    m.request_ack = true;
    cases.push_back({"motion", proto::make(m), "A2 01 07 08 AC 02 10 02 50 01",
                     "pointer_motion_event {\n  x: 300\n  y: 2\n  request_ack: true\n}\n"});
  }
  {
    proto::PointerButton b;
    b.button = 1;
    cases.push_back({"button press without position", proto::make_button(true, b), "92 03 02 08 01",
                     "pointer_button_press_event {\n  button: 1\n}\n"});
    b.update_position = true;
    b.x = 3;
    b.y = 4;
    b.processing_delay = 7;
    cases.push_back({"button release with position", proto::make_button(false, b), "9A 03 0A 08 01 10 01 18 03 20 04 58 07",
                     "pointer_button_release_event {\n  button: 1\n  update_position: true\n  x: 3\n  y: 4\n"
                     "  processing_delay: 7\n}\n"});
  }
  {
    proto::Preferences p{1, 1, false};
    cases.push_back({"preferences", proto::make(p), "52 04 08 01 50 01",
                     "preferences {\n  preferred_cursor_image_pixel_format: RawArgbData\n"
                     "  preferred_stylus_buttons_mapping: Raw\n}\n"});
  }
  {
    proto::KeyboardLayoutUpdate l;
    l.keyboard_type = 2;
    l.language_code = "de";
    l.native_layout_identifier_macos = "com.apple.keylayout.German";
    cases.push_back({"layout", proto::make(l),
                     "C2 06 22 08 02 1A 02 64 65 42 1A 63 6F 6D 2E 61 70 70 6C 65 2E 6B 65 79 6C 61 79 6F 75 74 2E 47 "
                     "65 72 6D 61 6E",
                     "keyboard_layout_update_event {\n  keyboard_type: Iso\n  language_code: \"de\"\n"
                     "  native_layout_identifier_macos: \"com.apple.keylayout.German\"\n}\n"});
  }
  return cases;
}

TEST(InputProtocolEncode, WorkedVectors) {
  for (const EncodeCase &c : encode_cases()) {
    EXPECT_EQ(to_hex(proto::encode(c.message)), to_hex(hex(c.bytes))) << c.name;
    EXPECT_EQ(proto::encoded_len(c.message), hex(c.bytes).size()) << c.name;
  }
}

TEST(InputProtocolEncode, NoCaseEncodesToNothingAndDelayGoesOnlyToTimedEvents) {
  EXPECT_TRUE(proto::encode(proto::ClientMessage{}).empty());
  proto::ClientMessage motion = proto::make(proto::PointerMotion{});
  proto::set_processing_delay(motion, 9);
  EXPECT_EQ(to_hex(proto::encode(motion)), "A2 01 00");
  proto::ClientMessage axis = proto::make(proto::PointerAxis{1, -2, 0, 0});
  proto::set_processing_delay(axis, 0x80);
  EXPECT_EQ(to_hex(proto::encode(axis)), "E2 03 10 08 01 10 FE FF FF FF FF FF FF FF FF 01 58 80 01");
}

struct DecodeCase {
  const char *name;
  const char *bytes;
  const char *error;  // null: decodes
};

TEST(InputProtocolDecode, ErrorsAndTheirPaths) {
  const DecodeCase cases[] = {
      {"invalid utf-8 request", "B2 04 03 12 01 FF",
       "failed to decode Protobuf message: WebauthnRequest.request: ServerMessage.msg: invalid string value: data is "
       "not UTF-8 encoded"},
      {"vibration intensity as varint", "F2 03 04 12 02 10 01",
       "failed to decode Protobuf message: MotorVibration.intensity: GamepadVibration.motors: ServerMessage.msg: "
       "invalid wire type: Varint (expected SixtyFourBit)"},
      {"cursor width length-delimited", "C2 02 06 52 04 52 02 00 00",
       "failed to decode Protobuf message: CursorImage.width: PointerCursors.cursor_images: ServerMessage.msg: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"case as varint", "50 01",
       "failed to decode Protobuf message: ServerMessage.msg: invalid wire type: Varint (expected LengthDelimited)"},
      {"field 0", "00 00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 7", "57", "failed to decode Protobuf message: invalid wire type value: 7"},
      {"length past the end", "52 05 00", "failed to decode Protobuf message: ServerMessage.msg: buffer underflow"},
      // A field of an embedded message that runs past the message's end but
      // not past the body's: the message's length is at fault.
      {"cursor id past its image", "C2 02 05 52 02 08 80 00",
       "failed to decode Protobuf message: PointerCursors.cursor_images: ServerMessage.msg: delimited length exceeded"},
      {"intensity past its motor", "F2 03 0B 12 05 11 00 00 00 00 00 00 00 00",
       "failed to decode Protobuf message: GamepadVibration.motors: ServerMessage.msg: delimited length exceeded"},
      {"cursor id past the body", "C2 02 04 52 02 08 80",
       "failed to decode Protobuf message: CursorImage.id: PointerCursors.cursor_images: ServerMessage.msg: buffer "
       "underflow"},
      {"unknown field skipped", "60 01", nullptr},
      {"empty body", "", nullptr},
  };
  for (const DecodeCase &c : cases) {
    auto decoded = proto::kSchema.decode_server_typed(hex(c.bytes));
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded.is_ok()) << c.name << ": " << decoded.error();
      EXPECT_EQ(decoded.value()->msg_case, ZUL__INPUT__SERVER_MESSAGE__MSG__NOT_SET) << c.name;
    } else {
      ASSERT_TRUE(decoded.is_err()) << c.name;
      EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
  }
}

TEST(InputProtocolDecode, MergesAndKeepsWhatTheServerSent) {
  auto cache = proto::kSchema.decode_server_typed(hex("D2 02 00"));
  ASSERT_TRUE(cache.is_ok());
  EXPECT_EQ(cache.value()->msg_case, ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_INVALIDATE_CURSOR_CACHE);

  auto merged = proto::kSchema.decode_server_typed(hex("F2 01 02 08 05 F2 01 02 10 07"));
  ASSERT_TRUE(merged.is_ok());
  ASSERT_EQ(merged.value()->msg_case, ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_POSITION);
  EXPECT_EQ(merged.value()->pointer_position->x, 5u);
  EXPECT_EQ(merged.value()->pointer_position->y, 7u);

  auto replaced = proto::kSchema.decode_server_typed(hex("F2 01 02 08 05 92 03 02 08 01"));
  ASSERT_TRUE(replaced.is_ok());
  ASSERT_EQ(replaced.value()->msg_case, ZUL__INPUT__SERVER_MESSAGE__MSG_STATUS_UPDATE);
  EXPECT_EQ(replaced.value()->status_update->input_service, 1);

  for (const char *bytes : {"CA 02 04 0A 02 01 02", "CA 02 04 08 01 08 02"}) {
    auto ids = proto::kSchema.decode_server_typed(hex(bytes));
    ASSERT_TRUE(ids.is_ok()) << bytes << ": " << ids.error();
    const auto *m = ids.value()->pointer_invalidate_cursors;
    ASSERT_EQ(m->n_ids, 2u) << bytes;
    EXPECT_EQ(m->ids[0], 1u);
    EXPECT_EQ(m->ids[1], 2u);
  }

  auto unreliable = proto::kSchema.decode_server_typed(hex("52 03 A0 01 02"));
  ASSERT_TRUE(unreliable.is_ok());
  EXPECT_TRUE(unreliable.value()->capabilities->support_unreliable);

  auto status = proto::kSchema.decode_server_typed(hex("92 03 02 10 07"));
  ASSERT_TRUE(status.is_ok());
  EXPECT_EQ(static_cast<int>(status.value()->status_update->input_status), 7);

  // A key in a longer form than protobuf-c reads (field 42 in six bytes).
  auto long_key = proto::kSchema.decode_server_typed(hex("D2 82 80 80 80 00 00"));
  ASSERT_TRUE(long_key.is_ok()) << long_key.error();
  EXPECT_EQ(long_key.value()->msg_case, ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_INVALIDATE_CURSOR_CACHE);
}

TEST(InputProtocolDecode, ServiceNames) {
  EXPECT_EQ(proto::input_service_from_str_name("KEYBOARD"), 0);
  EXPECT_EQ(proto::input_service_from_str_name("LOCK_OS_SESSION"), 11);
  EXPECT_EQ(proto::input_service_from_str_name("WEBAUTHN"), 20);
  EXPECT_EQ(proto::input_service_from_str_name("Keyboard"), std::nullopt);
  EXPECT_EQ(proto::input_service_from_str_name(std::string_view("SAS\0", 4)), std::nullopt);
}

// ---- protoc as an independent codec -----------------------------------------

class InputProtoc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::string(ZUL_PROTOC).size() > 0 && g_file_test(ZUL_PROTOC, G_FILE_TEST_IS_EXECUTABLE))
        << "protoc not found: install the Debian package protobuf-compiler (scripts/deps/tests/input.txt)";
  }
  std::string run(const std::string &mode, const std::string &type, const std::string &input) {
    return zul::test::protoc(ZUL_PROTOC, ZUL_INPUT_PROTO_DIR, "input.proto", mode, type, input);
  }
};

TEST_F(InputProtoc, DecodesEveryClientVectorAsWeMeantIt) {
  for (const EncodeCase &c : encode_cases()) {
    const auto bytes = proto::encode(c.message);
    const std::string text = run("decode", "zul.input.ClientMessage", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(text, c.protoc_text) << c.name;
    const std::string again = run("encode", "zul.input.ClientMessage", text);
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>(again.begin(), again.end())), to_hex(bytes)) << c.name;
  }
}

TEST_F(InputProtoc, EncodesServerMessagesWeDecode) {
  const std::string text =
      "pointer_cursors {\n  current_cursor_id: 5\n  cursor_images {\n    id: 5\n    width: 2\n    height: 2\n"
      "    hotspot_x: 1\n    pixel_format: RawArgbData\n  }\n}\n";
  const std::string bytes = run("encode", "zul.input.ServerMessage", text);
  auto decoded = proto::kSchema.decode_server_typed(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(decoded.is_ok()) << decoded.error();
  const auto *m = decoded.value()->pointer_cursors;
  ASSERT_EQ(m->n_cursor_images, 1u);
  EXPECT_EQ(m->current_cursor_id, 5u);
  EXPECT_EQ(m->cursor_images[0]->width, 2u);
  EXPECT_EQ(m->cursor_images[0]->hotspot_x, 1u);
  EXPECT_EQ(static_cast<int>(m->cursor_images[0]->pixel_format), 1);
}

}  // namespace
