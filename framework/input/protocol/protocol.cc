/*
 * Turns ClientMessage values into protobuf-c messages to encode them, measure them or write them
 * as log text. The mapping lives in one place, with_envelope: it builds the C structs on the
 * stack, points them at the source message's strings and lists, and runs a callback while both are
 * alive. text_form, encoded_len and encode differ only in that callback, so they see the same
 * envelope for the same message. The make functions pair each body type with its case, and
 * with_envelope relies on that pairing when it reads the body.
 */
#include "protocol/protocol.h"

#include "protocol/message_text.h"

#include <zul/core/utf8.hpp>

namespace zul::input::protocol {
namespace {


// protobuf-c declares its string members as plain char pointers, so the const has to go; the
// callbacks here only read through them. The pointer is good only while the string lives and is
// not modified.
char *protocol_text(const std::string &text) { return const_cast<char *>(text.c_str()); }

// Envelope field of each case: the C struct member is set through the
// generated case enumeration, which carries the field number itself.
template <class C>
void protocol_set_case(Zul__Input__ClientMessage &envelope, Case kind, C **member_address, C *value) {
  // Case and member have to be set together: protobuf-c uses the case to decide which member of
  // the union to read. The template checks that value and member have the same type, but not that
  // the kind belongs to that member, so each caller must pass a matching pair.
  envelope.msg_case = static_cast<Zul__Input__ClientMessage__MsgCase>(kind);
  *member_address = value;
}

// Builds the protobuf-c form of `message` on the stack (borrowing its
// strings and lists) and hands the envelope to `use`.
template <class Use>
auto with_envelope(const ClientMessage &message, Use use) {
  // The INIT macros fill in the descriptor as well as the defaults. Packing, sizing and the text
  // form all walk that descriptor, so every struct built below starts from its macro.
  Zul__Input__ClientMessage envelope = ZUL__INPUT__CLIENT_MESSAGE__INIT;
  switch (message.kind) {
    // With no case set the envelope has nothing to write: it encodes to zero bytes and its text
    // form is "None".
    case Case::None: return use(envelope);
    case Case::Preferences: {
      // std::get throws std::bad_variant_access when the body is not the type the kind calls for.
      // A message built by hand with a mismatched pair fails here, in the sizing and text paths as
      // well as in encoding.
      const auto &m = std::get<Preferences>(message.body);
      Zul__Input__Preferences p = ZUL__INPUT__PREFERENCES__INIT;
      // The casts to the generated enumerations carry the number over unchanged; no range check is
      // made here.
      p.preferred_cursor_image_pixel_format =
          static_cast<Zul__Input__CursorImagePixelFormat>(m.preferred_cursor_image_pixel_format);
      p.preferred_stylus_buttons_mapping =
          static_cast<Zul__Input__Preferences__StylusButtonsMapping>(m.preferred_stylus_buttons_mapping);
      p.prefer_translation_key_injection_mode = m.prefer_translation_key_injection_mode;
      protocol_set_case(envelope, message.kind, &envelope.preferences, &p);
      // The callback runs inside the block because the envelope holds the address of p, which ends
      // at the closing brace. What it returns must therefore not point into the envelope.
      return use(envelope);
    }
    case Case::PointerMotionEvent: {
      const auto &m = std::get<PointerMotion>(message.body);
      Zul__Input__PointerMotionEvent p = ZUL__INPUT__POINTER_MOTION_EVENT__INIT;
      p.x = m.x;
      p.y = m.y;
      p.request_ack = m.request_ack;
      p.sequence_num = m.sequence_num;
      p.last_button_sequence_num = m.last_button_sequence_num;
      protocol_set_case(envelope, message.kind, &envelope.pointer_motion_event, &p);
      return use(envelope);
    }
    case Case::PointerRelativeMotionEvent: {
      const auto &m = std::get<PointerRelativeMotion>(message.body);
      Zul__Input__PointerRelativeMotionEvent p = ZUL__INPUT__POINTER_RELATIVE_MOTION_EVENT__INIT;
      p.dx = m.dx;
      p.dy = m.dy;
      protocol_set_case(envelope, message.kind, &envelope.pointer_relative_motion_event, &p);
      return use(envelope);
    }
    case Case::PointerRequireCursorImages: {
      const auto &m = std::get<RequireCursorImages>(message.body);
      Zul__Input__PointerRequireCursorImages p = ZUL__INPUT__POINTER_REQUIRE_CURSOR_IMAGES__INIT;
      p.n_ids = m.ids.size();
      // Plain numbers need no conversion, so the vector's own storage is lent out; the const_cast
      // only satisfies the C type. For an empty list the count is 0 and the pointer is not
      // followed.
      p.ids = const_cast<std::uint64_t *>(m.ids.data());
      p.required_pixel_format = static_cast<Zul__Input__CursorImagePixelFormat>(m.required_pixel_format);
      protocol_set_case(envelope, message.kind, &envelope.pointer_require_cursor_images, &p);
      return use(envelope);
    }
    case Case::PointerButtonPressEvent:
    case Case::PointerButtonReleaseEvent: {
      const auto &m = std::get<PointerButton>(message.body);
      // Press and release share one layout.
      static_assert(sizeof(Zul__Input__PointerButtonPressEvent) == sizeof(Zul__Input__PointerButtonReleaseEvent));
      // Both structs are declared ahead of the branch, since the chosen one has to live until the
      // callback has returned.
      Zul__Input__PointerButtonPressEvent press = ZUL__INPUT__POINTER_BUTTON_PRESS_EVENT__INIT;
      Zul__Input__PointerButtonReleaseEvent release = ZUL__INPUT__POINTER_BUTTON_RELEASE_EVENT__INIT;
      // Press and release are distinct C types with equal member names, so a generic lambda is
      // compiled once for each and a new member needs adding in one place only.
      auto fill = [&m](auto &p) {
        p.button = m.button;
        p.update_position = m.update_position;
        p.x = m.x;
        p.y = m.y;
        p.sequence_num = m.sequence_num;
        p.estimated_timestamp = m.estimated_timestamp;
        p.processing_delay = m.processing_delay;
      };
      if (message.kind == Case::PointerButtonPressEvent) {
        fill(press);
        protocol_set_case(envelope, message.kind, &envelope.pointer_button_press_event, &press);
      } else {
        fill(release);
        protocol_set_case(envelope, message.kind, &envelope.pointer_button_release_event, &release);
      }
      return use(envelope);
    }
    case Case::PointerAxisEvent: {
      const auto &m = std::get<PointerAxis>(message.body);
      Zul__Input__PointerAxisEvent p = ZUL__INPUT__POINTER_AXIS_EVENT__INIT;
      p.axis = static_cast<Zul__Input__PointerAxis>(m.axis);
      p.value = m.value;
      p.estimated_timestamp = m.estimated_timestamp;
      p.processing_delay = m.processing_delay;
      protocol_set_case(envelope, message.kind, &envelope.pointer_axis_event, &p);
      return use(envelope);
    }
    case Case::KeyDownEvent:
    case Case::KeyUpEvent:
    case Case::SpecialKeyDownEvent:
    case Case::SpecialKeyUpEvent: {
      const auto &m = std::get<KeyEvent>(message.body);
      // A repeated message field is an array of pointers in protobuf-c, hence two vectors: one
      // owns the structs, the other holds their addresses. The first gets its full size up front,
      // because growing it while addresses are being taken would move the structs and leave the
      // earlier pointers dangling.
      std::vector<Zul__Input__LockState> locks(m.locks.size());
      std::vector<Zul__Input__LockState *> lock_pointers;
      for (std::size_t i = 0; i < m.locks.size(); ++i) {
        // The vector's elements start out zeroed, without a descriptor, so each needs the macro
        // before its members are set.
        locks[i] = ZUL__INPUT__LOCK_STATE__INIT;
        locks[i].key = static_cast<Zul__Input__LockKey>(m.locks[i].key);
        locks[i].active = m.locks[i].active;
        lock_pointers.push_back(&locks[i]);
      }
      // Declared outside the if because its address goes into the event and must outlast that
      // block; it stays unused when the message has no physical key.
      Zul__Input__PhysicalKey physical = ZUL__INPUT__PHYSICAL_KEY__INIT;
      if (m.physical_key) {
        physical.name = protocol_text(m.physical_key->name);
        physical.code_windows = m.physical_key->code_windows;
        physical.code_linux = m.physical_key->code_linux;
        physical.code_macos = m.physical_key->code_macos;
      }
      // The four key events share one layout, the text being field 1.
      auto fill = [&](auto &p, char *&text) {
        // The text member is named character in two of the structs and key_name in the other two,
        // so the caller passes a reference to the right one.
        text = protocol_text(m.text);
        p.location = static_cast<Zul__Input__KeyLocation>(m.location);
        p.n_locks = lock_pointers.size();
        p.locks = lock_pointers.data();
        // A null pointer marks the sub-message as absent: it is left out of the encoding, where a
        // default PhysicalKey would be sent as a present but empty one.
        p.physical_key = m.physical_key ? &physical : nullptr;
        p.estimated_timestamp = m.estimated_timestamp;
        p.processing_delay = m.processing_delay;
      };
      // All four are built ahead of the inner switch so that the one chosen is still alive at the
      // shared return below it.
      Zul__Input__KeyDownEvent down = ZUL__INPUT__KEY_DOWN_EVENT__INIT;
      Zul__Input__KeyUpEvent up = ZUL__INPUT__KEY_UP_EVENT__INIT;
      Zul__Input__SpecialKeyDownEvent special_down = ZUL__INPUT__SPECIAL_KEY_DOWN_EVENT__INIT;
      Zul__Input__SpecialKeyUpEvent special_up = ZUL__INPUT__SPECIAL_KEY_UP_EVENT__INIT;
      switch (message.kind) {
        case Case::KeyDownEvent:
          fill(down, down.character);
          protocol_set_case(envelope, message.kind, &envelope.key_down_event, &down);
          break;
        case Case::KeyUpEvent:
          fill(up, up.character);
          protocol_set_case(envelope, message.kind, &envelope.key_up_event, &up);
          break;
        case Case::SpecialKeyDownEvent:
          fill(special_down, special_down.key_name);
          protocol_set_case(envelope, message.kind, &envelope.special_key_down_event, &special_down);
          break;
        // Can only be SpecialKeyUpEvent, as the outer labels let in just four kinds. A kind added
        // to those labels needs its own case here, or it would be sent as a special key release.
        default:
          fill(special_up, special_up.key_name);
          protocol_set_case(envelope, message.kind, &envelope.special_key_up_event, &special_up);
          break;
      }
      return use(envelope);
    }
    case Case::KeyboardLayoutUpdateEvent: {
      const auto &m = std::get<KeyboardLayoutUpdate>(message.body);
      Zul__Input__KeyboardLayoutUpdateEvent p = ZUL__INPUT__KEYBOARD_LAYOUT_UPDATE_EVENT__INIT;
      p.keyboard_type = static_cast<Zul__Input__ProtocolKeyboardType>(m.keyboard_type);
      // These pointers borrow from the message; no text is copied for any of the layout strings.
      p.deprecated_native_layout_identifier = protocol_text(m.deprecated_native_layout_identifier);
      p.language_code = protocol_text(m.language_code);
      p.country_code = protocol_text(m.country_code);
      p.script_tag = protocol_text(m.script_tag);
      p.native_layout_identifier_windows = protocol_text(m.native_layout_identifier_windows);
      p.native_layout_identifier_linux = protocol_text(m.native_layout_identifier_linux);
      p.native_layout_identifier_macos = protocol_text(m.native_layout_identifier_macos);
      protocol_set_case(envelope, message.kind, &envelope.keyboard_layout_update_event, &p);
      return use(envelope);
    }
    case Case::TouchEvent: {
      const auto &m = std::get<Touch>(message.body);
      // Sized before the loop for the same reason as the lock states: three touches give three
      // structs that stay in place and three pointers to them, in the order of the message.
      std::vector<Zul__Input__SingleTouch> touches(m.touches.size());
      std::vector<Zul__Input__SingleTouch *> pointers;
      for (std::size_t i = 0; i < m.touches.size(); ++i) {
        const SingleTouch &t = m.touches[i];
        Zul__Input__SingleTouch &o = touches[i];
        o = ZUL__INPUT__SINGLE_TOUCH__INIT;
        o.id = t.id;
        o.x = t.x;
        o.y = t.y;
        o.status = static_cast<Zul__Input__TouchStatus>(t.status);
        o.top = t.top;
        o.bottom = t.bottom;
        o.left = t.left;
        o.right = t.right;
        // Flag and value are copied independently, so the pressure number goes into the struct
        // even when the flag is false.
        o.has_pressure = t.has_pressure;
        o.pressure = t.pressure;
        pointers.push_back(&o);
      }
      Zul__Input__TouchEvent p = ZUL__INPUT__TOUCH_EVENT__INIT;
      p.group_id = m.group_id;
      p.n_touches = pointers.size();
      p.touches = pointers.data();
      p.estimated_timestamp = m.estimated_timestamp;
      p.processing_delay = m.processing_delay;
      protocol_set_case(envelope, message.kind, &envelope.touch_event, &p);
      return use(envelope);
    }
    case Case::StylusEvent: {
      const auto &m = std::get<Stylus>(message.body);
      // Repeated enumerations are stored as values, not pointers, so one vector does. It is a
      // converted copy, since the source holds std::int32_t and its storage cannot be lent out as
      // an array of another type. As no element addresses are kept, it may grow by push_back.
      std::vector<Zul__Input__StylusButton> buttons;
      for (std::int32_t b : m.stylus_buttons) buttons.push_back(static_cast<Zul__Input__StylusButton>(b));
      Zul__Input__StylusEvent p = ZUL__INPUT__STYLUS_EVENT__INIT;
      p.pointer_id = m.pointer_id;
      p.x = m.x;
      p.y = m.y;
      p.inverted = m.inverted;
      p.in_air = m.in_air;
      p.has_pressure = m.has_pressure;
      p.pressure = m.pressure;
      p.has_rotation = m.has_rotation;
      p.rotation = m.rotation;
      p.has_tilt_x = m.has_tilt_x;
      p.tilt_x = m.tilt_x;
      p.has_tilt_y = m.has_tilt_y;
      p.tilt_y = m.tilt_y;
      p.n_stylus_buttons = buttons.size();
      p.stylus_buttons = buttons.data();
      p.estimated_timestamp = m.estimated_timestamp;
      p.processing_delay = m.processing_delay;
      protocol_set_case(envelope, message.kind, &envelope.stylus_event, &p);
      return use(envelope);
    }
    case Case::GamepadEvent: {
      const auto &m = std::get<Gamepad>(message.body);
      // Buttons and axes each follow the struct-plus-pointer pattern with the final size set
      // first. Both pairs of vectors must stay in this block's scope until the callback returns.
      std::vector<Zul__Input__GamepadButton> buttons(m.buttons_pressed.size());
      std::vector<Zul__Input__GamepadButton *> button_pointers;
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        buttons[i] = ZUL__INPUT__GAMEPAD_BUTTON__INIT;
        buttons[i].button_id = m.buttons_pressed[i];
        button_pointers.push_back(&buttons[i]);
      }
      std::vector<Zul__Input__GamepadAxis> axes(m.axes_moved.size());
      std::vector<Zul__Input__GamepadAxis *> axis_pointers;
      for (std::size_t i = 0; i < axes.size(); ++i) {
        axes[i] = ZUL__INPUT__GAMEPAD_AXIS__INIT;
        // An axis arrives as a pair: first is its id, second its value.
        axes[i].axis_id = m.axes_moved[i].first;
        axes[i].value = m.axes_moved[i].second;
        axis_pointers.push_back(&axes[i]);
      }
      Zul__Input__GamepadEvent p = ZUL__INPUT__GAMEPAD_EVENT__INIT;
      p.device_id = m.device_id;
      p.n_buttons_pressed = button_pointers.size();
      p.buttons_pressed = button_pointers.data();
      p.n_axes_moved = axis_pointers.size();
      p.axes_moved = axis_pointers.data();
      p.estimated_timestamp = m.estimated_timestamp;
      p.processing_delay = m.processing_delay;
      protocol_set_case(envelope, message.kind, &envelope.gamepad_event, &p);
      return use(envelope);
    }
    case Case::GamepadConnectionRequest: {
      const auto &m = std::get<GamepadConnectionRequest>(message.body);
      Zul__Input__GamepadConnectionRequest p = ZUL__INPUT__GAMEPAD_CONNECTION_REQUEST__INIT;
      p.device_id = m.device_id;
      p.device_type = static_cast<Zul__Input__GamepadType>(m.device_type);
      protocol_set_case(envelope, message.kind, &envelope.gamepad_connection_request, &p);
      return use(envelope);
    }
    case Case::GamepadDisconnectionRequest: {
      const auto &m = std::get<GamepadDisconnectionRequest>(message.body);
      Zul__Input__GamepadDisconnectionRequest p = ZUL__INPUT__GAMEPAD_DISCONNECTION_REQUEST__INIT;
      p.device_id = m.device_id;
      protocol_set_case(envelope, message.kind, &envelope.gamepad_disconnection_request, &p);
      return use(envelope);
    }
    case Case::WebauthnResponse: {
      const auto &m = std::get<WebauthnResponse>(message.body);
      Zul__Input__WebauthnResponse p = ZUL__INPUT__WEBAUTHN_RESPONSE__INIT;
      p.id = protocol_text(m.id);
      // Encoding writes this document in full, while the text form of the same message shows it as
      // "<hidden>".
      p.response = protocol_text(m.response);
      protocol_set_case(envelope, message.kind, &envelope.webauthn_response, &p);
      return use(envelope);
    }
    case Case::WebauthnClientCapability: {
      const auto &m = std::get<WebauthnClientCapability>(message.body);
      Zul__Input__WebauthnClientCapability p = ZUL__INPUT__WEBAUTHN_CLIENT_CAPABILITY__INIT;
      p.version = m.version;
      protocol_set_case(envelope, message.kind, &envelope.webauthn_client_capability, &p);
      return use(envelope);
    }
    case Case::UseServerKeyboardLayoutRequest: {
      const auto &m = std::get<UseServerKeyboardLayoutRequest>(message.body);
      Zul__Input__UseServerKeyboardLayoutRequest p = ZUL__INPUT__USE_SERVER_KEYBOARD_LAYOUT_REQUEST__INIT;
      p.enabled = m.enabled;
      protocol_set_case(envelope, message.kind, &envelope.use_server_keyboard_layout_request, &p);
      return use(envelope);
    }
    case Case::LockOsSession: {
      // There are no members to fill, but the struct must still be present: the envelope then
      // encodes as a field tag with length zero, which is how the receiver tells this message from
      // an empty envelope.
      Zul__Input__LockOsSession p = ZUL__INPUT__LOCK_OS_SESSION__INIT;
      protocol_set_case(envelope, message.kind, &envelope.lock_os_session, &p);
      return use(envelope);
    }
    // Carries only its case, like LockOsSession, so its encoding is not empty either.
    case Case::Idle: {
      Zul__Input__Idle p = ZUL__INPUT__IDLE__INIT;
      protocol_set_case(envelope, message.kind, &envelope.idle, &p);
      return use(envelope);
    }
  }
  // Reached only by a kind without a label above, such as a number cast to Case. It is handled
  // like None: the callback gets an envelope with no case, and nothing is thrown.
  return use(envelope);
}

// Takes the body by value and moves it on, so strings and lists given to the make functions as
// temporaries are not copied. The pairing of kind and body is not checked; a wrong one shows up
// only later, in with_envelope.
ClientMessage protocol_make(Case kind, Body body) { return ClientMessage{kind, std::move(body)}; }

}  // namespace

