#include "keys/native_keyboard.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

namespace zul::input::keys {

namespace {

constexpr std::string_view kNativeInputTarget = "ZUL:cocoa-input";

constexpr auto kNativeOptionKeyModeTexts = zul::enum_texts<OptionKeyMode>({
    {OptionKeyMode::Local, "Local"},
    {OptionKeyMode::Alt, "Alt"},
});
static_assert(kNativeOptionKeyModeTexts.covers(OptionKeyMode::Local, OptionKeyMode::Alt));

constexpr auto kNativeCommandKeyModeTexts = zul::enum_texts<CommandKeyMode>({
    {CommandKeyMode::Control, "Control"},
    {CommandKeyMode::Meta, "Meta"},
});
static_assert(kNativeCommandKeyModeTexts.covers(CommandKeyMode::Control, CommandKeyMode::Meta));

bool is_modifier_code(VKeyCode code) noexcept { return code >= 54 && code <= 63; }

// The translation call's modifier state from the native flags.
std::uint32_t native_modifier_state(std::uint64_t flags) noexcept {
  std::uint32_t state = 0;
  if (flags & (1u << 20)) state |= KeyLayoutService::kCommandState;
  if (flags & (1u << 17)) state |= KeyLayoutService::kShiftState;
  if (flags & (1u << 16)) state |= KeyLayoutService::kCapsLockState;
  if (flags & (1u << 19)) state |= KeyLayoutService::kOptionState;
  if (flags & (1u << 18)) state |= KeyLayoutService::kControlState;
  return state;
}

// The modifier bit a modifier key's change is read from.
std::uint32_t native_modifier_bit(VKeyCode code) noexcept {
  switch (code) {
    case 54:
    case 55: return Modifiers::COMMAND;
    case 56:
    case 60: return Modifiers::SHIFT;
    case 57: return Modifiers::CAPS_LOCK;
    case 58:
    case 61: return Modifiers::OPTION;
    case 59:
    case 62: return Modifiers::CONTROL;
    default: return Modifiers::FUNCTION;  // 63
  }
}

// The characters of a UTF-8 text, one string each (invalid bytes one each).
std::vector<std::string> native_characters(std::string_view text) {
  std::vector<std::string> out;
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const char *next = g_utf8_find_next_char(p, end);
    if (next == nullptr || next > end) next = end;
    out.emplace_back(p, next);
    p = next;
  }
  return out;
}

// Caps Lock, and the language keys (Hangul, Hanja), whose press and release
// go out together, at one event.
bool sends_pair(VKeyCode code) noexcept { return code == 57 || code == 102 || code == 104; }

bool native_all_letters(std::string_view text) {
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char *p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    const bool ascii_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ascii_letter && !(c >= 0xAA && g_unichar_isalpha(c))) return false;
  }
  return true;
}

// Modifiers a remote takes as a command of their own when they go down
// and up with no other key between: Alt opens a Windows program's menu bar
// (and the next key typed goes to it), the Windows key the Start menu (a
// Linux desktop's overview).
bool taps_as_command(const Key &key) {
  return key.is_special && (key.name == "Alt" || key.name == "OS" || key.name == "Meta");
}

// For a message that presses a key on the server: whether that key is one
// of those. None for any other message. The secure attention sequence
// presses Control, Alt and Delete.
std::optional<bool> press_taps_as_command(const KeyboardMessage &message) {
  if (const auto *press = std::get_if<KeyPressMessage>(&message)) return taps_as_command(press->key);
  if (std::holds_alternative<SasMessage>(message)) return false;
  return std::nullopt;
}

Key native_key(std::string name, KeyboardLocation location, bool special, std::uint32_t code = KEYCODE_INVALID) {
  Key k;
  k.name = std::move(name);
  k.location = location;
  k.physical_key_code = code;
  k.is_special = special;
  return k;
}

}  // namespace

bool operator==(const KeyboardMessage &a, const KeyboardMessage &b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto &x) {
        using T = std::decay_t<decltype(x)>;
        const T &y = std::get<T>(b);
        if constexpr (std::is_same_v<T, KeyPressMessage> || std::is_same_v<T, KeyReleaseMessage>)
          return x.key == y.key;
        else if constexpr (std::is_same_v<T, CapsLockStateMessage>)
          return x.on == y.on && x.num_lock == y.num_lock;
        else if constexpr (std::is_same_v<T, LayoutUpdateMessage>)
          return x.layout == y.layout;
        else
          return true;
      },
      a);
}

