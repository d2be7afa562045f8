/*
 * Turns shortcut text, raw records and name lists into Shortcut values and decides whether the
 * keys held down complete one. Two registries sit on top. NativeShortcuts pairs shortcuts with
 * callbacks and matches them against native pressed keys by way of shortcut_name_of and
 * matches_pressed. ShortcutManager keeps one parsed shortcut per action, matched in press order,
 * and a list of key maps, matched with the leading keys in any order. Parsing applies the strict
 * rules for action shortcuts, while the other two constructors leave name checks to validate.
 */
#include "keys/shortcut.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include <glib.h>

#include <fmt/format.h>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/zul-shortcut-record.h>
#include "zul/core/ascii.hpp"

namespace zul::input::keys {

namespace {

constexpr std::string_view kShortcutTarget = "ZUL:keyboard";

// Lower-case lookup tables for parsing. The string_view members refer to string literals, which
// live as long as the program; the function-key names are formatted at run time, so that set has
// to own its strings.
struct ShortcutNameTables {
  std::unordered_set<std::string_view> modifier_keys;
  std::unordered_set<std::string> fn_keys;
  std::unordered_map<std::string_view, std::string_view> map_keys;
};

// Built once, on first use, by a static initializer that the language makes thread-safe. The
// object is never deleted, so the reference stays valid even during static destruction.
const ShortcutNameTables &name_tables() {
  static const ShortcutNameTables *built = [] {
    auto *t = new ShortcutNameTables();
    for (std::string_view name : {"alt", "altleft", "altright", "shift", "shiftleft", "shiftright", "meta",
                                  "metaleft", "metaright", "os", "osleft", "osright", "control", "controlleft",
                                  "controlright"})
      t->modifier_keys.insert(name);
    for (int i = 1; i <= 24; ++i) t->fn_keys.insert(fmt::format("f{}", i));
    // Aliases bring several spellings to one name, so that the duplicate check and the matchers
    // compare like with like: "command", "super" and "meta" all become "os", and "option" becomes
    // "alt".
    const std::pair<std::string_view, std::string_view> aliases[] = {
        {"command", "os"},      {"commandleft", "osleft"}, {"commandright", "osright"}, {"super", "os"},
        {"superleft", "osleft"}, {"superright", "osright"}, {"meta", "os"},             {"metaleft", "osleft"},
        {"metaright", "osright"}, {"option", "alt"},       {"optionleft", "altleft"},   {"optionright", "altright"},
    };
    for (const auto &[alias, name] : aliases) t->map_keys.emplace(alias, name);
    return t;
  }();
  return *built;
}


// Replaces invalid byte sequences, so the result is always valid UTF-8. GLib allocates the
// returned text and the caller owns it, hence the copy before g_free.
std::string valid_utf8(const char *text) {
  gchar *valid = g_utf8_make_valid(text, -1);
  std::string out(valid);
  g_free(valid);
  return out;
}

// Counts code points, not bytes: a two-byte "é" is one character, while "e" followed by a
// combining accent is two. Empty or invalid text is not a character.
bool is_one_character(std::string_view s) {
  if (s.empty() || !g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return false;
  return g_utf8_strlen(s.data(), static_cast<gssize>(s.size())) == 1;
}

std::string key_list_debug(const std::vector<Key> &keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += keys[i].debug();
  }
  return out + "]";
}

// matches_pressed passes over held entries with this code, and a latest press with it completes no
// shortcut.
constexpr VKeyCode kFunctionKeyCode = 63;

}  // namespace

// Gives the spelling that the exact comparisons elsewhere expect: "shift" becomes "Shift" and
// "f11" becomes "F11", but "os" becomes "OS". The first character is cut off by its UTF-8 length,
// not as one byte, and invalid UTF-8 comes back unchanged.
std::string ShortcutKey::convert_to_camel_case(std::string_view text) {
  if (text == "os") return "OS";
  if (text.empty()) return {};
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  std::size_t first = static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data());
  return zul::invariant_utf8_upper(text.substr(0, first)) + zul::invariant_utf8_lower(text.substr(first));
}

