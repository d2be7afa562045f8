/* ZulGamepad: the game-controller component. While the server offers the
 * gamepad service it finds the local game controllers, asks the server for
 * a slot for each and forwards their buttons, sticks and triggers; it plays
 * the server's vibration requests. */
#ifndef ZUL_GAMEPAD_H
#define ZUL_GAMEPAD_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_GAMEPAD (zul_gamepad_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulGamepad, zul_gamepad, ZUL, GAMEPAD, GObject)

G_END_DECLS

#endif /* ZUL_GAMEPAD_H */