NativeKeyboard::NativeKeyboard(Sink sink, std::shared_ptr<KeyLayoutService> layout,
                               std::shared_ptr<std::atomic<bool>> raw_key_injection)
    : sink_(std::move(sink)), layout_(std::move(layout)), raw_key_injection_(std::move(raw_key_injection)) {
  if (!raw_key_injection_) raw_key_injection_ = std::make_shared<std::atomic<bool>>(false);
}

wuk::Result<wuk::Ok, std::string> NativeKeyboard::send(KeyboardMessage message) {
  const auto taps = press_taps_as_command(message);
  auto sent = sink_(std::move(message));
  if (sent.is_ok() && taps) last_press_taps_as_command_ = *taps;
  return sent;
}

void NativeKeyboard::queue(KeyboardMessage message, const char *failure_text) {
  auto sent = send(std::move(message));
  if (sent.is_err()) {
    if (failure_text)
      ZUL_LOG_WARN(kNativeInputTarget, "{}: {}", failure_text, sent.error());
    else
      ZUL_LOG_WARN(kNativeInputTarget, "Unable to send keyboard event: {}", sent.error());
  }
}

void NativeKeyboard::set_option_key_mode(OptionKeyMode mode) {
  option_mode_ = mode;
  ZUL_LOG_INFO(kNativeInputTarget, "Option key mode set to '{}'", kNativeOptionKeyModeTexts.text(mode, "Alt"));
}

void NativeKeyboard::set_command_key_mode(CommandKeyMode mode) {
  command_mode_ = mode;
  ZUL_LOG_INFO(kNativeInputTarget, "Command key mode set to '{}'", kNativeCommandKeyModeTexts.text(mode, "Meta"));
}

void NativeKeyboard::send_sas() {
  // Read from the keys whose press reached the server and whose release has
  // not: a focus loss released them there and forgot them here, so that a
  // key held then is pressed again with the sequence rather than left out.
  SasMessage sas;
  for (const auto &entry : pressed_) {
    if (sent_down_.count(entry->key.code) == 0) continue;
    if (auto key = release_key(*entry); key && key->is_special) sas.held.push_back(key->name);
  }
  for (const auto &key : simulated_) sas.held.push_back(key.name);
  queue(std::move(sas));
}
void NativeKeyboard::send_lock_session() { queue(LockSessionMessage{}); }

void NativeKeyboard::inject_key_press(std::string name, bool special, KeyboardLocation location) {
  queue(KeyPressMessage{native_key(std::move(name), location, special)});
}

void NativeKeyboard::inject_key_release(std::string name, bool special, KeyboardLocation location) {
  queue(KeyReleaseMessage{native_key(std::move(name), location, special)});
}

std::optional<SpecialKey> NativeKeyboard::special_of(VKeyCode code) const {
  auto special = keyname_and_location(code);
  if (special && command_mode_ == CommandKeyMode::Control && (code == 54 || code == 55)) special->name = "Control";
  return special;
}

std::optional<std::string> NativeKeyboard::chosen_text(const PressedNativeKey &key) const {
  const Modifiers m = key.modifiers;
  const bool ignoring = m.intersects(Modifiers::CONTROL | Modifiers::COMMAND) ||
                        (m.intersects(Modifiers::OPTION) && option_mode_ == OptionKeyMode::Alt);
  return ignoring ? key.characters_ignoring_modifiers : key.characters;
}

KeyboardLocation NativeKeyboard::character_location(const PressedNativeKey &key) const {
  return key.numeric_pad && key.code != 81 ? KeyboardLocation::Numpad : KeyboardLocation::Standard;
}

void NativeKeyboard::release_simulated_keys() {
  std::vector<Key> keys = std::move(simulated_);
  simulated_.clear();
  for (auto &k : keys) queue(KeyReleaseMessage{std::move(k)});
}

void NativeKeyboard::press_simulated_modifiers(Modifiers m) {
  struct Row {
    bool when;
    const char *name;
    const char *physical;
  } rows[] = {
      {m.intersects(Modifiers::CONTROL) ||
           (m.intersects(Modifiers::COMMAND) && command_mode_ == CommandKeyMode::Control),
       "Control", "ControlLeft"},
      {m.intersects(Modifiers::OPTION), "Alt", "AltLeft"},
      {m.intersects(Modifiers::COMMAND) && command_mode_ == CommandKeyMode::Meta, "OS", "MetaLeft"},
      {m.intersects(Modifiers::SHIFT), "Shift", "ShiftLeft"},
  };
  for (const auto &row : rows) {
    if (!row.when) continue;
    Key k = native_key(row.name, KeyboardLocation::Left, true, hardware_code(row.physical).value_or(KEYCODE_INVALID));
    simulated_.push_back(k);
    queue(KeyPressMessage{std::move(k)}, "Unable to send keyboard event for ephemeral modifier");
  }
}

