#include "keys/xkb_layout_service.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <string_view>
#include <vector>

#include "keys/compose_sequence.hpp"
#include "keys/xkb_names.hpp"
#include "keys/xkb_registry.hpp"

namespace zul::input::keys {

namespace {

bool xkb_is_dead(xkb_keysym_t sym) noexcept { return sym >= XKB_KEY_dead_grave && sym <= 0xfe93; }

// What a dead key types on its own: its spacing accent.
std::string xkb_spacing_of_dead(xkb_keysym_t sym) {
  static constexpr std::array<std::pair<xkb_keysym_t, const char *>, 13> kSpacing{{
      {XKB_KEY_dead_grave, "`"},
      {XKB_KEY_dead_acute, "\u00B4"},
      {XKB_KEY_dead_circumflex, "^"},
      {XKB_KEY_dead_tilde, "~"},
      {XKB_KEY_dead_macron, "\u00AF"},
      {XKB_KEY_dead_breve, "\u02D8"},
      {XKB_KEY_dead_abovedot, "\u02D9"},
      {XKB_KEY_dead_diaeresis, "\u00A8"},
      {XKB_KEY_dead_abovering, "\u02DA"},
      {XKB_KEY_dead_doubleacute, "\u02DD"},
      {XKB_KEY_dead_caron, "\u02C7"},
      {XKB_KEY_dead_cedilla, "\u00B8"},
      {XKB_KEY_dead_ogonek, "\u02DB"},
  }};
  for (const auto &[dead, text] : kSpacing)
    if (dead == sym) return text;
  return {};
}

// The XKB key code of a native key code, through its physical key name.
std::optional<xkb_keycode_t> xkb_code_of_native(VKeyCode code) {
  auto name = hardware_name(code);
  if (!name) return std::nullopt;
  auto evdev = evdev_code_of(*name);
  if (!evdev) return std::nullopt;
  return *evdev + 8;
}

// A state of `keymap` with the modifiers of a translation held: shift,
// caps lock and control as modifier bits, option as the keymap's level-3
// key held down (that is how its layouts reach their third level).
xkb_state *xkb_state_with(xkb_keymap *keymap, std::uint32_t modifier_state) {
  xkb_state *state = xkb_state_new(keymap);
  if (state == nullptr) return nullptr;
  if (modifier_state & KeyLayoutService::kOptionState) {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t kc = min; kc <= max; ++kc) {
      const xkb_keysym_t *syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, kc, 0, 0, &syms) == 1 && syms[0] == XKB_KEY_ISO_Level3_Shift) {
        xkb_state_update_key(state, kc, XKB_KEY_DOWN);
        break;
      }
    }
  }
  xkb_mod_mask_t depressed = 0, locked = 0;
  auto bit = [&](const char *name) -> xkb_mod_mask_t {
    const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
    return i == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << i;
  };
  if (modifier_state & KeyLayoutService::kShiftState) depressed |= bit(XKB_MOD_NAME_SHIFT);
  if (modifier_state & KeyLayoutService::kControlState) depressed |= bit(XKB_MOD_NAME_CTRL);
  if (modifier_state & KeyLayoutService::kCapsLockState) locked |= bit(XKB_MOD_NAME_CAPS);
  const xkb_mod_mask_t held = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
  const xkb_mod_mask_t latched = xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED);
  xkb_state_update_mask(state, held | depressed, latched, locked, 0, 0, 0);
  return state;
}

std::string xkb_utf8(xkb_state *state, xkb_keycode_t kc) {
  char buffer[64];
  const int n = xkb_state_key_get_utf8(state, kc, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1))) : std::string();
}

xkb_keymap *xkb_compile(xkb_context *context, const XkbLayoutService::Names &names) {
  xkb_rule_names rmlvo{};
  rmlvo.rules = names.rules.c_str();
  rmlvo.model = names.model.c_str();
  rmlvo.layout = names.layout.c_str();
  rmlvo.variant = names.variant.c_str();
  rmlvo.options = names.options.c_str();
  return xkb_keymap_new_from_names(context, &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

}  // namespace

XkbLayoutService::XkbLayoutService() : XkbLayoutService(compose_user_locale()) {}

XkbLayoutService::XkbLayoutService(const std::string &compose_locale) : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
  if (context_ == nullptr) return;
  XkbLayoutService::Names english;
  english_ = xkb_compile(context_, english);
  compose_ = compose_table_of_locale(context_, compose_locale);
}

