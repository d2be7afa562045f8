/* Decoded frames as the renderer reads them: one frame per server swap, one
 * data piece per contributing stream, the tiles packed into its image.
 *
 * Data and tile pointers point into their frame and stay valid while it
 * lives. A NULL argument or an index out of range ends the process. */
#ifndef ZUL_DECOMPRESSED_FRAME_H
#define ZUL_DECOMPRESSED_FRAME_H

#include <glib-object.h>
#include <zul/zul-export.h>
#include <zul/zul-rect.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_DISPLAY_LAYER_FRAME = 0,
  ZUL_DISPLAY_LAYER_TILES = 1,
  ZUL_DISPLAY_LAYER_QUALITY_UPDATES = 2,
} ZulDisplayLayer;

typedef struct _ZulDecompressedFrame ZulDecompressedFrame;
typedef struct _ZulDecompressedData ZulDecompressedData;
typedef struct _ZulTileInfo ZulTileInfo;

ZUL_API GType zul_decompressed_frame_get_type (void) G_GNUC_CONST;
ZUL_API ZulDecompressedFrame *zul_decompressed_frame_ref (ZulDecompressedFrame *frame);
ZUL_API void zul_decompressed_frame_unref (ZulDecompressedFrame *frame);
ZUL_API guint64 zul_decompressed_frame_get_frame_id (ZulDecompressedFrame *frame);
ZUL_API guint64 zul_decompressed_frame_get_index (ZulDecompressedFrame *frame);
ZUL_API gint64 zul_decompressed_frame_get_creation_time (ZulDecompressedFrame *frame);
ZUL_API gsize zul_decompressed_frame_get_n_decompressed_data (ZulDecompressedFrame *frame);
ZUL_API ZulDecompressedData *zul_decompressed_frame_get_decompressed_data (ZulDecompressedFrame *frame, gsize index);
/* Takes ownership of data. */
ZUL_API void zul_decompressed_frame_add_decompressed_data (ZulDecompressedFrame *frame, ZulDecompressedData *data);

ZUL_API void zul_decompressed_data_free (ZulDecompressedData *data);
ZUL_API guint32 zul_decompressed_data_get_stream_id (const ZulDecompressedData *data);
ZUL_API ZulDisplayLayer zul_decompressed_data_get_layer (const ZulDecompressedData *data);
ZUL_API ZulDisplayLayer zul_decompressed_data_get_origin_layer (const ZulDecompressedData *data);
ZUL_API guint32 zul_decompressed_data_get_image_format (const ZulDecompressedData *data);
ZUL_API guint32 zul_decompressed_data_get_width (const ZulDecompressedData *data);
ZUL_API guint32 zul_decompressed_data_get_height (const ZulDecompressedData *data);
/* The buffer's first byte, the media descriptor, or NULL without a target. */
ZUL_API gpointer zul_decompressed_data_get_data (const ZulDecompressedData *data);
ZUL_API gsize zul_decompressed_data_get_data_len (const ZulDecompressedData *data);
/* Bytes of the buffer filled by the tiles. */
ZUL_API gsize zul_decompressed_data_get_clip_list_size (const ZulDecompressedData *data);
ZUL_API gsize zul_decompressed_data_get_n_dirty_rects (const ZulDecompressedData *data);
ZUL_API void zul_decompressed_data_get_dirty_rect (const ZulDecompressedData *data, gsize index, ZulRect *rect);
ZUL_API gsize zul_decompressed_data_get_n_tiles (const ZulDecompressedData *data);
ZUL_API const ZulTileInfo *zul_decompressed_data_get_tile_info (const ZulDecompressedData *data, gsize index);

ZUL_API ZulTileInfo *zul_tile_info_new (const ZulRect *rect, guint32 offset, guint32 num_clips);
ZUL_API void zul_tile_info_free (ZulTileInfo *tile_info);
ZUL_API void zul_tile_info_get_rect (const ZulTileInfo *tile_info, ZulRect *rect);
ZUL_API guint32 zul_tile_info_get_offset (const ZulTileInfo *tile_info);
ZUL_API guint32 zul_tile_info_get_num_clips (const ZulTileInfo *tile_info);

G_END_DECLS

#endif
