// The keyboard half of a connection's native input: one native key event
// (key-down, key-up or modifier change, in the native event record that a
// display view builds from its toolkit's events) becomes the short ordered
// list of keyboard messages the keyboard component sends (caps-lock state,
// key presses and releases). It follows dead keys through the layout
// service, tracks the keys held down, presses and releases modifiers on the
// user's behalf where the server cannot know of them, applies the command-
// and option-key modes, reads Korean layouts through an English one,
// intercepts registered shortcuts, and offers key injection, the secure
// attention sequence and the session lock. Runs on the viewer's main
// thread; every result goes to a message sink, nothing to the caller.
//
// Typed text and the pressed-key list are never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <set>
#include <vector>

#include <wuk/runtime/result.h>

#include "keys/keyboard_layout.hpp"
#include "keys/keys.hpp"
#include "keys/shortcut.hpp"

namespace zul::input::keys {

// The native key event record (the toolkit's event, reduced to what the
// translation reads).
struct NativeKeyEvent {
  // The native virtual key code.
  VKeyCode key_code = 0;
  // The native modifier flags: caps lock bit 16, shift 17, control 18,
  // option 19, command 20, numeric keypad 21, function 23; num lock known
  // 32, num lock on 33.
  std::uint64_t modifier_flags = 0;
  // The text the key produced and the text without the modifiers' effect;
  // none for a modifier change. Empty for a dead key.
  std::optional<std::string> characters;
  std::optional<std::string> characters_ignoring_modifiers;
  bool is_repeat = false;

  static constexpr std::uint64_t kNumericPadFlag = 1u << 21;
  // The characters come from a sequence of keys (the Compose key's), not
  // from this key: no physical key of the remote's layout types them.
  static constexpr std::uint64_t kComposedFlag = kComposedNativeFlag;
};

// What the translation asks of the platform's layout service: the
// stand-in for the text-input-source queries and the key translation call.
class KeyLayoutService : public LayoutSource {
 public:
  // How a key is translated ("key action"): down, up, auto-repeat, display.
  enum class Action { Down = 0, Up = 1, AutoKey = 2, Display = 3 };
  // Modifier state bits of a translation: command 1, shift 2, caps lock 4,
  // option 8, control 16.
  static constexpr std::uint32_t kCommandState = 1, kShiftState = 2, kCapsLockState = 4, kOptionState = 8,
                                 kControlState = 16;
  struct Translation {
    enum class Outcome { Ok, NoLayout, NoLayoutData, Failed } outcome = Outcome::Ok;
    std::int32_t status = 0;  // with Failed
    std::string text;         // UTF-8
  };
  // Translates a key with the current layout. `dead_key_state` is read and
  // updated (0: no pending dead key); with `ignore_dead_keys` a dead key
  // gives its own character and leaves the state alone.
  virtual Translation translate(VKeyCode code, Action action, std::uint32_t modifier_state, bool ignore_dead_keys,
                                std::uint32_t &dead_key_state) = 0;
  // Translates a key with an English layout (the Korean rule); none when no
  // English layout is available.
  virtual std::optional<std::string> translate_with_english(VKeyCode code, std::uint32_t modifier_state) = 0;
  // Whether the current keyboard input source is a Korean one.
  virtual bool is_keyboard_korean() = 0;
  // Whether the key with this native code is down now.
  virtual bool is_key_currently_pressed(VKeyCode code) = 0;
  // A key event the translation sees (before it asks the query above): a
  // platform with no state of its own keeps one from these.
  virtual void note_key_event(VKeyCode code, bool down) {
    (void)code;
    (void)down;
  }
};

// The keyboard component's messages.
struct KeyPressMessage {
  Key key;
};
struct KeyReleaseMessage {
  Key key;
};
// The lock states a key event carries: caps lock, and num lock where the
// desktop reports it (none: unknown, and the stored state stays).
struct CapsLockStateMessage {
  bool on = false;
  std::optional<bool> num_lock = {};
};
struct LayoutUpdateMessage {
  SystemKeyboardLayout layout;
};
// The secure attention sequence: Control, Alt and Delete down, then up.
// `held` names those of its modifiers the server has down already (held
// here for the shortcut Ctrl+Alt+End): they are neither pressed nor
// released again, so that the server gets each key down once and still
// holds them afterwards, as they still are here.
struct SasMessage {
  std::vector<std::string> held = {};
};
struct LockSessionMessage {};
using KeyboardMessage = std::variant<KeyPressMessage, KeyReleaseMessage, CapsLockStateMessage, LayoutUpdateMessage,
                                     SasMessage, LockSessionMessage>;
bool operator==(const KeyboardMessage &a, const KeyboardMessage &b);

// The command- and option-key modes (the values of
// "ZulKeyboardCommandKeyMode" and "ZulKeyboardOptionKeyMode").
enum class CommandKeyMode : std::uint8_t { Control = 0, Meta = 1 };
enum class OptionKeyMode : std::uint8_t { Local = 0, Alt = 1 };

class NativeKeyboard {
 public:
  // Queues one message on the connection; an error text when it cannot.
  using Sink = std::function<wuk::Result<wuk::Ok, std::string>(KeyboardMessage)>;
  // Native event kinds: key-down, key-up, modifier change.
  enum Kind { KeyDown = 0, KeyUp = 1, FlagsChanged = 2 };

