// A display view: the GtkGLArea that shows one head of the remote desktop
// (its geometry: the head's rectangle in desktop pixels). Each "tick" of its
// render system queues a render, which draws the head's target scaled to
// fit the view (black bars keep its aspect) with the virtual pointer's
// cursor over it; "cursor-changed" sets the view's own cursor in local
// pointer mode. With scaling on, the view asks for the head's size in device
// pixels (half in points on a scale factor of 2). Mapping a view makes the
// render system's clock follow its frame clock. Capture protection is
// recorded only (no capture exclusion exists here). Log target
// "ZUL:cocoa-mappableview".
#pragma once

#include <gtk/gtk.h>

#include <zul/display/rect.hpp>
#include <zul/display/render/view_paint.hpp>
#include <zul/display/render/render_system.hpp>

G_BEGIN_DECLS
#define ZUL_TYPE_GTK_DISPLAY_VIEW (zul_gtk_display_view_get_type())
G_DECLARE_FINAL_TYPE(ZulGtkDisplayView, zul_gtk_display_view, ZUL, GTK_DISPLAY_VIEW, GtkGLArea)
G_END_DECLS

namespace zul::display::render {

inline constexpr std::string_view kMappableViewTarget = "ZUL:cocoa-mappableview";


// `parent_mappable` (held weakly) may be null.
GtkWidget *display_view_new(ZulRenderSystem *render_system, Rect geometry, bool scaling = false,
                            GObject *parent_mappable = nullptr);
Rect display_view_get_geometry(ZulGtkDisplayView *view);
void display_view_set_geometry(ZulGtkDisplayView *view, Rect geometry);
void display_view_set_scaling(ZulGtkDisplayView *view, bool scaling);
void display_view_set_capture_protection(ZulGtkDisplayView *view, bool enabled);
bool display_view_get_capture_protection(ZulGtkDisplayView *view);
// The mappable view that owns it (a new reference), or null.
GObject *display_view_get_parent_mappable(ZulGtkDisplayView *view);
// The native input translator the view hands its events to (shared through
// the mappable views' input hooks), or null.
void display_view_set_input(ZulGtkDisplayView *view, gpointer input);
gpointer display_view_get_input(ZulGtkDisplayView *view);
// The local cursor last set from "cursor-changed" (borrowed), or null.
gconstpointer display_view_get_local_cursor(ZulGtkDisplayView *view);
// How many times the view put a change of its head straight into its X
// window (the memory path at the head's own size), ahead of GTK's frame.
std::uint64_t display_view_direct_puts(ZulGtkDisplayView *view);

}  // namespace zul::display::render
