// A session window's commands that carry a keyboard shortcut, described
// once so that a menu item and a toolbar tooltip never disagree. Shortcuts
// arrive in display form (modifier symbols, then a key: "⇧⌃F8", "⌘K");
// this turns them into an accelerator GTK can attach ("⌘" is <Primary>,
// Control on Linux) and into the text menus and tooltips show, with the
// user's own overrides from the defaults key "NSUserKeyEquivalents" (a JSON
// object from menu title to override text, e.g. {"Relative Mode": "@~r"}).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zul::viewer {
class WindowState;
class UserDefaults;
}  // namespace zul::viewer

namespace zul::viewer::toolbar {

enum class KeyModifier { Command, Option, Control, Shift };

struct KeyEquivalent {
  char32_t key = 0;          // the key character (F11 is U+F70E), lower case for letters
  std::set<KeyModifier> modifiers;
  bool operator==(const KeyEquivalent &) const = default;
  // "<Primary><Shift>F11"; empty when GTK has no name for the key.
  std::string accelerator() const;
};

// An override entry as stored: a text, or something else (ignored).
using KeyOverride = std::variant<std::string, std::int64_t>;
using KeyOverrides = std::function<std::optional<KeyOverride>(const std::string &label)>;
// Reads "NSUserKeyEquivalents" from the defaults (missing or malformed:
// no overrides).
KeyOverrides user_key_overrides(const UserDefaults &defaults);

struct MenuAction {
  std::string label;
  std::optional<std::string> shortcut;
  bool enabled = true;

  std::optional<KeyEquivalent> keyboardShortcut() const;
  std::optional<std::string> shortcutLabel(const KeyOverrides &overrides = {}) const;
};

// Display form to key equivalent and key character to display text.
std::optional<KeyEquivalent> parse_display_shortcut(std::string_view shortcut);
std::string display_text_of_key(char32_t key);
// The override text as display form: modifier symbols in the order ⌃ ⌥ ⇧ ⌘,
// then each key character's display text.
std::string override_label(std::string_view entry);

class MenuActions {
 public:
  explicit MenuActions(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  MenuAction sendSAS() const;
  MenuAction lockSession() const;
  MenuAction disconnect() const;
  MenuAction fullScreenCurrentMonitor() const;
  MenuAction allMonitors() const;
  MenuAction monitorSelection() const;
  MenuAction relativeMode() const;

 private:
  std::shared_ptr<WindowState> state_;
};

// UTF-8 to code points (a bad byte reads as U+FFFD) and back.
std::u32string menu_decode_utf8(std::string_view text);
std::string menu_encode_utf8(std::u32string_view text);

}  // namespace zul::viewer::toolbar
