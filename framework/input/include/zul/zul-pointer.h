/* ZulPointer: the pointer component. It forwards mouse input to the input
 * channel, mirrors the channel's pointer state, keeps the server's cursor
 * images and follows the server's pointer position (virtual mode). */
#ifndef ZUL_POINTER_H
#define ZUL_POINTER_H

#include <glib-object.h>
#include <zul/zul-channel-enums.h>
#include <zul/zul-cursor.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_POINTER_MODE_LOCAL = 0,
  ZUL_POINTER_MODE_VIRTUAL = 1,
} ZulPointerMode;

typedef enum {
  ZUL_AXIS_TYPE_X = 0,
  ZUL_AXIS_TYPE_Y = 1,
  ZUL_AXIS_TYPE_Z = 2,
} ZulAxisType;

#define ZUL_TYPE_POINTER (zul_pointer_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulPointer, zul_pointer, ZUL, POINTER, GObject)

ZUL_API ZulPointer *zul_pointer_new (void);
ZUL_API ZulFeatureStatus zul_pointer_get_mouse_status (ZulPointer *self);
ZUL_API ZulFeatureStatus zul_pointer_get_pointer_status (ZulPointer *self);
ZUL_API gboolean zul_pointer_get_supports_client_pointer (ZulPointer *self);
ZUL_API gboolean zul_pointer_get_supports_server_pointer (ZulPointer *self);
ZUL_API gboolean zul_pointer_get_supports_relative_mouse (ZulPointer *self);
ZUL_API gboolean zul_pointer_get_uses_relative_position (ZulPointer *self);
ZUL_API gboolean zul_pointer_get_control_click_as_right_click (ZulPointer *self);
ZUL_API ZulPointerMode zul_pointer_get_pointer_mode (ZulPointer *self);
/* A new reference the caller releases, or NULL. */
ZUL_API ZulCursor *zul_pointer_get_cursor (ZulPointer *self);
ZUL_API void zul_pointer_set_pointer_mode (ZulPointer *self, ZulPointerMode mode);
ZUL_API void zul_pointer_set_uses_relative_position (ZulPointer *self, gboolean value);
ZUL_API void zul_pointer_send_button_press_event (ZulPointer *self, guint button);
ZUL_API void zul_pointer_send_button_release_event (ZulPointer *self, guint button);
ZUL_API void zul_pointer_send_button_press_event_with_position (ZulPointer *self, guint button, gint x, gint y);
ZUL_API void zul_pointer_send_button_release_event_with_position (ZulPointer *self, guint button, gint x, gint y);
ZUL_API void zul_pointer_send_pointer_motion_event (ZulPointer *self, gint x, gint y);
ZUL_API void zul_pointer_send_pointer_relative_motion_event (ZulPointer *self, gint dx, gint dy);
/* An axis outside ZulAxisType sends nothing. */
ZUL_API void zul_pointer_send_scroll_event (ZulPointer *self, ZulAxisType axis, gint value);

G_END_DECLS

#endif /* ZUL_POINTER_H */
