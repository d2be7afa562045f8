// The keyboard component's operations in C++ (main-context thread only).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zul/zul-input-channel.h>
#include <zul/zul-keyboard.h>

#include "keys/keyboard_layout.hpp"
#include "keys/keys.hpp"
#include "keys/shortcut.hpp"

namespace zul::input::keyboard {

void set_input_channel(ZulKeyboard *self, ZulInputChannel *channel);

// Send with the current lock states; without a channel: a warning, nothing sent.
void send_key_press_event(ZulKeyboard *self, const keys::Key &key);
void send_key_release_event(ZulKeyboard *self, const keys::Key &key);
// Presses of every key in order, then releases in reverse; locks unknown.
void send_key_combination(ZulKeyboard *self, std::span<const keys::NamedKey> entries);
// The secure attention sequence, but for the modifiers in `held` (key
// names, "Control", "Alt"), which the server has down already: they stay
// down. Delete is always sent.
void send_sas(ZulKeyboard *self, std::span<const std::string> held = {});
void send_lock_os_session(ZulKeyboard *self);
// Stores a layout that differs from the stored one and announces it.
void send_keyboard_layout_update(ZulKeyboard *self, const keys::SystemKeyboardLayout &layout);
// Announces the stored layout again (nothing without a native identifier
// or a language).
void send_current_keyboard_layout(ZulKeyboard *self);
void set_caps_lock(ZulKeyboard *self, bool on);
void set_num_lock(ZulKeyboard *self, bool on);
void set_scroll_lock(ZulKeyboard *self, bool on);

// True: the key is still to be delivered; false: a shortcut consumed it.
bool process_key_press_event(ZulKeyboard *self, std::string_view name, keys::KeyboardLocation location);
bool process_key_release_event(ZulKeyboard *self, std::string_view name, keys::KeyboardLocation location);
// The keys of the first key map the held keys complete (any order).
std::optional<std::vector<keys::Key>> triggered_key_map(ZulKeyboard *self);

bool register_shortcut(ZulKeyboard *self, std::string_view accelerator, keys::ShortcutAction action);
bool unregister_shortcut(ZulKeyboard *self, keys::ShortcutAction action);

// The number of keys held (tests).
std::size_t pressed_count(ZulKeyboard *self);

}  // namespace zul::input::keyboard
