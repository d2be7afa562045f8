/* The graphics library's operation tables: the render context that owns the
 * GL context and makes it current, its video context that turns platform
 * pixel buffers into textures, and the renderer that paints decoded
 * frames into one target per head and draws a head into the caller's
 * framebuffer. Each object starts with its table of functions; the
 * zul_gfx_* functions check the object and the slot and call it. Present
 * tokens carry a tracked frame's creation time from a head's draw to the
 * swap that shows it.
 *
 * Every renderer function, and the render context's bind and unbind, runs
 * on the thread that holds the render system's lock (see
 * zul_render_system_freeze). */
#ifndef ZUL_GFX_H
#define ZUL_GFX_H

#include <glib-object.h>
#include <zul/zul-decompressed-frame.h>
#include <zul/zul-display-layout.h>
#include <zul/zul-export.h>
#include <zul/zul-image-format.h>
#include <zul/zul-rect.h>
#include <zul/zul-render-config.h>
#include <zul/zul-render-system.h>

G_BEGIN_DECLS

/* A native window for contexts that draw into one; nothing here creates one. */
typedef struct _ZulGfxNativeWinHandle ZulGfxNativeWinHandle;
struct _ZulGfxNativeWinHandle {
  ZulGfxNativeWinHandle *(*ref) (ZulGfxNativeWinHandle *self);
  void (*unref) (ZulGfxNativeWinHandle *self);
};
#define ZUL_TYPE_GFX_NATIVE_WIN_HANDLE (zul_gfx_native_win_handle_get_type ())
ZUL_API GType zul_gfx_native_win_handle_get_type (void) G_GNUC_CONST;
ZUL_API ZulGfxNativeWinHandle *zul_gfx_native_win_handle_ref (ZulGfxNativeWinHandle *self);
ZUL_API void zul_gfx_native_win_handle_unref (ZulGfxNativeWinHandle *self);

/* Hardware-decoded video as GL textures: the video context turns a media
 * buffer descriptor holding a platform pixel buffer (NV12 on a surface) into
 * a video frame, whose planes (luma R8, chroma RG8 of ceil(w/2) x ceil(h/2))
 * the renderer samples. Frames are cached by surface id: an update with a
 * surface already set up (and unchanged since) returns its frame again and
 * counts one more use; release gives one use back. Clear makes every frame a
 * free slot (the renderer clears at each layout); free deletes the frames'
 * textures, so a context sharing textures with the one the video context was
 * made for must be current (otherwise it warns and leaves the textures).
 * Every function but free runs with the render context bound. */
typedef struct _ZulGfxVideoContext ZulGfxVideoContext;
typedef struct _ZulGfxVideoFrame ZulGfxVideoFrame;
struct _ZulGfxVideoContext {
  void (*free) (ZulGfxVideoContext *self);
  gboolean (*configure) (ZulGfxVideoContext *self); /* not provided here */
  void (*clear) (ZulGfxVideoContext *self);
  ZulGfxVideoFrame *(*update) (ZulGfxVideoContext *self, const ZulMediaBufferDescriptor *descriptor);
};
struct _ZulGfxVideoFrame {
  void (*release) (ZulGfxVideoFrame *self);
  guint (*get_target) (ZulGfxVideoFrame *self);
  guint (*get_plane_count) (ZulGfxVideoFrame *self);
  const guint *(*get_planes) (ZulGfxVideoFrame *self);
};
ZUL_API void zul_gfx_video_context_free (ZulGfxVideoContext *context);
ZUL_API gboolean zul_gfx_video_context_configure (ZulGfxVideoContext *context);
ZUL_API void zul_gfx_video_context_clear (ZulGfxVideoContext *context);
/* NULL for a descriptor without a surface or a surface that is not NV12. */
ZUL_API ZulGfxVideoFrame *zul_gfx_video_context_update (ZulGfxVideoContext *context,
                                                        const ZulMediaBufferDescriptor *descriptor);
