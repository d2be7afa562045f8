// The pointer half of a connection's native input: the mouse, scroll and
// tablet events of the display views become pointer messages (pen points
// stylus messages), with the views' focus bookkeeping and relative pointer
// mode, in which the local cursor is parked at the window's centre and the
// mouse's deltas go out instead of positions. The keyboard half (keys, key
// modes, layouts) is `keys::NativeKeyboard`; both run on the viewer's main
// thread and hand every result to a message sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <wuk/runtime/result.h>

#include "keys/native_keyboard.hpp"
#include <zul/input/components.hpp>
#include <zul/input/native_pointer.hpp>

namespace zul::input {

// The native mouse event record.
struct NativeMouseEvent {
  std::uint64_t modifier_flags = 0;  // the native flags (control bit 18)
  // 0 a plain mouse event, 1 a tablet point, 2 a tablet proximity event.
  int subtype = 0;
  double delta_x = 0, delta_y = 0;  // the mouse's movement since the last event
  native_pointer::ScrollEvent scroll;
  NativeTabletSample tablet;
  // Proximity events: entering, and the pointing device (3: eraser).
  bool entering_proximity = false;
  int pointing_device_type = 0;
  // A press or release: the button's own number (X's: 8 back, 9 forward;
  // 0 not known). Kinds 7 and 9 send it when it is past the middle one.
  std::uint32_t button_number = 0;
};

// The pointer component's message.
struct PointerMessage {
  enum Action : std::uint8_t { Motion = 0, Press = 1, Release = 2, Scroll = 3, RelativeMode = 4 };
  std::uint8_t action = Motion;
  std::int32_t x = 0, y = 0;
  bool relative = false;
  std::int32_t button = 0;
  bool on = false;  // RelativeMode only
  friend bool operator==(const PointerMessage &, const PointerMessage &) = default;
};
// A pen point: the stylus event and the pointer message the same event
// gives (sent instead while the stylus component is not active).
struct StylusMessage {
  StylusEvent stylus;
  PointerMessage pointer;
};
using PointerInputMessage = std::variant<PointerMessage, StylusMessage>;

// What relative mode needs of the windowing system: the focused view's
// window centre in global coordinates (origin top left), moving the cursor
// there, and detaching the cursor from the mouse. A platform without it
// reports itself unavailable and relative mode is never turned on.
class RelativePointerPlatform {
 public:
  virtual ~RelativePointerPlatform() = default;
  virtual bool available() const = 0;
  // The centre of the window of `view`.
  virtual std::pair<double, double> window_centre(const void *view) = 0;
  // 0 on success, else the platform's error number.
  virtual int warp_cursor(double x, double y) = 0;
  virtual int associate_mouse_and_cursor(bool associate) = 0;
  // While the mode is on, the view parks the cursor again after each move
  // the mouse made: the cursor is moved to the centre of `view`'s window,
  // and the centre is returned in that window's own coordinates (where the
  // view's events report positions), so that the move the warp itself
  // causes is told apart from the mouse's. None: nothing was moved.
  virtual std::optional<std::pair<double, double>> park_cursor(const void *view) {
    (void)view;
    return std::nullopt;
  }
  // While the mode is on: how far the mouse itself moved since the last
  // call, in the screen's pixels, from the devices' own reports, which a
  // warp of the cursor never adds to and never hides (a warp the server
  // applies late, or a move folded into one, makes cursor positions lie).
  // None: not known (the platform has no such reports, or a device that
  // reports positions rather than movement moved, as a pen does); the
  // caller then counts the cursor's positions.
  virtual std::optional<std::pair<double, double>> take_mouse_motion() { return std::nullopt; }
};

class NativePointerInput {
 public:
  using Sink = std::function<wuk::Result<wuk::Ok, std::string>(PointerInputMessage)>;
  // Mouse event kinds: 0 down, 1 dragged, 2 up, 3 moved, 4 right down,
  // 5 right dragged, 6 right up, 7 other down, 8 other dragged, 9 other up,
  // 10 a scroll step.
  enum Kind { ScrollStep = 10 };

  NativePointerInput(Sink sink, keys::NativeKeyboard &keyboard, std::shared_ptr<RelativePointerPlatform> platform);

  void send_mouse_event(std::int32_t x, std::int32_t y, const NativeMouseEvent &event, int kind);
  std::optional<std::pair<std::int32_t, std::int32_t>> compute_scroll_wheel_event(const NativeMouseEvent &event);
  void send_scroll_wheel_event(const NativeMouseEvent &event);
  void process_tablet_proximity_event(const NativeMouseEvent &event);
  // `view` identifies a display view (compared only).
  void process_focus_changed_event(const void *view, bool has_focus);
  void set_relative_position(bool on);
  bool try_apply_relative_position(bool on);

  void set_control_click_as_right_click(bool on) noexcept { control_click_as_right_click_ = on; }
  bool relative_active() const noexcept { return relative_active_; }
  std::optional<bool> pending_relative_request() const noexcept { return pending_relative_; }
  const void *focused_view() const noexcept { return focused_view_; }
  // The windowing system's side of relative mode (null: none).
  RelativePointerPlatform *platform() const noexcept { return platform_.get(); }

 private:
  void queue(PointerInputMessage message, const char *failure_text);
  void take_pending_relative_request();

  Sink sink_;
  keys::NativeKeyboard &keyboard_;
  std::shared_ptr<RelativePointerPlatform> platform_;
  const void *focused_view_ = nullptr;
  native_pointer::ScrollAccumulator scroll_;
  bool control_click_as_right_click_ = true;
  bool relative_active_ = false;
  bool button_held_ = false;
  bool eraser_in_proximity_ = false;
  std::optional<bool> pending_relative_;
};

}  // namespace zul::input
