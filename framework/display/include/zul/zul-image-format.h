/* Image formats of decoded pictures and the media descriptor of a picture that
 * stays in its decoder's storage.
 *
 * An image format is a 32-bit value of four independent bytes: layout (BGRA
 * 0x01, RGB 0x02, I444 0x04, I420 0x08, NV12 0x10), source (memory 0x100,
 * hardware surface 0x200, platform pixel buffer 0x400, FFmpeg frame 0x800),
 * colour space (RGB 0x10000, BT.601 0x20000, BT.709 0x40000) and flags (full
 * range 0x1000000). Chroma planes of 4:2:0 layouts are ceil(w/2) x ceil(h/2):
 * odd sizes round up everywhere (sizes, bounds, decoders). */
#ifndef ZUL_IMAGE_FORMAT_H
#define ZUL_IMAGE_FORMAT_H

#include <glib.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

ZUL_API guint32 zul_image_format_new (guint32 layout, guint32 source, guint32 color_space, guint32 flags);
ZUL_API guint32 zul_image_format_get_layout (guint32 format);
ZUL_API guint32 zul_image_format_get_source (guint32 format);
ZUL_API guint32 zul_image_format_get_color_space (guint32 format);
ZUL_API guint32 zul_image_format_get_flags (guint32 format);
/* Under mask: equal flags, and every layout/source/colour-space bit of
 * format also set in other. */
ZUL_API gboolean zul_image_format_match (guint32 format, guint32 other, guint32 mask);
/* Minimum coded unit: 2 for I420 and NV12, 1 for the others, 0 when the
 * layout is not valid or the source is not memory. */
ZUL_API guint32 zul_image_format_get_mcu (guint32 format);
/* Bytes per element of a plane; 0 for an invalid layout or plane >= 3. */
ZUL_API guint32 zul_image_format_get_plane_channels (guint32 format, guint32 plane);
/* Whether the region (x, y, w, h) fits in a width x height image, plane by
 * plane. */
ZUL_API gboolean zul_image_format_check_bounds (guint32 format, guint32 width, guint32 height, guint32 x,
                                                guint32 y, guint32 w, guint32 h);
/* "{ layout: I420, source: Mem, color-space: BT601, flags: [ full_range: true ] }";
 * free with g_free. */
ZUL_API gchar *zul_image_format_to_string (guint32 format);
/* Bytes of a width x height image in memory; 0 for other sources. */
ZUL_API guint64 zul_image_get_size (guint32 format, guint32 width, guint32 height);

typedef struct _ZulMediaBufferDescriptor ZulMediaBufferDescriptor;

ZUL_API guint32 zul_media_buffer_descriptor_get_format (const ZulMediaBufferDescriptor *descriptor);
/* The surface id of a platform pixel buffer (0 for FFmpeg frames, empty
 * storage, or a buffer without a surface). */
ZUL_API guint32 zul_media_buffer_descriptor_get_id (const ZulMediaBufferDescriptor *descriptor);
/* Borrowed plane pointer (NULL for plane 8 or more, or without storage); for
 * a platform pixel buffer its surface, whatever the plane (NULL without one).
 * Width, height and stride are the plane's. */
ZUL_API gpointer zul_media_buffer_descriptor_get_data (const ZulMediaBufferDescriptor *descriptor, guint32 plane);
ZUL_API guint32 zul_media_buffer_descriptor_get_width (const ZulMediaBufferDescriptor *descriptor, guint32 plane);
ZUL_API guint32 zul_media_buffer_descriptor_get_height (const ZulMediaBufferDescriptor *descriptor, guint32 plane);
/* Line size of the plane (0 for plane 8 or more, or without storage). */
ZUL_API guint32 zul_media_buffer_descriptor_get_stride (const ZulMediaBufferDescriptor *descriptor, guint32 plane);
ZUL_API gpointer zul_media_buffer_descriptor_get_hw_device (const ZulMediaBufferDescriptor *descriptor);

G_END_DECLS

#endif
