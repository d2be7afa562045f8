// The full-screen toolbar in gtkmm: a capsule laid over the top of a
// full-screen window's content, placed and revealed by the toolkit-free
// model. The window's pointer motion (seen in the capture phase, so also
// over the remote display) drives the reveal state; a Gtk::GestureDrag on
// the capsule claims its sequence once the press has travelled more than
// 4 points, so that a drag never clicks the button beneath, while a shorter
// press stays an ordinary click (no events are made up).
#pragma once

#include <gtkmm/gestureclick.h>
#include <gtkmm/popovermenu.h>

#include <gdkmm/rectangle.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <memory>
#include <optional>

#include "platform/reread.hpp"
#include "session/model/popover_tracker.hpp"
#include "toolbar/gtk/toolbar_buttons.hpp"
#include "toolbar/gtk/traffic_lights.hpp"
#include "toolbar/model/fullscreen_toolbar.hpp"

namespace zul::viewer::toolbar {

// The row of a toolbar: the buttons the model lists, then (without the
// window manager's or a header bar's) the window buttons.
class ToolbarRow : public Gtk::Box {
 public:
  ToolbarRow(const ToolbarContext &context, session::PopoverTracker &tracker, bool window_buttons = true);
  // Rebuilds the controls for these choices.
  void show_controls(const std::vector<ToolbarControl> &controls);
  TrafficLights &lights() { return *lights_; }
  DisplayButton *display_button() const { return display_; }
  SessionButton *session_button() const { return session_; }
  InputButton *input_button() const { return input_; }
  Gtk::Button *settings_button() const { return settings_; }
  MultiMonitorButton *multi_monitor_button() const { return multi_monitor_; }
  // A control the context's maker made for this row (else null).
  Gtk::Widget *made_control(ToolbarControl control) const;
  const std::vector<ToolbarControl> &controls() const { return controls_; }
  void refresh_popovers();

 private:
  const ToolbarContext &c_;
  session::PopoverTracker &tracker_;
  std::unique_ptr<TrafficLights> lights_;
  std::vector<std::unique_ptr<Gtk::Widget>> widgets_;
  std::vector<ToolbarControl> controls_;
  DisplayButton *display_ = nullptr;
  SessionButton *session_ = nullptr;
  InputButton *input_ = nullptr;
  Gtk::Button *settings_ = nullptr;
  MultiMonitorButton *multi_monitor_ = nullptr;
  std::vector<std::pair<ToolbarControl, Gtk::Widget *>> made_;
};

class FullScreenToolbar {
 public:
  // Lays the toolbar over `overlay`, which fills `window`.
  FullScreenToolbar(Gtk::Window &window, Gtk::Overlay &overlay, const ToolbarContext &context);
  ~FullScreenToolbar();
  FullScreenToolbar(const FullScreenToolbar &) = delete;
  FullScreenToolbar &operator=(const FullScreenToolbar &) = delete;

  // The connection flow or the preferences changed.
  void refresh();
  FullScreenToolbarModel &model() { return model_; }
  const PanTracker &pan() const { return pan_; }
  ToolbarRow &row() { return row_; }
  Gtk::Widget &capsule() { return capsule_; }
  session::PopoverTracker &tracker() { return tracker_; }
  // The capsule's allocation in the window (offset included).
  Gdk::Rectangle placed() const { return placed_; }
  double shown_offset() const { return offset_; }
  // "Center" (the capsule's menu, a right click or the Menu key on it):
  // the toolbar goes back to the top edge's centre.
  void center();

 private:
  bool place(Gtk::Widget *child, Gdk::Rectangle &allocation);
  void pointer_at(double x, double y);
  void animate_to(double target);
  void watch_flow();

  Gtk::Window &window_;
  Gtk::Overlay &overlay_;
  const ToolbarContext &c_;
  session::PopoverTracker tracker_;
  FullScreenToolbarModel model_;
  PanTracker pan_;
  Gtk::Box capsule_;
  ToolbarRow row_;
  Glib::RefPtr<Gtk::EventControllerMotion> motion_;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  Glib::RefPtr<Gtk::GestureClick> context_click_;
  Gtk::PopoverMenu *context_menu_ = nullptr;
  sigc::connection position_signal_;
  Gdk::Rectangle placed_;
  double pointer_x_ = 0, pointer_y_ = 0;
  double offset_ = 0, offset_from_ = 0, offset_to_ = 0;
  gint64 animation_start_ = 0;
  guint tick_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Reread reread_{[this] { refresh(); }};
};

}  // namespace zul::viewer::toolbar
