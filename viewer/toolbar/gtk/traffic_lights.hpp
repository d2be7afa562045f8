// The window buttons of the full-screen and seamless toolbars: minimise,
// leave full screen and close, drawn as the desktop draws its own.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>

namespace zul::viewer::toolbar {

class TrafficLights : public Gtk::Box {
 public:
  TrafficLights(std::function<void()> on_close, std::function<void()> on_miniaturize, std::function<void()> on_zoom);
  bool hover() const { return hover_; }
  Gtk::Button &close_button() { return buttons_[0]; }
  Gtk::Button &miniaturize_button() { return buttons_[1]; }
  Gtk::Button &zoom_button() { return buttons_[2]; }

 private:
  void set_hover(bool hover);
  Gtk::Button buttons_[3];  // close, minimise, leave full screen
  bool hover_ = false;
};

// The style the toolbars share (capsule, plain buttons, lights); added to
// the display once.
void install_toolbar_style();

}  // namespace zul::viewer::toolbar