void NativeKeyboard::sync_pressed_keys() {
  ZUL_LOG_DEBUG(kNativeInputTarget, "Update of pressed keys triggered");
  std::vector<std::shared_ptr<Pressed>> kept;
  for (auto &entry : pressed_) {
    const VKeyCode code = entry->key.code;
    bool down = layout_->is_key_currently_pressed(code);
    if (!down) {
      if (auto twin = left_twin(code)) down = layout_->is_key_currently_pressed(*twin);
    }
    if (down) {
      kept.push_back(entry);
      continue;
    }
    queue_release(*entry);
    synced_releases_.insert(code);
    sent_down_.erase(code);
    sent_text_.erase(code);
  }
  pressed_ = std::move(kept);
}

std::optional<Key> NativeKeyboard::release_key(const Pressed &entry) const {
  const VKeyCode code = entry.key.code;
  if (auto special = special_of(code)) return native_key(std::string(special->name), special->location, true, code);
  const auto sent = sent_text_.find(code);
  auto text = sent != sent_text_.end() ? std::optional<std::string>(sent->second) : chosen_text(entry.key);
  if (!text) return std::nullopt;
  return native_key(std::move(*text), character_location(entry.key), false, code);
}

void NativeKeyboard::queue_release(const Pressed &entry) {
  auto key = release_key(entry);
  if (!key) {
    ZUL_LOG_WARN(kNativeInputTarget, "Unable to get keyname and location from pressed key");
    return;
  }
  queue(KeyReleaseMessage{std::move(*key)});
}

// Alt+Tab, Alt+F4 or a Windows-key shortcut the local desktop takes: the
// modifier's press reached the server, the key that made the shortcut did
// not, and the focus loss's release would follow the press with nothing
// between: a Windows remote takes that for a tap of Alt (its menu bar
// opens and the next key typed on return goes there) or of the Windows key
// (the Start menu opens), and a Linux desktop's overview opens on a tap of
// Super. A Control key pressed and released before the releases makes it
// a chord that does nothing, as remote-desktop clients do; the press itself
// was not held back, so Alt+click and an Alt held while the window keeps
// the focus reach the remote as they happen, and a tap made here on
// purpose (its release coming here) is still a tap. The side of Control
// not held already is used; with both held the modifier is in a Control
// chord and needs nothing.
void NativeKeyboard::break_lone_modifier_tap(const std::vector<std::shared_ptr<Pressed>> &held) {
  bool lone = false, control_left = false, control_right = false;
  const auto note_control = [&](const Key &key) {
    if (!key.is_special || key.name != "Control") return;
    (key.location == KeyboardLocation::Right ? control_right : control_left) = true;
  };
  for (const auto &entry : held) {
    if (sent_down_.count(entry->key.code) == 0) continue;
    const auto key = release_key(*entry);
    if (!key) continue;
    lone = lone || taps_as_command(*key);
    note_control(*key);
  }
  for (const auto &key : simulated_) note_control(key);
  if (!lone || (control_left && control_right)) return;
  const bool right = control_left;
  const std::uint32_t code = raw_key_injection_->load()
                                 ? hardware_code(right ? "ControlRight" : "ControlLeft").value_or(KEYCODE_INVALID)
                                 : KEYCODE_INVALID;
  const Key control = native_key("Control", right ? KeyboardLocation::Right : KeyboardLocation::Left, true, code);
  queue(KeyPressMessage{control});
  queue(KeyReleaseMessage{control});
}

void NativeKeyboard::release_all_keys() {
  // Released whether or not the key is still down: its release, when it
  // comes, goes to the window that has the keyboard now.
  std::vector<std::shared_ptr<Pressed>> held = std::move(pressed_);
  pressed_.clear();
  if (last_press_taps_as_command_) break_lone_modifier_tap(held);
  last_press_taps_as_command_ = false;
  synced_releases_.clear();
  const std::set<VKeyCode> sent_down = std::move(sent_down_);
  sent_down_.clear();
  consumed_.clear();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    const VKeyCode code = (*it)->key.code;
    layout_->note_key_event(code, false);
    // As at a key's own release: one whose press never went out (a dead
    // key waiting for its next key, a key with nothing to send) has no
    // release either, which the server would get as an up it never saw go
    // down.
    if (sent_down.count(code) == 0 && !sends_pair(code)) continue;
    queue_release(**it);
  }
  release_simulated_keys();
  pressed_characters_.clear();
  sent_text_.clear();
  dead_completed_.clear();
  dead_key_state_ = 0;
}