// Reads one word of an accelerator, ignoring case. For example "CommandLeft" is lowered to
// "commandleft", mapped to "osleft", and split into the name "OS" with location Left. Only
// modifiers and F1 to F24 are keys here; a letter such as "c" is an error. Blanks are not trimmed,
// so "Shift " with a trailing space is an error too.
wuk::Result<ShortcutKey, std::string> ShortcutKey::from_str(std::string_view text) {
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return wuk::err(std::string("invalid key"));
  const ShortcutNameTables &t = name_tables();
  std::string l = zul::invariant_utf8_lower(text);
  // The alias has to be resolved before the membership test, because names such as "command" or
  // "super" are not in the modifier set themselves.
  if (auto alias = t.map_keys.find(l); alias != t.map_keys.end()) l = std::string(alias->second);
  if (!t.modifier_keys.contains(l) && !t.fn_keys.contains(l)) return wuk::err("invalid key " + l);
  std::string_view lv = l;
  std::string_view base = lv;
  std::optional<KeyboardLocation> location;
  if (lv == "os" || lv == "alt" || lv == "meta" || lv == "shift" || lv == "control") {
    // A bare modifier gets no location, which accepts() takes as either side; a function key gets
    // Standard below.
    location = std::nullopt;
  } else if (lv.ends_with("left")) {
    base = lv.substr(0, lv.size() - 4);
    location = KeyboardLocation::Left;
  } else if (lv.size() >= 5 && lv.ends_with("right")) {
    base = lv.substr(0, lv.size() - 5);
    location = KeyboardLocation::Right;
  } else {
    location = KeyboardLocation::Standard;
  }
  return ShortcutKey{convert_to_camel_case(base), location};
}

// Names are kept as "F5" while the table holds "f5", so the name is lowered first.
bool ShortcutKey::is_function_key() const { return name_tables().fn_keys.contains(zul::invariant_utf8_lower(name)); }

// Left and Right become a suffix that from_str can read back: "OS" at Left prints "OSLeft", which
// parses to the same key. A key with no location and one at Standard print alike.
std::string ShortcutKey::fully_qualified_name() const {
  if (!location || *location == KeyboardLocation::Standard) return name;
  switch (*location) {
    case KeyboardLocation::Left: return name + "Left";
    case KeyboardLocation::Right: return name + "Right";
    default: return {};
  }
}

// The name comparison is exact and case-sensitive. "Shift" without a location accepts the left and
// the right key, while "Shift" at Left accepts just the left one.
bool ShortcutKey::accepts(std::string_view key_name, KeyboardLocation key_location) const noexcept {
  return name == key_name && (!location || *location == key_location);
}

// The reverse of the location mapping in from_raw, with the same code standing for a key that has
// no location.
std::int32_t ShortcutKey::location_code() const noexcept {
  return location ? static_cast<std::int32_t>(*location) : kShortcutLocationAny;
}

// Splits at "+" and then checks the keys that were understood. "Shift+Control+F11" passes and so
// does a lone "F11"; "Control+F11" fails because a combination has to start with Shift, and
// "Shift+Control" fails because the last key is no function key.
wuk::Result<Shortcut, std::string> Shortcut::from_str(std::string_view accelerator) {
  std::vector<ShortcutKey> keys;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = accelerator.find('+', start);
    std::string_view part =
        accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // Words that are no key are skipped; the rules below decide.
    if (auto key = ShortcutKey::from_str(part); key.is_ok()) keys.push_back(std::move(key).value());
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Duplicates are judged by name alone, so "ShiftLeft+ShiftRight+F1" is refused, as is
  // "Shift+Meta+Command+F1", where both middle words become "OS".
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i].name == keys[j].name) return wuk::err(std::string("Duplicate keys"));
  // This has to come before the checks below, since front() and back() on an empty vector are
  // undefined.
  if (keys.empty()) return wuk::err(std::string("Cannot parse keys"));
  if (keys.size() > kMaxShortcutKeys)
    return wuk::err(fmt::format("A maximum of {} keys is allowed", kMaxShortcutKeys));
  if (keys.size() > 1 && keys.front().name != "Shift")
    return wuk::err(std::string("First key must be Shift or a function key"));
  if (!keys.back().is_function_key()) return wuk::err(std::string("Last key must be a function key"));
  for (std::size_t i = 1; i + 1 < keys.size(); ++i)
    if (keys[i].is_function_key()) return wuk::err(std::string("Unallowed multiple function keys"));
  return Shortcut(std::move(keys));
}

// Takes the names as given, without any check; register_shortcut and trigger_keys run validate()
// before they use a shortcut.
Shortcut Shortcut::from_key_names(
    std::span<const std::pair<std::string_view, std::optional<KeyboardLocation>>> keys) {
  std::vector<ShortcutKey> out;
  out.reserve(keys.size());
  for (const auto &[name, location] : keys) out.push_back(ShortcutKey{std::string(name), location});
  return Shortcut(std::move(out));
}

