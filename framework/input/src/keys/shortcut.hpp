// Keyboard shortcuts: one value for the accelerator texts users write
// ("Shift+F11"), the key lists the viewer hands over (names with a location
// or any location) and the records of the C interface; how shortcuts
// compare and match held keys, and the keyboard's shortcut manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wuk/runtime/result.h>

#include "keys/keys.hpp"

extern "C" {
struct ZulShortcutRecord;
}

namespace zul::input::keys {

// The location code of shortcut keys in the C records and key items:
// 0..3 the locations, 4 any location.
inline constexpr std::int32_t kShortcutLocationAny = 4;

// Most keys a shortcut has.
inline constexpr std::size_t kMaxShortcutKeys = 5;

struct ShortcutKey {
  std::string name;
  std::optional<KeyboardLocation> location;  // none: either side, any location

  friend bool operator==(const ShortcutKey &, const ShortcutKey &) = default;

  // One word of an accelerator ("shift", "ControlLeft", "F12", "Command").
  static wuk::Result<ShortcutKey, std::string> from_str(std::string_view text);
  bool is_function_key() const;
  // The name, with "Left" or "Right" for a sided key; empty for the numpad.
  std::string fully_qualified_name() const;
  // Whether this key accepts a held key: same name, and any location or the same.
  bool accepts(std::string_view key_name, KeyboardLocation key_location) const noexcept;
  // The record code: 0..3, 4 for any.
  std::int32_t location_code() const noexcept;

  // "os" -> "OS"; else first character upper-cased, the rest lower-cased.
  static std::string convert_to_camel_case(std::string_view text);
};

class Shortcut {
 public:
  Shortcut() = default;
  explicit Shortcut(std::vector<ShortcutKey> keys) : keys_(std::move(keys)) {}

  // Accelerator text: a single function key, or Shift then up to three
  // modifiers then one function key, joined with "+".
  static wuk::Result<Shortcut, std::string> from_str(std::string_view accelerator);
  // Names and locations as passed in, unchecked.
  static Shortcut from_key_names(std::span<const std::pair<std::string_view, std::optional<KeyboardLocation>>> keys);
  // A C record; "invalid keyname" when a name pointer is null. Names are
  // read as UTF-8 with invalid bytes replaced; a location code outside 0..4
  // is refused ("invalid key location").
  static wuk::Result<Shortcut, std::string> from_raw(const ZulShortcutRecord *record);

  const std::vector<ShortcutKey> &keys() const noexcept { return keys_; }
  friend bool operator==(const Shortcut &, const Shortcut &) = default;

  // The keys' fully qualified names joined with "+".
  std::string accelerator() const;

  // For the native translator: at most five keys, each a special key name
  // for its location (any: left or standard) or exactly one character.
  wuk::Result<wuk::Ok, std::string> validate() const;

  // Held keys, in press order, compared position by position.
  bool matches_keys(std::span<const Key> held, std::size_t count) const;
  // The last key must be the last pressed; the others anywhere.
  bool matches_keys_in_any_order(std::span<const Key> held, std::size_t count) const;
  // One is a prefix of the other, locations acting as wildcards.
  bool overlaps(const Shortcut &other) const;

 private:
  std::vector<ShortcutKey> keys_;
};

// One entry of the native translator's pressed-key list as the shortcut
// matching reads it.
struct PressedNativeKey {
  VKeyCode code = 0;
  std::optional<std::string> characters;
  std::optional<std::string> characters_ignoring_modifiers;
  Modifiers modifiers;
  bool numeric_pad = false;
};

// The (name, location) a pressed native key stands for in shortcut
// matching; none when it has no text.
std::optional<std::pair<std::string, KeyboardLocation>> shortcut_name_of(const PressedNativeKey &key);

// Whether the pressed list (ending with the key just pressed) completes the
// shortcut: every held key but the last takes a shortcut key (an any-side
// key also by its position-independent name), the last takes the last.
bool matches_pressed(const Shortcut &shortcut, std::span<const PressedNativeKey> pressed);

// The native translator's registered shortcuts, each with its callback,
// tried in registration order.
class NativeShortcuts {
 public:
  using Callback = std::function<void()>;
  // Refuses an invalid shortcut (warning "Shortcut is not valid: ...") and
  // one equal to a registered shortcut; the callback is dropped then.
  bool register_shortcut(Shortcut shortcut, Callback callback);
  // Removes the first equal shortcut with its callback.
  bool unregister_shortcut(const Shortcut &shortcut);
  // The callback of the first shortcut the pressed list completes.
  const Callback *match(std::span<const PressedNativeKey> pressed) const;
  // The same with its shortcut.
  const std::pair<Shortcut, Callback> *match_entry(std::span<const PressedNativeKey> pressed) const;
  std::size_t size() const noexcept { return entries_.size(); }

  // The keys that typing the shortcut sends, each resolved to a location
  // and a special flag (code 65535), in shortcut order: the caller presses
  // them in order and releases them in reverse. None for an invalid
  // shortcut (warning as above).
  static std::optional<std::vector<Key>> trigger_keys(const Shortcut &shortcut);

 private:
  std::vector<std::pair<Shortcut, Callback>> entries_;
};

// The keyboard's actions bound to shortcuts (values of "ZulKeyboardShortcutAction").
enum class ShortcutAction : std::uint8_t { Fullscreen = 0, FullscreenAll = 1, OsLock = 2 };
inline constexpr std::size_t kShortcutActionCount = 3;
// "Fullscreen", "FullscreenAll", "OsLock".
std::string_view shortcut_action_text(ShortcutAction action) noexcept;

// The keyboard's shortcuts: one per action, overlapping ones refused, and
// key maps that replace a completed shortcut by other keys.
class ShortcutManager {
 public:
  bool register_action(std::string_view accelerator, ShortcutAction action);
  bool unregister_action(ShortcutAction action);
  std::optional<ShortcutAction> triggers_action(std::span<const Key> held, std::size_t count) const;
  std::optional<Shortcut> action_shortcut(ShortcutAction action) const;

  void register_key_map(Shortcut shortcut, std::vector<Key> keys);
  void unregister_key_map(const Shortcut &shortcut);
  std::optional<std::vector<Key>> triggered_key_map(std::span<const Key> held, std::size_t count) const;

 private:
  std::optional<Shortcut> actions_[kShortcutActionCount];
  std::vector<std::pair<Shortcut, std::vector<Key>>> key_maps_;
};

}  // namespace zul::input::keys
