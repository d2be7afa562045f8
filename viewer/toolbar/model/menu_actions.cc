/*
 * Translates keyboard shortcuts between display symbols, key characters, GTK accelerators and the
 * words shown on this desktop. The path to an accelerator runs from MenuAction::keyboardShortcut
 * through parse_display_shortcut to a KeyEquivalent, whose accelerator() writes the GTK string.
 * The path to a label takes the user's override or the action's own shortcut, brings it to
 * symbols, and ends in menu_linux_label. Both paths rest on constant tables that agree on the key
 * characters, so a key added to one usually belongs in the others too. MenuActions builds its
 * actions from the shared window state at the moment of the call.
 */
#include "toolbar/model/menu_actions.hpp"

#include <glib.h>

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/flow_state.hpp"
#include "platform/i18n.hpp"
#include "platform/user_defaults.hpp"

namespace zul::viewer::toolbar {

namespace {

// Built on the first call and kept for the life of the process, like the other tables here.
const std::map<char32_t, KeyModifier> &menu_display_to_modifier() {
  static const std::map<char32_t, KeyModifier> table{{U'\u2318', KeyModifier::Command},
                                                     {U'\u2325', KeyModifier::Option},
                                                     {U'\u2303', KeyModifier::Control},
                                                     {U'\u21E7', KeyModifier::Shift}};
  return table;
}

// Keyed by string and not by character because the function keys are several characters long
// ("F11").
const std::map<std::u32string, char32_t> &menu_display_to_key() {
  static const std::map<std::u32string, char32_t> table = [] {
    std::map<std::u32string, char32_t> t{
        {U"\u21A9", 0x0D},   {U"\u2305", 0x03},   {U"\u21E5", 0x09},   {U"\u238B", 0x1B},   {U"\u232B", 0x7F},
        {U"\u2326", 0xF728}, {U"\u2912", 0xF729}, {U"\u2913", 0xF72B}, {U"\u21DE", 0xF72C}, {U"\u21DF", 0xF72D},
        {U"\u2191", 0xF700}, {U"\u2193", 0xF701}, {U"\u2190", 0xF702}, {U"\u2192", 0xF703}, {U"\u2423", 0x20}};
    for (char32_t n = 1; n <= 20; ++n) {
      const std::string name = "F" + std::to_string(n);
      // Widening char by char is enough since the name is plain ASCII. The codes run on from F1 at
      // 0xF704, so F11 is 0xF704 + 10 = 0xF70E.
      t[std::u32string(name.begin(), name.end())] = 0xF704 + n - 1;
    }
    return t;
  }();
  return table;
}

// The way back from key character to symbol. It is not an exact inverse of the display-to-key
// table: 0x19 has a symbol here but no entry there.
const std::map<char32_t, std::string> &menu_key_symbols() {
  static const std::map<char32_t, std::string> table = [] {
    std::map<char32_t, std::string> t{{0x0D, "\u21A9"},   {0x03, "\u2305"},   {0x09, "\u21E5"},   {0x19, "\u21E4"},
                                      {0x20, "\u2423"},   {0x1B, "\u238B"},   {0x7F, "\u232B"},   {0xF728, "\u2326"},
                                      {0xF729, "\u2912"}, {0xF72B, "\u2913"}, {0xF72C, "\u21DE"}, {0xF72D, "\u21DF"},
                                      {0xF700, "\u2191"}, {0xF701, "\u2193"}, {0xF702, "\u2190"}, {0xF703, "\u2192"}};
    for (char32_t n = 1; n <= 20; ++n) t[0xF704 + n - 1] = "F" + std::to_string(n);
    return t;
  }();
  return table;
}

// GTK's names of the keys the display form has names for.
const std::map<char32_t, std::string> &menu_gtk_key_names() {
  static const std::map<char32_t, std::string> table = [] {
    std::map<char32_t, std::string> t{{0x0D, "Return"},      {0x03, "KP_Enter"},   {0x09, "Tab"},
                                      {0x1B, "Escape"},      {0x7F, "BackSpace"},  {0xF728, "Delete"},
                                      {0xF729, "Home"},      {0xF72B, "End"},      {0xF72C, "Page_Up"},
                                      {0xF72D, "Page_Down"}, {0xF700, "Up"},       {0xF701, "Down"},
                                      {0xF702, "Left"},      {0xF703, "Right"},    {0x20, "space"}};
    for (char32_t n = 1; n <= 20; ++n) t[0xF704 + n - 1] = "F" + std::to_string(n);
    return t;
  }();
  return table;
}

// Maps one code point to one code point, so a letter whose capital takes two characters stays as
// it is. An invalid code point skips the mapping and is encoded as U+FFFD.
std::string menu_upper(char32_t c) {
  const char32_t up = g_unichar_validate(c) ? static_cast<char32_t>(g_unichar_toupper(c)) : c;
  return menu_encode_utf8(std::u32string(1, up));
}

}  // namespace

std::u32string menu_decode_utf8(std::string_view text) {
  std::u32string out;
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // GLib answers -1 for an invalid sequence and -2 for one cut short by the end of the text.
    // Stepping a single byte finds the next good character again, so a three-byte character
    // missing its last byte reads as two U+FFFD.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    out.push_back(static_cast<char32_t>(c));
    p = g_utf8_next_char(p);
  }
  return out;
}