// Looks the name up in the generated descriptor, so the match is exact and case-sensitive, on the
// name as the schema spells it. An unknown name gives no value.
std::optional<std::int32_t> input_service_from_str_name(std::string_view name) {
  // The lookup takes a C string and would stop at a NUL, so a valid name followed by NUL and more
  // text would otherwise be accepted as that name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in NUL, so the lookup needs this copy.
  const std::string text(name);
  if (const ProtobufCEnumValue *v =
          protobuf_c_enum_descriptor_get_value_by_name(&zul__input__input_service__descriptor, text.c_str()))
    return v->value;
  return std::nullopt;
}

// Works because a Case value is the field number in the envelope. The name returned belongs to the
// static descriptor, so the caller does not free it, and it is the same name the text form puts
// before the parentheses.
const char *case_name(Case c) noexcept {
  const ProtobufCFieldDescriptor *field = protobuf_c_message_descriptor_get_field(
      &zul__input__client_message__descriptor, static_cast<unsigned>(c));
  if (field == nullptr || field->type != PROTOBUF_C_TYPE_MESSAGE) return "None";
  return static_cast<const ProtobufCMessageDescriptor *>(field->descriptor)->short_name;
}

std::string text_form(const ClientMessage &message) {
  return with_envelope(message, [](const Zul__Input__ClientMessage &envelope) { return envelope_text(envelope.base); });
}

