// The system keyboard layout the client reports: its input-source
// identifier, the language found for it and the physical keyboard type,
// read through a layout source (the platform's layout service).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "keys/keyboard_language.hpp"

namespace zul::input::keys {

// What the platform's layout service answers.
class LayoutSource {
 public:
  virtual ~LayoutSource() = default;
  // The current layout's input-source identifier ("prefix.LayoutName").
  virtual std::optional<std::string> current_layout_identifier() = 0;
  // The four-character layout-type code of the current keyboard.
  virtual std::uint32_t current_layout_type() = 0;
  // The current input source's (display name, language identifier).
  virtual std::optional<std::pair<std::string, std::string>> current_input_source_language() = 0;
  // The layout in the platform's own naming, as the server is told it, with
  // the platform's word ("Linux", "us" or "de(nodeadkeys)" for XKB); none:
  // the input-source identifier, as "macOS".
  struct NativeLayout {
    std::string platform, identifier;
  };
  virtual std::optional<NativeLayout> current_native_layout() { return std::nullopt; }
};

struct SystemKeyboardLayout {
  std::string identifier;
  std::optional<std::string> native_identifier;
  std::string native_platform = "macOS";  // the platform word native_identifier is named in
  std::optional<KeyboardLanguage> language;
  std::int32_t layout_type = 0;
  KeyboardType keyboard_type = KeyboardType::Unknown;

  friend bool operator==(const SystemKeyboardLayout &, const SystemKeyboardLayout &) = default;

  // "English" (language tag: "en", layout name: "com.apple.keylayout.ABC",
  // keyboard type: "ANSI"); "Unknown" twice without a language.
  std::string text() const;

  // A new value when the current layout differs from `previous` (identifier
  // or layout type), none when it is the same or cannot be read.
  static std::optional<SystemKeyboardLayout> update(LayoutSource &source,
                                                    const std::optional<SystemKeyboardLayout> &previous);
};

}  // namespace zul::input::keys