std::string menu_encode_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    // Six bytes is the room g_unichar_to_utf8 asks for. It writes no terminating zero, so the
    // append below goes by the returned length.
    char buffer[6];
    const gint n = g_unichar_to_utf8(g_unichar_validate(c) ? c : 0xFFFD, buffer);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads leading modifier symbols, then takes the whole remainder as one key. "⇧⌃F8" gives Shift,
// Control and 0xF70B; "⌘K" gives Command and 'k'.
std::optional<KeyEquivalent> parse_display_shortcut(std::string_view shortcut) {
  const std::u32string text = menu_decode_utf8(shortcut);
  KeyEquivalent result;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto m = menu_display_to_modifier().find(text[i]);
    if (m == menu_display_to_modifier().end()) break;
    result.modifiers.insert(m->second);
  }
  // Nothing is left for the key: the text was empty or held modifiers alone.
  if (i == text.size()) return std::nullopt;
  const std::u32string rest = text.substr(i);
  // Named keys go first, because a symbol such as "↩" is also a single character and would
  // otherwise be taken literally.
  if (const auto k = menu_display_to_key().find(rest); k != menu_display_to_key().end()) {
    result.key = k->second;
    return result;
  }
  // Several characters that name no known key, such as "F21", are no shortcut.
  if (rest.size() != 1) return std::nullopt;
  // Lower case keeps "⌘K" and "⌘k" equal; Shift counts only when its symbol is present.
  result.key = g_unichar_validate(rest[0]) ? static_cast<char32_t>(g_unichar_tolower(rest[0])) : rest[0];
  return result;
}

std::string KeyEquivalent::accelerator() const {
  std::string name;
  // The name is settled before any modifier is written, so a key without one yields an empty
  // string and not a bare "<Primary>".
  if (const auto n = menu_gtk_key_names().find(key); n != menu_gtk_key_names().end()) {
    name = n->second;
  } else if (key >= 0x21 && key <= 0x7e) {
    // Letters and digits are their own names; punctuation needs the widget
    // layer's keysym lookup, so it is written as the character itself.
    name = std::string(1, static_cast<char>(key));
  } else if (g_unichar_validate(key) && key > 0x7e) {
    name = menu_encode_utf8(std::u32string(1, key));
  } else {
    return {};
  }
  std::string out;
  // Command and Control stay separate here, while menu_linux_label shows both as a single "Ctrl".
  if (modifiers.count(KeyModifier::Command)) out += "<Primary>";
  if (modifiers.count(KeyModifier::Control)) out += "<Control>";
  if (modifiers.count(KeyModifier::Option)) out += "<Alt>";
  if (modifiers.count(KeyModifier::Shift)) out += "<Shift>";
  return out + name;
}

// The shown text in this desktop's words: "Shift+Ctrl+F8", not "⇧⌃F8".
// The command symbol is the primary modifier, Ctrl here (as in the
// accelerator); keys drawn as symbols get their names.
std::string menu_linux_label(const std::string &symbols) {
  static const std::map<char32_t, std::string> kKeyNames{
      {U'\u21A9', "Return"}, {U'\u2305', "Enter"},    {U'\u21E5', "Tab"},       {U'\u21E4', "Shift+Tab"},
      {U'\u2423', "Space"},  {U'\u238B', "Esc"},      {U'\u232B', "Backspace"}, {U'\u2326', "Delete"},
      {U'\u2912', "Home"},   {U'\u2913', "End"},      {U'\u21DE', "Page Up"},   {U'\u21DF', "Page Down"},
      {U'\u2191', "Up"},     {U'\u2193', "Down"},     {U'\u2190', "Left"},      {U'\u2192', "Right"}};
  const std::u32string text = menu_decode_utf8(symbols);
  // Flags and not a list, so repeated symbols count once and the words come out as Shift, Ctrl,
  // Alt whatever the order typed.
  bool shift = false, ctrl = false, alt = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'\u21E7') shift = true;
    else if (c == U'\u2303' || c == U'\u2318') ctrl = true;
    else if (c == U'\u2325') alt = true;
    else break;
  }
  std::vector<std::string> parts;
  if (shift) parts.emplace_back("Shift");
  if (ctrl) parts.emplace_back("Ctrl");
  if (alt) parts.emplace_back("Alt");
  std::string key;
  // The remainder is joined without "+", which keeps "F8" in one piece when it arrives as two
  // characters.
  for (; i < text.size(); ++i) {
    if (const auto n = kKeyNames.find(text[i]); n != kKeyNames.end())
      key += n->second;
    else
      key += menu_encode_utf8(std::u32string(1, text[i]));
  }
  if (!key.empty()) parts.push_back(std::move(key));
  std::string out;
  for (const auto &part : parts) out += (out.empty() ? "" : "+") + part;
  return out;
}