// Copies a raw record, so the result does not depend on the record's lifetime. A null item array
// is accepted when the count is 0 and gives an empty shortcut; a null item, a null name or an
// unknown location code fails the whole record. Whether a name denotes a key is left to
// validate().
wuk::Result<Shortcut, std::string> Shortcut::from_raw(const ZulShortcutRecord *record) {
  if (record == nullptr) return wuk::err(std::string("invalid keyname"));
  if (record->count > 0 && record->items == nullptr) return wuk::err(std::string("invalid keyname"));
  std::vector<ShortcutKey> keys;
  for (std::uint64_t i = 0; i < record->count; ++i) {
    const ZulShortcutKeyRecord *item = record->items[i];
    if (item == nullptr || item->key_name == nullptr) return wuk::err(std::string("invalid keyname"));
    std::optional<KeyboardLocation> location;
    if (item->location != kShortcutLocationAny) {
      location = location_from_code(item->location);
      if (!location) return wuk::err(std::string("invalid key location"));
    }
    keys.push_back(ShortcutKey{valid_utf8(item->key_name), location});
  }
  return Shortcut(std::move(keys));
}

std::string Shortcut::accelerator() const {
  std::string out;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (i) out += "+";
    out += keys_[i].fully_qualified_name();
  }
  return out;
}

// Each key must be a special key at its location or a single character, so "c" passes and "cd"
// does not unless it is a special name. An empty shortcut passes.
wuk::Result<wuk::Ok, std::string> Shortcut::validate() const {
  if (keys_.size() > kMaxShortcutKeys)
    return wuk::err(fmt::format("Shortcut sequence longer than max allowed length: '{}'", kMaxShortcutKeys));
  for (const ShortcutKey &key : keys_) {
    // Without a location the name is tried at Left and at Standard, the same two places
    // trigger_keys resolves such a key to.
    bool special = key.location ? is_special_keyname_and_location(key.name, *key.location)
                                : is_special_keyname_and_location(key.name, KeyboardLocation::Left) ||
                                      is_special_keyname_and_location(key.name, KeyboardLocation::Standard);
    if (!special && !is_one_character(key.name))
      return wuk::err(fmt::format("keyname '{}' is a string of multiple UTF8 characters", key.name));
  }
  return wuk::ok;
}

// Compares position by position, so for Shift+F11 the list Shift, F11 matches and F11, Shift does
// not. The count must equal the shortcut's length, so a further key held prevents a match.
bool Shortcut::matches_keys(std::span<const Key> held, std::size_t count) const {
  if (count != keys_.size()) return false;
  if (keys_.empty()) return true;
  if (held.size() < keys_.size()) return false;
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (!keys_[i].accepts(held[i].name, held[i].location)) return false;
  return true;
}

