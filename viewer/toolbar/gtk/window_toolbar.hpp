// The toolbar of a session window that is not full screen: a GTK header bar
// (the window's title in the middle, the desktop's own window buttons) with
// the full-screen toolbar's row of controls and popovers at its start.
#pragma once

#include <gtkmm/headerbar.h>

#include <memory>

#include "platform/reread.hpp"
#include "session/model/popover_tracker.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"
#include "toolbar/gtk/toolbar_buttons.hpp"

namespace zul::viewer::toolbar {

class WindowToolbar : public Gtk::HeaderBar {
 public:
  explicit WindowToolbar(const ToolbarContext &context);
  ~WindowToolbar() override;
  // The connection flow or the preferences changed.
  void refresh();
  ToolbarRow &row() { return row_; }
  session::PopoverTracker &tracker() { return tracker_; }
  // Logs where each button is once laid out ("Header bar buttons: ..."),
  // again whenever a button's size changes the row.
  void log_placement(int attempt = 0);

 private:
  void watch_flow();
  const ToolbarContext &c_;
  session::PopoverTracker tracker_;
  ToolbarRow row_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Reread reread_{[this] { refresh(); }};
};

}  // namespace zul::viewer::toolbar
