// A display view: the GtkGLArea that shows one head of the remote desktop.
// Each presenting flush of its render system queues a render, which draws
// the head's target scaled to fit the view (black bars keep its aspect).
// Mapping a view makes the render system's clock follow its frame clock.
// Capture protection is recorded only (no capture exclusion exists here).
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <memory>

#include <zul/display/render/render_system.hpp>

G_BEGIN_DECLS
#define ZUL_TYPE_DISPLAY_VIEW (zul_display_view_get_type())
G_DECLARE_FINAL_TYPE(ZulDisplayView, zul_display_view, ZUL, DISPLAY_VIEW, GtkGLArea)
G_END_DECLS

namespace zul::display::render {

GtkWidget *display_view_new(std::shared_ptr<GlRenderSystem> render_system, std::size_t head);
std::size_t display_view_get_head(ZulDisplayView *view);
void display_view_set_capture_protection(ZulDisplayView *view, bool enabled);
bool display_view_get_capture_protection(ZulDisplayView *view);

}  // namespace zul::display::render
