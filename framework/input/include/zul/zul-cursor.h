/* Remote cursor images (ZulCursor) and the shared cursor cache
 * (ZulCursorCache). A cursor is immutable and atomically reference-counted;
 * its pixels are width x height x 4 bytes A, R, G, B, rows top to bottom. */
#ifndef ZUL_CURSOR_H
#define ZUL_CURSOR_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulCursor ZulCursor;

#define ZUL_TYPE_CURSOR (zul_cursor_get_type ())
ZUL_API GType zul_cursor_get_type (void);

/* Takes its own reference to argb_pixels; the caller keeps its own. The
 * buffer must hold exactly width x height x 4 bytes. */
ZUL_API ZulCursor *zul_cursor_new (guint64 id, guint32 width, guint32 height, guint32 hotspot_x, guint32 hotspot_y,
                                   GBytes *argb_pixels);
ZUL_API ZulCursor *zul_cursor_ref (ZulCursor *cursor);
ZUL_API void zul_cursor_unref (ZulCursor *cursor);
ZUL_API guint64 zul_cursor_get_id (ZulCursor *cursor);
ZUL_API guint32 zul_cursor_get_width (ZulCursor *cursor);
ZUL_API guint32 zul_cursor_get_height (ZulCursor *cursor);
ZUL_API guint32 zul_cursor_get_hotspot_x (ZulCursor *cursor);
ZUL_API guint32 zul_cursor_get_hotspot_y (ZulCursor *cursor);
/* The stored buffer with a reference the caller owns. */
ZUL_API GBytes *zul_cursor_get_argb_pixels (ZulCursor *cursor);
/* New buffers the caller owns: R, G, B, A and B, G, R, A per pixel. */
ZUL_API GBytes *zul_cursor_get_rgba_pixels (ZulCursor *cursor);
ZUL_API GBytes *zul_cursor_get_pargb_pixels (ZulCursor *cursor);

/* A shared, locked cache of at most 50 cursors, least recently added or
 * accessed evicted first. Any thread. */
typedef struct _ZulCursorCache ZulCursorCache;

#define ZUL_TYPE_CURSOR_CACHE (zul_cursor_cache_get_type ())
ZUL_API GType zul_cursor_cache_get_type (void);
ZUL_API ZulCursorCache *zul_cursor_cache_new (void);
/* The id evicted, or 0. */
ZUL_API guint64 zul_cursor_cache_add (ZulCursorCache *cache, ZulCursor *cursor);
/* A new reference, or NULL. */
ZUL_API ZulCursor *zul_cursor_cache_get (ZulCursorCache *cache, guint64 id);
ZUL_API gboolean zul_cursor_cache_access (ZulCursorCache *cache, guint64 id);
ZUL_API gboolean zul_cursor_cache_remove (ZulCursorCache *cache, guint64 id);
ZUL_API void zul_cursor_cache_remove_all (ZulCursorCache *cache);
ZUL_API void zul_cursor_cache_unref (ZulCursorCache *cache);

G_END_DECLS

#endif /* ZUL_CURSOR_H */