void NativeKeyboard::sync_keyboard_layout() {
  auto layout = SystemKeyboardLayout::update(*layout_, last_layout_);
  if (!layout) return;
  last_layout_ = *layout;
  queue(LayoutUpdateMessage{std::move(*layout)}, "Unable to send sync keyboard layout message");
}

std::string NativeKeyboard::translate_current(const NativeKeyEvent &event, bool key_down, std::uint32_t &state) {
  const auto action = !key_down              ? KeyLayoutService::Action::Up
                      : event.is_repeat      ? KeyLayoutService::Action::AutoKey
                                             : KeyLayoutService::Action::Down;
  std::uint32_t scratch = 0;
  std::uint32_t &dead = key_down ? state : scratch;
  auto t = layout_->translate(event.key_code, action, native_modifier_state(event.modifier_flags), !key_down, dead);
  using Outcome = KeyLayoutService::Translation::Outcome;
  switch (t.outcome) {
    case Outcome::Ok: return std::move(t.text);
    case Outcome::NoLayout:
      ZUL_LOG_WARN(kNativeInputTarget, "translate_key_event error: current keyboard layout is null");
      break;
    case Outcome::NoLayoutData:
      ZUL_LOG_WARN(kNativeInputTarget, "translate_key_event error: unicode key layout data is null");
      break;
    case Outcome::Failed: ZUL_LOG_WARN(kNativeInputTarget, "UCKeyTranslate failed with result {}", t.status); break;
  }
  return event.characters.value_or(std::string());
}

