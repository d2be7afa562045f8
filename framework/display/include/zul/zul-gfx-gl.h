/* The OpenGL renderer's GL resources as C functions: shader programs, the
 * shadow-backed buffer memory, and the clip buffer that holds a target's
 * clip records (24-byte records read through a buffer texture on desktop
 * OpenGL, 96-byte vertex runs read through a vertex array on OpenGL ES).
 * Every function runs with a render context bound (zul_gfx_render_context_bind)
 * and makes the same GL calls the renderer makes for its own resources. */
#ifndef ZUL_GFX_GL_H
#define ZUL_GFX_GL_H

#include <glib.h>
#include <zul/zul-decompressed-frame.h>
#include <zul/zul-export.h>
#include <zul/zul-rect.h>

G_BEGIN_DECLS

/* What the resources need to know of the bound context. */
typedef struct {
  gboolean es; /* OpenGL ES 3.0 rather than desktop OpenGL 3.2 core */
  /* The viewport maps y 0 to the framebuffer's top (row 0 last) rather than
   * to row 0, which is the top row of the renderer's head targets. */
  gboolean flip_y;
} ZulGfxGlInfo;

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

G_END_DECLS

#endif /* ZUL_GFX_GL_H */
