/* The OpenGL renderer's GL resources as C functions: buffers, vertex arrays
 * (input layouts) and textures, shader programs, the shadow-backed buffer
 * memory, the clip buffer that holds a target's clip records (24-byte
 * records read through a buffer texture on desktop OpenGL, 96-byte vertex
 * runs read through a vertex array on OpenGL ES), the uniform set, and the
 * two frame contexts that upload decoded pixels into pooled textures
 * (system-memory pieces into 3072-texel-wide atlas textures, FFmpeg
 * pictures' crops into plane textures). The renderer draws through these
 * same objects. Every function runs with a render context bound
 * (zul_gfx_render_context_bind). */
#ifndef ZUL_GFX_GL_H
#define ZUL_GFX_GL_H

#include <glib.h>
#include <zul/zul-decompressed-frame.h>
#include <zul/zul-export.h>
#include <zul/zul-rect.h>

G_BEGIN_DECLS

/* Kinds of video context a program's VIDEO_CONTEXT names (the renderer's:
 * platform pixel buffers when its render context has a video context). */
#define ZUL_GFX_VIDEO_CONTEXT_VA_X11 0
#define ZUL_GFX_VIDEO_CONTEXT_VA_DRM 1
#define ZUL_GFX_VIDEO_CONTEXT_VT 2
#define ZUL_GFX_VIDEO_CONTEXT_NONE 3

/* What the resources need to know of the bound context. */
typedef struct {
  gboolean es; /* OpenGL ES 3.0 rather than desktop OpenGL 3.2 core */
  /* The viewport maps y 0 to the framebuffer's top (row 0 last) rather than
   * to row 0, which is the top row of the renderer's head targets. */
  gboolean flip_y;
  /* ZUL_GFX_VIDEO_CONTEXT_*: what the programs' prelude defines as
   * VIDEO_CONTEXT (only the video-frame program reads it). */
  gint video_context;
} ZulGfxGlInfo;

/* ---- buffers, input layouts (vertex arrays) and textures ---- */

/* *buffer must be 0; creates a buffer of size bytes (no data) with the usage. */
ZUL_API void zul_gfx_buffer_gl_init (guint *buffer, gsize size, guint usage);
ZUL_API void zul_gfx_buffer_gl_clear (guint *buffer);
/* *layout must be 0; creates a vertex array. */
ZUL_API void zul_gfx_input_layout_gl_init (guint *layout);
ZUL_API void zul_gfx_input_layout_gl_clear (guint *layout);
/* *texture must be 0. GL_TEXTURE_2D: nearest filtering and width x height
 * texels of internal_format (no data; format the matching pixel format).
 * GL_TEXTURE_BUFFER: width is the buffer whose bytes the texture reads as
 * internal_format (height and format unused). Other targets are refused. */
ZUL_API void zul_gfx_texture_gl_init (guint *texture, guint target, guint internal_format, guint width, guint height,
                                      guint format);
ZUL_API void zul_gfx_texture_gl_clear (guint *texture);
/* Reallocates a GL_TEXTURE_2D at width x height (created with nearest
 * filtering when *texture is 0); the old texels are gone. */
ZUL_API void zul_gfx_texture_gl_resize (guint *texture, guint target, guint internal_format, guint width, guint height,
                                        guint format);

/* ---- programs ---- */

#define ZUL_GFX_PROGRAM_GL_MAX_CONSTANTS 8

typedef struct {
  guint name;        /* the linked program, 0 when none */
  guint instance_id; /* the caller's tag */
  gint constants[ZUL_GFX_PROGRAM_GL_MAX_CONSTANTS]; /* constant-uniform locations, in name order */
} ZulGfxProgramGl;

/* Compiles vertex_body and fragment_body behind the GLSL prelude of the
 * context (the renderer's), binds the first attribute_count names to the
 * attribute locations 0, 1, 2 ... and links. Samplers named "..._sN" are set
 * to texture unit N, the uniform block "GlobalInfo" (if any) to binding 0,
 * and the locations of the next constant_count names are stored. Returns the
 * link status; on failure the program stays 0 and the reason is logged. */
ZUL_API gboolean zul_gfx_program_gl_init (ZulGfxProgramGl *program, const ZulGfxGlInfo *info, guint instance_id,
                                          const char *vertex_body, const char *fragment_body,
                                          guint attribute_count, guint constant_count, const char *const *names);
ZUL_API void zul_gfx_program_gl_clear (ZulGfxProgramGl *program);

