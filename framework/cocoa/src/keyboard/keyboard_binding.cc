// The keyboard component's C binding.
#include <zul/zul-keyboard-binding.h>

#include <string>

#include <zul/core/fatal.hpp>
#include <zul/input/keyboard.hpp>
#include <zul/input/x11_keyboard.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enums.h>

#include "keys/xkb_layout_service.hpp"

namespace keys = zul::input::keys;
namespace kb = zul::input::keyboard;

struct _ZulKeyboardKey {
  keys::Key key;
};

namespace {

constexpr const char *kBindingTarget = "ZUL:keyboard";

std::string binding_text(const char *text) {
  zul::require_non_null(text, "text");
  gchar *valid = g_utf8_make_valid(text, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}
keys::KeyboardLocation binding_location(int location) {
  return keys::location_from_code(location).value_or(keys::KeyboardLocation::Standard);
}
int binding_enum(ZulKeyboard *k, const char *name) {
  zul::require_non_null(k, "keyboard");
  gint v = 0;
  g_object_get(k, name, &v, nullptr);
  return v;
}
gboolean binding_bool(ZulKeyboard *k, const char *name) {
  zul::require_non_null(k, "keyboard");
  gboolean v = FALSE;
  g_object_get(k, name, &v, nullptr);
  return v;
}
gpointer binding_key_copy(gpointer key) { return new _ZulKeyboardKey(*static_cast<_ZulKeyboardKey *>(key)); }
void binding_key_free(gpointer key) { delete static_cast<_ZulKeyboardKey *>(key); }

}  // namespace

extern "C" {

GType zul_keyboard_key_get_type(void) {
  static GType type = g_boxed_type_register_static(g_intern_static_string("ZulKeyboardKey"), binding_key_copy,
                                                   binding_key_free);
  return type;
}

ZulKeyboardKey *zul_keyboard_key_new(const char *name, gboolean is_special, int location, guint32 code) {
  return new _ZulKeyboardKey{keys::Key{binding_text(name), binding_location(location), code, is_special != FALSE}};
}
ZulKeyboardKey *zul_keyboard_key_copy(const ZulKeyboardKey *key) {
  zul::require_non_null(key, "key");
  return new _ZulKeyboardKey(*key);
}
void zul_keyboard_key_free(ZulKeyboardKey *key) { delete key; }
char *zul_keyboard_key_get_name(const ZulKeyboardKey *key) {
  zul::require_non_null(key, "key");
  return g_strdup(key->key.name.c_str());
}
int zul_keyboard_key_get_location(const ZulKeyboardKey *key) {
  zul::require_non_null(key, "key");
  return static_cast<int>(key->key.location);
}
guint32 zul_keyboard_key_get_physical_key_code(const ZulKeyboardKey *key) {
  zul::require_non_null(key, "key");
  return key->key.physical_key_code;
}
gboolean zul_keyboard_key_get_is_special(const ZulKeyboardKey *key) {
  zul::require_non_null(key, "key");
  return key->key.is_special ? TRUE : FALSE;
}

int zul_keyboard_get_keyboard_status(ZulKeyboard *k) { return binding_enum(k, "keyboard-status"); }
int zul_keyboard_get_sas_status(ZulKeyboard *k) { return binding_enum(k, "sas-status"); }
int zul_keyboard_get_lock_os_session_status(ZulKeyboard *k) { return binding_enum(k, "lock-os-session-status"); }
int zul_keyboard_get_option_key_mode(ZulKeyboard *k) { return binding_enum(k, "option-key-mode"); }
int zul_keyboard_get_command_key_mode(ZulKeyboard *k) { return binding_enum(k, "command-key-mode"); }
int zul_keyboard_get_control_key_mode(ZulKeyboard *k) { return binding_enum(k, "control-key-mode"); }
gboolean zul_keyboard_get_grab_all_keys(ZulKeyboard *k) { return binding_bool(k, "grab-all-keys"); }
gboolean zul_keyboard_get_map_control_alt_end_to_sas(ZulKeyboard *k) {
  return binding_bool(k, "map-control-alt-end-to-sas");
}
void zul_keyboard_set_option_key_mode(ZulKeyboard *k, int mode) { g_object_set(k, "option-key-mode", mode, nullptr); }
void zul_keyboard_set_command_key_mode(ZulKeyboard *k, int mode) {
  g_object_set(k, "command-key-mode", mode, nullptr);
}
void zul_keyboard_set_control_key_mode(ZulKeyboard *k, int mode) {
  g_object_set(k, "control-key-mode", mode, nullptr);
}
void zul_keyboard_set_grab_all_keys(ZulKeyboard *k, gboolean grab) {
  g_object_set(k, "grab-all-keys", grab, nullptr);
}
void zul_keyboard_set_map_control_alt_end_to_sas(ZulKeyboard *k, gboolean map) {
  g_object_set(k, "map-control-alt-end-to-sas", map, nullptr);
}
void zul_keyboard_set_caps_lock(ZulKeyboard *k, gboolean on) { kb::set_caps_lock(k, on != FALSE); }
void zul_keyboard_set_scroll_lock(ZulKeyboard *k, gboolean on) { kb::set_scroll_lock(k, on != FALSE); }
void zul_keyboard_set_num_lock(ZulKeyboard *k, gboolean on) { kb::set_num_lock(k, on != FALSE); }

void zul_keyboard_send_key_press_event(ZulKeyboard *k, const ZulKeyboardKey *key) {
  zul::require_non_null(key, "key");
  kb::send_key_press_event(k, key->key);
}
void zul_keyboard_send_key_release_event(ZulKeyboard *k, const ZulKeyboardKey *key) {
  zul::require_non_null(key, "key");
  kb::send_key_release_event(k, key->key);
}
void zul_keyboard_send_sas(ZulKeyboard *k) { kb::send_sas(k); }
void zul_keyboard_send_lock_os_session(ZulKeyboard *k) { kb::send_lock_os_session(k); }
void zul_keyboard_send_keyboard_layout_update(ZulKeyboard *k) {
  zul::require_non_null(k, "keyboard");
  // The system's layout is the X server's keymap, read through GDK, which
  // belongs to the thread of the default main context (the main thread).
  GMainContext *main = g_main_context_default();
  bool on_main = g_main_context_is_owner(main);
  if (!on_main && g_main_context_acquire(main)) {
    on_main = true;
    g_main_context_release(main);
  }
  if (!on_main) {
    ZUL_LOG_WARN(kBindingTarget, "Unable to retrieve current keyboard layout: not on the main thread");
    return;
  }
  auto names = zul::input::x11_keymap_names(gdk_display_get_default());
  if (!names) {
    ZUL_LOG_WARN(kBindingTarget, "Unable to retrieve current keyboard layout: failed to retrieve input source");
    return;
  }
  static keys::XkbLayoutService source;
  if (!(source.names() == *names) || !source.current_layout_identifier()) {
    if (auto set = source.set_layout(*names); set.is_err()) {
      ZUL_LOG_WARN(kBindingTarget, "Unable to retrieve current keyboard layout: {}", set.error());
      return;
    }
  }
  // The keyboard announces a layout only when it differs from its own.
  if (auto layout = keys::SystemKeyboardLayout::update(source, std::nullopt)) kb::send_keyboard_layout_update(k, *layout);
}
gboolean zul_keyboard_process_key_press_event(ZulKeyboard *k, const char *name, int location) {
  return kb::process_key_press_event(k, binding_text(name), binding_location(location)) ? TRUE : FALSE;
}
gboolean zul_keyboard_process_key_release_event(ZulKeyboard *k, const char *name, int location) {
  return kb::process_key_release_event(k, binding_text(name), binding_location(location)) ? TRUE : FALSE;
}
gboolean zul_keyboard_register_shortcut(ZulKeyboard *k, const char *accelerator, int action) {
  if (action < 0 || action > 2) return FALSE;
  return kb::register_shortcut(k, binding_text(accelerator), static_cast<keys::ShortcutAction>(action)) ? TRUE : FALSE;
}
gboolean zul_keyboard_unregister_shortcut(ZulKeyboard *k, int action) {
  if (action < 0 || action > 2) return FALSE;
  return kb::unregister_shortcut(k, static_cast<keys::ShortcutAction>(action)) ? TRUE : FALSE;
}
ZulKeyboardKey **zul_keyboard_triggered_key_map(ZulKeyboard *k) {
  auto keys_held = kb::triggered_key_map(k);
  if (!keys_held) return nullptr;
  auto **out = g_new0(ZulKeyboardKey *, keys_held->size() + 1);
  for (std::size_t i = 0; i < keys_held->size(); ++i) out[i] = new _ZulKeyboardKey{(*keys_held)[i]};
  return out;
}

}  // extern "C"
