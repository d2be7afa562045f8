/* The display component of a client: the application's display settings,
 * the mirror of the bound display channel's state, the layout and
 * configuration requests, the render glue. Operations from C++:
 * <zul/display/component/display.hpp>. */
#ifndef ZUL_DISPLAY_H
#define ZUL_DISPLAY_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* Quality range the server may use; mode 0 Smooth, 1 Sharp. */
typedef struct {
  guint32 mode;
  guint32 minimum;
  guint32 maximum;
} ZulDisplayQuality;

ZUL_API GType zul_display_quality_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_DISPLAY_QUALITY (zul_display_quality_get_type ())
ZUL_API ZulDisplayQuality *zul_display_quality_copy (const ZulDisplayQuality *quality);
ZUL_API void zul_display_quality_free (ZulDisplayQuality *quality);

#define ZUL_TYPE_DISPLAY (zul_display_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulDisplay, zul_display, ZUL, DISPLAY, GObject)

G_END_DECLS

#endif /* ZUL_DISPLAY_H */
