/* The display model's C interface used from C, through the shared framework
 * library: rectangles, layouts and heads, codec descriptions, and the GLib
 * types. Exits non-zero on the first failed check. */
#include <stdio.h>
#include <string.h>

#include <zul/zul-decompressed-frame.h>
#include <zul/zul-display-codec-info.h>
#include <zul/zul-display-enum-types.h>
#include <zul/zul-display-layout.h>
#include <zul/zul-focus-tracker.h>
#include <zul/zul-gfx.h>
#include <zul/zul-image-format.h>
#include <zul/zul-rect.h>
#include <zul/zul-render-config.h>

/* Returns from the enclosing function, so it fits only functions that return int; objects still
   held at that point are left to process exit. The do/while form makes it a single statement, also
   after an if without braces. */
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
  /* Both squares cover 5 to 10 on each axis, hence a 5x5 overlap at 5,5. */
  ZulRect a = { 0, 0, 10, 10 }, b = { 5, 5, 10, 10 }, out;
  CHECK (zul_rect_intersection (&a, &b, &out));
  CHECK (out.x == 5 && out.width == 5);

  GError *error = NULL;
  /* The first head gives no offset and lands at 0,0; the second names its own. */
  ZulDisplayLayout *layout = zul_display_layout_new_from_string ("1920x1080,1280x1024+1920+0", &error);
  CHECK (layout != NULL && error == NULL);
  CHECK (zul_display_layout_get_n_heads (layout) == 2);
  gchar *description = zul_display_layout_get_description (layout);
  /* The total size is the bounding box: 1920 + 1280 wide and as high as the taller head. Head
     numbers count from 1, their ids from 0. */
  CHECK (strcmp (description, "size 3200x1080 (head 1 (primary) - head-0: 0,0 1920x1080 0 dpi, "
                              "head 2 - head-1: 1920,0 1280x1024 0 dpi)") == 0);
  g_free (description);
  ZulDisplayHead *head = zul_display_layout_get_head (layout, 1);
  zul_display_head_get_rect (head, &out);
  CHECK (out.x == 1920 && out.height == 1024);
  /* A width without a height has to fail. error must be NULL on entry, which the check after the
     first parse established. */
  CHECK (zul_display_layout_new_from_string ("1920", &error) == NULL);
  CHECK (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_FAILED));
  g_clear_error (&error);
  zul_display_layout_unref (layout);

  /* The list of names ends with NULL, as it is passed without a length. */
  const gchar *names[] = { "codec_profile_high", "subsamp_420", NULL };
  ZulDisplayCodecCapabilities *caps = zul_display_codec_capabilities_from_names (names);
  ZulDisplayCodecInfo *info = zul_display_codec_info_new ("h264", ZUL_DISPLAY_CODEC_INFO_ORIGIN_SERVER, caps);
  CHECK (zul_display_codec_info_get_codec_profile (info) == 2);
  /* Neither name in the list concerns a color space, and -1 reports that as unset. */
  CHECK (zul_display_codec_info_get_color_space (info) == -1);
  zul_display_codec_capabilities_free (caps);
  zul_display_codec_info_unref (info);

  /* These macros call the type functions, so the checks also prove that the types register through
     the shared library. */
  CHECK (G_TYPE_IS_FLAGS (ZUL_TYPE_RENDERER_CAPS));
  CHECK (G_TYPE_IS_ENUM (ZUL_TYPE_RENDERER_TYPE));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_RENDER_CONFIG));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_FOCUS_TRACKER));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_DISPLAY_LAYOUT));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_DISPLAY_HEAD));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_RECT));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_DISPLAY_CODEC_INFO));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_DISPLAY_CODEC_CAPABILITIES));
  printf ("display C interface: ok\n");
  /* Frame pipeline: image formats and tiles. */
  CHECK (zul_image_get_size (zul_image_format_new (0x08, 0x100, 0x20000, 0), 3, 3) == 17);
  gchar *text = zul_image_format_to_string (0x10101);
  CHECK (strcmp (text, "{ layout: BGRA, source: Mem, color-space: RGB, flags: [ full_range: false ] }") == 0);
  g_free (text);
  /* Distinct values for each field, so that a swapped one would show. */
  ZulRect tr = { 1, 2, 3, 4 }, tout;
  ZulTileInfo *tile = zul_tile_info_new (&tr, 64, 2);
  zul_tile_info_get_rect (tile, &tout);
  CHECK (tout.height == 4 && zul_tile_info_get_offset (tile) == 64 && zul_tile_info_get_num_clips (tile) == 2);
  zul_tile_info_free (tile);
  CHECK (G_TYPE_IS_ENUM (zul_display_layer_get_type ()));
  CHECK (G_TYPE_IS_BOXED (zul_decompressed_frame_get_type ()));
  /* The graphics library's tables, without a GL context. */
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_GFX_RENDERER) && G_TYPE_IS_BOXED (ZUL_TYPE_GFX_RENDER_CONTEXT));
  CHECK (G_TYPE_IS_BOXED (ZUL_TYPE_GFX_NATIVE_WIN_HANDLE));
  /* The format printed as RGB above has no weights index, reported as -1; the second one has index
     1. */
  CHECK (zul_gfx_uniform_set_gl_get_weights_index (0x10101) == -1);
  CHECK (zul_gfx_uniform_set_gl_get_weights_index (0x40808) == 1);
  /* Passes by not crashing: a token made from NULL arguments must still be freeable. */
  zul_gfx_present_token_free (zul_gfx_present_token_new (NULL, NULL, 0));

  /* Reached only when each check held. The ok line is printed earlier, so the exit status is the
     verdict. */
  return 0;
}
