#include "program/window_destroyed.hpp"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <set>

#include "zul/log.hpp"

namespace zul::viewer {
namespace {

// The X windows of ours another program destroyed: requests still made on
// them fail, and those failures are expected.
std::set<Window> &destroyed_windows() {
  static auto *windows = new std::set<Window>();  // read while the process exits
  return *windows;
}

XErrorHandler gdk_error_handler = nullptr;

GtkWindow *toplevel_of(GdkDisplay *display, Window xid) {
  GListModel *toplevels = gtk_window_get_toplevels();
  GtkWindow *found = nullptr;
  for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && found == nullptr; ++i) {
    auto *window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (surface != nullptr && gdk_surface_get_display(surface) == display && GDK_IS_X11_SURFACE(surface) &&
        gdk_x11_surface_get_xid(surface) == xid)
      found = window;
    g_object_unref(window);
  }
  return found;
}

// A request that only sets a property on a window or frees a pixmap, made
// on one that is gone: what it asked for is moot. GDK sets the user time
// on a window inside a toplevel that another program destroyed, and GL
// frees the toplevel's pixmaps a second time, both before the toplevel's
// DestroyNotify is dispatched (`journey.secondary_windows_destroyed_from_outside`:
// the viewer ended with status 1 about once in ten runs, BadWindow on
// ChangeProperty or BadPixmap on FreePixmap).
bool moot(const XErrorEvent &error) {
  switch (error.request_code) {
    case X_ChangeProperty:
    case X_DeleteProperty:
      return error.error_code == BadWindow;
    case X_FreePixmap:
      return error.error_code == BadPixmap;
    default:
      return false;
  }
}

// A request on one of our windows after another program destroyed it (a
// frame drawn, its size asked, before its DestroyNotify was dispatched)
// fails with BadWindow or BadDrawable: ignored, as is a moot request on a
// resource that is gone (logged). Every other error goes to GDK's handler
// (its error traps included).
int on_x_error(Display *xdisplay, XErrorEvent *error) {
  if (moot(*error)) {
    ZUL_LOG_WARN("ZUL:viewer", "X request {} on 0x{:x}, gone (X error {}): ignored", error->request_code,
                 error->resourceid, error->error_code);
    return 0;
  }
  const bool gone_window = error->error_code == BadWindow || error->error_code == BadDrawable;
  if (gone_window) {
    bool ours = destroyed_windows().contains(error->resourceid);
    if (!ours)
      if (GdkDisplay *display = gdk_x11_lookup_xdisplay(xdisplay))
        ours = toplevel_of(display, error->resourceid) != nullptr;
    if (ours) return 0;
  }
  return gdk_error_handler ? gdk_error_handler(xdisplay, error) : 0;
}

gboolean on_xevent(GdkX11Display *x11, const XEvent *event, gpointer) {
  // The window's own notice (StructureNotify), not its parent's copy.
  if (event->type != DestroyNotify || event->xdestroywindow.event != event->xdestroywindow.window) return FALSE;
  GdkDisplay *display = GDK_DISPLAY(x11);
  GtkWindow *window = toplevel_of(display, event->xdestroywindow.window);
  if (window == nullptr) return FALSE;
  const char *title = gtk_window_get_title(window);
  ZUL_LOG_WARN("ZUL:viewer", "Window '{}' was destroyed by another program: closed", title ? title : "");
  destroyed_windows().insert(event->xdestroywindow.window);
  // The errors of requests made before this notice (a frame drawn into the
  // vanished window) come in first, through our handler: inside GDK's
  // error trap below they would reach GDK's own, which ends the process.
  XSync(gdk_x11_display_get_xdisplay(display), False);
  g_object_ref(window);
  // Every request on the vanished window (the close's unmap, the surface's
  // own destruction) fails with BadWindow: expected, ignored.
  gdk_x11_display_error_trap_push(display);
  gtk_window_close(window);
  if (gtk_widget_get_realized(GTK_WIDGET(window))) {
    // Kept by its owner (hidden, or refused to close): its surface is let go
    // and made anew when it shows again.
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    gtk_widget_unrealize(GTK_WIDGET(window));
  }
  gdk_display_sync(display);
  gdk_x11_display_error_trap_pop_ignored(display);
  g_object_unref(window);
  return TRUE;
}

}  // namespace

void close_windows_destroyed_from_outside(GdkDisplay *display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_signal_connect(display, "xevent", G_CALLBACK(on_xevent), nullptr);
  gdk_error_handler = XSetErrorHandler(on_x_error);
}

}  // namespace zul::viewer
