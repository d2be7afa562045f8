/* The render system: between the frame provider and the renderer. A flush
 * pulls the frames due now and hands them, with the virtual pointer, to the
 * renderer; "tick" tells the display views a new generation is ready,
 * "updated" that a flush brought one (presenting or not, before any frame),
 * "cursor-changed" which cursor to show as the local one, and
 * "frame-presented" how long a decoded frame took to reach the screen.
 *
 * ZulRenderSystem holds what is platform-neutral; its subclass
 * ZulCocoaRenderSystem supplies the lock, the dispatch of flushes to the
 * viewer's main context (GLib's default context), the GL render context and
 * renderer, and the display-link clock (the frame clock of a mapped display
 * view, a 16 ms timer while none is mapped). */
#ifndef ZUL_RENDER_SYSTEM_H
#define ZUL_RENDER_SYSTEM_H

#include <glib-object.h>
#include <zul/zul-export.h>
#include <zul/zul-frame-provider.h>
#include <zul/zul-render-config.h>

G_BEGIN_DECLS

/* The GL render context and the renderer, opaque here. */
typedef struct _ZulGfxRenderContext ZulGfxRenderContext;
typedef struct _ZulGfxRenderer ZulGfxRenderer;
/* The input area's cursor image (boxed type "ZulCursor"), opaque here. */
typedef struct _ZulCursor ZulCursor;
/* A metrics histogram handle, opaque here. */
typedef struct _ZulRenderHistogram ZulRenderHistogram;

/* A window handle for render systems that draw into one; its first two
 * members are its own reference functions. */
typedef struct _ZulRenderWindow ZulRenderWindow;
struct _ZulRenderWindow {
  ZulRenderWindow *(*ref) (ZulRenderWindow *self);
  void (*unref) (ZulRenderWindow *self);
};
#define ZUL_TYPE_RENDER_WINDOW (zul_render_window_get_type ())
ZUL_API GType zul_render_window_get_type (void) G_GNUC_CONST;
ZUL_API ZulRenderWindow *zul_render_window_ref (ZulRenderWindow *self);
ZUL_API void zul_render_window_unref (ZulRenderWindow *self);

/* Completeness as seen on the default main context. */
#define ZUL_TYPE_RENDER_SYSTEM_STATUS (zul_render_system_status_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulRenderSystemStatus, zul_render_system_status, ZUL, RENDER_SYSTEM_STATUS, GObject)
ZUL_API gboolean zul_render_system_status_get_is_complete (ZulRenderSystemStatus *self);

#define ZUL_TYPE_RENDER_SYSTEM (zul_render_system_get_type ())
ZUL_API G_DECLARE_DERIVABLE_TYPE (ZulRenderSystem, zul_render_system, ZUL, RENDER_SYSTEM, GObject)

struct _ZulRenderSystemClass {
  GObjectClass parent_class;
  void (*lock) (ZulRenderSystem *self);
  void (*unlock) (ZulRenderSystem *self);
  /* Runs zul_render_system_flush (self, present) later. */
  void (*queue_flush) (ZulRenderSystem *self, gboolean present);
  /* The render context or NULL; fills the renderer, its type and caps. */
  ZulGfxRenderContext *(*realize) (ZulRenderSystem *self, ZulRenderConfig *config, ZulRenderWindow *window,
                                   ZulGfxRenderer **renderer, ZulRendererType *renderer_type,
                                   ZulRendererCaps *renderer_caps);
  /* Stops the clock and whatever else could queue flushes. */
  void (*stop) (ZulRenderSystem *self);
  /* TRUE when it has taken over all four references. */
  gboolean (*unrealize) (ZulRenderSystem *self, ZulRenderConfig *config, ZulRenderWindow *window,
                         ZulGfxRenderContext *context, ZulGfxRenderer *renderer);
};

ZUL_API void zul_render_system_flush (ZulRenderSystem *self, gboolean present);
ZUL_API void zul_render_system_queue_flush (ZulRenderSystem *self);
ZUL_API void zul_render_system_add_presentation_sample (ZulRenderSystem *self, gint64 sample_us, gboolean flag);
/* Takes the lock until zul_render_system_thaw; no references are added. */
ZUL_API void zul_render_system_freeze (ZulRenderSystem *self, ZulGfxRenderContext **context, ZulGfxRenderer **renderer,
                                       ZulCursor **cursor, ZulRenderHistogram **histogram);
ZUL_API void zul_render_system_thaw (ZulRenderSystem *self);
/* 0 local, 1 virtual. */
ZUL_API void zul_render_system_set_pointer_mode (ZulRenderSystem *self, gint mode);
ZUL_API void zul_render_system_set_virtual_pointer_cursor (ZulRenderSystem *self, ZulCursor *cursor);
ZUL_API void zul_render_system_set_virtual_pointer_position (ZulRenderSystem *self, gint32 x, gint32 y);
ZUL_API ZulRendererType zul_render_system_get_renderer_type (ZulRenderSystem *self);
ZUL_API ZulRendererCaps zul_render_system_get_renderer_caps (ZulRenderSystem *self);
ZUL_API ZulRenderSystemStatus *zul_render_system_get_status (ZulRenderSystem *self);
ZUL_API gboolean zul_render_system_get_is_complete (ZulRenderSystem *self);
ZUL_API void zul_render_system_destroy_context (ZulRenderSystem *self);

#define ZUL_TYPE_COCOA_RENDER_SYSTEM (zul_cocoa_render_system_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulCocoaRenderSystem, zul_cocoa_render_system, ZUL, COCOA_RENDER_SYSTEM, ZulRenderSystem)
/* The GL render system on the default GDK display; NULL config is refused. */
ZUL_API ZulRenderSystem *zul_cocoa_render_system_new (ZulRenderConfig *config, ZulFrameProvider *frame_provider);

G_END_DECLS

#endif /* ZUL_RENDER_SYSTEM_H */
