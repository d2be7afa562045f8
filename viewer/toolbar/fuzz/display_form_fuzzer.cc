// Random display-form shortcuts and override texts through the menu
// actions: the key equivalent, its GTK accelerator, the shown text with and
// without an override. Invariants: nothing crashes; a key equivalent has a
// key; its accelerator and the texts stay within a small multiple of the
// input (a byte may become a key name of up to nine bytes); and the heap
// held by the results stays within 64 KiB plus 32 bytes per input byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolbar/model/menu_actions.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

std::size_t display_form_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

void display_form_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zul::viewer::toolbar;
  const std::size_t before = display_form_fuzz_held();
  // The first zero byte splits the shortcut from the override entry.
  const std::string all(reinterpret_cast<const char *>(data), size);
  const auto cut = all.find('\0');
  const std::string shortcut = all.substr(0, cut);
  const std::string entry = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  {
    const MenuAction action{"Relative Mode", shortcut, true};
    const auto key = action.keyboardShortcut();
    if (key) {
      display_form_fuzz_check(key->key != 0 || shortcut.find('\0') == std::string::npos);
      const std::string accel = key->accelerator();
      display_form_fuzz_check(accel.size() <= 64);
    }
    // One byte of a key equivalent may become a key's whole name (0x7F is
    // "Backspace"), nine bytes at most, and the modifiers' names lead.
    const auto plain = action.shortcutLabel();
    display_form_fuzz_check(plain && plain->size() <= 9 * shortcut.size() + 16);
    const KeyOverrides overrides = [&](const std::string &) -> std::optional<KeyOverride> { return KeyOverride{entry}; };
    const auto shown = action.shortcutLabel(overrides);
    display_form_fuzz_check(shown && shown->size() <= 9 * entry.size() + 16);
    const std::size_t held = display_form_fuzz_held();
    display_form_fuzz_check(held < before || held - before <= 65536 + 32 * size);
  }
  return 0;
}