void NativeKeyboard::send_keyboard_event(const NativeKeyEvent &event, int kind) {
  // 1. The layout first: the server reads the keys with it.
  sync_keyboard_layout();
  if (kind != KeyDown && kind != KeyUp && kind != FlagsChanged) return;

  // 2.-5. Modifiers, and the characters.
  const VKeyCode code = event.key_code;
  const Modifiers mods = Modifiers::from_native_flags(event.modifier_flags);
  const bool special = is_special_code(code);
  bool pressed = kind == KeyDown;
  std::optional<std::string> characters, ignoring;
  std::uint32_t event_dead_state = dead_key_state_;
  if (kind == FlagsChanged) {
    if (!is_modifier_code(code)) return;
    pressed = mods.intersects(native_modifier_bit(code));
  } else if (layout_->is_keyboard_korean()) {
    if (!special) {
      auto english = layout_->translate_with_english(code, native_modifier_state(event.modifier_flags));
      if (english && native_all_letters(*english)) {
        characters = ignoring = *english;
      } else {
        characters = event.characters;
        ignoring = event.characters_ignoring_modifiers;
      }
    }
  } else if (!(special && is_modifier_code(code))) {
    std::uint32_t state = dead_key_state_;
    const auto held_after_dead = pressed && sent_down_.count(code) != 0 ? dead_completed_.find(code)
                                                                        : dead_completed_.end();
    if (held_after_dead != dead_completed_.end()) {
      // A repeat of the key that completed a dead key (it is still down on
      // the server): it types what its press typed, "é" again rather than a
      // plain "e", which would leave "é" down on the server.
      characters = held_after_dead->second;
    } else if (dead_key_state_ != 0 || (event.characters && event.characters->empty())) {
      characters = translate_current(event, pressed, state);
      if (pressed) event_dead_state = state;
      if (pressed && dead_key_state_ != 0 && state == 0 && characters && !characters->empty()) {
        auto chars = native_characters(*characters);
        dead_completed_[code] = chars.back();
      }
    } else {
      characters = event.characters;
    }
    if (!pressed) dead_completed_.erase(code);
    if (pressed) {
      auto chars = characters ? native_characters(*characters) : std::vector<std::string>{};
      pressed_characters_[code] = chars.empty() ? std::string() : chars.back();
    } else if (auto it = pressed_characters_.find(code); it != pressed_characters_.end()) {
      characters = std::move(it->second);
      pressed_characters_.erase(it);
    }
    ignoring = event.characters_ignoring_modifiers;
  }

  layout_->note_key_event(code, pressed);

  // The key that completed a shortcut: held, it repeats nothing; let go, it
  // is the shortcut's and the server, which never saw it go down, hears
  // nothing.
  if (consumed_.count(code) != 0) {
    if (!pressed) consumed_.erase(code);
    release_simulated_keys();
    return;
  }

  // 6. The record.
  auto record = std::make_shared<Pressed>();
  record->key.code = code;
  record->key.characters = characters;
  record->key.characters_ignoring_modifiers = ignoring;
  record->key.modifiers = mods;
  record->key.numeric_pad = (event.modifier_flags & NativeKeyEvent::kNumericPadFlag) != 0;
  record->dead_key_state = event_dead_state;
  record->pressed = pressed;
  record->num_lock = num_lock_of_native_flags(event.modifier_flags);
  record->composed = (event.modifier_flags & NativeKeyEvent::kComposedFlag) != 0;

  // 7.-8. Simulated modifiers and the pressed keys.
  std::optional<std::string> sent_release_text;
  release_simulated_keys();
  if (pressed) {
    synced_releases_.erase(code);
    sync_pressed_keys();
    const bool has_modifier = std::any_of(pressed_.begin(), pressed_.end(),
                                          [](const auto &p) { return is_modifier_code(p->key.code); });
    const bool needs_simulated = !has_modifier && !is_modifier_code(code);
    const bool known = std::any_of(pressed_.begin(), pressed_.end(), [&](const auto &p) { return p->key.code == code; });
    if (!known) pressed_.push_back(record);
    if (needs_simulated) press_simulated_modifiers(mods);
  } else {
    if (auto it = sent_text_.find(code); it != sent_text_.end()) {
      sent_release_text = std::move(it->second);
      sent_text_.erase(it);
    }
    std::erase_if(pressed_, [&](const auto &p) { return p->key.code == code; });
    // The key-ups of keys released while Command was down never come.
    if (code == 54 || code == 55) sync_pressed_keys();
    // Released already: a key-state sync saw the key up before its release
    // event came (a busy client reads its events late); a second key-up
    // would reach the server.
    if (synced_releases_.erase(code) != 0) {
      release_simulated_keys();
      return;
    }
    // A key whose press never went out (a dead key, a key with nothing to
    // send, or one held when the keyboard came here): no release either,
    // only the lock state the event carries. Caps Lock and the language
    // keys send their press and release together.
    if (sent_down_.erase(code) == 0 && !sends_pair(code)) {
      queue(CapsLockStateMessage{mods.intersects(Modifiers::CAPS_LOCK), num_lock_of_native_flags(event.modifier_flags)});
      release_simulated_keys();
      return;
    }
  }

  // 9. Shortcuts.
  if (pressed && shortcuts_.size() > 0) {
    std::vector<PressedNativeKey> held;
    held.reserve(pressed_.size());
    for (const auto &p : pressed_) held.push_back(p->key);
    if (const auto *entry = shortcuts_.match_entry(held)) {
      ZUL_LOG_INFO(kNativeInputTarget, "Applying shortcut: '{}'", entry->first.accelerator());
      // A copy: the callback may change the registrations.
      auto callback = entry->second;
      callback();
      if (!pressed_.empty()) pressed_.pop_back();
      consumed_.insert(code);
      release_simulated_keys();
      return;
    }
  }

  // 10. Name, location and flags.
  std::string name;
  KeyboardLocation location = KeyboardLocation::Standard;
  std::optional<std::string> text = sent_release_text ? sent_release_text : chosen_text(record->key);
  bool store_dead_state = true;
  bool altgr_wrap = false;
  const auto special_key = special ? special_of(code) : std::nullopt;
  if (special_key) {
    name = std::string(special_key->name);
    location = special_key->location;
  } else {
    if (!text) {
      release_simulated_keys();
      return;
    }
    name = *text;
    location = character_location(record->key);
    store_dead_state = !(mods.intersects(Modifiers::OPTION) && option_mode_ == OptionKeyMode::Alt);
    altgr_wrap = option_mode_ == OptionKeyMode::Local &&
                 (mods.bits & (Modifiers::CONTROL | Modifiers::OPTION | Modifiers::COMMAND)) == Modifiers::OPTION;
  }

  // 11. Raw key injection: the physical key as it is.
  if (raw_key_injection_->load()) {
    bool all_queued = true;
    send_raw(*record, special_key, name, location, all_queued);
    if (all_queued && pressed && !sends_pair(code)) {
      sent_down_.insert(code);
      if (!special_key) sent_text_[code] = name;
    }
    if (all_queued) {
      if (!pressed) release_simulated_keys();
      return;
    }
  }

  // 12. The normal form.
  if (store_dead_state) dead_key_state_ = record->dead_key_state;
  std::vector<KeyboardMessage> out;
  out.push_back(CapsLockStateMessage{mods.intersects(Modifiers::CAPS_LOCK), num_lock_of_native_flags(event.modifier_flags)});
  const Key key = native_key(name, location, special_key.has_value());
  const auto chars = text ? native_characters(*text) : std::vector<std::string>{};
  bool press_sent = false;  // the key itself went down (not only a dead key's wrap)
  if (code == 57) {
    out.push_back(KeyPressMessage{key});
    out.push_back(KeyReleaseMessage{key});
  } else if (pressed && sends_pair(code)) {
    // A language key goes out whole at its release: sent at the press as
    // well, the server got it down twice and up once.
  } else if (pressed) {
    const Key control = native_key("Control", KeyboardLocation::Left, true);
    if (altgr_wrap) out.push_back(KeyPressMessage{control});
    // A special key goes down also when it types nothing (the arrows,
    // function keys, Home and End of a keyboard whose system gives them no
    // character): its release alone would reach the server otherwise.
    if (is_modifier_code(code) || !text || chars.size() == 1 || (special_key && chars.empty())) {
      out.push_back(KeyPressMessage{key});
      press_sent = true;
    } else if (!chars.empty()) {
      // A dead key followed by a key it does not compose with.
      for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
        out.push_back(KeyPressMessage{native_key(chars[i], location, false)});
        out.push_back(KeyReleaseMessage{native_key(chars[i], location, false)});
      }
      out.push_back(KeyPressMessage{special_key ? native_key(name, KeyboardLocation::Standard, true)
                                                : native_key(chars.back(), location, false)});
      press_sent = true;
    }
    if (altgr_wrap) out.push_back(KeyReleaseMessage{control});
  } else {
    if (code == 102 || code == 104) out.push_back(KeyPressMessage{key});
    if (special_key || chars.size() == 1) {
      out.push_back(KeyReleaseMessage{key});
    } else {
      for (const auto &c : chars) out.push_back(KeyReleaseMessage{native_key(c, location, false)});
    }
  }
  for (auto &m : out) queue(std::move(m));
  if (pressed && press_sent && !sends_pair(code)) {
    sent_down_.insert(code);
    if (!special_key && text) sent_text_[code] = chars.size() > 1 ? chars.back() : *text;
  }
  if (!pressed) release_simulated_keys();
}

