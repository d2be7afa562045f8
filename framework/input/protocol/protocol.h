// The input channel's protocol (package zul.input) over protobuf-c: the
// decoder of the server's envelope, and the client's messages as owned C++
// values with their encoder.
//
// Client messages are built as values (strings and lists owned), queued, and
// encoded when the channel's writer takes them, after it has filled the
// processing delay. The encoding is protobuf-c's proto3 form: defaults left
// out, packed repeated scalars, fields in ascending number order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/schema.hpp>

#include "protocol/input.pb-c.h"

namespace zul::input::protocol {

using ServerMessage = Zul__Input__ServerMessage;

// Both envelopes, decoded as every channel decodes a peer's bytes. An empty
// body, or one of unknown fields only, gives a message without a case.
// Errors name the path innermost first:
// "failed to decode Protobuf message: CursorImage.width: PointerCursors.cursor_images: ServerMessage.msg: ...".
inline constexpr zul::channel::Schema<ServerMessage, Zul__Input__ClientMessage> kSchema{
    &zul__input__server_message__descriptor, &zul__input__client_message__descriptor};
using OwnedServerMessage = decltype(kSchema)::OwnedServer;

// `InputService::from_str_name`: "KEYBOARD" -> 0, exact match only.
std::optional<std::int32_t> input_service_from_str_name(std::string_view name);

// ---- client messages ------------------------------------------------------

// The envelope's cases, by field number.
enum class Case : std::uint32_t {
  None = 0,
  Preferences = 10,
  PointerMotionEvent = 20,
  PointerRelativeMotionEvent = 30,
  PointerRequireCursorImages = 40,
  PointerButtonPressEvent = 50,
  PointerButtonReleaseEvent = 51,
  PointerAxisEvent = 60,
  KeyDownEvent = 100,
  KeyUpEvent = 101,
  SpecialKeyDownEvent = 102,
  SpecialKeyUpEvent = 103,
  KeyboardLayoutUpdateEvent = 104,
  TouchEvent = 110,
  StylusEvent = 120,
  GamepadEvent = 140,
  GamepadConnectionRequest = 141,
  GamepadDisconnectionRequest = 142,
  WebauthnResponse = 150,
  WebauthnClientCapability = 151,
  UseServerKeyboardLayoutRequest = 160,
  LockOsSession = 170,
  Idle = 180,
};

// The name a case goes by in logs ("PointerMotionEvent"): its message's
// name; "None" for none.
const char *case_name(Case c) noexcept;

struct Preferences {
  std::int32_t preferred_cursor_image_pixel_format = 0;
  std::int32_t preferred_stylus_buttons_mapping = 0;
  bool prefer_translation_key_injection_mode = false;
};
struct PointerMotion {
  std::uint32_t x = 0, y = 0;
  bool request_ack = false;
  std::uint64_t sequence_num = 0, last_button_sequence_num = 0;
};
struct PointerRelativeMotion {
  std::int32_t dx = 0, dy = 0;
};
struct RequireCursorImages {
  std::vector<std::uint64_t> ids;
  std::int32_t required_pixel_format = 0;
};
// Press (50) and release (51).
struct PointerButton {
  std::uint32_t button = 0;
  bool update_position = false;
  std::uint32_t x = 0, y = 0;
  std::uint64_t sequence_num = 0;
  std::int64_t estimated_timestamp = 0;
  std::uint32_t processing_delay = 0;
};
struct PointerAxis {
  std::int32_t axis = 0;
  std::int32_t value = 0;
  std::int64_t estimated_timestamp = 0;
  std::uint32_t processing_delay = 0;
};
struct LockState {
  std::int32_t key = 0;
  bool active = false;
};
struct PhysicalKey {
  std::string name;
  std::uint32_t code_windows = 0, code_linux = 0, code_macos = 0;
};
// The four key events: `text` is the character (100, 101) or the key name
// (102, 103).
struct KeyEvent {
  std::string text;
  std::int32_t location = 0;
  std::vector<LockState> locks;
  std::optional<PhysicalKey> physical_key;
  std::int64_t estimated_timestamp = 0;
  std::uint32_t processing_delay = 0;
};
struct KeyboardLayoutUpdate {
  std::int32_t keyboard_type = 0;
  std::string deprecated_native_layout_identifier;
  std::string language_code, country_code, script_tag;
  std::string native_layout_identifier_windows, native_layout_identifier_linux, native_layout_identifier_macos;
};
struct SingleTouch {
  std::uint32_t id = 0;
  std::uint32_t x = 0, y = 0;
  std::int32_t status = 0;
  std::int32_t top = 0, bottom = 0, left = 0, right = 0;
  bool has_pressure = false;
  double pressure = 0.0;
};
struct Touch {
  std::uint32_t group_id = 0;
  std::vector<SingleTouch> touches;
  std::int64_t estimated_timestamp = 0;
  std::uint32_t processing_delay = 0;
};
struct Stylus {
  std::uint32_t pointer_id = 0;
  std::int32_t x = 0, y = 0;
  bool inverted = false, in_air = false;
  bool has_pressure = false;
  double pressure = 0.0;
  bool has_rotation = false;
  std::uint32_t rotation = 0;
  bool has_tilt_x = false;
  std::int32_t tilt_x = 0;
  bool has_tilt_y = false;
  std::int32_t tilt_y = 0;
  std::vector<std::int32_t> stylus_buttons;
  std::int64_t estimated_timestamp = 0;
  std::uint32_t processing_delay = 0;
};
struct Gamepad {
  std::uint32_t device_id = 0;
  std::vector<std::uint32_t> buttons_pressed;
  std::vector<std::pair<std::uint32_t, double>> axes_moved;
  std::int64_t estimated_timestamp = 0;
  std::uint32_t processing_delay = 0;
};
struct GamepadConnectionRequest {
  std::uint32_t device_id = 0;
  std::int32_t device_type = 0;
};
struct GamepadDisconnectionRequest {
  std::uint32_t device_id = 0;
};
struct WebauthnResponse {
  std::string id, response;
};
struct WebauthnClientCapability {
  std::uint32_t version = 0;
};
struct UseServerKeyboardLayoutRequest {
  bool enabled = false;
};
struct Empty {};

using Body = std::variant<Empty, Preferences, PointerMotion, PointerRelativeMotion, RequireCursorImages, PointerButton,
                          PointerAxis, KeyEvent, KeyboardLayoutUpdate, Touch, Stylus, Gamepad,
                          GamepadConnectionRequest, GamepadDisconnectionRequest, WebauthnResponse,
                          WebauthnClientCapability, UseServerKeyboardLayoutRequest>;

// One client envelope: the case and its body (Empty for none, LockOsSession
// and Idle). Build it with the helpers below, which pair them correctly.
struct ClientMessage {
  Case kind = Case::None;
  Body body;
};

ClientMessage make(Preferences m);
ClientMessage make(PointerMotion m);
ClientMessage make(PointerRelativeMotion m);
ClientMessage make(RequireCursorImages m);
ClientMessage make_button(bool press, PointerButton m);
ClientMessage make(PointerAxis m);
// `special`: a named key (102/103) rather than a character (100/101).
ClientMessage make_key(bool down, bool special, KeyEvent m);
ClientMessage make(KeyboardLayoutUpdate m);
ClientMessage make(Touch m);
ClientMessage make(Stylus m);
ClientMessage make(Gamepad m);
ClientMessage make(GamepadConnectionRequest m);
ClientMessage make(GamepadDisconnectionRequest m);
ClientMessage make(WebauthnResponse m);
ClientMessage make(WebauthnClientCapability m);
ClientMessage make(UseServerKeyboardLayoutRequest m);
ClientMessage make_lock_os_session();
ClientMessage make_idle();

// Stores the writer's queue delay where the message has a processing delay
// (button, axis, key, touch, stylus and gamepad events); others unchanged.
void set_processing_delay(ClientMessage &message, std::uint32_t delay_us);

// The exact encoded size of the envelope, and the envelope's bytes (empty
// for a message without a case).
std::size_t encoded_len(const ClientMessage &message);
std::vector<std::uint8_t> encode(const ClientMessage &message);

// The text form for log lines (protocol/message_text.h):
// "PointerMotionEvent(x: 10, y: 20, ...)"; typed key text reads "<hidden>".
std::string text_form(const ClientMessage &message);
std::string text_form(const ServerMessage &message);

// Drops the chosen message.
inline void clear(ClientMessage &message) { message = ClientMessage{}; }

}  // namespace zul::input::protocol
