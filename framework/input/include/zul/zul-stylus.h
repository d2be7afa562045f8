/* ZulStylus: the graphics-tablet pen component. */
#ifndef ZUL_STYLUS_H
#define ZUL_STYLUS_H

#include <glib-object.h>
#include <zul/zul-channel-enums.h>
#include <zul/zul-export.h>

/* Gives the declarations down to G_END_DECLS C linkage when a C++ source includes them, so that
   both languages link to the same unmangled names. */
G_BEGIN_DECLS

#define ZUL_TYPE_STYLUS (zul_stylus_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulStylus, zul_stylus, ZUL, STYLUS, GObject)

ZUL_API ZulStylus *zul_stylus_new (void);
ZUL_API ZulFeatureStatus zul_stylus_get_status (ZulStylus *self);
ZUL_API gboolean zul_stylus_get_supports_middle_click (ZulStylus *self);

G_END_DECLS

#endif /* ZUL_STYLUS_H */
