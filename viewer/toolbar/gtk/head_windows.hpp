// The desktop's monitors as the session models see them, and the windows a
// multi-monitor session adds: one undecorated window per extra monitor,
// full screen on it, whose content is the container of one remote head.
#pragma once

#include <gdkmm/monitor.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <vector>

#include "session/model/monitor.hpp"

namespace zul::viewer::toolbar {

// The display's monitors in its own order; geometry in logical pixels.
// ZUL_TEST_MONITORS ("x,y,w,h;x,y,w,h") replaces them, for test servers
// that cannot split their screen into monitors.
std::vector<session::Screen> gdk_screens(GdkDisplay *display);
// The monitor a screen description stands for (same connector and
// geometry, else same geometry); null when it is gone.
Glib::RefPtr<Gdk::Monitor> gdk_monitor_of(const session::Screen &screen);

// The highest scale factor among the display's monitors (1 at least): a
// window at scale 1 may still have a denser monitor to go to.
int highest_monitor_scale(const Glib::RefPtr<Gdk::Display> &display);

// Moves a mapped window onto the screen's rectangle (X11).
void place_on_screen(Gtk::Window &window, const session::Screen &screen);
// A realized, unmapped window the window manager never gives the keyboard
// to (override-redirect: it does not manage it): a highlight that must
// leave the keys with the sheet it lights monitors for. Place it with
// place_on_screen once mapped.
void keep_off_the_keyboard(Gtk::Window &window);

// Shows only a frame `thickness` pixels wide along the mapped window's
// edges (its X shape; the middle shows what lies under it).
void show_only_a_frame(Gtk::Window &window, int thickness);

class HeadWindows {
 public:
  // A window full screen on the monitor; its container is returned for the
  // head's view. `key_changed` runs when it becomes or stops being active.
  Gtk::Box *open(const session::Screen &screen, std::function<void()> key_changed);
  void close_all();
  std::size_t size() const { return windows_.size(); }
  bool any_active() const;
  const std::vector<std::unique_ptr<Gtk::Window>> &windows() const { return windows_; }
  ~HeadWindows() { close_all(); }

 private:
  std::vector<std::unique_ptr<Gtk::Window>> windows_;
};

}  // namespace zul::viewer::toolbar
