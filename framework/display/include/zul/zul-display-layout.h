/* Display layouts and heads: the monitors of a remote session as rectangles
 * of one virtual desktop.
 *
 * A ZulDisplayLayout is immutable and shared (atomic reference count,
 * zul_display_layout_ref/_unref); its heads are sorted by y, then x. A
 * ZulDisplayHead is either owned (zul_display_head_new/_free) or borrowed
 * from a layout. Sums of positions and sizes (x + width, the bounding rect,
 * the area) saturate at 4294967295.
 *
 * Every pointer argument must be non-NULL (the GError return and the head
 * array of an empty layout excepted); a NULL ends the process with
 * "assertion failed: !<argument>.is_null()". */
#ifndef ZUL_DISPLAY_LAYOUT_H
#define ZUL_DISPLAY_LAYOUT_H

#include <gio/gio.h>
#include <zul/zul-export.h>
#include <zul/zul-rect.h>

G_BEGIN_DECLS

typedef struct _ZulDisplayLayout ZulDisplayLayout;
typedef struct _ZulDisplayHead ZulDisplayHead;

/* Flags of zul_display_layout_matches: the criteria that are compared. */
#define ZUL_DISPLAY_LAYOUT_MATCH_SIZE 1u
#define ZUL_DISPLAY_LAYOUT_MATCH_POSITION 2u
#define ZUL_DISPLAY_LAYOUT_MATCH_NAME 4u
#define ZUL_DISPLAY_LAYOUT_MATCH_DPI 8u

ZUL_API GType zul_display_layout_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_DISPLAY_LAYOUT (zul_display_layout_get_type ())

/* Each head is copied; the caller keeps its heads. */
ZUL_API ZulDisplayLayout *zul_display_layout_new (gsize n_heads, ZulDisplayHead **heads);
/* From the geometry list "WxH[+X+Y],..." (e.g. "1920x1080,1280x1024+1920+0");
 * NULL and a G_IO_ERROR_FAILED error naming the faulty head otherwise. */
ZUL_API ZulDisplayLayout *zul_display_layout_new_from_string (const gchar *layout_descriptor, GError **error);
ZUL_API ZulDisplayLayout *zul_display_layout_ref (ZulDisplayLayout *layout);
ZUL_API void zul_display_layout_unref (ZulDisplayLayout *layout);
ZUL_API guint zul_display_layout_get_n_heads (const ZulDisplayLayout *layout);
/* Borrowed, valid while the caller holds a reference; NULL when out of range. */
ZUL_API ZulDisplayHead *zul_display_layout_get_head (const ZulDisplayLayout *layout, guint index);
/* 0, 0, largest x + width, largest y + height. */
ZUL_API void zul_display_layout_get_bounding_rect (const ZulDisplayLayout *layout, ZulRect *rect);
/* 0, 0, largest head width, largest head height. */
ZUL_API void zul_display_layout_get_max_head_rect (const ZulDisplayLayout *layout, ZulRect *rect);
ZUL_API guint zul_display_layout_get_area (const ZulDisplayLayout *layout);
/* "size 3200x1080 (head 1 (primary) - head-0: 0,0 1920x1080 0 dpi, ...)";
 * free with g_free. */
ZUL_API gchar *zul_display_layout_get_description (const ZulDisplayLayout *layout);
ZUL_API gboolean zul_display_layout_has_dpi_set (const ZulDisplayLayout *layout);
ZUL_API gboolean zul_display_layout_has_overlapped_heads (const ZulDisplayLayout *layout);
ZUL_API gboolean zul_display_layout_contains_point (const ZulDisplayLayout *layout, gint x, gint y);
ZUL_API gboolean zul_display_layout_equal (const ZulDisplayLayout *layout, const ZulDisplayLayout *other);
/* Sizes within epsilon (other's heads may be up to epsilon smaller), names
 * and dpi ignored. */
ZUL_API gboolean zul_display_layout_equal_with_epsilon (const ZulDisplayLayout *layout,
                                                        const ZulDisplayLayout *other, guint epsilon);
ZUL_API gboolean zul_display_layout_matches (const ZulDisplayLayout *layout, const ZulDisplayLayout *other,
                                             guint flags);
/* The first max_heads heads (all when 0), sizes limited by the two bounds
 * (the smaller one limits the shorter side; a 0 bound leaves sizes alone). */
ZUL_API ZulDisplayLayout *zul_display_layout_clamp (const ZulDisplayLayout *layout, guint bound_a, guint bound_b,
                                                    guint max_heads);

ZUL_API GType zul_display_head_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_DISPLAY_HEAD (zul_display_head_get_type ())

/* dpi 0 means none. */
ZUL_API ZulDisplayHead *zul_display_head_new (const gchar *name, const ZulRect *rect, gboolean primary, guint dpi);
/* Only for heads made by zul_display_head_new. */
ZUL_API void zul_display_head_free (ZulDisplayHead *display_head);
ZUL_API guint zul_display_head_get_id (const ZulDisplayHead *display_head);
/* Free with g_free. */
ZUL_API gchar *zul_display_head_get_name (const ZulDisplayHead *display_head);
ZUL_API guint zul_display_head_get_output_id (const ZulDisplayHead *display_head);
ZUL_API void zul_display_head_set_output_id (ZulDisplayHead *display_head, guint output_id);
ZUL_API void zul_display_head_get_rect (const ZulDisplayHead *display_head, ZulRect *rect);
/* 0 when none. */
ZUL_API guint zul_display_head_get_dpi (const ZulDisplayHead *display_head);
ZUL_API gboolean zul_display_head_is_primary (const ZulDisplayHead *display_head);

G_END_DECLS

#endif /* ZUL_DISPLAY_LAYOUT_H */
