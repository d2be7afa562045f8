/*
 * Turns the monitors GDK reports into the session's screen descriptions, finds the GDK monitor for
 * such a description again, and puts windows on its rectangle. The X11 helpers send Xlib requests
 * for a GTK window's surface, so they do nothing before the window is realized or on another GDK
 * backend. HeadWindows joins the two halves: it looks up the monitor, asks for full screen there
 * and also places the window itself on each map. It owns the windows it opens, and the content
 * boxes it hands out belong to those windows.
 */
#include "toolbar/gtk/head_windows.hpp"

#include <gdk/x11/gdkx.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gdkmm/rectangle.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/object.h>
#include <gtkmm/window.h>

namespace zul::viewer::toolbar {

std::vector<session::Screen> gdk_screens(GdkDisplay *display) {
  std::vector<session::Screen> out;
  // A non-empty variable wins even when none of its entries parses: the result is then an empty
  // list, not the display's monitors.
  if (const char *fake = g_getenv("ZUL_TEST_MONITORS"); fake && *fake) {
    // At most 16 pieces: the last keeps the rest of the text, of which sscanf reads only the first
    // four numbers, so further monitors are dropped.
    gchar **parts = g_strsplit(fake, ";", 16);
    const char *names_text = g_getenv("ZUL_TEST_MONITOR_NAMES");
    gchar **names = g_strsplit(names_text ? names_text : "", ",", 16);
    for (gchar **p = parts; *p; ++p) {
      int x = 0, y = 0, w = 0, h = 0;
      if (std::sscanf(*p, "%d,%d,%d,%d", &x, &y, &w, &h) != 4 || w <= 0 || h <= 0) continue;
      auto screen = std::make_shared<session::ScreenDescription>();
      // Counts accepted entries, so a skipped one uses up no name: "0,0,800,600;bad;800,0,800,600"
      // without names gives TEST-1 and TEST-2.
      const std::size_t i = out.size();
      screen->connector = screen->name =
          i < g_strv_length(names) && *names[i] ? std::string(names[i]) : "TEST-" + std::to_string(i + 1);
      screen->x = x, screen->y = y, screen->width = w, screen->height = h;
      out.push_back(std::move(screen));
    }
    g_strfreev(parts);
    g_strfreev(names);
    return out;
  }
  if (!display) return out;
  GListModel *monitors = gdk_display_get_monitors(display);
  const guint n = g_list_model_get_n_items(monitors);
  for (guint i = 0; i < n; ++i) {
    // The list model hands out a new reference, released at the end of the pass; the model and
    // connector strings belong to the monitor and are copied before that.
    auto *monitor = static_cast<GdkMonitor *>(g_list_model_get_item(monitors, i));
    if (!monitor) continue;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    auto screen = std::make_shared<session::ScreenDescription>();
    const char *model = gdk_monitor_get_model(monitor);
    const char *connector = gdk_monitor_get_connector(monitor);
    screen->name = model ? model : (connector ? connector : "");
    screen->connector = connector ? connector : "";
    screen->x = geometry.x, screen->y = geometry.y;
    screen->width = geometry.width, screen->height = geometry.height;
    screen->scale = gdk_monitor_get_scale_factor(monitor);
    screen->width_mm = gdk_monitor_get_width_mm(monitor);
    screen->notch_height = 0;  // no camera housing on these screens
    out.push_back(std::move(screen));
    g_object_unref(monitor);
  }
  return out;
}

Glib::RefPtr<Gdk::Monitor> gdk_monitor_of(const session::Screen &screen) {
  auto display = Gdk::Display::get_default();
  if (!screen || !display) return {};
  auto list = display->get_monitors();
  Glib::RefPtr<Gdk::Monitor> same_place;
  for (guint i = 0; i < list->get_n_items(); ++i) {
    auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(list->get_object(i));
    if (!monitor) continue;
    Gdk::Rectangle g;
    monitor->get_geometry(g);
    // Geometry is compared first, so a monitor that has moved or changed its size is not found,
    // even under the same connector.
    if (g.get_x() != int(screen->x) || g.get_y() != int(screen->y) || g.get_width() != int(screen->width) ||
        g.get_height() != int(screen->height))
      continue;
    if (std::string(monitor->get_connector()) == screen->connector) return monitor;
    // Keeps the first monitor with this geometry but goes on looking, since a mirrored one at the
    // same place may have the right connector.
    if (!same_place) same_place = monitor;
  }
  return same_place;
}

int highest_monitor_scale(const Glib::RefPtr<Gdk::Display> &display) {
  int highest = 1;
  auto monitors = display ? display->get_monitors() : Glib::RefPtr<Gio::ListModel>();
  for (guint i = 0; monitors && i < monitors->get_n_items(); ++i)
    if (auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(i)))
      highest = std::max(highest, monitor->get_scale_factor());
  return highest;
}

