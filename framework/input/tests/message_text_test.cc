// The text form of input messages in log lines: a table of client messages
// and decoded server bodies with their exact texts, and what the channel
// logs with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_test_support.hpp"
#include "protocol/protocol.h"

namespace proto = zul::input::protocol;
using zul::input::test::hex;

namespace {

struct ClientTextCase {
  const char *name;
  proto::ClientMessage message;
  const char *text;
};

std::vector<ClientTextCase> client_text_cases() {
  std::vector<ClientTextCase> cases;
  cases.push_back({"no case", proto::ClientMessage{}, "None"});
  cases.push_back({"idle", proto::make_idle(), "Idle()"});
  cases.push_back({"lock os session", proto::make_lock_os_session(), "LockOsSession()"});
  cases.push_back({"motion", proto::make(proto::PointerMotion{10, 20, true, 0, 0}),
                   "PointerMotionEvent(x: 10, y: 20, request_ack: true, sequence_num: 0, last_button_sequence_num: 0)"});
  cases.push_back({"relative motion", proto::make(proto::PointerRelativeMotion{-3, 4}),
                   "PointerRelativeMotionEvent(dx: -3, dy: 4)"});
  cases.push_back({"cursor request", proto::make(proto::RequireCursorImages{{42, 7}, 1}),
                   "PointerRequireCursorImages(ids: [42, 7], required_pixel_format: RawArgbData)"});
  {
    proto::PointerButton b;
    b.button = 1;
    b.update_position = true;
    b.x = 5;
    b.y = 6;
    b.processing_delay = 250;
    cases.push_back({"button release", proto::make_button(false, b),
                     "PointerButtonReleaseEvent(button: 1, update_position: true, x: 5, y: 6, sequence_num: 0, "
                     "estimated_timestamp: 0, processing_delay: 250)"});
  }
  cases.push_back({"axis", proto::make(proto::PointerAxis{1, -120, 0, 0}),
                   "PointerAxisEvent(axis: YAxis, value: -120, estimated_timestamp: 0, processing_delay: 0)"});
  cases.push_back({"axis outside the list", proto::make(proto::PointerAxis{9, 1, 0, 0}),
                   "PointerAxisEvent(axis: 9, value: 1, estimated_timestamp: 0, processing_delay: 0)"});
  {
    // What the user typed stays out: the character and the physical key.
    proto::KeyEvent k;
    k.text = "p";
    k.location = 1;
    k.locks = {{1, true}, {0, false}};
    k.physical_key = proto::PhysicalKey{"KeyP", 0, 0, 35};
    cases.push_back({"key down", proto::make_key(true, false, k),
                     "KeyDownEvent(character: <hidden>, location: Left, locks: [{ key: CapsLock, active: true }, "
                     "{ key: LockNone, active: false }], physical_key: <hidden>, estimated_timestamp: 0, "
                     "processing_delay: 0)"});
    k.physical_key.reset();
    k.locks.clear();
    cases.push_back({"key up without physical key", proto::make_key(false, false, k),
                     "KeyUpEvent(character: <hidden>, location: Left, locks: [], physical_key: none, "
                     "estimated_timestamp: 0, processing_delay: 0)"});
  }
  {
    // A named key is no typed text.
    proto::KeyEvent k;
    k.text = "Enter";
    k.physical_key = proto::PhysicalKey{"Enter", 0, 0, 36};
    cases.push_back({"special key down", proto::make_key(true, true, k),
                     "SpecialKeyDownEvent(key_name: \"Enter\", location: Standard, locks: [], physical_key: { name: "
                     "\"Enter\", code_windows: 0, code_linux: 0, code_macos: 36 }, estimated_timestamp: 0, "
                     "processing_delay: 0)"});
    k.physical_key = proto::PhysicalKey{};
    cases.push_back({"special key up", proto::make_key(false, true, k),
                     "SpecialKeyUpEvent(key_name: \"Enter\", location: Standard, locks: [], physical_key: { name: "
                     "\"\", code_windows: 0, code_linux: 0, code_macos: 0 }, estimated_timestamp: 0, "
                     "processing_delay: 0)"});
  }
  {
    proto::KeyboardLayoutUpdate l;
    l.keyboard_type = 2;
    l.language_code = "de";
    l.native_layout_identifier_macos = "com.apple.\"x\"\n";
    cases.push_back({"layout", proto::make(l),
                     "KeyboardLayoutUpdateEvent(keyboard_type: Iso, deprecated_native_layout_identifier: \"\", "
                     "language_code: \"de\", country_code: \"\", script_tag: \"\", native_layout_identifier_windows: "
                     "\"\", native_layout_identifier_linux: \"\", native_layout_identifier_macos: "
                     "\"com.apple.\\\"x\\\"\\n\")"});
  }
  {
    proto::Touch t;
    t.group_id = 128;
    proto::SingleTouch one;
    one.id = 3;
    one.x = one.left = one.right = 100;
    one.y = one.top = one.bottom = 200;
    one.status = 1;
    one.has_pressure = true;
    one.pressure = 1.0;
    t.touches.push_back(one);
    one.status = 2;
    one.pressure = 0.5;
    t.touches.push_back(one);
    cases.push_back({"touch", proto::make(t),
                     "TouchEvent(group_id: 128, touches: [{ id: 3, x: 100, y: 200, status: Down, top: 200, bottom: "
                     "200, left: 100, right: 100, has_pressure: true, pressure: 1.0 }, { id: 3, x: 100, y: 200, "
                     "status: Up, top: 200, bottom: 200, left: 100, right: 100, has_pressure: true, pressure: 0.5 }], "
                     "estimated_timestamp: 0, processing_delay: 0)"});
  }
  {
    proto::Stylus s;
    s.pointer_id = 2;
    s.x = -1;
    s.y = 7;
    s.has_pressure = true;
    s.pressure = 0.25;
    s.has_rotation = true;
    s.rotation = 359;
    s.has_tilt_x = true;
    s.tilt_x = -60;
    s.stylus_buttons = {0, 2, 9};
    cases.push_back({"stylus", proto::make(s),
                     "StylusEvent(pointer_id: 2, x: -1, y: 7, inverted: false, in_air: false, has_pressure: true, "
                     "pressure: 0.25, has_rotation: true, rotation: 359, has_tilt_x: true, tilt_x: -60, has_tilt_y: "
                     "false, tilt_y: 0, stylus_buttons: [StylusButton1, StylusButton3, 9], estimated_timestamp: 0, "
                     "processing_delay: 0)"});
  }
  {
    proto::Gamepad g;
    g.device_id = 1;
    g.buttons_pressed = {0, 12};
    g.axes_moved = {{0, -0.25}, {4, 1.0}};
    cases.push_back({"gamepad", proto::make(g),
                     "GamepadEvent(device_id: 1, buttons_pressed: [{ button_id: 0 }, { button_id: 12 }], axes_moved: "
                     "[{ axis_id: 0, value: -0.25 }, { axis_id: 4, value: 1.0 }], estimated_timestamp: 0, "
                     "processing_delay: 0)"});
  }
  cases.push_back({"gamepad connection", proto::make(proto::GamepadConnectionRequest{3, 2}),
                   "GamepadConnectionRequest(device_id: 3, device_type: Ds4)"});
  cases.push_back({"gamepad type outside the list", proto::make(proto::GamepadConnectionRequest{3, 7}),
                   "GamepadConnectionRequest(device_id: 3, device_type: 7)"});
  cases.push_back({"gamepad disconnection", proto::make(proto::GamepadDisconnectionRequest{0}),
                   "GamepadDisconnectionRequest(device_id: 0)"});
  cases.push_back({"preferences", proto::make(proto::Preferences{1, 1, false}),
                   "Preferences(preferred_cursor_image_pixel_format: RawArgbData, preferred_stylus_buttons_mapping: "
                   "Raw, prefer_translation_key_injection_mode: false)"});
  // The response document answers a credential request: left out.
  cases.push_back({"webauthn response", proto::make(proto::WebauthnResponse{"req-1", "{\"type\":\"public-key\"}"}),
                   "WebauthnResponse(id: \"req-1\", response: <hidden>)"});
  cases.push_back({"webauthn capability", proto::make(proto::WebauthnClientCapability{2}),
                   "WebauthnClientCapability(version: 2)"});
  cases.push_back({"use server layout", proto::make(proto::UseServerKeyboardLayoutRequest{true}),
                   "UseServerKeyboardLayoutRequest(enabled: true)"});
  return cases;
}

TEST(InputMessageText, ClientMessages) {
  for (const ClientTextCase &c : client_text_cases()) EXPECT_EQ(proto::text_form(c.message), c.text) << c.name;
}

struct ServerTextCase {
  const char *name;
  const char *bytes;
  const char *text;
};

TEST(InputMessageText, ServerMessages) {
  const ServerTextCase cases[] = {
      {"empty body", "", "None"},
      {"cursor cache", "D2 02 00", "PointerInvalidateCursorCache()"},
      {"capabilities", "52 07 0A 02 00 01 52 01 01",
       "Capabilities(supported_pointer_modes: [Client, Server], supported_cursor_image_pixel_formats: "
       "[RawArgbData], support_unreliable: false, support_automatic_relative_mouse_mode: false, "
       "support_use_server_keyboard_layout_requests: false)"},
      // InputService's upper-case names read as words.
      {"status outside the list", "92 03 04 08 0B 10 07",
       "StatusUpdate(input_service: LockOsSession, input_status: 7)"},
      {"status", "92 03 04 08 14 10 02", "StatusUpdate(input_service: Webauthn, input_status: Active)"},
      {"cursor images", "C2 02 0D 08 05 52 09 08 05 50 02 58 02 F0 01 01",
       "PointerCursors(current_cursor_id: 5, hidden: false, cursor_images: [{ id: 5, width: 2, height: 2, "
       "hotspot_x: 0, hotspot_y: 0, pixel_format: RawArgbData }])"},
      {"invalidate", "CA 02 04 0A 02 01 02", "PointerInvalidateCursors(ids: [1, 2])"},
      {"vibration", "F2 03 0D 08 01 12 09 11 00 00 00 00 00 00 E0 3F",
       "GamepadVibration(device_id: 1, motors: [{ motor_id: 0, intensity: 0.5 }])"},
      // A server's texts are quoted and escaped.
      {"webauthn request", "B2 04 0B 0A 03 61 0A 62 12 02 7B 7D 18 01",
       "WebauthnRequest(id: \"a\\nb\", request: \"{}\", type: Native)"},
      {"key injection", "82 05 02 08 01", "KeyInjectionModeUpdate(mode: Raw)"},
      {"gamepad answer", "E2 03 04 08 02 50 02", "GamepadConnectionResponse(device_id: 2, result: AlreadyConnected)"},
  };
  for (const ServerTextCase &c : cases) {
    auto decoded = proto::kSchema.decode_server_typed(hex(c.bytes));
    ASSERT_TRUE(decoded.is_ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(proto::text_form(*decoded.value()), c.text) << c.name;
  }
}

// The case names the channel's other log lines use are the same words.
TEST(InputMessageText, CaseNamesAreTheMessagesNames) {
  for (const ClientTextCase &c : client_text_cases()) {
    const std::string text = proto::text_form(c.message);
    EXPECT_EQ(text.substr(0, text.find('(')), proto::case_name(c.message.kind)) << c.name;
  }
  EXPECT_STREQ(proto::case_name(static_cast<proto::Case>(11)), "None");
}

}  // namespace