void NativeKeyboard::send_raw(const Pressed &event, const std::optional<SpecialKey> &special, const std::string &name,
                              KeyboardLocation location, bool &all_queued) {
  // A composed character goes without a physical key: the key that ended
  // the sequence types another character through the server's layout (the
  // e of Compose, ', e types "e" there), and the sequence's other keys never
  // went out. The server types the character itself.
  Key key = native_key(name, location, special.has_value(), event.composed ? KEYCODE_INVALID : event.key.code);
  if (command_mode_ == CommandKeyMode::Control) {
    if (auto physical = hardware_name(event.key.code); physical && (*physical == "MetaLeft" || *physical == "MetaRight")) {
      key.physical_key_code =
          hardware_code(*physical == "MetaLeft" ? "ControlLeft" : "ControlRight").value_or(KEYCODE_INVALID);
      key.name = "Control";
    }
  }
  std::vector<KeyboardMessage> out;
  out.push_back(CapsLockStateMessage{event.key.modifiers.intersects(Modifiers::CAPS_LOCK), event.num_lock});
  if (key.name == "CapsLock") {
    out.push_back(KeyPressMessage{key});
    out.push_back(KeyReleaseMessage{key});
  } else if (event.pressed) {
    out.push_back(KeyPressMessage{key});
  } else {
    out.push_back(KeyReleaseMessage{key});
  }
  for (auto &m : out) {
    auto sent = send(std::move(m));
    if (sent.is_err()) {
      all_queued = false;
      ZUL_LOG_WARN(kNativeInputTarget, "Unable to send keyboard event: {}", sent.error());
    }
  }
}

}  // namespace zul::input::keys