ZUL_API void zul_gfx_video_frame_release (ZulGfxVideoFrame *frame);
ZUL_API guint zul_gfx_video_frame_get_target (ZulGfxVideoFrame *frame);
ZUL_API guint zul_gfx_video_frame_get_plane_count (ZulGfxVideoFrame *frame);
ZUL_API const guint *zul_gfx_video_frame_get_planes (ZulGfxVideoFrame *frame);
/* A video context for gl_context (a GdkGLContext; NULL for the current one):
 * what the render contexts of zul_gfx_render_context_create hold. */
ZUL_API ZulGfxVideoContext *zul_gfx_video_context_quartz_new (gpointer gl_context);

struct _ZulGfxRenderContext {
  ZulGfxRenderContext *(*ref) (ZulGfxRenderContext *self);
  void (*unref) (ZulGfxRenderContext *self);
  gboolean (*configure) (ZulGfxRenderContext *self);
  ZulRendererCaps (*get_caps) (ZulGfxRenderContext *self);
  ZulGfxNativeWinHandle *(*get_native_handle) (ZulGfxRenderContext *self);
  ZulGfxVideoContext *(*get_video_context) (ZulGfxRenderContext *self);
  /* Makes the context current on this thread. */
  gboolean (*bind) (ZulGfxRenderContext *self);
  gboolean (*unbind) (ZulGfxRenderContext *self);
};
#define ZUL_TYPE_GFX_RENDER_CONTEXT (zul_gfx_render_context_get_type ())
ZUL_API GType zul_gfx_render_context_get_type (void) G_GNUC_CONST;

/* A GL context of the default GDK display (GL 3.2 core or GLES 3.0), sharing
 * its textures with every GtkGLArea, with its video context; NULL (and caps
 * 0) when none can be made. caps receives the context's caps (hardware GL
 * 0x100, video interop 0x10 with its video context, ES 0x20 on OpenGL ES)
 * with pixel-format selection (0x2). The software renderer is refused
 * (fatal). The native handle is ignored. */
ZUL_API ZulGfxRenderContext *zul_gfx_render_context_create (ZulRendererType preferred_renderer,
                                                            ZulGfxNativeWinHandle *native_handle,
                                                            ZulRendererCaps *caps);
ZUL_API ZulGfxRenderContext *zul_gfx_render_context_ref (ZulGfxRenderContext *context);
ZUL_API void zul_gfx_render_context_unref (ZulGfxRenderContext *context);
ZUL_API gboolean zul_gfx_render_context_configure (ZulGfxRenderContext *context);
ZUL_API ZulRendererCaps zul_gfx_render_context_get_caps (ZulGfxRenderContext *context);
ZUL_API ZulGfxNativeWinHandle *zul_gfx_render_context_get_native_handle (ZulGfxRenderContext *context);
ZUL_API ZulGfxVideoContext *zul_gfx_render_context_get_video_context (ZulGfxRenderContext *context);
ZUL_API gboolean zul_gfx_render_context_bind (ZulGfxRenderContext *context);
ZUL_API gboolean zul_gfx_render_context_unbind (ZulGfxRenderContext *context);

/* Told the microseconds from a tracked frame's creation to its presentation. */
typedef void (*ZulGfxPresentCallback) (guint64 elapsed_us, gpointer user_data);
typedef struct _ZulGfxPresentToken ZulGfxPresentToken;
/* time: monotonic microseconds of the frame's creation, 0 for none. */
ZUL_API ZulGfxPresentToken *zul_gfx_present_token_new (ZulGfxPresentCallback callback, gpointer user_data,
                                                       gint64 time);
/* Calls the callback with now - time (0 when not positive) if both are set, then frees. */
ZUL_API void zul_gfx_present_token_free (ZulGfxPresentToken *token);

