// The language a keyboard layout writes, its text form and parsers, the
// table from known layouts to languages, and the physical keyboard type of
// a layout-type code.
//
// Texts from the server or the platform are bounded before they are parsed
// (`kMaxLanguageText`); a text that does not parse is no language, never an
// error that stops input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zul::input::keys {

// Longest tag, locale name or layout identifier the parsers look at; a
// longer one is no language.
inline constexpr std::size_t kMaxLanguageText = 256;

struct KeyboardLanguage {
  std::string name;           // human-readable, as supplied
  std::string language_code;  // lower case, never empty
  std::string country_code;   // lower case, may be empty
  std::string script_tag;     // lower case, may be empty

  friend bool operator==(const KeyboardLanguage &, const KeyboardLanguage &) = default;

  // language, "-" COUNTRY when there is one, "_" Script when there is one.
  std::string language_tag() const;

  // language[-COUNTRY][_Script], strictly (lower-case language, upper-case
  // country, ASCII-letter script).
  static std::optional<KeyboardLanguage> parse_language_tag(std::string_view name, std::string_view tag);
  // Parts split at "_" and "-", told apart by their case.
  static std::optional<KeyboardLanguage> parse_locale_name(std::string_view name, std::string_view locale);
  // The table's language of (input source prefix, layout name): exact,
  // case-sensitive match of both.
  static std::optional<KeyboardLanguage> from_keyboard_layout(std::string_view prefix, std::string_view layout_name);
  // The same for a whole input source identifier, split at its last dot;
  // one without a dot is never looked up.
  static std::optional<KeyboardLanguage> from_input_source_id(std::string_view id);
};

// The first character in its full upper-case mapping, the rest unchanged.
std::string to_capitalized(std::string_view text);

// Number of rows of the layout table.
std::size_t layout_table_size() noexcept;

// The physical keyboard type.
enum class KeyboardType : std::uint8_t {
  UnknownPlatform = 0,
  Unknown = 1,
  Ansi = 2,
  Iso = 3,
  Jis = 4,
  Ks = 5,
  Abnt = 6,
};
std::string_view keyboard_type_text(KeyboardType type) noexcept;

// The type of a four-character layout-type code (first character in the
// most significant byte): "ANSI", "ISO ", "JIS ", "????"; anything else is
// Unknown after the warning "Unknown FourCharCode for layout type: "...""
// with the bytes escaped.
KeyboardType keyboard_type(std::uint32_t four_char_code);
// The four bytes of a code, quoted and escaped as the warning shows them.
std::string escaped_four_char_code(std::uint32_t four_char_code);

}  // namespace zul::input::keys
