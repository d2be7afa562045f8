#include <zul/input/x11_relative_pointer.hpp>

#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <cmath>

namespace zul::input {

namespace {

Display *x11_pointer_display(GdkDisplay *display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

X11RelativePointer::X11RelativePointer(GdkDisplay *display) : display_(display) {}

bool X11RelativePointer::available() const { return x11_pointer_display(display_) != nullptr; }

std::pair<double, double> X11RelativePointer::window_centre(const void *view) {
  view_ = GTK_WIDGET(const_cast<void *>(view));
  Display *x = x11_pointer_display(display_);
  GtkNative *native = view_ ? gtk_widget_get_native(view_) : nullptr;
  GdkSurface *surface = native ? gtk_native_get_surface(native) : nullptr;
  if (x == nullptr || surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return {0, 0};
  const Window window = gdk_x11_surface_get_xid(surface);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return {0, 0};
  int root_x = 0, root_y = 0;
  Window child;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &root_x, &root_y, &child);
  return {root_x + attributes.width / 2.0, root_y + attributes.height / 2.0};
}

int X11RelativePointer::warp_cursor(double cx, double cy) {
  Display *x = x11_pointer_display(display_);
  if (x == nullptr) return 1;
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, static_cast<int>(std::lround(cx)),
               static_cast<int>(std::lround(cy)));
  XFlush(x);
  return 0;
}

std::optional<std::pair<double, double>> X11RelativePointer::park_cursor(const void *view) {
  Display *x = x11_pointer_display(display_);
  auto *widget = GTK_WIDGET(const_cast<void *>(view));
  GtkNative *native = widget ? gtk_widget_get_native(widget) : nullptr;
  GdkSurface *surface = native ? gtk_native_get_surface(native) : nullptr;
  if (x == nullptr || surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  const Window window = gdk_x11_surface_get_xid(surface);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return std::nullopt;
  // The centre in the window's pixels; the warp relative to the window
  // itself needs no root position.
  const int cx = attributes.width / 2, cy = attributes.height / 2;
  XWarpPointer(x, None, window, 0, 0, 0, 0, cx, cy);
  XFlush(x);
  const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
  return std::pair<double, double>{static_cast<double>(cx) / scale, static_cast<double>(cy) / scale};
}

int X11RelativePointer::associate_mouse_and_cursor(bool associate) {
  if (view_ == nullptr) return 0;
  // Detached, the cursor shows nothing over the view; the view reads the
  // mouse's deltas and parks the cursor at the centre again.
  if (associate)
    gtk_widget_set_cursor(view_, nullptr);
  else
    gtk_widget_set_cursor_from_name(view_, "none");
  return 0;
}

}  // namespace zul::input