// A server message is already in protobuf-c form, so it is walked directly with nothing to build.
std::string text_form(const ServerMessage &message) { return envelope_text(message.base); }

// For a body type that serves one case, the argument's type alone selects the case through
// overloading.
ClientMessage make(Preferences m) { return protocol_make(Case::Preferences, std::move(m)); }
ClientMessage make(PointerMotion m) { return protocol_make(Case::PointerMotionEvent, std::move(m)); }
ClientMessage make(PointerRelativeMotion m) { return protocol_make(Case::PointerRelativeMotionEvent, std::move(m)); }
ClientMessage make(RequireCursorImages m) { return protocol_make(Case::PointerRequireCursorImages, std::move(m)); }
// PointerButton serves two cases, so its type cannot pick one and the flag does.
ClientMessage make_button(bool press, PointerButton m) {
  return protocol_make(press ? Case::PointerButtonPressEvent : Case::PointerButtonReleaseEvent, std::move(m));
}
ClientMessage make(PointerAxis m) { return protocol_make(Case::PointerAxisEvent, std::move(m)); }
// One KeyEvent type stands for four cases, told apart by the two flags: down false with special
// true gives SpecialKeyUpEvent. The flag special also decides whether the event's text is sent as
// a key name or as a character.
ClientMessage make_key(bool down, bool special, KeyEvent m) {
  const Case kind = special ? (down ? Case::SpecialKeyDownEvent : Case::SpecialKeyUpEvent)
                            : (down ? Case::KeyDownEvent : Case::KeyUpEvent);
  return protocol_make(kind, std::move(m));
}
ClientMessage make(KeyboardLayoutUpdate m) { return protocol_make(Case::KeyboardLayoutUpdateEvent, std::move(m)); }
ClientMessage make(Touch m) { return protocol_make(Case::TouchEvent, std::move(m)); }
ClientMessage make(Stylus m) { return protocol_make(Case::StylusEvent, std::move(m)); }
ClientMessage make(Gamepad m) { return protocol_make(Case::GamepadEvent, std::move(m)); }
ClientMessage make(GamepadConnectionRequest m) { return protocol_make(Case::GamepadConnectionRequest, std::move(m)); }
ClientMessage make(GamepadDisconnectionRequest m) {
  return protocol_make(Case::GamepadDisconnectionRequest, std::move(m));
}
ClientMessage make(WebauthnResponse m) { return protocol_make(Case::WebauthnResponse, std::move(m)); }
ClientMessage make(WebauthnClientCapability m) { return protocol_make(Case::WebauthnClientCapability, std::move(m)); }
ClientMessage make(UseServerKeyboardLayoutRequest m) {
  return protocol_make(Case::UseServerKeyboardLayoutRequest, std::move(m));
}
// The Empty body fills the variant; with_envelope does not read it for this case or for Idle.
ClientMessage make_lock_os_session() { return protocol_make(Case::LockOsSession, Empty{}); }
ClientMessage make_idle() { return protocol_make(Case::Idle, Empty{}); }

