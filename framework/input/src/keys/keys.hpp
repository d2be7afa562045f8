// Key vocabularies of the keyboard code: the native (macOS-style) 16-bit
// virtual key codes, the protocol's special key names with their locations,
// the W3C UI Events code names of physical key positions, the Linux evdev
// key codes a GDK event carries, and the modifier bit set.
//
// The tables are built once, on first use, under a one-time initialisation
// and are only read afterwards, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>

namespace zul::input::keys {

// Where a key sits (the values of "ZulKeyboardLocation").
enum class KeyboardLocation : std::uint8_t { Standard = 0, Left = 1, Right = 2, Numpad = 3 };

// "standard", "left", "right", "numpad".
std::string_view location_nick(KeyboardLocation location) noexcept;
// The location of a 32-bit code 0..3; none otherwise.
std::optional<KeyboardLocation> location_from_code(std::int64_t code) noexcept;

// A native virtual key code; compares and hashes as its number.
using VKeyCode = std::uint16_t;

// "This key has no key code".
inline constexpr std::uint32_t KEYCODE_INVALID = 0xFFFF;

struct SpecialKey {
  std::string_view name;
  KeyboardLocation location;
};

// The special-key table (52 rows): key code <-> (name, location).
bool is_special_code(VKeyCode code) noexcept;
std::optional<SpecialKey> keyname_and_location(VKeyCode code) noexcept;
bool is_special_keyname_and_location(std::string_view name, KeyboardLocation location) noexcept;
std::optional<VKeyCode> special_key_code(std::string_view name, KeyboardLocation location) noexcept;
// The name of a right-hand modifier's or the keypad Enter's left/main twin
// (54 -> "OS", 60 -> "Shift", 61 -> "Alt", 62 -> "Control", 76 -> "Enter").
std::optional<std::string_view> position_independent_name(VKeyCode code) noexcept;
// The left-hand twin of a right-hand modifier code (54 -> 55, 60 -> 56,
// 61 -> 58, 62 -> 59), for the pressed-key query.
std::optional<VKeyCode> left_twin(VKeyCode code) noexcept;

// The hardware key table (119 rows): W3C code name <-> native key code.
std::optional<std::uint32_t> hardware_code(std::string_view code_name) noexcept;
std::optional<std::string_view> hardware_name(std::uint32_t code) noexcept;
// Every row of the hardware table, in table order.
struct HardwareKey {
  std::string_view code_name;
  std::uint32_t key_code;
};
std::span<const HardwareKey> hardware_keytable() noexcept;
std::span<const SpecialKey> special_key_rows() noexcept;  // names in table order
std::span<const VKeyCode> special_key_row_codes() noexcept;

// The Linux evdev key code (the XKB key code less 8) of a physical key as
// its W3C code name, and back. Covers every name of the hardware table.
std::optional<std::string_view> evdev_code_name(std::uint32_t evdev_code) noexcept;
std::optional<std::uint32_t> evdev_code_of(std::string_view code_name) noexcept;
// The native key code of an evdev key, through its code name.
std::optional<VKeyCode> native_code_of_evdev(std::uint32_t evdev_code) noexcept;
// The native key code of a key that is no key of the keyboard: a keycode
// bound to a character for one press (how `xdotool type`, text expanders
// and password managers' auto-type send characters the keymap lacks). No
// special key and no hardware key has it, so it carries its character
// alone, with no physical key.
inline constexpr VKeyCode kCharacterOnlyKeyCode = 108;

// Num Lock in the native modifier flags, above the 32 bits the desktop's
// own flags use: a Linux desktop knows the lock's state (known bit 32) and
// whether it is on (bit 33); the other desktops have no Num Lock state.
inline constexpr std::uint64_t kNumLockKnownFlag = 1ull << 32;
inline constexpr std::uint64_t kNumLockOnFlag = 1ull << 33;
// The Num Lock state the flags carry; none: unknown.
std::optional<bool> num_lock_of_native_flags(std::uint64_t flags) noexcept;
// The native flag of a key event whose characters come from a sequence of
// keys (the Compose key's), not from the key itself: no physical key of the
// remote's layout types them.
inline constexpr std::uint64_t kComposedNativeFlag = 1ull << 34;
// The Num Lock flags of one key event. `on_now` is the lock as the keyboard
// device reports it while the event is handled; X changes the lock only
// after it has delivered the lock key's own event, so for that key it is
// the state before the key. A server that injects keys as they are first
// sets its lock to the state an event carries and then injects the key:
// the Num Lock key's press must carry the state before the toggle and its
// release the state after it. `at_press` keeps the state the last Num Lock
// press carried, for its release.
std::uint64_t num_lock_native_flags(bool on_now, bool num_lock_key, bool press, std::optional<bool> &at_press) noexcept;

// A key event of the desktop's keyboard as every window of the viewer hands
// it to the translator (the session's views and the seamless windows), by
// its X keysym:
// The native modifier flag a modifier key itself stands for (Caps Lock bit
// 16, Shift 17, Control 18, Alt and AltGr 19, Super and Meta 20), 0 for
// other keys.
std::uint64_t modifier_flag_of_keysym(std::uint32_t keysym) noexcept;
// With Num Lock off the keypad's keys are the navigation keys they are
// labelled with: their evdev codes (0: the key types its digit, as 5 does,
// or is no keypad key).
std::uint32_t keypad_navigation_evdev(std::uint32_t keysym) noexcept;
// Whether the keysym is one of the keypad's (the native keypad flag),
// counting the navigation keys above as the keys they stand for.
bool keypad_keysym(std::uint32_t keysym) noexcept;

// The modifier bit set.
struct Modifiers {
  static constexpr std::uint32_t CAPS_LOCK = 1;
  static constexpr std::uint32_t SHIFT = 2;
  static constexpr std::uint32_t CONTROL = 4;
  static constexpr std::uint32_t OPTION = 8;
  static constexpr std::uint32_t COMMAND = 16;
  static constexpr std::uint32_t FUNCTION = 32;

