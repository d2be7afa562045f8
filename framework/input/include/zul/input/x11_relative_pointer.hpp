// Relative pointer mode on X11: the cursor is moved to the focused view's
// window centre with the X server's pointer warp and hidden over the view
// while the mode is on, and the mouse's movement is read from XInput 2's
// raw motion events, which the warps never take part in. On another
// windowing system (or no display) the platform reports itself unavailable
// and relative mode stays off.
#pragma once

#include <gtk/gtk.h>

#include <map>

#include <zul/input/native_input.hpp>

namespace zul::input {

class X11RelativePointer : public RelativePointerPlatform {
 public:
  // `display`: the views' display (not referenced; it outlives the views).
  explicit X11RelativePointer(GdkDisplay *display);
  ~X11RelativePointer() override;
  X11RelativePointer(const X11RelativePointer &) = delete;
  X11RelativePointer &operator=(const X11RelativePointer &) = delete;

  bool available() const override;
  // `view` is the display view's GtkWidget.
  std::pair<double, double> window_centre(const void *view) override;
  int warp_cursor(double x, double y) override;
  int associate_mouse_and_cursor(bool associate) override;
  std::optional<std::pair<double, double>> park_cursor(const void *view) override;
  std::optional<std::pair<double, double>> take_mouse_motion() override;

 private:
  // Raw motion is read only while the cursor is detached.
  void watch_raw_motion(bool on);
  static gboolean on_xevent(GdkDisplay *display, const void *xevent, gpointer self);
  void raw_motion(int source, bool has_x, double x, bool has_y, double y);
  // Whether a device's raw motion is movement: its X and Y axes are
  // relative, and it is no XTest device (whose absolute requests come as
  // positions on the same relative axes).
  bool reports_movement(int source);

  GdkDisplay *display_;
  GtkWidget *view_ = nullptr;  // the view last asked about, whose cursor is hidden
  int xi_opcode_ = -1;  // the XInput extension's major opcode (-1: no XInput 2)
  gulong handler_ = 0;  // the display's "xevent" handler while watching
  double dx_ = 0, dy_ = 0;  // the movement since the last take
  bool positions_moved_ = false;  // a device that reports positions moved since then
  std::map<int, bool> movement_devices_;  // reports_movement by device id, for this capture
};

}  // namespace zul::input