/* ---- memory: a GL buffer re-specified from a shadow copy ---- */

typedef struct {
  guint buf;       /* the GL buffer */
  guint usage;     /* e.g. GL_STREAM_DRAW */
  gsize capacity;  /* bytes of the shadow and the buffer */
  gsize mapped;    /* bytes mapped, 0 when not mapped */
  guint8 *shadow;
} ZulGfxMemoryGl;

/* memory must be zeroed (never initialised, or cleared). */
ZUL_API void zul_gfx_memory_gl_init (ZulGfxMemoryGl *memory, guint usage, gsize size);
ZUL_API void zul_gfx_memory_gl_clear (ZulGfxMemoryGl *memory);
/* The shadow, grown to length when larger (its contents kept); NULL for a
 * length of 0 (nothing is mapped then). Mapping a mapped memory is fatal. */
ZUL_API gpointer zul_gfx_memory_gl_map (ZulGfxMemoryGl *memory, gsize length);
/* Uploads the whole shadow into the buffer; the memory must be mapped. */
ZUL_API void zul_gfx_memory_gl_unmap (ZulGfxMemoryGl *memory);

/* ---- clip buffer ---- */

typedef struct _ZulGfxClipBufferGl ZulGfxClipBufferGl;

ZUL_API ZulGfxClipBufferGl *zul_gfx_clip_buffer_gl_new (const ZulGfxGlInfo *info);
ZUL_API void zul_gfx_clip_buffer_gl_free (ZulGfxClipBufferGl *clip);
/* Bytes of one record: 24 desktop, 96 ES. */
ZUL_API gsize zul_gfx_clip_buffer_gl_get_record_size (ZulGfxClipBufferGl *clip);
/* Grows the memory to the records a target of this size reserves:
 * (ceil(width / 32) x ceil(height / 32) + 1) / 2. */
ZUL_API void zul_gfx_clip_buffer_gl_reserve (ZulGfxClipBufferGl *clip, guint32 width, guint32 height);
/* Maps room for record_count records; the buffer must not be mapped (fatal). */
ZUL_API void zul_gfx_clip_buffer_gl_map (ZulGfxClipBufferGl *clip, gsize record_count);
ZUL_API void zul_gfx_clip_buffer_gl_unmap (ZulGfxClipBufferGl *clip);
/* Writes, from record first_record on, one record per dirty rectangle i of
 * data kept by bit (bit_offset + i) of kept (n_kept_bits bits, least
 * significant bit of byte 0 first), relative to target (the head's
 * rectangle) and clipped to it; with a crop (texture frames) the tile is the
 * crop and its base offset 0. Returns the records written; records past the
 * mapped count are not written (critical). The buffer must be mapped. */
ZUL_API gsize zul_gfx_clip_buffer_gl_update (ZulGfxClipBufferGl *clip, const ZulRect *target, const ZulRect *crop,
                                             const ZulDecompressedData *data, gsize first_record,
                                             const guint8 *kept, gsize n_kept_bits, gsize bit_offset);
/* The buffer texture (desktop) or the vertex array (ES) the records are read through. */
ZUL_API guint zul_gfx_clip_buffer_gl_get_handle (ZulGfxClipBufferGl *clip);
/* The GL buffer that holds the records. */
ZUL_API guint zul_gfx_clip_buffer_gl_get_buffer (ZulGfxClipBufferGl *clip);

/* ---- uniform set: the uniform block "GlobalInfo" ---- */

/* 64 bytes at binding 0: vec4 viewport (x scale, y scale, x offset, y
 * offset), then the weight rows rv, gv, bv of the colour weights. */
typedef struct {
  gboolean flip_y;
  gint weights_index;   /* -1 until set */
  gint viewport_width;  /* -1 until set */
  gint viewport_height; /* -1 until set */
  ZulGfxMemoryGl memory;
} ZulGfxUniformSetGl;

/* set must be zeroed (never initialised, or cleared). */
ZUL_API void zul_gfx_uniform_set_gl_init (ZulGfxUniformSetGl *set, const ZulGfxGlInfo *info);
ZUL_API void zul_gfx_uniform_set_gl_clear (ZulGfxUniformSetGl *set);
/* Uploads the weight rows of index (see zul_gfx_uniform_set_gl_get_weights_index);
 * nothing for -1 or the index already set. */