  std::uint32_t bits = 0;

  constexpr bool contains(std::uint32_t flags) const noexcept { return (bits & flags) == flags; }
  constexpr bool intersects(std::uint32_t flags) const noexcept { return (bits & flags) != 0; }
  constexpr bool empty() const noexcept { return bits == 0; }
  friend constexpr bool operator==(Modifiers, Modifiers) = default;

  // From the native event's modifier flags (caps lock bit 16, shift 17,
  // control 18, option 19, command 20, function 23).
  static Modifiers from_native_flags(std::uint64_t flags) noexcept;

  // "SHIFT | CONTROL", bits without a name as "0x" and lower-case hex;
  // the empty set gives the empty text.
  std::string to_text() const;
  // The debug form: the text form, "0x0" for the empty set.
  std::string debug() const;
  // Names or "0x" numbers separated by "|", blanks around each part
  // ignored; the empty text is the empty set.
  static wuk::Result<Modifiers, std::string> parse(std::string_view text);
};

// One key as sent to the server.
struct Key {
  std::string name;
  KeyboardLocation location = KeyboardLocation::Standard;
  std::uint32_t physical_key_code = KEYCODE_INVALID;
  bool is_special = false;

  friend bool operator==(const Key &, const Key &) = default;
  // The W3C code name of the physical key, or none.
  std::optional<std::string_view> physical_key_name() const noexcept;
  // The debug form, without the name of a typed character (typed text is
  // never logged): Key { special "Control", left, 59 } or Key { character, standard, 0 }.
  std::string debug() const;
};

// A fixed combination named by (key name, W3C code name, location).
struct NamedKey {
  std::string_view name;
  std::string_view physical_name;
  KeyboardLocation location;
};
// One special key per entry, in order, coded from the hardware table
// (65535 when the physical name is not in it).
std::vector<Key> special_keys(std::span<const NamedKey> entries);

// The secure attention sequence: Control (left), Alt (left), Delete.
std::span<const NamedKey> secure_attention_sequence() noexcept;

}  // namespace zul::input::keys