// Only the final key is tied to its place: for Control+Alt+End, the held list Alt, Control, End
// matches, but End, Control, Alt does not.
bool Shortcut::matches_keys_in_any_order(std::span<const Key> held, std::size_t count) const {
  if (count != keys_.size()) return false;
  if (count > 0 && !held.empty() && !keys_.back().accepts(held.back().name, held.back().location)) return false;
  if (count == 0) return true;
  if (held.empty()) return false;
  for (const ShortcutKey &key : keys_) {
    bool found = false;
    for (const Key &h : held)
      if (key.accepts(h.name, h.location)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

// Tells whether two shortcuts could answer to the same key sequence, comparing as far as the
// shorter one goes. A missing location is compatible with any, so Shift+F11 overlaps
// ShiftLeft+F11, whereas ShiftLeft+F11 and ShiftRight+F11 do not overlap.
bool Shortcut::overlaps(const Shortcut &other) const {
  std::size_t n = std::min(keys_.size(), other.keys_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ShortcutKey &a = keys_[i], &b = other.keys_[i];
    if (a.name != b.name) return false;
    if (a.location && b.location && *a.location != *b.location) return false;
  }
  return true;
}

// Names a pressed key for comparison with a shortcut's keys. Special keys go by their code. Others
// go by their text, and under Control, Option or Command by the text without modifiers, since
// those can turn a letter into a control character or a symbol. Shift is not among them, so a
// shifted key goes by what it typed. A key without the chosen text has no name, which makes
// matches_pressed fail.
std::optional<std::pair<std::string, KeyboardLocation>> shortcut_name_of(const PressedNativeKey &key) {
  if (auto special = keyname_and_location(key.code)) return std::pair{std::string(special->name), special->location};
  bool modified = key.modifiers.intersects(Modifiers::CONTROL | Modifiers::OPTION | Modifiers::COMMAND);
  const std::optional<std::string> &text = modified ? key.characters_ignoring_modifiers : key.characters;
  if (!text) return std::nullopt;
  KeyboardLocation location =
      key.numeric_pad && key.code != 81 ? KeyboardLocation::Numpad : KeyboardLocation::Standard;
  return std::pair{*text, location};
}

// Marks the shortcut keys that held keys account for and needs all of them marked. The latest
// press is tried against the shortcut's last key alone, so for Shift+F1, pressing F1 first and
// Shift second does not match.
bool matches_pressed(const Shortcut &shortcut, std::span<const PressedNativeKey> pressed) {
  const auto &keys = shortcut.keys();
  // The size limit also keeps every index into the fixed marks array below in range.
  if (keys.empty() || keys.size() > kMaxShortcutKeys || pressed.empty()) return false;
  if (pressed.back().code == kFunctionKeyCode) return false;
  bool marks[kMaxShortcutKeys] = {};
  for (std::size_t i = 0; i < pressed.size(); ++i) {
    const PressedNativeKey &entry = pressed[i];
    if (entry.code == kFunctionKeyCode) continue;
    auto named = shortcut_name_of(entry);
    if (!named) return false;
    const auto &[name, location] = *named;
    if (i + 1 < pressed.size()) {
      auto twin = position_independent_name(entry.code);
      bool fitted = false;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const ShortcutKey &key = keys[k];
        // The position-independent name counts only for a shortcut key without a location; one
        // with a location needs the exact side. Two held keys may mark the same shortcut key.
        if (key.accepts(name, location) || (!key.location && twin && key.name == *twin)) {
          marks[k] = true;
          fitted = true;
          break;
        }
      }
      // An earlier held key that fits nowhere in the shortcut rules out the match, so additional
      // modifiers do not trigger it.
      if (!fitted) return false;
    } else if (keys.back().accepts(name, location)) {
      marks[keys.size() - 1] = true;
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!marks[k]) return false;
  return true;
}

// Returns false for an invalid shortcut and for one equal to an existing entry, whose callback
// then stays in place. To replace a callback, unregister the shortcut first.
bool NativeShortcuts::register_shortcut(Shortcut shortcut, Callback callback) {
  if (auto valid = shortcut.validate(); valid.is_err()) {
    ZUL_LOG_WARN(kShortcutTarget, "Shortcut is not valid: {}", valid.error());
    return false;
  }
  for (const auto &entry : entries_)
    if (entry.first == shortcut) return false;
  entries_.emplace_back(std::move(shortcut), std::move(callback));
  return true;
}

// Stopping at the first equal entry is enough, because register_shortcut admits no equal ones.
bool NativeShortcuts::unregister_shortcut(const Shortcut &shortcut) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == shortcut) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// The earliest registered entry wins when several match. The pointer refers into the registry and
// must not be used once that entry is unregistered.
const std::pair<Shortcut, NativeShortcuts::Callback> *NativeShortcuts::match_entry(
    std::span<const PressedNativeKey> pressed) const {
  for (const auto &entry : entries_)
    if (matches_pressed(entry.first, pressed)) return &entry;
  return nullptr;
}

const NativeShortcuts::Callback *NativeShortcuts::match(std::span<const PressedNativeKey> pressed) const {
  const auto *entry = match_entry(pressed);
  return entry ? &entry->second : nullptr;
}

// Turns a shortcut into concrete keys, or none if it is invalid. A key without a location needs a
// definite side here: Left if the name is special there, otherwise Standard. The keys carry names
// but no key code.
std::optional<std::vector<Key>> NativeShortcuts::trigger_keys(const Shortcut &shortcut) {
  if (auto valid = shortcut.validate(); valid.is_err()) {
    ZUL_LOG_WARN(kShortcutTarget, "Shortcut is not valid: {}", valid.error());
    return std::nullopt;
  }
  ZUL_LOG_DEBUG(kShortcutTarget, "Keyboard shortcut triggered");
  std::vector<Key> resolved;
  for (const ShortcutKey &key : shortcut.keys()) {
    Key out{key.name, KeyboardLocation::Standard, KEYCODE_INVALID, false};
    if (!key.location) {
      if (is_special_keyname_and_location(key.name, KeyboardLocation::Left)) {
        out.location = KeyboardLocation::Left;
        out.is_special = true;
      } else {
        out.is_special = is_special_keyname_and_location(key.name, KeyboardLocation::Standard);
      }
    } else {
      out.location = *key.location;
      out.is_special = is_special_keyname_and_location(key.name, *key.location);
    }
    resolved.push_back(std::move(out));
  }
  return resolved;
}

constexpr auto kShortcutActionTexts = zul::enum_texts<ShortcutAction>({
    {ShortcutAction::Fullscreen, "Fullscreen"},
    {ShortcutAction::FullscreenAll, "FullscreenAll"},
    {ShortcutAction::OsLock, "OsLock"},
});
static_assert(kShortcutActionTexts.covers(ShortcutAction::Fullscreen, ShortcutAction::OsLock));
// Ties the table to the action count, which also bounds the loop in triggers_action: raising the
// count without adding a text stops the build.
static_assert(kShortcutActionTexts.size() == kShortcutActionCount);

std::string_view shortcut_action_text(ShortcutAction action) noexcept {
  return kShortcutActionTexts.text(action, "Fullscreen");
}

// The action's numeric value is its slot index. A slot already filled is not overwritten, so
// changing a shortcut means calling unregister_action first.
bool ShortcutManager::register_action(std::string_view accelerator, ShortcutAction action) {
  const auto index = static_cast<std::size_t>(action);
  std::string_view action_text = shortcut_action_text(action);
  if (actions_[index]) {
    ZUL_LOG_WARN(kShortcutTarget, "Cannot register shortcut {} for {}: {} is already configured for the same action",
                 accelerator, action_text, actions_[index]->accelerator());
    return false;
  }
  auto parsed = Shortcut::from_str(accelerator);
  if (parsed.is_err()) {
    ZUL_LOG_WARN(kShortcutTarget, "Cannot register shortcut {} for {}: {}", accelerator, action_text, parsed.error());
    return false;
  }
  Shortcut shortcut = std::move(parsed).value();
  // Overlapping shortcuts are refused because one set of held keys could then match two actions,
  // and slot order would silently decide between them.
  for (const auto &existing : actions_) {
    if (existing && shortcut.overlaps(*existing)) {
      ZUL_LOG_WARN(kShortcutTarget, "Cannot register shortcut {} for {}: pattern is incompatible with existing {}",
                   accelerator, action_text, existing->accelerator());
      return false;
    }
  }
  ZUL_LOG_INFO(kShortcutTarget, "Using {} as shortcut for {}", shortcut.accelerator(), action_text);
  actions_[index] = std::move(shortcut);
  return true;
}

// The log line reads the shortcut out of the slot, so it has to come before the reset.
bool ShortcutManager::unregister_action(ShortcutAction action) {
  auto &slot = actions_[static_cast<std::size_t>(action)];
  if (!slot) {
    ZUL_LOG_WARN(kShortcutTarget, "Cannot unregister shortcut for {}: shortcut is not configured for this action",
                 shortcut_action_text(action));
    return false;
  }
  ZUL_LOG_INFO(kShortcutTarget, "Unregistered {} shortcut for {}", slot->accelerator(), shortcut_action_text(action));
  slot.reset();
  return true;
}

// Slots are searched by action number, which is why each index can be cast straight back to its
// action.
std::optional<ShortcutAction> ShortcutManager::triggers_action(std::span<const Key> held, std::size_t count) const {
  for (std::size_t i = 0; i < kShortcutActionCount; ++i) {
    const auto &shortcut = actions_[i];
    if (shortcut && shortcut->keys().size() == count && shortcut->matches_keys(held, count)) {
      auto action = static_cast<ShortcutAction>(i);
      ZUL_LOG_INFO(kShortcutTarget, "Trigger shortcut action {}", shortcut_action_text(action));
      return action;
    }
  }
  return std::nullopt;
}

std::optional<Shortcut> ShortcutManager::action_shortcut(ShortcutAction action) const {
  return actions_[static_cast<std::size_t>(action)];
}

// Neither validates nor looks for duplicates; with equal shortcuts the map added first is the one
// triggered_key_map returns. Logging comes first because both arguments are moved from afterwards.
void ShortcutManager::register_key_map(Shortcut shortcut, std::vector<Key> keys) {
  ZUL_LOG_INFO(kShortcutTarget, "Using {} as shortcut for {}", shortcut.accelerator(), key_list_debug(keys));
  key_maps_.emplace_back(std::move(shortcut), std::move(keys));
}

// Removes every map with an equal shortcut, as registration allows several.
void ShortcutManager::unregister_key_map(const Shortcut &shortcut) {
  std::erase_if(key_maps_, [&](const auto &entry) { return entry.first == shortcut; });
}

// Returns a copy of the mapped keys, so the result outlives a later change to the maps.
std::optional<std::vector<Key>> ShortcutManager::triggered_key_map(std::span<const Key> held,
                                                                   std::size_t count) const {
  for (const auto &[shortcut, keys] : key_maps_)
    if (shortcut.matches_keys_in_any_order(held, count)) return keys;
  return std::nullopt;
}

}  // namespace zul::input::keys
