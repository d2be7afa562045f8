// The toolbar a seamless session keeps of its window: the session's row in
// a capsule, in an undecorated window of its own placed at the top centre
// of the session window's monitor (through the X11 surface: GTK 4 cannot
// place a toplevel itself). The green light leaves seamless mode.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "session/model/monitor.hpp"
#include "session/model/popover_tracker.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"

namespace zul::viewer::toolbar {

class SeamlessToolbar : public Gtk::Window {
 public:
  explicit SeamlessToolbar(const ToolbarContext &context);
  // Sized to fit, placed top-centre on the monitor's work area (or on the
  // screen's rectangle when GDK has no monitor for it), shown.
  void show_on(const session::Screen &screen);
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
  session::Screen screen_;
  int x_ = 0, y_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer::toolbar