void place_on_screen(Gtk::Window &window, const session::Screen &screen) {
  auto surface = window.get_surface();
  if (!screen || !surface || !GDK_IS_X11_SURFACE(surface->gobj())) return;
  Display *xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface->gobj()));
  XMoveResizeWindow(xdisplay, gdk_x11_surface_get_xid(surface->gobj()), int(screen->x), int(screen->y),
                    unsigned(screen->width), unsigned(screen->height));
  // Xlib buffers requests; the flush sends the move now rather than with some later X call.
  XFlush(xdisplay);
}

void keep_off_the_keyboard(Gtk::Window &window) {
  auto surface = window.get_surface();
  if (!surface || !GDK_IS_X11_SURFACE(surface->gobj())) return;
  Display *xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface->gobj()));
  // Out of the window manager's hands: it focuses every window it maps
  // (GDK sets the input hint again as it shows one), and nothing but the
  // window manager would take the keyboard from a window it does not
  // manage. Placed by place_on_screen, as without a window manager.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // The mask names the one field to be read, so the zeroes in the others change nothing. The X
  // server consults the attribute when the window is mapped, which is why this has to come before
  // that.
  XChangeWindowAttributes(xdisplay, gdk_x11_surface_get_xid(surface->gobj()), CWOverrideRedirect, &attributes);
  XFlush(xdisplay);
}

void show_only_a_frame(Gtk::Window &window, int thickness) {
  auto surface = window.get_surface();
  if (!surface || !GDK_IS_X11_SURFACE(surface->gobj())) return;
  Display *xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface->gobj()));
  const ::Window xid = gdk_x11_surface_get_xid(surface->gobj());
  XWindowAttributes a{};
  // The size comes from the X server, which handles requests in order, so a move sent just before
  // is already counted. A window with no middle left keeps its shape: at thickness 8, that is 16
  // pixels or less either way.
  if (!XGetWindowAttributes(xdisplay, xid, &a) || a.width <= 2 * thickness || a.height <= 2 * thickness) return;
  const auto t = static_cast<unsigned short>(thickness);
  const auto w = static_cast<unsigned short>(a.width), h = static_cast<unsigned short>(a.height);
  // Top, bottom, left, right; the sides fit between the other two. For 800x600 and thickness 8,
  // the bottom strip starts at y 592, the right one at x 792, and both sides are 584 high from y
  // 8.
  XRectangle edges[] = {{0, 0, w, t},
                        {0, static_cast<short>(h - t), w, t},
                        {0, static_cast<short>(t), t, static_cast<unsigned short>(h - 2 * t)},
                        {static_cast<short>(w - t), static_cast<short>(t), t, static_cast<unsigned short>(h - 2 * t)}};
  // ShapeSet replaces the previous shape, so calling this on every map does not add up old frames.
  XShapeCombineRectangles(xdisplay, xid, ShapeBounding, 0, 0, edges, 4, ShapeSet, Unsorted);
  XFlush(xdisplay);
}

Gtk::Box *HeadWindows::open(const session::Screen &screen, std::function<void()> key_changed) {
  auto monitor = gdk_monitor_of(screen);
  auto window = std::make_unique<Gtk::Window>();
  window->set_decorated(false);
  window->set_name("head-window");
  window->set_title("zul head " + (screen ? screen->connector : std::string()));
  auto *content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->set_hexpand(true);
  content->set_vexpand(true);
  window->set_child(*content);
  // An empty function is not connected, as calling it would throw.
  if (key_changed) window->property_is_active().signal_changed().connect(key_changed);
  if (screen) window->set_default_size(int(screen->width), int(screen->height));
  if (monitor)
    window->fullscreen_on_monitor(monitor);
  else
    window->fullscreen();
  // Without a window manager nothing honours full screen: the window is
  // also put on the screen's place through its X11 surface.
  auto *w = window.get();
  // The handler outlives this call, so it holds its own handle to the description instead of the
  // caller's reference.
  const session::Screen place = screen;
  // Connected before present(), which maps the window; the raw pointer holds because the handler
  // goes with the window.
  window->signal_map().connect([w, place] { place_on_screen(*w, place); });
  window->present();
  windows_.push_back(std::move(window));
  return content;
}

// Boxes returned by open() must not be used after this. A second call finds an empty list and does
// nothing, so the destructor may follow an explicit call.
void HeadWindows::close_all() {
  for (auto &w : windows_) {
    w->hide();
    w->close();
  }
  windows_.clear();
}

// False with no windows open. key_changed passes no state, so its receiver can ask here about all
// the windows at once.
bool HeadWindows::any_active() const {
  for (const auto &w : windows_)
    if (w->is_active()) return true;
  return false;
}

}  // namespace zul::viewer::toolbar
