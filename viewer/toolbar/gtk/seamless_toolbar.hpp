// The toolbar a seamless session keeps of its window: the session's row in
// a capsule, in an undecorated window of its own placed at the top centre
// of the session window's monitor (through the X11 surface: GTK 4 cannot
// place a toplevel itself). The green light leaves seamless mode. Dragging
// its background moves it, and its child panels (the session window's
// panels while the session window is put away) move with it.
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>
#include <vector>

#include "session/model/monitor.hpp"
#include "session/model/popover_tracker.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"

namespace zul::viewer::toolbar {

// A mapped window's top-left corner in root coordinates, and a move there
// (X11; false, or nothing, for another backend or an unmapped window).
bool window_origin(Gtk::Window &window, int &x, int &y);
void move_window(Gtk::Window &window, int x, int y);

class SeamlessToolbar : public Gtk::Window {
 public:
  explicit SeamlessToolbar(const ToolbarContext &context);
  ~SeamlessToolbar() override;
  // Sized to fit, placed top-centre on the monitor's work area (or on the
  // screen's rectangle when GDK has no monitor for it), shown.
  void show_on(const session::Screen &screen);
  void refresh();
  ToolbarRow &row() { return row_; }
  // A panel that stays above the toolbar and moves with it; `take` hands
  // every live one back (to return them to the session window). Panels
  // that were destroyed meanwhile are dropped.
  void adopt_child_panel(Gtk::Window &panel);
  std::vector<Gtk::Window *> take_child_panels();
  std::vector<Gtk::Window *> child_panels() const;
  // Where the window was placed (root coordinates).
  int placed_x() const { return x_; }
  int placed_y() const { return y_; }

 private:
  void place();
  void log_buttons(int attempt = 0);
  void drag_begin(double x, double y);
  void drag_update();
  const ToolbarContext &c_;
  // Weak: a panel's owner may destroy it while it is adopted.
  std::vector<std::unique_ptr<GWeakRef>> children_;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  struct DragStart {
    int pointer_x = 0, pointer_y = 0, x = 0, y = 0;
    std::vector<std::pair<Gtk::Window *, std::pair<int, int>>> children;
  };
  std::optional<DragStart> drag_start_;
  session::PopoverTracker tracker_;
  Gtk::Box padding_, capsule_;
  ToolbarRow row_;
  session::Screen screen_;
  int x_ = 0, y_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer::toolbar
