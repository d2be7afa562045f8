// The daemon's settings: built-in defaults, overridden by the values stored
// in a key file (/var/lib/<label>/settings.conf, group "settings"), which a
// few control commands and the daemon itself write. Settings of an older
// installation are imported once from a legacy property list, which is then
// deleted. Diagnostics go to standard error with the prefix "config: " (the
// log reads its level from here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ivo::config {

using Value = std::variant<std::int64_t, std::string>;

// The built-in default of a key (none for keys without one).
std::optional<Value> defaultValue(std::string_view key);

// The value of a key: stored, else the default. "loglevel" and "traceflags"
// come from the defaults only.
std::optional<Value> get(std::string_view key);
// Stores a value; nullopt deletes the stored value (the default applies).
void set(std::string_view key, std::optional<Value> value);

// A number; a text is read by its leading decimal digits (0 without); 0 for
// a key without value.
std::int32_t getInt(std::string_view key);
// A text; empty when the value is absent or a number.
std::string getString(std::string_view key);

// Bit 0 of "traceflags", read once.
bool isTraceEnabled();

// The leading integer of a text (optional blanks and sign, then digits).
std::int32_t leadingInt(std::string_view text);

// The entries of a legacy settings property list (XML or binary), or an
// error text ("could not read config" for a list that is no dictionary).
struct LegacyEntries {
  std::vector<std::pair<std::string, Value>> entries;
  std::string error;
};
LegacyEntries parseLegacy(std::string_view bytes);

// Reads a stored settings file's text; the entries it holds (for the fuzz
// target and the tests).
std::vector<std::pair<std::string, Value>> parseStored(std::string_view text);

// Forgets the cached state (tests and the simulator, after setPaths).
void resetForTests();

}  // namespace ivo::config
