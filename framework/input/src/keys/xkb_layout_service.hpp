// The layout service on xkbcommon: the current layout is an XKB keymap
// compiled from its names (rules, model, layout, variant, options); keys
// translate through it with dead keys followed by the locale's compose
// table; its input-source identifier and layout type come from the XKB
// names (keys/xkb_names.hpp). The live viewer names the X server's keymap;
// tests name fixed keymaps, never the machine's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <wuk/runtime/result.h>

#include "keys/native_keyboard.hpp"

struct xkb_context;
struct xkb_keymap;
struct xkb_compose_table;

namespace zul::input::keys {

class XkbLayoutService : public KeyLayoutService {
 public:
  struct Names {
    std::string rules = "evdev";
    std::string model = "pc105";
    std::string layout = "us";
    std::string variant;
    std::string options;
    bool operator==(const Names &) const = default;
  };

  // A service with no layout yet (every translation reports it); dead keys
  // compose through the compose table of the user's locale, as the user's
  // own programs compose them.
  XkbLayoutService();
  // The same with the compose table of `compose_locale` (tests name one,
  // never the machine's).
  explicit XkbLayoutService(const std::string &compose_locale);
  ~XkbLayoutService() override;
  XkbLayoutService(const XkbLayoutService &) = delete;
  XkbLayoutService &operator=(const XkbLayoutService &) = delete;

  // Compiles and selects the keymap the names give; an error text (and the
  // previous layout kept) when xkbcommon cannot compile it.
  wuk::Result<wuk::Ok, std::string> set_layout(const Names &names);
  // The names of the layout selected now (the defaults before any).
  const Names &names() const noexcept { return names_; }
  // The key-state query reads this set of keys held down, which the key
  // events the translation sees keep, unless a query of the platform's own
  // state answers (none: the set answers).
  void set_key_pressed(VKeyCode code, bool down);
  using KeyStateQuery = std::function<std::optional<bool>(VKeyCode)>;
  void set_key_state_query(KeyStateQuery query) { key_state_query_ = std::move(query); }
  void note_key_event(VKeyCode code, bool down) override { set_key_pressed(code, down); }

  // LayoutSource
  std::optional<std::string> current_layout_identifier() override;
  // "Linux" and the XKB layout, with its variant in parentheses.
  std::optional<NativeLayout> current_native_layout() override;
  std::uint32_t current_layout_type() override;
  std::optional<std::pair<std::string, std::string>> current_input_source_language() override;

  // KeyLayoutService
  Translation translate(VKeyCode code, Action action, std::uint32_t modifier_state, bool ignore_dead_keys,
                        std::uint32_t &dead_key_state) override;
  std::optional<std::string> translate_with_english(VKeyCode code, std::uint32_t modifier_state) override;
  bool is_keyboard_korean() override;
  bool is_key_currently_pressed(VKeyCode code) override;

 private:
  xkb_context *context_ = nullptr;
  xkb_keymap *keymap_ = nullptr;
  xkb_keymap *english_ = nullptr;
  xkb_compose_table *compose_ = nullptr;
  Names names_;
  std::set<VKeyCode> pressed_;
  KeyStateQuery key_state_query_;
};

}  // namespace zul::input::keys
