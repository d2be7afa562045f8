/* The input C interface used from C, through the shared framework library:
 * cursors and the shared cache, the components without a channel, and the
 * GLib types. Exits non-zero on the first failed check. */
#include <stdio.h>
#include <string.h>

#include <zul/zul-cursor.h>
#include <zul/zul-gamepad.h>
#include <zul/zul-input-channel.h>
#include <zul/zul-input-enum-types.h>
#include <zul/zul-pointer.h>
#include <zul/zul-stylus.h>
#include <zul/zul-touch.h>

/* On failure it returns 1 from the enclosing function, so it fits only functions that return int,
   and the releases after a failed check don't run. The do/while makes it a single statement that
   takes a semicolon. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

int
main (void)
{
  /* The alpha byte comes first here: 80 10 20 30 is expected back as 10 20 30 80, with alpha moved
     to the end and the colours unchanged. */
  static const guint8 pixel[4] = { 0x80, 0x10, 0x20, 0x30 };
  GBytes *bytes = g_bytes_new (pixel, sizeof pixel);
  ZulCursor *cursor = zul_cursor_new (7, 1, 1, 0, 0, bytes);
  GBytes *rgba = zul_cursor_get_rgba_pixels (cursor);
  CHECK (g_bytes_get_size (rgba) == 4);
  CHECK (memcmp (g_bytes_get_data (rgba, NULL), "\x10\x20\x30\x80", 4) == 0);
  g_bytes_unref (rgba);

  ZulCursorCache *cache = zul_cursor_cache_new ();
  /* Zero is the success result here, unlike the removal below, which returns true. */
  CHECK (zul_cursor_cache_add (cache, cursor) == 0);
  ZulCursor *got = zul_cursor_cache_get (cache, 7);
  CHECK (got == cursor);
  /* The lookup gave a reference of its own, released apart from the one zul_cursor_new returned. */
  zul_cursor_unref (got);
  CHECK (zul_cursor_cache_remove (cache, 7));
  zul_cursor_cache_unref (cache);
  zul_cursor_unref (cursor);
  g_bytes_unref (bytes);

  /* With no channel bound, these components must still answer with defaults instead of failing. */
  ZulPointer *pointer = zul_pointer_new ();
  CHECK (zul_pointer_get_pointer_mode (pointer) == ZUL_POINTER_MODE_LOCAL);
  CHECK (zul_pointer_get_mouse_status (pointer) == ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  CHECK (zul_pointer_get_cursor (pointer) == NULL);
  zul_pointer_set_pointer_mode (pointer, ZUL_POINTER_MODE_VIRTUAL);
  CHECK (zul_pointer_get_pointer_mode (pointer) == ZUL_POINTER_MODE_VIRTUAL);
  g_object_unref (pointer);

  ZulTouch *touch = zul_touch_new ();
  CHECK (zul_touch_get_status (touch) == ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  g_object_unref (touch);
  ZulStylus *stylus = zul_stylus_new ();
  CHECK (!zul_stylus_get_supports_middle_click (stylus));
  g_object_unref (stylus);

  /* Each type macro registers its type with GLib on use, so these checks cover both the
     registration and the exact public name. */
  CHECK (strcmp (g_type_name (ZUL_TYPE_POINTER_MODE), "ZulPointerMode") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_AXIS_TYPE), "ZulAxisType") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_INPUT_CHANNEL), "ZulInputChannel") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_GAMEPAD), "ZulGamepad") == 0);
  CHECK (strcmp (g_type_name (ZUL_TYPE_CURSOR), "ZulCursor") == 0);
  return 0;
}
