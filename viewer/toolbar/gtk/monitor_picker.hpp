// The monitor picker as a sheet over the session window's content, and the
// screen highlight: one undecorated window per chosen monitor, full screen
// on it, tinted with the accent colour, with an empty input region so that
// clicks pass through to what lies beneath (opaque without a compositor).
#pragma once

#include <gdkmm/monitor.h>
#include <glibmm/refptr.h>
#include <gtkmm/button.h>
#include <gtkmm/fixed.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolbar/model/monitor_picker.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer::toolbar {

// One highlight at a time, for the whole application.
class ScreenHighlight {
 public:
  // `monitor_of` gives the GDK monitor of a screen (null: skipped).
  static void show(const std::vector<session::Screen> &screens,
                   const std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> &monitor_of);
  static void dismiss();
  static std::size_t count();
  static const std::vector<std::unique_ptr<Gtk::Window>> &windows();
};

// The picker's sheet: the title, the explanation, the canvas with one
// toggle per monitor and Apply above Cancel. Escape cancels; Return applies
// once a monitor is chosen. The owner presents it in a `ui::SheetHost` and
// takes it away on the answer (never from inside the answer itself).
class MonitorPickerSheet : public ui::DialogSheet {
 public:
  using Completion = MonitorPickerModel::Completion;
  // `screens` gives the current screens (called again on every change);
  // `monitor_of` finds each one's GDK monitor.
  MonitorPickerSheet(std::function<std::vector<session::Screen>()> screens,
                     std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> monitor_of,
                     Completion completion);
  ~MonitorPickerSheet() override;

  MonitorPickerModel &model() { return *model_; }
  Gtk::Button &apply_button() { return *apply_; }
  Gtk::Button &cancel_button() { return *cancel_; }
  const std::vector<Gtk::ToggleButton *> &tiles() const { return tiles_; }
  // The desktop's screens changed.
  void screens_changed();

 private:
  void rebuild();
  std::function<std::vector<session::Screen>()> screens_;
  std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> monitor_of_;
  std::unique_ptr<MonitorPickerModel> model_;
  Gtk::Fixed canvas_;
  Gtk::Button *cancel_ = nullptr, *apply_ = nullptr;
  std::vector<Gtk::ToggleButton *> tiles_;
  bool rebuilding_ = false;
  sigc::connection monitors_changed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer::toolbar
