// libFuzzer target: accelerator texts, single shortcut keys and modifier
// texts as a user or the viewer writes them.
//
// Properties: a parsed accelerator has one to five keys, its canonical text
// parses back to the same shortcut, a shortcut overlaps itself and matches
// its own keys held in order; a parsed modifier text prints and parses back
// to the same set.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "keys/keys.hpp"
#include "keys/shortcut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zul::input::keys;
  std::string_view text(reinterpret_cast<const char *>(data), size);

  auto parsed = Shortcut::from_str(text);
  if (parsed.is_ok()) {
    const Shortcut &shortcut = parsed.value();
    if (shortcut.keys().empty() || shortcut.keys().size() > kMaxShortcutKeys) std::abort();
    auto again = Shortcut::from_str(shortcut.accelerator());
    if (again.is_err() || !(again.value() == shortcut)) std::abort();
    if (!shortcut.overlaps(shortcut)) std::abort();
    std::vector<Key> held;
    for (const ShortcutKey &key : shortcut.keys())
      held.push_back(Key{key.name, key.location.value_or(KeyboardLocation::Standard), KEYCODE_INVALID, true});
    if (!shortcut.matches_keys(held, held.size())) std::abort();
    if (!shortcut.matches_keys_in_any_order(held, held.size())) std::abort();
    (void)shortcut.validate();
  }
  (void)ShortcutKey::from_str(text);
  (void)ShortcutKey::convert_to_camel_case(text);

  auto modifiers = Modifiers::parse(text);
  if (modifiers.is_ok()) {
    auto back = Modifiers::parse(modifiers.value().to_text());
    if (back.is_err() || !(back.value() == modifiers.value())) std::abort();
  }
  return 0;
}
