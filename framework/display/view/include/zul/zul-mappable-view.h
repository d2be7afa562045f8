/* Mappable views and display-view handles. A ZulMappableView draws one
 * mapped head of the remote desktop; the display mapper makes one per head
 * (zul_cocoa_mappable_view_new) and maps it into a ZulDisplayView, a handle
 * on a container widget of the viewer's window (zul_cocoa_display_view_new),
 * which then holds the mappable view's display view as its only child.
 * Main thread only (GTK's). */
#ifndef ZUL_MAPPABLE_VIEW_H
#define ZUL_MAPPABLE_VIEW_H

#include <gtk/gtk.h>
#include <zul/zul-export.h>
#include <zul/zul-focus-tracker.h>
#include <zul/zul-rect.h>
#include <zul/zul-render-system.h>

G_BEGIN_DECLS

#define ZUL_TYPE_MAPPABLE_VIEW (zul_mappable_view_get_type ())
ZUL_API G_DECLARE_INTERFACE (ZulMappableView, zul_mappable_view, ZUL, MAPPABLE_VIEW, GObject)

struct _ZulMappableViewInterface {
  GTypeInterface parent_iface;
  void (*map) (ZulMappableView *self, const ZulRect *geometry, gboolean scaling);
  void (*unmap) (ZulMappableView *self);
  void (*set_use_relative_position) (ZulMappableView *self, gboolean use);
  void (*set_geometry) (ZulMappableView *self, const ZulRect *geometry);
  void (*set_scaling) (ZulMappableView *self, gboolean scaling);
  void (*set_capture_protection) (ZulMappableView *self, gboolean enabled);
};

ZUL_API void zul_mappable_view_map (ZulMappableView *self, const ZulRect *geometry, gboolean scaling);
ZUL_API void zul_mappable_view_unmap (ZulMappableView *self);
ZUL_API void zul_mappable_view_set_use_relative_position (ZulMappableView *self, gboolean use);
ZUL_API void zul_mappable_view_set_geometry (ZulMappableView *self, const ZulRect *geometry);
ZUL_API void zul_mappable_view_set_scaling (ZulMappableView *self, gboolean scaling);
ZUL_API void zul_mappable_view_set_capture_protection (ZulMappableView *self, gboolean enabled);

#define ZUL_TYPE_COCOA_MAPPABLE_VIEW (zul_cocoa_mappable_view_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulCocoaMappableView, zul_cocoa_mappable_view, ZUL_COCOA, MAPPABLE_VIEW, GObject)
/* input: the native input translator handle (may be shared, see
 * zul::display::render::set_view_input_hooks). */
ZUL_API ZulMappableView *zul_cocoa_mappable_view_new (gpointer input, ZulRenderSystem *render_system,
                                                     ZulFocusTracker *focus_tracker);
/* The display view widget while mapped, else NULL (borrowed). */
ZUL_API GtkWidget *zul_cocoa_mappable_view_get_display (ZulMappableView *view);

/* A counted handle on a container; its first members are its operations. */
typedef struct _ZulDisplayView ZulDisplayView;
struct _ZulDisplayView {
  ZulDisplayView *(*ref) (ZulDisplayView *self);
  void (*unref) (ZulDisplayView *self);
  gboolean (*equal) (ZulDisplayView *self, ZulDisplayView *other);
  void (*map) (ZulDisplayView *self, ZulMappableView *child);
  void (*unmap) (ZulDisplayView *self);
  guint (*hash) (ZulDisplayView *self);
  gpointer (*get_streaming_view) (ZulDisplayView *self, gboolean scale);
};

#define ZUL_TYPE_DISPLAY_VIEW (zul_display_view_get_type ())
ZUL_API GType zul_display_view_get_type (void) G_GNUC_CONST;
ZUL_API ZulDisplayView *zul_display_view_ref (ZulDisplayView *self);
ZUL_API void zul_display_view_unref (ZulDisplayView *self);
ZUL_API gboolean zul_display_view_equal (ZulDisplayView *self, ZulDisplayView *other);
ZUL_API void zul_display_view_map (ZulDisplayView *self, ZulMappableView *child);
ZUL_API void zul_display_view_unmap (ZulDisplayView *self);
ZUL_API guint zul_display_view_hash (ZulDisplayView *self);
ZUL_API gpointer zul_display_view_get_streaming_view (ZulDisplayView *self, gboolean scale);

/* A handle on a GtkWindow or a GtkBox of the viewer (held weakly). */
ZUL_API ZulDisplayView *zul_cocoa_display_view_new (GtkWidget *widget);
ZUL_API gint zul_cocoa_display_view_get_id (ZulDisplayView *self);

/* A key the window system gave another window of the program after that
 * window's close was asked (typed before the window manager moved the
 * keyboard on; a busy program acts on a close late), for the remote display
 * of `window`, the window the keyboard goes back to. When the window's
 * focus is on its remote display (or on nothing after one had it), the
 * display takes the keyboard at once, as if the window were active, and
 * the key goes to the server; the window manager has two seconds to make
 * the window active, else the keyboard is given back (keys held released).
 * A release goes on only after its press did: the key that closed the
 * other window never arrives as a lone release. TRUE when the key went to
 * the remote display. */
ZUL_API gboolean zul_display_window_hand_key (GtkWindow *window, GdkEvent *event);

G_END_DECLS

#endif /* ZUL_MAPPABLE_VIEW_H */