  NativeKeyboard(Sink sink, std::shared_ptr<KeyLayoutService> layout,
                 std::shared_ptr<std::atomic<bool>> raw_key_injection);

  void send_keyboard_event(const NativeKeyEvent &event, int kind);
  void set_option_key_mode(OptionKeyMode mode);
  void set_command_key_mode(CommandKeyMode mode);
  OptionKeyMode option_key_mode() const noexcept { return option_mode_; }
  CommandKeyMode command_key_mode() const noexcept { return command_mode_; }
  void send_sas();
  void send_lock_session();
  void inject_key_press(std::string name, bool special, KeyboardLocation location);
  void inject_key_release(std::string name, bool special, KeyboardLocation location);
  void sync_pressed_keys();
  // The keyboard went elsewhere (the view lost the focus): every key held
  // is released on the server, since its release will not come here. An
  // Alt or Windows key whose press was the last key the server got is
  // first kept from reading as a tap of its own (see the source).
  void release_all_keys();
  void release_simulated_keys();
  void sync_keyboard_layout();

  NativeShortcuts &shortcuts() noexcept { return shortcuts_; }
  std::uint32_t dead_key_state() const noexcept { return dead_key_state_; }
  std::size_t pressed_key_count() const noexcept { return pressed_.size(); }

 private:
  struct Pressed {
    PressedNativeKey key;
    std::uint32_t dead_key_state = 0;
    bool pressed = false;
    bool composed = false;  // the event's kComposedFlag
    std::optional<bool> num_lock;
  };
  void queue(KeyboardMessage message, const char *failure_text = nullptr);
  // Hands one message to the sink, noting what the server got last.
  wuk::Result<wuk::Ok, std::string> send(KeyboardMessage message);
  // The release a held key sends; none when it has nothing to name it by.
  std::optional<Key> release_key(const Pressed &entry) const;
  // Before a focus loss's releases: a Control key pressed and released
  // when a modifier a remote takes alone as a command would otherwise go
  // up with nothing between.
  void break_lone_modifier_tap(const std::vector<std::shared_ptr<Pressed>> &held);
  // The text step 10 sends for a key: ignoring modifiers under control or
  // command, or option with the option-key mode alt.
  std::optional<std::string> chosen_text(const PressedNativeKey &key) const;
  KeyboardLocation character_location(const PressedNativeKey &key) const;
  std::optional<SpecialKey> special_of(VKeyCode code) const;
  void press_simulated_modifiers(Modifiers modifiers);
  void queue_release(const Pressed &entry);
  // Keys a key-state sync released whose own release event is still to
  // come: that event is not sent again.
  std::set<VKeyCode> synced_releases_;
  // Keys whose press reached the server and whose release has not yet: a
  // release of any other key is dropped, as the server would see a key go
  // up that it never saw go down.
  std::set<VKeyCode> sent_down_;
  // Keys whose press completed a shortcut: their repeats and their release
  // belong to the shortcut, not to the remote desktop.
  std::set<VKeyCode> consumed_;
  // The last key press the server got was an Alt or a Windows key (one a
  // remote takes as a command when it goes up with no key between).
  bool last_press_taps_as_command_ = false;
  std::string translate_current(const NativeKeyEvent &event, bool key_down, std::uint32_t &state);
  void send_raw(const Pressed &event, const std::optional<SpecialKey> &special, const std::string &name,
                KeyboardLocation location, bool &all_queued);

  Sink sink_;
  std::shared_ptr<KeyLayoutService> layout_;
  std::shared_ptr<std::atomic<bool>> raw_key_injection_;
  NativeShortcuts shortcuts_;
  std::vector<std::shared_ptr<Pressed>> pressed_;
  std::vector<Key> simulated_;
  std::optional<SystemKeyboardLayout> last_layout_;
  std::map<VKeyCode, std::string> pressed_characters_;
  // Keys held whose press completed a dead key, with the character that
  // press typed last: their repeats type it again.
  std::map<VKeyCode, std::string> dead_completed_;
  // The character each held key's press sent: its release names the same
  // one, whatever the modifiers are by then (Ctrl+Shift+F's press sends
  // "f", as Control takes the unmodified character; with Control let go
  // first, the release's own choice would be "F", and a server that types
  // characters keeps "f" down).
  std::map<VKeyCode, std::string> sent_text_;
  CommandKeyMode command_mode_ = CommandKeyMode::Meta;
  OptionKeyMode option_mode_ = OptionKeyMode::Alt;
  std::uint32_t dead_key_state_ = 0;
};

}  // namespace zul::input::keys
