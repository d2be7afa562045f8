#include "ui/gtk/window_helpers.hpp"

#include <gdk/x11/gdkx.h>
#include <gdkmm/monitor.h>
#include <gdkmm/rectangle.h>
#include <glibmm/main.h>
#include <glibmm/refptr.h>
#include <gtkmm/dialog.h>
#include <gtkmm/enums.h>
#include <gtkmm/filechooser.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include "platform/i18n.hpp"

namespace zul::viewer::ui {

namespace {

bool window_helpers_on_x11(Gtk::Window &window) {
  auto surface = window.get_surface();
  return surface && GDK_IS_X11_SURFACE(surface->gobj());
}

}  // namespace

void show_save_panel(Gtk::Window *parent, const SavePanelSpec &spec,
                     std::function<void(std::optional<std::string>)> done) {
  auto chooser = parent ? Gtk::FileChooserNative::create(spec.title, *parent, Gtk::FileChooser::Action::SAVE,
                                                         tr("Save"), tr("Cancel"))
                        : Gtk::FileChooserNative::create(spec.title, Gtk::FileChooser::Action::SAVE, tr("Save"),
                                                         tr("Cancel"));
  chooser->set_modal(true);
  chooser->set_current_name(spec.proposed_name);
  auto filter = Gtk::FileFilter::create();
  filter->set_name(spec.type_name);
  if (!spec.extension.empty()) filter->add_suffix(spec.extension);
  if (!spec.mime_type.empty() && spec.mime_type != "application/octet-stream") filter->add_mime_type(spec.mime_type);
  chooser->add_filter(filter);
  chooser->set_filter(filter);
  // The chooser keeps itself alive until it has answered.
  auto keep = std::make_shared<Glib::RefPtr<Gtk::FileChooserNative>>(chooser);
  auto once = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  const std::string extension = spec.extension;
  chooser->signal_response().connect([keep, once, extension](int response) {
    std::optional<std::string> path;
    if (response == Gtk::ResponseType::ACCEPT)
      if (auto file = (*keep)->get_file()) {
        path = file->get_path();
        if (path && !extension.empty() && !path->ends_with("." + extension)) *path += "." + extension;
      }
    auto callback = std::exchange(*once, nullptr);
    (*keep)->hide();
    // Released once this handler has returned.
    Glib::signal_idle().connect_once([keep] { keep->reset(); });
    if (callback) callback(path);
  });
  chooser->show();
}

PanelOrigin centered_origin(int width, int height, int frame_x, int frame_y, int frame_width, int frame_height) {
  return PanelOrigin{frame_x + frame_width / 2 - width / 2, frame_y + frame_height / 2 - height / 2};
}

std::optional<Gdk::Rectangle> window_frame(Gtk::Window &window) {
  if (!window_helpers_on_x11(window)) return std::nullopt;
  auto *surface = window.get_surface()->gobj();
  Display *display = GDK_SURFACE_XDISPLAY(surface);
  ::Window xid = GDK_SURFACE_XID(surface);
  ::Window child = 0;
  int x = 0, y = 0;
  if (!XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child)) return std::nullopt;
  return Gdk::Rectangle(x, y, window.get_width(), window.get_height());
}

void center_panel(Gtk::Window &panel, Gtk::Window &window) {
  auto frame = window_frame(window);
  if (!frame || !window_helpers_on_x11(panel)) return;
  // Just mapped, a panel may not have its size yet: its natural size then.
  int width = panel.get_width(), height = panel.get_height();
  if (width <= 0 || height <= 0) {
    int minimum = 0, natural = 0, baseline = 0;
    panel.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, width, baseline, baseline);
    panel.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, baseline, baseline);
    height = natural;
  }
  const auto origin =
      centered_origin(width, height, frame->get_x(), frame->get_y(), frame->get_width(), frame->get_height());
  auto *surface = panel.get_surface()->gobj();
  XMoveWindow(GDK_SURFACE_XDISPLAY(surface), GDK_SURFACE_XID(surface), origin.x, origin.y);
  XFlush(GDK_SURFACE_XDISPLAY(surface));
}

void center_panel_on_screen(Gtk::Window &panel) {
  if (!window_helpers_on_x11(panel)) return;
  auto display = panel.get_display();
  auto monitor = display ? display->get_monitor_at_surface(panel.get_surface()) : Glib::RefPtr<Gdk::Monitor>();
  if (!monitor) return;
  Gdk::Rectangle area;
  monitor->get_geometry(area);
  int width = panel.get_width(), height = panel.get_height();
  if (width <= 0 || height <= 0) {
    int minimum = 0, natural = 0, baseline = 0;
    panel.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, width, baseline, baseline);
    panel.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, baseline, baseline);
    height = natural;
  }
  const auto origin = centered_origin(width, height, area.get_x(), area.get_y(), area.get_width(), area.get_height());
  auto *surface = panel.get_surface()->gobj();
  XMoveWindow(GDK_SURFACE_XDISPLAY(surface), GDK_SURFACE_XID(surface), origin.x, origin.y);
  XFlush(GDK_SURFACE_XDISPLAY(surface));
}

Gtk::Window &show_panel(std::unique_ptr<Gtk::Window> &panel, Gtk::Window *parent, const std::string &title,
                        const std::function<Gtk::Widget *()> &content) {
  if (!panel) {
    panel = std::make_unique<Gtk::Window>();
    panel->set_title(title);
    panel->set_hide_on_close(true);
    panel->set_resizable(false);
    if (auto *child = content ? content() : nullptr) panel->set_child(*child);
  }
  Gtk::Window &shown = *panel;
  if (parent && !shown.get_transient_for()) shown.set_transient_for(*parent);
  // Centred over the parent, or on its screen without one, once it is on
  // screen; a panel already there moves at once.
  auto center = [&shown, parent] {
    if (parent)
      center_panel(shown, *parent);
    else
      center_panel_on_screen(shown);
  };
  if (shown.get_mapped()) {
    center();
  } else {
    auto once = std::make_shared<sigc::connection>();
    *once = shown.signal_map().connect([center, once] {
      once->disconnect();
      center();
    });
  }
  shown.present();
  return shown;
}

}  // namespace zul::viewer::ui
