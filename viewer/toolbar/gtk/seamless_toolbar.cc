#include "toolbar/gtk/seamless_toolbar.hpp"

#include <gdk/x11/gdkx.h>

#include "toolbar/gtk/head_windows.hpp"

#include "platform/i18n.hpp"

namespace zul::viewer::toolbar {

SeamlessToolbar::SeamlessToolbar(const ToolbarContext &context)
    : c_(context), padding_(Gtk::Orientation::HORIZONTAL, 0), capsule_(Gtk::Orientation::HORIZONTAL, 0),
      row_(context, tracker_) {
  install_toolbar_style();
  set_decorated(false);
  set_resizable(false);
  set_name("seamless-toolbar");
  set_title(tr("Toolbar"));
  capsule_.add_css_class("zul-toolbar-capsule");
  capsule_.append(row_);
  padding_.set_margin(12);  // room for the shadow
  padding_.append(capsule_);
  set_child(padding_);
  // GDK settles a new toplevel's place after mapping it: placed once that
  // is done, on the next turn of the loop.
  signal_map().connect([this] {
    Glib::signal_timeout().connect_once(
        [this, alive = std::weak_ptr<bool>(alive_)] {
          if (!alive.expired()) place();
        },
        30);
  });
  refresh();
}

void SeamlessToolbar::refresh() {
  row_.show_controls(seamless_toolbar_controls(c_.filestorage && c_.filestorage()));
  row_.set_size_request(-1, int(seamless_row_height(c_.window_state->toolbar_height.get())));
  row_.refresh_popovers();
}

void SeamlessToolbar::show_on(const session::Screen &screen) {
  screen_ = screen;
  refresh();
  present();
  place();
}

void SeamlessToolbar::place() {
  if (!screen_) return;
  int min_w = 0, nat_w = 0, min_h = 0, nat_h = 0, b1 = 0, b2 = 0;
  measure(Gtk::Orientation::HORIZONTAL, -1, min_w, nat_w, b1, b2);
  measure(Gtk::Orientation::VERTICAL, nat_w, min_h, nat_h, b1, b2);
  // The work area leaves out panels; without one the monitor's geometry.
  GdkRectangle area{int(screen_->x), int(screen_->y), int(screen_->width), int(screen_->height)};
  const auto monitor = gdk_monitor_of(screen_);
  if (monitor && GDK_IS_X11_MONITOR(monitor->gobj())) gdk_x11_monitor_get_workarea(monitor->gobj(), &area);
  x_ = area.x + (area.width - nat_w) / 2;
  y_ = area.y;
  auto surface = get_surface();
  if (!surface || !GDK_IS_X11_SURFACE(surface->gobj())) return;
  Display *xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface->gobj()));
  const ::Window xid = gdk_x11_surface_get_xid(surface->gobj());
  XMoveWindow(xdisplay, xid, x_, y_);
  XFlush(xdisplay);
}

}  // namespace zul::viewer::toolbar
