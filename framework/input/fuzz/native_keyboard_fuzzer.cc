// libFuzzer target: the native keyboard translation fed arbitrary native
// event sequences on a fixed keymap (US Macintosh, whose Option level has
// dead keys), with the key modes, raw key injection and a shortcut.
//
// Properties: no crash; the pressed-key list holds each key code at most
// once (so never more than the 65536 codes, and here at most the 128 the
// input can name); every message names a key or a state.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "keys/native_keyboard.hpp"
#include "keys/xkb_layout_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zul::input::keys;
  static const std::shared_ptr<XkbLayoutService> service = [] {
    auto s = std::make_shared<XkbLayoutService>("en_US.UTF-8");
    (void)s->set_layout({"evdev", "pc105", "us", "mac", ""});
    return s;
  }();
  if (size < 1) return 0;
  auto raw = std::make_shared<std::atomic<bool>>((data[0] & 1) != 0);
  std::size_t messages = 0;
  NativeKeyboard keyboard(
      [&](KeyboardMessage m) -> wuk::Result<wuk::Ok, std::string> {
        ++messages;
        if (auto *p = std::get_if<KeyPressMessage>(&m); p && p->key.is_special && p->key.name.empty()) std::abort();
        // Every fifth message fails, as a full queue would.
        if (messages % 5 == 0) return wuk::Err(std::string("queue full"));
        return wuk::Ok{};
      },
      service, raw);
  keyboard.set_option_key_mode((data[0] & 2) ? OptionKeyMode::Local : OptionKeyMode::Alt);
  keyboard.set_command_key_mode((data[0] & 4) ? CommandKeyMode::Control : CommandKeyMode::Meta);
  if (data[0] & 8) {
    auto shortcut = Shortcut::from_str("Shift+F11");
    if (shortcut.is_ok()) keyboard.shortcuts().register_shortcut(shortcut.value(), [] {});
  }
  static const char *const kTexts[] = {"", "a", "A", "\u00E9", "\u00B4x", "\u3141", "12", "\xff"};
  for (std::size_t i = 1; i + 3 < size; i += 4) {
    NativeKeyEvent event;
    event.key_code = data[i + 1] & 0x7f;
    const std::uint8_t f = data[i + 2];
    static constexpr std::uint64_t kBits[] = {1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 23};
    for (int b = 0; b < 7; ++b)
      if (f & (1u << b)) event.modifier_flags |= kBits[b];
    event.is_repeat = (f & 0x80) != 0;
    const std::uint8_t t = data[i + 3];
    if (t & 0x80) {
      event.characters = kTexts[t & 7];
      event.characters_ignoring_modifiers = kTexts[(t >> 3) & 7];
    }
    service->set_key_pressed(event.key_code, (data[i] & 4) != 0);
    keyboard.send_keyboard_event(event, data[i] & 3);
    if (keyboard.pressed_key_count() > 128) std::abort();
  }
  keyboard.sync_pressed_keys();
  keyboard.release_simulated_keys();
  return 0;
}
