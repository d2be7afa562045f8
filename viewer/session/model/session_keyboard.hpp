// The session's keyboard: the shortcuts a connection offers (their keys,
// the overlap rule, their display texts), their registration with the
// framework's keyboard while the whole keyboard is taken, the decision of
// when it is taken, the one-time accessibility prompt, the alert for a
// refused grab, the process-wide release of the Hide accelerator while a
// seamless session needs it, and the hide sequence of a full-screen window.
#pragma once

#include <zul/cocoa/keyboard_shortcut.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/options.hpp"

namespace zul::viewer::session {

// Longest accelerator text read from a file or the command line.
inline constexpr std::size_t kMaxAcceleratorBytes = 256;

// The framework keyboard as the session uses it.
class ShortcutKeyboard {
 public:
  virtual ~ShortcutKeyboard() = default;
  virtual bool register_shortcut(const ZulCocoaShortcut &shortcut, std::function<void()> handler) = 0;
  virtual bool unregister_shortcut(const ZulCocoaShortcut &shortcut) = 0;
  // True when the keyboard is in the state asked for.
  virtual bool set_grab_all_keys(bool grab) = 0;
  virtual void send_sas() = 0;
  virtual void send_lock_session() = 0;
};

class KeyboardShortcut {
 public:
  KeyboardShortcut(const ZulCocoaShortcut::Keys &keys, std::string name);
  // None (with a warning) when the text is no accelerator; the text is cut
  // at kMaxAcceleratorBytes first.
  static std::optional<KeyboardShortcut> from_accelerator(std::string_view accelerator, std::string name);

  const std::string &name() const { return name_; }
  const ZulCocoaKeyboardShortcut &raw() const { return *raw_; }
  const ZulCocoaShortcut &resolved() const { return *resolved_; }
  // Modifier symbols, "⤓" for End, other keys upper-cased: "⇧⌃F8".
  std::string displayString() const;
  // The keys as a menu shows them beside an item, in the toolkit's
  // accelerator text: modifiers first ("<Shift><Control>F8", "<Control><Alt>End").
  std::string menu_accelerator() const;
  bool register_with(ShortcutKeyboard &keyboard, std::function<void()> action) const;
  void unregister_from(ShortcutKeyboard &keyboard) const;

 private:
  KeyboardShortcut(std::string name, std::shared_ptr<ZulCocoaKeyboardShortcut> raw,
                   std::shared_ptr<ZulCocoaShortcut> resolved)
      : name_(std::move(name)), raw_(std::move(raw)), resolved_(std::move(resolved)) {}
  std::string name_;
  std::shared_ptr<ZulCocoaKeyboardShortcut> raw_;
  std::shared_ptr<ZulCocoaShortcut> resolved_;
};

// The display texts a connection's shortcuts publish (none: no such shortcut).
struct ShortcutTexts {
  std::optional<std::string> relative_mode, sas, os_lock, fullscreen, fullscreen_all;
  bool operator==(const ShortcutTexts &) const = default;
};

// What the resolution reads: the SAS preference and the three accelerators
// the preferences chose for this connection (none: not set).
struct ShortcutSources {
  bool sas = false;
  std::optional<std::string> os_lock, fullscreen, fullscreen_all;
};

struct ShortcutActions {
  std::function<void()> toggle_relative_mode, send_sas, lock_session, enter_full_screen, enter_full_screen_all;
};

class SessionShortcuts {
 public:
  // Rebuilds the shortcuts of a connection (nothing is registered).
  void resolve(const ShortcutSources &sources, ShortcutActions actions);
  // Once per grab; refused ones are logged and skipped.
  void register_all(ShortcutKeyboard *keyboard);
  void unregister_all(ShortcutKeyboard *keyboard);
  void clear();

  const ShortcutTexts &texts() const { return texts_; }
  // The same shortcuts in the menus' accelerator text.
  const ShortcutTexts &menu_keys() const { return menu_keys_; }
  std::vector<std::string> resolved_names() const;
  std::vector<std::string> registered_names() const;

 private:
  bool append(KeyboardShortcut shortcut, std::function<void()> handler);
  struct Entry {
    KeyboardShortcut shortcut;
    std::function<void()> handler;
  };
  std::vector<Entry> resolved_;
  std::vector<KeyboardShortcut> registered_;
  ShortcutTexts texts_;
  ShortcutTexts menu_keys_;
};

// How many seamless sessions want the Hide accelerator released (one count
// per process). `apply(true)` releases it, `apply(false)` restores it.
class AppHideShortcut {
 public:
  explicit AppHideShortcut(std::function<void(bool released)> apply) : apply_(std::move(apply)) {}
  static AppHideShortcut &shared();
  void set_apply(std::function<void(bool released)> apply) { apply_ = std::move(apply); }
  void set_enabled(bool enabled);
  std::int64_t count() const { return count_; }
  void reset_for_tests() { count_ = 0; }

