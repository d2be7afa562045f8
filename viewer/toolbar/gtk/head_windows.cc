#include "toolbar/gtk/head_windows.hpp"

namespace zul::viewer::toolbar {

std::vector<session::Screen> gdk_screens(GdkDisplay *display) {
  std::vector<session::Screen> out;
  if (!display) return out;
  GListModel *monitors = gdk_display_get_monitors(display);
  const guint n = g_list_model_get_n_items(monitors);
  for (guint i = 0; i < n; ++i) {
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
    if (g.get_x() != int(screen->x) || g.get_y() != int(screen->y) || g.get_width() != int(screen->width) ||
        g.get_height() != int(screen->height))
      continue;
    if (std::string(monitor->get_connector()) == screen->connector) return monitor;
    if (!same_place) same_place = monitor;
  }
  return same_place;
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
  if (key_changed) window->property_is_active().signal_changed().connect(key_changed);
  if (monitor)
    window->fullscreen_on_monitor(monitor);
  else
    window->fullscreen();
  window->present();
  windows_.push_back(std::move(window));
  return content;
}

void HeadWindows::close_all() {
  for (auto &w : windows_) {
    w->hide();
    w->close();
  }
  windows_.clear();
}

bool HeadWindows::any_active() const {
  for (const auto &w : windows_)
    if (w->is_active()) return true;
  return false;
}

}  // namespace zul::viewer::toolbar
