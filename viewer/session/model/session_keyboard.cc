/*
 * Builds a connection's shortcuts, decides when the whole keyboard is taken, and runs the small
 * state machines around that: the release chord, the accessibility prompt, the Hide accelerator
 * count and the hide sequence. `SessionShortcuts::resolve` prepares the shortcuts without
 * registering them; `KeyboardGrab::update` registers them once a grab succeeds and unregisters
 * them when it ends or is refused. The state machines do no window work themselves but call the
 * functions they were given, and move on when the owner reports an event.
 */
#include "session/model/session_keyboard.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "zul/log.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer::session {

namespace {

constexpr const char *kKeyboardLog = "ZUL:viewer";

const std::map<std::string, std::string> &keyboard_display_modifiers() {
  static const std::map<std::string, std::string> table{
      {"alt", "\u2325"}, {"control", "\u2303"}, {"meta", "\u2318"}, {"os", "\u2318"}, {"shift", "\u21E7"}};
  return table;
}

const std::map<std::string, std::string> &keyboard_display_keys() {
  static const std::map<std::string, std::string> table{{"end", "\u2913"}};
  return table;
}


// Control bytes, quotes and bytes above 0x7e as escapes: a log line keeps
// what an outside text held without letting it shape the line.
std::string keyboard_escaped(std::string_view text) {
  // The single quote is escaped because the log message puts the text between single quotes. The
  // text a'b followed by a line break comes out as a\'b\x0a, and a UTF-8 letter as one escape per
  // byte.
  std::string out;
  for (const unsigned char c : text) {
    if (c == '\\' || c == '\'')
      out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c > 0x7e)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Both forms come from the same keys: the raw one serves the overlap test, the resolved one serves
// registration and the display texts.
KeyboardShortcut::KeyboardShortcut(const ZulCocoaShortcut::Keys &keys, std::string name)
    : name_(std::move(name)),
      raw_(ZulCocoaKeyboardShortcut::initWith(keys)),
      resolved_(ZulCocoaShortcut::initWith(keys)) {}

std::optional<KeyboardShortcut> KeyboardShortcut::from_accelerator(std::string_view accelerator, std::string name) {
  // The cut comes before parsing, so an overlong text is judged, and logged, by its first 256
  // bytes.
  const std::string text(accelerator.substr(0, std::min(accelerator.size(), kMaxAcceleratorBytes)));
  std::optional<zul::cocoa::ObjcError> error;
  auto raw = ZulCocoaKeyboardShortcut::newFromAccelerator(text, &error);
  if (!raw) {
    ZUL_LOG_WARN(kKeyboardLog, "Invalid {} shortcut '{}': {}", name, keyboard_escaped(text),
                 error ? keyboard_escaped(error->localized_description()) : std::string());
    return std::nullopt;
  }
  auto resolved = raw->newShortcut();
  if (!resolved) return std::nullopt;
  return KeyboardShortcut(std::move(name), std::move(raw), std::move(resolved));
}

// Symbols follow the order of the shortcut's keys, so Control, Alt, End gives "⌃⌥⤓". Names are
// matched in lower case because the tables are keyed that way.
std::string KeyboardShortcut::displayString() const {
  std::string out;
  for (const auto &item : resolved_->keys()) {
    if (!item) continue;
    const std::string name = zul::ascii_lower(item->keyName());
    if (auto m = keyboard_display_modifiers().find(name); m != keyboard_display_modifiers().end())
      out += m->second;
    else if (auto k = keyboard_display_keys().find(name); k != keyboard_display_keys().end())
      out += k->second;
    else
      out += zul::ascii_upper(item->keyName());
  }
  return out;
}

// Modifiers are gathered apart from the key, so they come first wherever they stand in the list.
// If several keys are no modifiers the last one wins; with none the result is empty, and `resolve`
// then publishes no menu text.
std::string KeyboardShortcut::menu_accelerator() const {
  static const std::map<std::string, std::string> modifiers{
      {"alt", "<Alt>"}, {"control", "<Control>"}, {"meta", "<Super>"}, {"os", "<Super>"}, {"shift", "<Shift>"}};
  std::string mods, key;
  for (const auto &item : resolved_->keys()) {
    if (!item) continue;
    if (auto m = modifiers.find(zul::ascii_lower(item->keyName())); m != modifiers.end())
      mods += m->second;
    else
      key = item->keyName();
  }
  return key.empty() ? std::string() : mods + key;
}

bool KeyboardShortcut::register_with(ShortcutKeyboard &keyboard, std::function<void()> action) const {
  if (keyboard.register_shortcut(*resolved_, std::move(action))) return true;
  ZUL_LOG_WARN(kKeyboardLog, "Failed to register {} shortcut", name_);
  return false;
}

void KeyboardShortcut::unregister_from(ShortcutKeyboard &keyboard) const {
  if (!keyboard.unregister_shortcut(*resolved_)) ZUL_LOG_WARN(kKeyboardLog, "Failed to unregister {} shortcut", name_);
}

// The earlier shortcut wins an overlap, so the order of calls in `resolve` is a priority: relative
// mode, SAS, OS lock, fullscreen, fullscreen all.
bool SessionShortcuts::append(KeyboardShortcut shortcut, std::function<void()> handler) {
  for (const auto &entry : resolved_)
    if (entry.shortcut.raw().overlaps(shortcut.raw())) {
      ZUL_LOG_WARN(kKeyboardLog, "Skipping {} shortcut: overlaps with an existing shortcut", shortcut.name());
      return false;
    }
  resolved_.push_back({std::move(shortcut), std::move(handler)});
  return true;
}

void SessionShortcuts::resolve(const ShortcutSources &sources, ShortcutActions actions) {
  // What is registered is left alone: `registered_` keeps its own entries, so the old shortcuts
  // can still be unregistered after a rebuild. The new ones reach the keyboard only after
  // `unregister_all` has emptied that list.
  resolved_.clear();
  texts_ = {};
  menu_keys_ = {};
  using Item = ZulCocoaShorcutKeyItem;
  KeyboardShortcut relative({Item::initWith("Shift", 4), Item::initWith("Control", 4), Item::initWith("F8", 0)},
                            "relative mode");
  // A shortcut that is kept publishes both its texts.
  using Field = std::optional<std::string> ShortcutTexts::*;
  const auto keep = [this](KeyboardShortcut shortcut, std::function<void()> action, Field field) {
    // Both texts are taken before the shortcut is moved into `append`, and published only if it
    // was accepted.
    std::string shown = shortcut.displayString(), menu = shortcut.menu_accelerator();
    if (!append(std::move(shortcut), std::move(action))) return;
    texts_.*field = std::move(shown);
    if (!menu.empty()) menu_keys_.*field = std::move(menu);
  };
  keep(std::move(relative), actions.toggle_relative_mode, &ShortcutTexts::relative_mode);
  if (sources.sas)
    keep(KeyboardShortcut({Item::initWith("Control", 4), Item::initWith("Alt", 4), Item::initWith("End", 4)}, "SAS"),
         actions.send_sas, &ShortcutTexts::sas);
  const auto add = [&keep](const std::optional<std::string> &accelerator, const char *name,
                           std::function<void()> action, Field field) {
    if (!accelerator) return;
    if (auto shortcut = KeyboardShortcut::from_accelerator(*accelerator, name))
      keep(std::move(*shortcut), std::move(action), field);
  };
  add(sources.os_lock, "OS lock", actions.lock_session, &ShortcutTexts::os_lock);
  add(sources.fullscreen, "fullscreen", actions.enter_full_screen, &ShortcutTexts::fullscreen);
  add(sources.fullscreen_all, "fullscreen all", actions.enter_full_screen_all, &ShortcutTexts::fullscreen_all);
}

void SessionShortcuts::register_all(ShortcutKeyboard *keyboard) {
  // A filled list means this grab has its shortcuts already, so repeated updates do not register
  // them twice. If every one was refused the list stays empty and the next call tries again.
  if (!keyboard || !registered_.empty()) return;
  for (const auto &entry : resolved_) {
    // The handler is copied into the callback, which therefore stays valid when `resolved_` is
    // rebuilt or cleared.
    auto handler = entry.handler;
    if (entry.shortcut.register_with(*keyboard, [handler] {
          if (handler) handler();
        }))
      registered_.push_back(entry.shortcut);
  }
}

void SessionShortcuts::unregister_all(ShortcutKeyboard *keyboard) {
  if (registered_.empty()) return;
  // Without a keyboard there is nothing to call, but the list is still emptied so that a later
  // keyboard gets its registrations.
  if (keyboard)
    for (const auto &shortcut : registered_) shortcut.unregister_from(*keyboard);
  registered_.clear();
}

void SessionShortcuts::clear() {
  resolved_.clear();
  texts_ = {};
  menu_keys_ = {};
}

std::vector<std::string> SessionShortcuts::resolved_names() const {
  std::vector<std::string> out;
  for (const auto &entry : resolved_) out.push_back(entry.shortcut.name());
  return out;
}

std::vector<std::string> SessionShortcuts::registered_names() const {
  std::vector<std::string> out;
  for (const auto &s : registered_) out.push_back(s.name());
  return out;
}

AppHideShortcut &AppHideShortcut::shared() {
  // Starts without an apply function: until `set_apply` installs one, changes are counted and
  // logged but nothing else happens.
  static AppHideShortcut instance{nullptr};
  return instance;
}

// Disabling counts up and enabling counts down. Two sessions that each disable and later enable
// cause one release, at 0 to 1, and one restore, at 1 to 0; the steps between 1 and 2 apply
// nothing.
void AppHideShortcut::set_enabled(bool enabled) {
  const auto apply = [this](bool released) {
    ZUL_LOG_INFO(kKeyboardLog, "Seamless mode: Cmd+H on the Hide menu item {}", released ? "released" : "restored");
    if (apply_) apply_(released);
  };
  if (!enabled) {
    if (count_++ == 0) apply(true);
    return;
  }
  // A surplus enable is ignored, so the count never goes below 0.
  if (count_ == 0) return;
  if (count_ == 1) {
    count_ = 0;
    apply(false);
    return;
  }
  --count_;
}

bool KeyboardGrab::wanted(const Inputs &in) {
  // Comes before the mode, so even Always takes no grab here.
  if (in.several_windows) return false;
  switch (in.mode) {
    case GrabKeyboardMode::Never:
      return false;
    case GrabKeyboardMode::OnFullscreen:
      return in.key && in.full_screen && in.connected;
    case GrabKeyboardMode::Always:
      return in.key && in.connected;
  }
  return false;
}

// Meant to be called again whenever an input changes: repeated calls with the same inputs neither
// register twice nor raise a second alert while the first is present.
bool KeyboardGrab::update(const Inputs &in, ShortcutKeyboard *keyboard) {
  const bool want = wanted(in);
  const auto withdraw = [this] {
    if (alert_.dismiss) alert_.dismiss();
  };
  if (!keyboard) {
    shortcuts_.unregister_all(nullptr);
    if (want) withdraw();
    return false;
  }
  // Called for a release as well as for a grab; the answer matters only when a grab is wanted.
  const bool taken = keyboard->set_grab_all_keys(want);
  if (!want) {
    shortcuts_.unregister_all(keyboard);
    return false;
  }
  if (taken) {
    shortcuts_.register_all(keyboard);
    withdraw();
    return true;
  }
  // Shortcuts go with the grab, so a refused one must not leave them registered.
  shortcuts_.unregister_all(keyboard);
  // The alert is for a process that has accessibility trust and is refused all the same. Without
  // trust any earlier alert is withdrawn instead.
  if (in.trusted) {
    if (alert_.raised && alert_.raised()) return false;
    if (alert_.raise) alert_.raise();
    return false;
  }
  withdraw();
  return false;
}

// Control down, Alt down, Control up returns true on that first release; the Alt release after it
// returns false because the chord is no longer armed. With another key pressed between, as in
// Control, C, Alt, nothing arms until both modifiers have been let go.
bool ReleaseChord::key(Key key, bool press) {
  if (key == Key::Other) {
    if (press) {
      // The held flags stay, since the modifiers are still down; only the chord is spoiled.
      // Releasing another key changes nothing.
      clean_ = armed_ = acted_ = false;
    }
    return false;
  }
  bool &held = key == Key::Control ? control_ : alt_;
  if (press) {
    acted_ = false;
    // The first modifier starts a clean chord; a repeat changes nothing.
    if (!control_ && !alt_) clean_ = true;
    held = true;
    if (control_ && alt_ && clean_) armed_ = true;
    return false;
  }
  // Read before the held flag is cleared. A release whose press was never seen does not fire.
  const bool fired = held && armed_;
  held = false;
  if (fired) {
    clean_ = armed_ = false;
    acted_ = true;
  }
  return fired;
}

void AccessibilityGate::run(std::function<void()> action) {
  // Once the prompt has been dismissed the action runs directly, even if trust was not given.
  if (!s_.trusted() && !s_.prompt_dismissed()) {
    // The callback may outlive the gate, so it watches `alive_` weakly and tests it before
    // touching any member.
    std::weak_ptr<bool> alive = alive_;
    s_.show_prompt([this, alive, action = std::move(action)] {
      if (alive.expired()) return;
      s_.dismiss_prompt();
      s_.clear_sheet();
      // Posted so that the action runs after the sheet has been cleared; the gate is tested again
      // because it may be gone by then.
      s_.post([alive, action] {
        if (!alive.expired() && action) action();
      });
    });
    return;
  }
  if (action) action();
}

// The toolbar query and `forget_request` may be unset; the other window functions used by the
// sequence are called without a test and must be set.
void HideSequence::hideApp() {
  if (w_.seamless_toolbar_active && w_.seamless_toolbar_active()) {
    w_.hide_application();
    return;
  }
  if (running()) return;
  // The monitors are remembered before the mode is left, as the request is taken while the mode is
  // active.
  if (w_.multi_monitor_active())
    w_.remember_request();
  else if (w_.forget_request)
    w_.forget_request();
  // The step is set before the window call, so a notification that arrives during the call is
  // already expected.
  step_ = Step::LeavingFullScreen;
  if (w_.multi_monitor_active())
    w_.exit_multi_monitor();
  else
    w_.exit_full_screen();
}

// Later window notifications then find no step waiting for them and are ignored.
void HideSequence::cancel() { step_ = Step::Idle; }

void HideSequence::did_exit_full_screen() {
  if (step_ != Step::LeavingFullScreen) return;
  step_ = Step::Miniaturizing;
  w_.miniaturize();
}

void HideSequence::did_miniaturize() {
  // A window minimised outside the sequence is in another step, so restoring it does not force
  // full screen.
  if (step_ != Step::Miniaturizing) return;
  step_ = Step::WaitingForRestore;
}

void HideSequence::did_deminiaturize() {
  if (step_ != Step::WaitingForRestore) return;
  // Without a client or remembered monitors the way back is plain full screen, and the sequence
  // counts as running until `did_enter_full_screen`.
  if (!w_.has_client() || !w_.has_remembered_request()) {
    step_ = Step::ReenteringFullScreen;
    w_.enter_full_screen();
    return;
  }
  step_ = Step::Idle;
  // The sequence is already over here: if the same monitors cannot be restored, full screen is
  // entered without waiting for its notification.
  if (!w_.restore_remembered()) w_.enter_full_screen();
}

void HideSequence::did_enter_full_screen() {
  if (step_ == Step::ReenteringFullScreen) step_ = Step::Idle;
}

}  // namespace zul::viewer::session