 private:
  std::function<void(bool)> apply_;
  std::int64_t count_ = 0;
};

// When the keyboard is taken, and what a refused grab shows.
class KeyboardGrab {
 public:
  struct Inputs {
    GrabKeyboardMode mode = GrabKeyboardMode::OnFullscreen;
    bool key = false;  // the session window (or one of its head windows) is key
    bool full_screen = false;
    bool connected = false;
    bool trusted = true;  // accessibility trust of the process
    // The session shown across windows of its own (one per monitor). The
    // grab holds the keyboard for one window's surface: X then reports the
    // focus moving to another window only as "while grabbed", which GDK
    // does not follow, so the window a person clicks into never becomes
    // active and takes no key. No grab then.
    bool several_windows = false;
  };
  struct Alert {
    std::function<void()> raise;    // banner and notification, ids kept by the owner
    std::function<void()> dismiss;  // withdraws that pair when present
    std::function<bool()> raised;   // the notification id is present
  };
  KeyboardGrab(SessionShortcuts &shortcuts, Alert alert) : shortcuts_(shortcuts), alert_(std::move(alert)) {}

  static bool wanted(const Inputs &in);
  // `keyboard` null: no client. True while the keyboard is taken.
  bool update(const Inputs &in, ShortcutKeyboard *keyboard);

 private:
  SessionShortcuts &shortcuts_;
  Alert alert_;
};

// The way out of a grabbed keyboard: Ctrl and Alt pressed together and let
// go with no other key between (the convention of Linux virtual-machine and
// remote-desktop viewers). The keys still reach the remote, so its modifiers
// never stick; the chord acts locally whatever the remote makes of them.
class ReleaseChord {
 public:
  enum class Key { Control, Alt, Other };
  // One key event; true on the release that completes the chord.
  bool key(Key key, bool press);
  // Whether the chord has just acted, no key pressed since: the chord then
  // gave the keyboard to this computer, and the next key (F10: the window's
  // controls) is the viewer's, not the remote's. Asked before that key is
  // given to `key`.
  bool just_acted() const { return acted_; }
  // Focus left the window: whatever was held is forgotten.
  void reset() { *this = ReleaseChord(); }

 private:
  bool control_ = false, alt_ = false;
  bool clean_ = false;  // no other key since the first modifier went down
  bool armed_ = false;  // both are down, cleanly
  bool acted_ = false;  // the chord acted and no key was pressed since
};

// Runs an action now, or once the accessibility prompt closes (shown at
// most once per run).
class AccessibilityGate {
 public:
  struct Services {
    std::function<bool()> trusted;
    std::function<bool()> prompt_dismissed;
    std::function<void()> dismiss_prompt;
    // Shows the prompt sheet; the callback runs when it closes.
    std::function<void(std::function<void()> closed)> show_prompt;
    std::function<void()> clear_sheet;
    std::function<void(std::function<void()>)> post;
  };
  explicit AccessibilityGate(Services services) : s_(std::move(services)) {}
  void run(std::function<void()> action);

 private:
  Services s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "Hide" of a full-screen session: leave full screen, minimise, and on the
// way back full screen again (or the same monitors). Each step waits for
// its window notification.
class HideSequence {
 public:
  enum class Step { Idle, LeavingFullScreen, Miniaturizing, WaitingForRestore, ReenteringFullScreen };
  struct Window {
    std::function<bool()> seamless_toolbar_active;
    std::function<void()> hide_application;
    std::function<bool()> multi_monitor_active;
    std::function<void()> exit_multi_monitor;
    std::function<void()> exit_full_screen;
    std::function<void()> miniaturize;
    std::function<void()> enter_full_screen;
    std::function<bool()> has_client;
    // Remembers the request when the mode is active; restore() answers
    // whether the same monitors came back (and applies them).
    std::function<void()> remember_request;
    std::function<bool()> has_remembered_request;
    std::function<bool()> restore_remembered;
    // Forgets a request kept by an earlier hide (one that the session's
    // end cut short): a hide out of the mode comes back to full screen.
    std::function<void()> forget_request;
  };
  explicit HideSequence(Window window) : w_(std::move(window)) {}

  void hideApp();
  void cancel();
  void did_exit_full_screen();
  void did_miniaturize();
  void did_deminiaturize();
  void did_enter_full_screen();
  Step step() const { return step_; }
  bool running() const { return step_ != Step::Idle; }

 private:
  Window w_;
  Step step_ = Step::Idle;
};

}  // namespace zul::viewer::session
