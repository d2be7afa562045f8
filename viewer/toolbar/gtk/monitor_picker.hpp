// The monitor picker as a modal dialog over the session window, and the
// screen highlight: one undecorated window per chosen monitor, full screen
// on it, tinted with the accent colour, with an empty input region so that
// clicks pass through to what lies beneath (opaque without a compositor).
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "toolbar/model/monitor_picker.hpp"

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

class MonitorPickerDialog : public Gtk::Window {
 public:
  using Completion = MonitorPickerModel::Completion;
  // `screens` gives the current screens (called again on every change);
  // `monitor_of` finds each one's GDK monitor.
  MonitorPickerDialog(Gtk::Window *parent, std::function<std::vector<session::Screen>()> screens,
                      std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> monitor_of,
                      Completion completion);
  ~MonitorPickerDialog() override;

  MonitorPickerModel &model() { return *model_; }
  Gtk::Button &apply_button() { return apply_; }
  Gtk::Button &cancel_button() { return cancel_; }
  const std::vector<Gtk::ToggleButton *> &tiles() const { return tiles_; }
  // The desktop's screens changed.
  void screens_changed();

 private:
  void rebuild();
  std::function<std::vector<session::Screen>()> screens_;
  std::function<Glib::RefPtr<Gdk::Monitor>(const session::Screen &)> monitor_of_;
  std::unique_ptr<MonitorPickerModel> model_;
  Gtk::Box box_;
  Gtk::Label title_, hint_;
  Gtk::Fixed canvas_;
  Gtk::Box actions_;
  Gtk::Button cancel_, apply_;
  std::vector<Gtk::ToggleButton *> tiles_;
  bool rebuilding_ = false;
  sigc::connection monitors_changed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer::toolbar
