/*
 * Turns the answers of a layout source into a layout value and describes it as text. An update
 * asks for the identifier and type first and goes on to the language and native name only when one
 * of those two has changed.
 */
#include "keys/keyboard_layout.hpp"

#include <fmt/format.h>
#include <wuk/runtime/quote.h>

namespace zul::input::keys {

std::string SystemKeyboardLayout::text() const {
  std::string name = language ? language->name : "Unknown";
  std::string tag = language ? language->language_tag() : "Unknown";
  // The texts come from the platform or the server: quoted and escaped.
  return fmt::format("{} (language tag: {}, layout name: {}, keyboard type: \"{}\")", wuk::debug_quoted(name),
                     wuk::debug_quoted(tag), wuk::debug_quoted(identifier), keyboard_type_text(keyboard_type));
}

std::optional<SystemKeyboardLayout> SystemKeyboardLayout::update(LayoutSource &source,
                                                                 const std::optional<SystemKeyboardLayout> &previous) {
  std::optional<std::string> identifier = source.current_layout_identifier();
  if (!identifier || identifier->size() > kMaxLanguageText) return std::nullopt;
  std::uint32_t layout_type = source.current_layout_type();
  // A change of language or native name alone does not count. Both none and an unchanged layout
  // return nullopt, so the caller keeps its previous value.
  if (previous && previous->identifier == *identifier &&
      previous->layout_type == static_cast<std::int32_t>(layout_type))
    return std::nullopt;
  std::optional<KeyboardLanguage> language = KeyboardLanguage::from_input_source_id(*identifier);
  if (!language) {
    // Only for identifiers the table lacks; a pair that does not parse leaves the language empty.
    if (auto pair = source.current_input_source_language())
      language = KeyboardLanguage::parse_language_tag(pair->first, pair->second);
  }
  SystemKeyboardLayout out;
  out.identifier = *identifier;
  out.native_identifier = *identifier;
  // An empty or oversized native name is passed over, leaving the identifier with the default
  // platform word.
  if (auto native = source.current_native_layout(); native && !native->identifier.empty() &&
                                                    native->identifier.size() <= kMaxLanguageText) {
    out.native_identifier = native->identifier;
    out.native_platform = native->platform;
  }
  out.language = std::move(language);
  out.layout_type = static_cast<std::int32_t>(layout_type);
  out.keyboard_type = keys::keyboard_type(layout_type);
  return out;
}

}  // namespace zul::input::keys