struct _ZulGfxRenderer {
  ZulGfxRenderer *(*ref) (ZulGfxRenderer *self);
  void (*unref) (ZulGfxRenderer *self);
  gpointer reserved_0;
  gboolean (*is_complete) (ZulGfxRenderer *self);
  /* frames: borrowed ZulDecompressedFrame pointers, in pull order; layout
   * NULL keeps the current one; position: the cursor's x and y. Returns the
   * new generation, 0 when nothing new is to be shown. */
  guint64 (*update) (ZulGfxRenderer *self, guint64 first_frame_index, const ZulDisplayLayout *layout, GPtrArray *frames,
                     ZulCursor *cursor, const gint32 *position, gboolean cursor_changed);
  gboolean (*needs_draw) (ZulGfxRenderer *self, guint64 generation, const ZulRect *rect);
  void (*setup_framebuffer) (ZulGfxRenderer *self, guint framebuffer);
  gpointer reserved_1;
  /* Draws the head whose rectangle is rect into the selected framebuffer
   * (rect's size times scale); NULL when no head has that rectangle. */
  ZulGfxPresentToken *(*draw) (ZulGfxRenderer *self, const ZulRect *rect, gdouble scale);
  /* sampler 0 "update", 1 "draw"; histogram from zul_render_system_freeze or NULL. */
  void (*start_sampling) (ZulGfxRenderer *self, guint sampler, guint64 sample_id, ZulRenderHistogram *histogram);
  void (*stop_sampling) (ZulGfxRenderer *self);
  void (*set_present_callback) (ZulGfxRenderer *self, ZulGfxPresentCallback callback, gpointer user_data);
};
#define ZUL_TYPE_GFX_RENDERER (zul_gfx_renderer_get_type ())
ZUL_API GType zul_gfx_renderer_get_type (void) G_GNUC_CONST;

/* The OpenGL renderer; the render context must be bound. */
ZUL_API ZulGfxRenderer *zul_gfx_renderer_gl_new (ZulGfxRenderContext *context, ZulRendererCaps caps,
                                                 guint debug_layer_seconds);
/* The last release frees the GL objects: the render context must be bound. */
ZUL_API ZulGfxRenderer *zul_gfx_renderer_ref (ZulGfxRenderer *renderer);
ZUL_API void zul_gfx_renderer_unref (ZulGfxRenderer *renderer);
ZUL_API gboolean zul_gfx_renderer_is_complete (ZulGfxRenderer *renderer);
ZUL_API guint64 zul_gfx_renderer_update (ZulGfxRenderer *renderer, guint64 first_frame_index,
                                         const ZulDisplayLayout *layout,
                                         GPtrArray *frames, ZulCursor *cursor, const gint32 *position,
                                         gboolean cursor_changed);
ZUL_API gboolean zul_gfx_renderer_needs_draw (ZulGfxRenderer *renderer, guint64 generation, const ZulRect *rect);
ZUL_API void zul_gfx_renderer_setup_framebuffer (ZulGfxRenderer *renderer, guint framebuffer);
ZUL_API ZulGfxPresentToken *zul_gfx_renderer_draw (ZulGfxRenderer *renderer, const ZulRect *rect, gdouble scale);
ZUL_API void zul_gfx_renderer_start_sampling (ZulGfxRenderer *renderer, guint sampler, guint64 sample_id,
                                              ZulRenderHistogram *histogram);
ZUL_API void zul_gfx_renderer_stop_sampling (ZulGfxRenderer *renderer);
ZUL_API void zul_gfx_renderer_set_present_callback (ZulGfxRenderer *renderer, ZulGfxPresentCallback callback,
                                                    gpointer user_data);

/* The YUV weights of an image format: -1 for RGB formats, else 0 BT.601
 * limited, 1 BT.709 limited (also without a colour), 2 BT.601 full,
 * 3 BT.709 full. */
ZUL_API gint zul_gfx_uniform_set_gl_get_weights_index (guint32 image_format);

G_END_DECLS

#endif /* ZUL_GFX_H */
