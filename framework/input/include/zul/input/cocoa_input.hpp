// The native event translator behind a display view's C face
// (<zul/zul-cocoa-input.h>): the keyboard half and the pointer half of one
// connection, in a reference-counted cell that each call takes exclusively.
#pragma once

#include <functional>
#include <memory>

#include <zul/input/native_input.hpp>
#include <zul/seamless/conn_state.hpp>
#include <zul/zul-cocoa-input.h>

#include "keys/native_keyboard.hpp"

namespace zul::input {

struct CocoaInputConfig {
  keys::NativeKeyboard::Sink keyboard_sink;
  NativePointerInput::Sink pointer_sink;
  std::shared_ptr<keys::KeyLayoutService> layout;
  std::shared_ptr<RelativePointerPlatform> platform;  // null: relative mode unavailable
  std::shared_ptr<std::atomic<bool>> raw_key_injection;
  // Reads the platform's keyboard layout again: when a view of the
  // connection takes the focus (before the keys held are synchronised), and
  // before a key that may find the layout read earlier out of date (see
  // cocoa_input_note_key_layout).
  std::function<void()> read_layout;
  // Where shortcut callbacks run (the viewer's main context; null: the
  // framework's main context).
  GMainContext *shortcut_context = nullptr;
};

// A new translator with one reference (the display view's).
ZulCocoaInput *cocoa_input_new(CocoaInputConfig config);
// Another reference (each display view of the connection holds one).
ZulCocoaInput *cocoa_input_ref(ZulCocoaInput *input);
// The seamless windows' input over the translator (keys sent, scroll steps
// computed as a display view's are); holds a reference to it.
std::shared_ptr<zul::seamless::SeamlessInput> cocoa_seamless_input_new(ZulCocoaInput *input);
// The translator's halves, for the connection proxy's settings.
keys::NativeKeyboard &cocoa_input_keyboard(ZulCocoaInput *input);
NativePointerInput &cocoa_input_pointer(ZulCocoaInput *input);
// Before a key event: the keyboard group (the layout of a multi-layout
// keymap) it was typed in and whether it is a dead key. The layout is read
// again when the group is not the one of the last key (the user switched
// layouts while the view had the focus: the server must hear the new layout
// and dead keys compose with it), and at every dead key (the keymap may have
// been replaced in place, which the group does not show; only the layout
// read here composes a dead key with the next one).
void cocoa_input_note_key_layout(ZulCocoaInput *input, int group, bool dead_key);

}  // namespace zul::input
