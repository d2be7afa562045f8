// Saves what a realised GTK 4 widget draws as a PNG file, through the
// renderer of its window (no screen grab, no outside tool), for the
// screenshots that widget tests leave in their build folder. Header-only:
// include it where GTK is linked.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace zul::testing {

// False when the widget has no size or no renderer yet, or the file could
// not be written.
inline bool save_widget_png(GtkWidget *widget, const std::string &path) {
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  GtkNative *native = gtk_widget_get_native(widget);
  if (width <= 0 || height <= 0 || native == nullptr) return false;
  GskRenderer *renderer = gtk_native_get_renderer(native);
  if (renderer == nullptr) return false;
  GdkPaintable *paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot *snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode *node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (node == nullptr) return false;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GdkTexture *texture = gsk_renderer_render_texture(renderer, node, &bounds);
  gsk_render_node_unref(node);
  if (texture == nullptr) return false;
  const bool saved = gdk_texture_save_to_png(texture, path.c_str());
  g_object_unref(texture);
  return saved;
}

}  // namespace zul::testing