XkbLayoutService::~XkbLayoutService() {
  xkb_compose_table_unref(compose_);
  xkb_keymap_unref(english_);
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

wuk::Result<wuk::Ok, std::string> XkbLayoutService::set_layout(const Names &names) {
  if (context_ == nullptr) return wuk::err(std::string("no XKB context"));
  xkb_keymap *keymap = xkb_compile(context_, names);
  if (keymap == nullptr)
    return wuk::err("cannot compile the XKB keymap " + names.layout + (names.variant.empty() ? "" : "(" + names.variant + ")"));
  xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  names_ = names;
  return wuk::Ok{};
}

void XkbLayoutService::set_key_pressed(VKeyCode code, bool down) {
  if (down)
    pressed_.insert(code);
  else
    pressed_.erase(code);
}

std::optional<std::string> XkbLayoutService::current_layout_identifier() {
  if (keymap_ == nullptr) return std::nullopt;
  return xkb_input_source_id(names_.layout, names_.variant);
}

std::optional<LayoutSource::NativeLayout> XkbLayoutService::current_native_layout() {
  if (keymap_ == nullptr || names_.layout.empty()) return std::nullopt;
  return NativeLayout{"Linux", names_.variant.empty() ? names_.layout : names_.layout + "(" + names_.variant + ")"};
}

std::uint32_t XkbLayoutService::current_layout_type() { return xkb_layout_type(names_.model); }

std::optional<std::pair<std::string, std::string>> XkbLayoutService::current_input_source_language() {
  // A keymap carries no language of its own; the XKB registry that lists
  // the layouts (under xkbcommon's include paths) names the languages each
  // one writes.
  if (keymap_ == nullptr || context_ == nullptr) return std::nullopt;
  std::vector<std::string> include_paths;
  for (unsigned i = 0, n = xkb_context_num_include_paths(context_); i < n; ++i)
    if (const char *path = xkb_context_include_path_get(context_, i)) include_paths.emplace_back(path);
  return xkb_registry_language(include_paths, xkb_registry_data_folders(), names_.rules, names_.layout,
                               names_.variant);
}

KeyLayoutService::Translation XkbLayoutService::translate(VKeyCode code, Action action, std::uint32_t modifier_state,
                                                          bool ignore_dead_keys, std::uint32_t &dead_key_state) {
  Translation out;
  if (keymap_ == nullptr) {
    out.outcome = Translation::Outcome::NoLayout;
    return out;
  }
  auto kc = xkb_code_of_native(code);
  if (!kc) return out;  // a key this keymap has no position for types nothing
  xkb_state *state = xkb_state_with(keymap_, modifier_state);
  if (state == nullptr) {
    out.outcome = Translation::Outcome::Failed;
    out.status = -1;
    return out;
  }
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, *kc);
  const bool down = action == Action::Down || action == Action::AutoKey;
  if (xkb_is_dead(sym)) {
    if (ignore_dead_keys || !down) {
      out.text = xkb_spacing_of_dead(sym);
    } else if (dead_key_state == 0) {
      dead_key_state = sym;  // pending; types nothing yet
    } else {
      out.text = xkb_spacing_of_dead(dead_key_state) + xkb_spacing_of_dead(sym);
      dead_key_state = 0;
    }
  } else {
    const std::string typed = xkb_utf8(state, *kc);
    if (!ignore_dead_keys && down && dead_key_state != 0) {
      bool composed = false;
      if (compose_ != nullptr) {
        xkb_compose_state *cs = xkb_compose_state_new(compose_, XKB_COMPOSE_STATE_NO_FLAGS);
        xkb_compose_state_feed(cs, dead_key_state);
        xkb_compose_state_feed(cs, sym);
        if (xkb_compose_state_get_status(cs) == XKB_COMPOSE_COMPOSED) {
          char buffer[64];
          const int n = xkb_compose_state_get_utf8(cs, buffer, sizeof buffer);
          if (n > 0) {
            out.text.assign(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
            composed = true;
          }
        }
        xkb_compose_state_unref(cs);
      }
      if (!composed) out.text = xkb_spacing_of_dead(dead_key_state) + typed;
      dead_key_state = 0;
    } else {
      out.text = typed;
    }
  }
  xkb_state_unref(state);
  return out;
}

std::optional<std::string> XkbLayoutService::translate_with_english(VKeyCode code, std::uint32_t modifier_state) {
  if (english_ == nullptr) return std::nullopt;
  auto kc = xkb_code_of_native(code);
  if (!kc) return std::nullopt;
  xkb_state *state = xkb_state_with(english_, modifier_state);
  if (state == nullptr) return std::nullopt;
  std::string text = xkb_utf8(state, *kc);
  xkb_state_unref(state);
  return text;
}

bool XkbLayoutService::is_keyboard_korean() {
  auto id = current_layout_identifier();
  return id && keys::is_keyboard_korean(*id);
}

bool XkbLayoutService::is_key_currently_pressed(VKeyCode code) {
  if (key_state_query_)
    if (auto down = key_state_query_(code)) return *down;
  return pressed_.count(code) != 0;
}

}  // namespace zul::input::keys
