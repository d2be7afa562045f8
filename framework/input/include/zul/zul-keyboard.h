/* ZulKeyboard: the keyboard component. It sends key presses, releases and
 * combinations (the secure attention sequence) and the lock-session request
 * through the input channel, mirrors the channel's keyboard statuses, holds
 * the key modes the native event translation applies, and matches held keys
 * against its shortcuts ("shortcut-action") and key maps. */
#ifndef ZUL_KEYBOARD_H
#define ZUL_KEYBOARD_H

#include <glib-object.h>
#include <zul/zul-channel-enums.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_KEYBOARD_LOCATION_STANDARD = 0, /*< nick=standard >*/
  ZUL_KEYBOARD_LOCATION_LEFT = 1,     /*< nick=left >*/
  ZUL_KEYBOARD_LOCATION_RIGHT = 2,    /*< nick=right >*/
  ZUL_KEYBOARD_LOCATION_NUMPAD = 3,   /*< nick=numpad >*/
} ZulKeyboardLocation;

typedef enum {
  ZUL_KEYBOARD_OPTION_KEY_LOCAL = 0, /*< nick=local >*/
  ZUL_KEYBOARD_OPTION_KEY_ALT = 1,   /*< nick=alt >*/
} ZulKeyboardOptionKeyMode;

typedef enum {
  ZUL_KEYBOARD_COMMAND_KEY_CONTROL = 0, /*< nick=control >*/
  ZUL_KEYBOARD_COMMAND_KEY_META = 1,    /*< nick=meta >*/
} ZulKeyboardCommandKeyMode;

typedef enum {
  ZUL_KEYBOARD_CONTROL_KEY_COMMAND = 0, /*< nick=command >*/
  ZUL_KEYBOARD_CONTROL_KEY_CONTROL = 1, /*< nick=control >*/
} ZulKeyboardControlKeyMode;

typedef enum {
  ZUL_KEYBOARD_SHORTCUT_FULLSCREEN = 0,     /*< nick=fullscreen >*/
  ZUL_KEYBOARD_SHORTCUT_FULLSCREEN_ALL = 1, /*< nick=fullscreen-all >*/
  ZUL_KEYBOARD_SHORTCUT_OS_LOCK = 2,        /*< nick=os-lock >*/
} ZulKeyboardShortcutAction;

#define ZUL_TYPE_KEYBOARD (zul_keyboard_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulKeyboard, zul_keyboard, ZUL, KEYBOARD, GObject)

ZUL_API ZulKeyboard *zul_keyboard_new (void);

G_END_DECLS

#endif /* ZUL_KEYBOARD_H */