// Changes the stored message, so it has to run before encode or encoded_len for the delay to
// count; bytes already encoded keep the old value. Messages whose body has no delay to set, such
// as pointer motion, are left as they are without an error.
void set_processing_delay(ClientMessage &message, std::uint32_t delay_us) {
  std::visit(
      [delay_us](auto &body) {
        using T = std::decay_t<decltype(body)>;
        // The test is made at compile time because the lambda is instantiated for every body type,
        // and the assignment would not compile for one without the member. The decay above strips
        // the reference, without which no comparison would match. A new body type with a delay
        // must be added to this list, or its delay stays unset.
        if constexpr (std::is_same_v<T, PointerButton> || std::is_same_v<T, PointerAxis> ||
                      std::is_same_v<T, KeyEvent> || std::is_same_v<T, Touch> || std::is_same_v<T, Stylus> ||
                      std::is_same_v<T, Gamepad>)
          body.processing_delay = delay_us;
      },
      message.body);
}

// Builds the envelope but writes no bytes; the result equals the size of what encode returns for
// the same unchanged message.
std::size_t encoded_len(const ClientMessage &message) {
  return with_envelope(message, [](const Zul__Input__ClientMessage &envelope) {
    return protobuf_c_message_get_packed_size(&envelope.base);
  });
}

std::vector<std::uint8_t> encode(const ClientMessage &message) {
  return with_envelope(message, [](const Zul__Input__ClientMessage &envelope) {
    // protobuf_c_message_pack takes no buffer length and writes as many bytes as the size call
    // reports. Measuring and packing the same envelope within one callback keeps the two in step.
    std::vector<std::uint8_t> out(protobuf_c_message_get_packed_size(&envelope.base));
    // A message of kind None has size zero, and an empty vector may have a null data pointer, so
    // packing is skipped and the empty vector is returned.
    if (!out.empty()) protobuf_c_message_pack(&envelope.base, out.data());
    return out;
  });
}

}  // namespace zul::input::protocol
