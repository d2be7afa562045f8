/* The native cursor of a remote cursor image: a GDK cursor made from the
 * image's premultiplied pixels with its hot spot clamped into the image. */
#ifndef ZUL_CURSOR_NATIVE_H
#define ZUL_CURSOR_NATIVE_H

#include <gdk/gdk.h>
#include <zul/zul-cursor.h>

G_BEGIN_DECLS

/* A new cursor the caller owns. NULL, or an image with an empty side, gives
 * the invisible cursor (the "none" cursor). */
ZUL_API GdkCursor *zul_cursor_to_ns_cursor (ZulCursor *cursor);

G_END_DECLS

#endif /* ZUL_CURSOR_NATIVE_H */
