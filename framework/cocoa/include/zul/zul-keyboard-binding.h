/* The keyboard component's C binding: the boxed key record, the property
 * getters and setters, and every operation, each a thin call of the
 * component's C++ operation on the thread that owns the keyboard (the SDK
 * thread). Pointer arguments must not be NULL. Texts are UTF-8; invalid
 * bytes are replaced by U+FFFD. */
#ifndef ZUL_KEYBOARD_BINDING_H
#define ZUL_KEYBOARD_BINDING_H

#include <glib-object.h>
#include <zul/zul-export.h>
#include <zul/zul-keyboard.h>

G_BEGIN_DECLS

typedef struct _ZulKeyboardKey ZulKeyboardKey;

ZUL_API GType zul_keyboard_key_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_KEYBOARD_KEY (zul_keyboard_key_get_type ())

ZUL_API ZulKeyboardKey *zul_keyboard_key_new (const char *name, gboolean is_special, int location,
                                              guint32 physical_key_code);
ZUL_API ZulKeyboardKey *zul_keyboard_key_copy (const ZulKeyboardKey *key);
ZUL_API void zul_keyboard_key_free (ZulKeyboardKey *key);
/* A new string (g_free); an empty name gives "". */
ZUL_API char *zul_keyboard_key_get_name (const ZulKeyboardKey *key);
ZUL_API int zul_keyboard_key_get_location (const ZulKeyboardKey *key);
ZUL_API guint32 zul_keyboard_key_get_physical_key_code (const ZulKeyboardKey *key);
ZUL_API gboolean zul_keyboard_key_get_is_special (const ZulKeyboardKey *key);

ZUL_API int zul_keyboard_get_keyboard_status (ZulKeyboard *keyboard);
ZUL_API int zul_keyboard_get_sas_status (ZulKeyboard *keyboard);
ZUL_API int zul_keyboard_get_lock_os_session_status (ZulKeyboard *keyboard);
ZUL_API int zul_keyboard_get_option_key_mode (ZulKeyboard *keyboard);
ZUL_API int zul_keyboard_get_command_key_mode (ZulKeyboard *keyboard);
ZUL_API int zul_keyboard_get_control_key_mode (ZulKeyboard *keyboard);
ZUL_API gboolean zul_keyboard_get_grab_all_keys (ZulKeyboard *keyboard);
ZUL_API gboolean zul_keyboard_get_map_control_alt_end_to_sas (ZulKeyboard *keyboard);
ZUL_API void zul_keyboard_set_option_key_mode (ZulKeyboard *keyboard, int mode);
ZUL_API void zul_keyboard_set_command_key_mode (ZulKeyboard *keyboard, int mode);
ZUL_API void zul_keyboard_set_control_key_mode (ZulKeyboard *keyboard, int mode);
ZUL_API void zul_keyboard_set_grab_all_keys (ZulKeyboard *keyboard, gboolean grab);
ZUL_API void zul_keyboard_set_map_control_alt_end_to_sas (ZulKeyboard *keyboard, gboolean map);
ZUL_API void zul_keyboard_set_caps_lock (ZulKeyboard *keyboard, gboolean on);
ZUL_API void zul_keyboard_set_scroll_lock (ZulKeyboard *keyboard, gboolean on);
/* No effect. */
ZUL_API void zul_keyboard_set_num_lock (ZulKeyboard *keyboard, gboolean on);

ZUL_API void zul_keyboard_send_key_press_event (ZulKeyboard *keyboard, const ZulKeyboardKey *key);
ZUL_API void zul_keyboard_send_key_release_event (ZulKeyboard *keyboard, const ZulKeyboardKey *key);
ZUL_API void zul_keyboard_send_sas (ZulKeyboard *keyboard);
ZUL_API void zul_keyboard_send_lock_os_session (ZulKeyboard *keyboard);
/* Reads the system layout and announces it when it changed. */
ZUL_API void zul_keyboard_send_keyboard_layout_update (ZulKeyboard *keyboard);
/* TRUE: the key is still to be delivered. */
ZUL_API gboolean zul_keyboard_process_key_press_event (ZulKeyboard *keyboard, const char *name, int location);
ZUL_API gboolean zul_keyboard_process_key_release_event (ZulKeyboard *keyboard, const char *name, int location);
ZUL_API gboolean zul_keyboard_register_shortcut (ZulKeyboard *keyboard, const char *accelerator, int action);
ZUL_API gboolean zul_keyboard_unregister_shortcut (ZulKeyboard *keyboard, int action);
/* NULL, or a new NULL-terminated array of new keys (free each key with
 * zul_keyboard_key_free and the array with g_free). */
ZUL_API ZulKeyboardKey **zul_keyboard_triggered_key_map (ZulKeyboard *keyboard);

G_END_DECLS

#endif /* ZUL_KEYBOARD_BINDING_H */
