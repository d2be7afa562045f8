// libFuzzer target: the language texts a platform or a server supplies.
//
// Input layout: the name, a NUL byte, then the tag or locale name (no NUL:
// the whole input is the tag, the name empty). The first four bytes also
// make a layout-type code.
//
// Properties: a parsed tag or locale name has a non-empty lower-case
// language code; a parsed tag's text form parses back to the same value;
// texts beyond the length bound are no language.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keys/keyboard_language.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zul::input::keys;
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::string_view name, tag = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    name = input.substr(0, nul);
    tag = input.substr(nul + 1);
  }

  if (auto language = KeyboardLanguage::parse_language_tag(name, tag)) {
    if (language->language_code.empty() || tag.size() > kMaxLanguageText) std::abort();
    auto back = KeyboardLanguage::parse_language_tag(name, language->language_tag());
    if (!back || !(*back == *language)) std::abort();
  }
  if (auto language = KeyboardLanguage::parse_locale_name(name, tag)) {
    if (language->language_code.empty() || tag.size() > kMaxLanguageText) std::abort();
    (void)language->language_tag();
  }
  (void)KeyboardLanguage::from_input_source_id(tag);
  (void)to_capitalized(tag);
  if (size >= 4) {
    std::uint32_t code = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                         (std::uint32_t(data[2]) << 8) | std::uint32_t(data[3]);
    (void)keyboard_type(code);
  }
  return 0;
}
