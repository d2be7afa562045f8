/* Pixel rectangles of the display model: heads of a layout, the area a view
 * shows, tiles and dirty regions.
 *
 * A rectangle covers the columns x to x + width and the rows y to y + height.
 * Right and bottom edges (x + width, y + height) saturate at 4294967295
 * instead of wrapping. Results go into a caller-provided `dest`, which may be
 * one of the inputs. A NULL argument ends the process with
 * "assertion failed: !<argument>.is_null()". */
#ifndef ZUL_RECT_H
#define ZUL_RECT_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulRect {
  guint32 x;
  guint32 y;
  guint32 width;
  guint32 height;
} ZulRect;

ZUL_API GType zul_rect_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_RECT (zul_rect_get_type ())

ZUL_API ZulRect *zul_rect_new (guint x, guint y, guint width, guint height);
ZUL_API ZulRect *zul_rect_copy (const ZulRect *rect);
ZUL_API void zul_rect_free (ZulRect *rect);
ZUL_API gboolean zul_rect_equal (const ZulRect *rect1, const ZulRect *rect2);
/* Width or height 0. */
ZUL_API gboolean zul_rect_is_empty (const ZulRect *rect);
/* inner lies within outer (an empty inner on outer's right edge does). */
ZUL_API gboolean zul_rect_contains (const ZulRect *outer, const ZulRect *inner);
/* Every edge counts as inside: x 0 width 10 contains x 0 to 10. */
ZUL_API gboolean zul_rect_contains_point (const ZulRect *rect, guint x, guint y);
/* TRUE and dest written when the intersection is not empty; FALSE and dest
 * untouched otherwise (rectangles that only touch do not intersect). */
ZUL_API gboolean zul_rect_intersection (const ZulRect *rect1, const ZulRect *rect2, ZulRect *dest);
ZUL_API void zul_rect_union (const ZulRect *rect1, const ZulRect *rect2, ZulRect *dest);
/* Moves by (dx, dy), clamping x and y to 0..4294967295. */
ZUL_API void zul_rect_translate (const ZulRect *rect, gint dx, gint dy, ZulRect *dest);
/* bound_a limits the shorter side, bound_b the longer (a square counts as
 * landscape); a bound of 0 gives a side of 0. */
ZUL_API void zul_rect_clamp (const ZulRect *rect, guint bound_a, guint bound_b, ZulRect *dest);

G_END_DECLS

#endif /* ZUL_RECT_H */
