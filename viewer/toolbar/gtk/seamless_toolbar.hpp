// The toolbar a seamless session keeps of its window: the session's row in
// a capsule, in an undecorated window of its own placed at the top centre
// of the session window's monitor (through the X11 surface: GTK 4 cannot
// place a toplevel itself). The green light leaves seamless mode.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "session/model/popover_tracker.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"

namespace zul::viewer::toolbar {

class SeamlessToolbar : public Gtk::Window {
 public:
  explicit SeamlessToolbar(const ToolbarContext &context);
  // Sized to fit, placed top-centre on the monitor's work area, shown.
  void show_on(const Glib::RefPtr<Gdk::Monitor> &monitor);
  void refresh();
  ToolbarRow &row() { return row_; }
  // Where the window was placed (root coordinates).
  int placed_x() const { return x_; }
  int placed_y() const { return y_; }

 private:
  void place();
  const ToolbarContext &c_;
  session::PopoverTracker tracker_;
  Gtk::Box padding_, capsule_;
  ToolbarRow row_;
  Glib::RefPtr<Gdk::Monitor> monitor_;
  int x_ = 0, y_ = 0;
};

}  // namespace zul::viewer::toolbar
