/*
 * Turns native mouse, scroll, tablet and focus events into pointer messages and hands them to a
 * sink. Before a pointer event goes out, the keyboard is synchronised, so that the server sees key
 * releases first. Relative mode can be asked for at any time, but it is switched on only with a
 * focused view, no button held and a usable platform. A request that cannot be met yet is kept and
 * tried again after a pointer event with no button held, or when a view gains focus. Button state,
 * focus and the pending request are therefore shared by all event paths.
 */
#include <zul/input/native_input.hpp>

#include <zul/log.hpp>

namespace zul::input {

namespace {

constexpr std::string_view kNativePointerTarget = "ZUL:cocoa-input";
constexpr std::uint64_t kNativeControlFlag = 1u << 18;

}  // namespace

NativePointerInput::NativePointerInput(Sink sink, keys::NativeKeyboard &keyboard,
                                       std::shared_ptr<RelativePointerPlatform> platform)
    : sink_(std::move(sink)), keyboard_(keyboard), platform_(std::move(platform)) {}

// A failed send is logged and the message is lost. Callers are not told and do not retry.
void NativePointerInput::queue(PointerInputMessage message, const char *failure_text) {
  auto sent = sink_(std::move(message));
  if (sent.is_err()) ZUL_LOG_WARN(kNativePointerTarget, "{}: {}", failure_text, sent.error());
}

std::optional<std::pair<std::int32_t, std::int32_t>> NativePointerInput::compute_scroll_wheel_event(
    const NativeMouseEvent &event) {
  return scroll_.compute(event.scroll);
}

// Small precise scrolls may add up to less than one whole step. Nothing is sent then, and the
// accumulator keeps the remainder.
void NativePointerInput::send_scroll_wheel_event(const NativeMouseEvent &event) {
  if (auto step = compute_scroll_wheel_event(event)) send_mouse_event(step->first, step->second, event, ScrollStep);
}

// Remembers whether the tablet tool in range is the eraser. Later stylus events take it from here,
// and a tool leaving proximity clears it.
void NativePointerInput::process_tablet_proximity_event(const NativeMouseEvent &event) {
  eraser_in_proximity_ = event.entering_proximity && event.pointing_device_type == 3;
}

void NativePointerInput::send_mouse_event(std::int32_t x, std::int32_t y, const NativeMouseEvent &event, int kind) {
  // Keys released where the view could not see it go up before the pointer acts.
  keyboard_.sync_pressed_keys();
  PointerMessage pointer;
  std::optional<StylusEvent> stylus;
  if (kind == ScrollStep) {
    pointer = PointerMessage{PointerMessage::Scroll, x, y, false, 0, false};
  } else {
    // Proximity is noted but still goes on as an ordinary pointer message. Stylus data is attached
    // only outside relative mode, since it is built from the absolute position.
    if (event.subtype == 2) {
      process_tablet_proximity_event(event);
    } else if (!relative_active_ && event.subtype == 1) {
      stylus = stylus_event_from_native(event.tablet, x, y, eraser_in_proximity_);
    }
    pointer.x = x;
    pointer.y = y;
    // In relative mode the movement replaces the position. A delta of 2.7 is sent as 2 and one of
    // -2.7 as -2.
    if (relative_active_) {
      pointer.x = native_pointer::saturating_trunc(event.delta_x);
      pointer.y = native_pointer::saturating_trunc(event.delta_y);
      pointer.relative = true;
    }
    const bool control = (event.modifier_flags & kNativeControlFlag) != 0;
    switch (kind) {
      case 0:
      case 4:
      case 7:
        pointer.action = PointerMessage::Press;
        button_held_ = true;
        break;
      case 2:
      case 6:
      case 9:
        pointer.action = PointerMessage::Release;
        button_held_ = false;
        break;
      case 1:
      case 3:
      case 5:
      case 8: pointer.action = PointerMessage::Motion; break;
      default: return;  // not a mouse event kind
    }
    // Motion kinds have no button and give 0.
    pointer.button = native_pointer::button_of_kind(kind, control, control_click_as_right_click_).value_or(0);
    // Buttons past the middle one keep their number (a mouse's back and
    // forward buttons, 8 and 9): folded into the middle button, back and
    // forward would be middle clicks on the server.
    if ((kind == 7 || kind == 9) && event.button_number > 3) pointer.button = static_cast<std::int32_t>(event.button_number);
  }
  // A stylus message carries the pointer message along, so one event results in one message either
  // way.
  if (stylus)
    queue(StylusMessage{*stylus, pointer}, "Unable to send mouse event");
  else
    queue(pointer, "Unable to send mouse event");
  // This runs after the event was queued, so the server gets the button release before a mode
  // change that had waited for it.
  if (!button_held_) take_pending_relative_request();
}

void NativePointerInput::take_pending_relative_request() {
  if (!pending_relative_) return;
  const bool on = *pending_relative_;
  pending_relative_.reset();
  if (!try_apply_relative_position(on)) pending_relative_ = on;
}

void NativePointerInput::process_focus_changed_event(const void *view, bool has_focus) {
  ZUL_LOG_INFO(kNativePointerTarget, "Received change-of-focus-event (has_focus: '{}')", has_focus);
  keyboard_.sync_pressed_keys();
  // Focus events of two views may arrive in either order. If B gains focus before A reports its
  // loss, B is already stored and the late loss of A changes nothing.
  if (focused_view_ == view) {
    if (!has_focus) focused_view_ = nullptr;
  } else if (focused_view_ != nullptr) {
    if (has_focus) focused_view_ = view;
  } else if (has_focus) {
    // The view must be stored before the pending request is tried, because relative mode is
    // refused without a focused view.
    focused_view_ = view;
    take_pending_relative_request();
    keyboard_.sync_keyboard_layout();
  }
}

// A new request replaces one that was still waiting, so the latest wish counts.
void NativePointerInput::set_relative_position(bool on) {
  pending_relative_.reset();
  if (!try_apply_relative_position(on)) pending_relative_ = on;
}

// Returns false only when switching on has to wait. Failures to warp the cursor or to send the
// message are logged, and the mode still counts as changed.
bool NativePointerInput::try_apply_relative_position(bool on) {
  if (relative_active_ == on) return true;
  if (on) {
    if (button_held_ || focused_view_ == nullptr) return false;
    // Without a way to park the cursor, relative mode cannot work.
    if (!platform_ || !platform_->available()) return false;
    auto [cx, cy] = platform_->window_centre(focused_view_);
    if (int r = platform_->warp_cursor(cx, cy); r != 0)
      ZUL_LOG_WARN(kNativePointerTarget, "CGWarpMouseCursorPosition failed: {}", r);
  }
  relative_active_ = on;
  if (platform_) {
    if (int r = platform_->associate_mouse_and_cursor(!on); r != 0)
      ZUL_LOG_WARN(kNativePointerTarget, "CGAssociateMouseAndMouseCursorPosition failed: {}", r);
  }
  PointerMessage m;
  m.action = PointerMessage::RelativeMode;
  m.on = on;
  auto sent = sink_(m);
  if (sent.is_err()) ZUL_LOG_WARN(kNativePointerTarget, "Unable to send relative position event '{}': {}", on, sent.error());
  return true;
}

}  // namespace zul::input