ZUL_API void zul_gfx_uniform_set_gl_update_weights (ZulGfxUniformSetGl *set, gint index);
/* Uploads the viewport of a width x height target; nothing when unchanged. */
ZUL_API void zul_gfx_uniform_set_gl_update_global_viewport (ZulGfxUniformSetGl *set, gint width, gint height);

/* ---- frame contexts: decoded pixels in pooled textures ---- */

/* Frames are reused least recently used first among those of the same kind
 * that are not in use; an update marks its frame in use, unref marks it free
 * again. Frames and their textures live until their context is cleared. */
typedef struct _ZulGfxSysFrameGl ZulGfxSysFrameGl;
typedef struct _ZulGfxTexFrameGl ZulGfxTexFrameGl;

typedef struct {
  GPtrArray *frames; /* ZulGfxSysFrameGl */
  gint64 last_use;   /* the newest frame's use time (monotonic µs, strictly rising) */
} ZulGfxSysContextGl;

typedef struct {
  GPtrArray *frames; /* ZulGfxTexFrameGl */
  gint64 last_use;
  gboolean warned;   /* a refused picture has been warned about */
} ZulGfxTexContextGl;

/* context must be zeroed (never initialised, or cleared). */
ZUL_API void zul_gfx_sys_context_gl_init (ZulGfxSysContextGl *context);
ZUL_API void zul_gfx_sys_context_gl_clear (ZulGfxSysContextGl *context);
/* A system-memory piece's bytes (its clip-list size) in an atlas texture
 * 3072 texels wide: RGBA8 texels for the BGRA layout, R8 otherwise; rows
 * only grow. NULL (with a warning) for data that is not in system memory, is
 * empty, or needs more rows than GL_MAX_TEXTURE_SIZE. */
ZUL_API ZulGfxSysFrameGl *zul_gfx_sys_context_gl_update (ZulGfxSysContextGl *context, const ZulDecompressedData *data);
ZUL_API void zul_gfx_sys_frame_gl_unref (ZulGfxSysFrameGl *frame);
/* The atlas texture (one entry). */
ZUL_API const guint *zul_gfx_sys_frame_gl_get_planes (ZulGfxSysFrameGl *frame);
/* Rows allocated and bytes of the last upload. */
ZUL_API guint zul_gfx_sys_frame_gl_get_rows (ZulGfxSysFrameGl *frame);
ZUL_API gsize zul_gfx_sys_frame_gl_get_data_size (ZulGfxSysFrameGl *frame);

ZUL_API void zul_gfx_tex_context_gl_init (ZulGfxTexContextGl *context);
ZUL_API void zul_gfx_tex_context_gl_clear (ZulGfxTexContextGl *context);
/* An FFmpeg picture (I444, I420 or NV12 in a media buffer, one tile) cropped
 * to the bounding box of the tile's dirty rectangles kept by bit
 * (bit_offset + i) of kept (n_kept_bits bits, least significant bit of byte
 * 0 first), widened to even corners so its chroma is whole; the whole
 * picture when none is kept. I444 is one R8 texture with Y, U, V stacked;
 * I420 Y and an R8 texture with U above V (each ceil(w/2) x ceil(h/2)); NV12
 * Y and an RG8 texture. Textures are reallocated only when the crop's size
 * changes. NULL (one warning per context) for any other data: another
 * layout, not one tile, a plane stride that is not whole texels of at least
 * its width. */
ZUL_API ZulGfxTexFrameGl *zul_gfx_tex_context_gl_update (ZulGfxTexContextGl *context, const ZulDecompressedData *data,
                                                         const guint8 *kept, gsize n_kept_bits, gsize bit_offset);
ZUL_API void zul_gfx_tex_frame_gl_unref (ZulGfxTexFrameGl *frame);
ZUL_API guint zul_gfx_tex_frame_gl_get_plane_count (ZulGfxTexFrameGl *frame);
ZUL_API const guint *zul_gfx_tex_frame_gl_get_planes (ZulGfxTexFrameGl *frame);
/* The crop, relative to the tile's origin (add the tile's position for the
 * clip buffer's desktop-coordinate crop). */
ZUL_API void zul_gfx_tex_frame_gl_get_crop (ZulGfxTexFrameGl *frame, ZulRect *crop);
/* Bytes the last update uploaded. */
ZUL_API gsize zul_gfx_tex_frame_gl_get_bytes_uploaded (ZulGfxTexFrameGl *frame);

G_END_DECLS

#endif /* ZUL_GFX_GL_H */
