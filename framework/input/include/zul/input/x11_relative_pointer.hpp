// Relative pointer mode on X11: the cursor is moved to the focused view's
// window centre with the X server's pointer warp and hidden over the view
// while the mode is on. On another windowing system (or no display) the
// platform reports itself unavailable and relative mode stays off.
#pragma once

#include <gtk/gtk.h>

#include <zul/input/native_input.hpp>

namespace zul::input {

class X11RelativePointer : public RelativePointerPlatform {
 public:
  // `display`: the views' display (not referenced; it outlives the views).
  explicit X11RelativePointer(GdkDisplay *display);
  bool available() const override;
  // `view` is the display view's GtkWidget.
  std::pair<double, double> window_centre(const void *view) override;
  int warp_cursor(double x, double y) override;
  int associate_mouse_and_cursor(bool associate) override;
  std::optional<std::pair<double, double>> park_cursor(const void *view) override;

 private:
  GdkDisplay *display_;
  GtkWidget *view_ = nullptr;  // the view last asked about, whose cursor is hidden
};

}  // namespace zul::input
