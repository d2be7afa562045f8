/* ZulTouch: the touch component. It tracks the touches that are down and
 * sends the whole set to the server after every change. */
#ifndef ZUL_TOUCH_H
#define ZUL_TOUCH_H

#include <glib-object.h>
#include <zul/zul-channel-enums.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_TOUCH (zul_touch_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulTouch, zul_touch, ZUL, TOUCH, GObject)

ZUL_API ZulTouch *zul_touch_new (void);
ZUL_API ZulFeatureStatus zul_touch_get_status (ZulTouch *self);
ZUL_API void zul_touch_begin (ZulTouch *self, guint64 id, gint x, gint y, gboolean has_pressure, gdouble pressure);
ZUL_API void zul_touch_update (ZulTouch *self, guint64 id, gint x, gint y, gboolean has_pressure, gdouble pressure);
ZUL_API void zul_touch_end (ZulTouch *self, guint64 id);

G_END_DECLS

#endif /* ZUL_TOUCH_H */