// Gives 0xF70E as "F11" and leaves other characters in their own case, unlike override_label,
// which capitalises them.
std::string display_text_of_key(char32_t key) {
  if (const auto s = menu_key_symbols().find(key); s != menu_key_symbols().end()) return s->second;
  return menu_encode_utf8(std::u32string(1, key));
}

// "@~r" becomes "⌥⌘R". Modifier signs count only before the first key character; a later one is
// treated as a key, so "r@" reads "R@".
std::string override_label(std::string_view entry) {
  const std::u32string text = menu_decode_utf8(entry);
  std::set<char32_t> mods;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c != U'@' && c != U'~' && c != U'$' && c != U'^') break;
    mods.insert(c);
  }
  static const std::pair<char32_t, const char *> kOrder[] = {
      {U'^', "\u2303"}, {U'~', "\u2325"}, {U'$', "\u21E7"}, {U'@', "\u2318"}};
  std::string out;
  for (const auto &[c, symbol] : kOrder)
    if (mods.count(c)) out += symbol;
  for (; i < text.size(); ++i) {
    if (const auto s = menu_key_symbols().find(text[i]); s != menu_key_symbols().end())
      out += s->second;
    else
      out += menu_upper(text[i]);
  }
  return out;
}

// None for a disabled action as well as for a shortcut that does not parse.
std::optional<KeyEquivalent> MenuAction::keyboardShortcut() const {
  if (!enabled || !shortcut) return std::nullopt;
  return parse_display_shortcut(*shortcut);
}

// A text override is looked up by the label as shown, hence in the user's language, and wins over
// the action's own shortcut. It also gives a label to an action that has none, such as
// disconnect(). An entry that is not text falls through to the own shortcut.
std::optional<std::string> MenuAction::shortcutLabel(const KeyOverrides &overrides) const {
  if (!enabled) return std::nullopt;
  if (overrides)
    if (const auto entry = overrides(label))
      if (const auto *text = std::get_if<std::string>(&*entry)) return menu_linux_label(override_label(*text));
  if (!shortcut) return std::nullopt;
  std::string out;
  // Raw key characters become symbols first, since menu_linux_label knows only those: U+F70E turns
  // into "F11", while a shortcut already in display form passes unchanged.
  for (const char32_t c : menu_decode_utf8(*shortcut)) {
    if (const auto s = menu_key_symbols().find(c); s != menu_key_symbols().end())
      out += s->second;
    else
      out += menu_encode_utf8(std::u32string(1, c));
  }
  return menu_linux_label(out);
}

KeyOverrides user_key_overrides(const UserDefaults &defaults) {
  const auto text = defaults.string("NSUserKeyEquivalents");
  if (!text) return {};
  // With exceptions off, malformed text gives a discarded value, which fails the object test below
  // just as an array or a number would.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return {};
  // Shared because std::function copies its callable: copies of the result read one table. It is a
  // snapshot, so a later change to the defaults needs a new call.
  auto table = std::make_shared<nlohmann::json>(std::move(parsed));
  return [table](const std::string &label) -> std::optional<KeyOverride> {
    const auto it = table->find(label);
    if (it == table->end()) return std::nullopt;
    if (it->is_string()) return KeyOverride{it->get<std::string>()};
    if (it->is_number_integer()) return KeyOverride{it->get<std::int64_t>()};
    // Any other kind of value still counts as an entry, but as a non-text one, which shortcutLabel
    // passes over.
    return KeyOverride{std::int64_t{0}};
  };
}

// Each action copies its shortcut out of the state when asked for, so one that is kept does not
// follow later changes.
MenuAction MenuActions::sendSAS() const { return {tr("Send Ctrl+Alt+Del"), state_->sas_shortcut.get()}; }
MenuAction MenuActions::lockSession() const { return {tr("Lock OS Session"), state_->os_lock_shortcut.get()}; }
MenuAction MenuActions::disconnect() const { return {tr("Disconnect"), std::nullopt}; }
MenuAction MenuActions::fullScreenCurrentMonitor() const {
  return {tr("Current Monitor"), state_->fullscreen_shortcut.get()};
}
MenuAction MenuActions::allMonitors() const { return {tr("All Monitors"), state_->fullscreen_all_shortcut.get()}; }
MenuAction MenuActions::monitorSelection() const { return {tr("Monitor Selection\u2026"), std::nullopt}; }
MenuAction MenuActions::relativeMode() const { return {tr("Relative Mode"), state_->relative_mode_shortcut.get()}; }

}  // namespace zul::viewer::toolbar
