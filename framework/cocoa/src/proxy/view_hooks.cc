#include <zul/cocoa/view_hooks.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zul/display/render/mappable_view.hpp>
#include <zul/input/cocoa_input.hpp>
#include <zul/log.hpp>
#include <zul/input/components.hpp>
#include <zul/input/cursor.hpp>
#include "keys/compose_sequence.hpp"
#include "keys/keys.hpp"
#include "keys/native_keyboard.hpp"
#include <zul/zul-cocoa-input.h>
#include <zul/zul-cursor-native.h>

namespace zul::cocoa {

namespace {

bool view_hooks_cursor_image(ZulCursor *cursor, zul::display::render::CursorImage &out) {
  zul::input::NativeCursorImage image = zul::input::native_cursor_image(cursor);
  if (image.rgba_premultiplied.empty()) return false;
  out.width = image.width;
  out.height = image.height;
  out.hotspot_x = image.hotspot_x;
  out.hotspot_y = image.hotspot_y;
  out.rgba_premultiplied = std::move(image.rgba_premultiplied);
  return true;
}

// GDK modifier state to the native modifier flags.
std::uint64_t view_hooks_flags(GdkModifierType state) {
  std::uint64_t flags = 0;
  if (state & GDK_LOCK_MASK) flags |= 1ull << 16;
  if (state & GDK_SHIFT_MASK) flags |= 1ull << 17;
  if (state & GDK_CONTROL_MASK) flags |= 1ull << 18;
  if (state & GDK_ALT_MASK) flags |= 1ull << 19;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK)) flags |= 1ull << 20;
  return flags;
}

std::string view_hooks_text(guint keyval) {
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0) return {};
  char buf[8] = {};
  const int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Num Lock as the keyboard reports it (GDK's modifier state has no bit
// for it), as the flags that carry it to the translator.
std::uint64_t view_hooks_num_lock(GdkEvent *event, guint keyval) {
  static std::optional<bool> at_press;  // the main thread's only
  GdkDevice *device = gdk_event_get_device(event);
  if (device == nullptr || gdk_device_get_source(device) != GDK_SOURCE_KEYBOARD) {
    GdkSeat *seat = gdk_display_get_default_seat(gdk_event_get_display(event));
    device = seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr;
  }
  if (device == nullptr) return 0;
  return zul::input::keys::num_lock_native_flags(gdk_device_get_num_lock_state(device) != FALSE,
                                                 keyval == GDK_KEY_Num_Lock,
                                                 gdk_event_get_event_type(event) == GDK_KEY_PRESS, at_press);
}

// A GDK key event as the native record: the native virtual key code of the
// evdev code (the X keycode less 8), the modifier flags after the event, the
// text with and without modifiers.
void view_hooks_key(gpointer input, GdkEvent *event, int kind) {
  const guint keycode = gdk_key_event_get_keycode(event);
  const guint keyval = gdk_key_event_get_keyval(event);
  // A Compose sequence reaches the server as the character it composes, on
  // the key that completes it; the Compose key and the other keys of the
  // sequence send nothing, nor does a sequence that composes nothing.
  auto &compose = zul::input::keys::compose_keys();
  const auto step = gdk_event_get_event_type(event) == GDK_KEY_PRESS ? compose.press(keycode, keyval)
                                                                      : compose.release(keycode);
  if (step.drop) return;
  const std::optional<std::string> &composed = step.composed;
  const unsigned navigation = zul::input::keys::keypad_navigation_evdev(keyval);
  const unsigned evdev = navigation != 0 ? navigation : keycode >= 8 ? keycode - 8 : 0;
  // A keycode of no key of the keyboard still types the character its
  // event carries (the keysym GDK read with the event, as the keymap stood
  // then): a keycode bound for that one press is unbound again by the time
  // anything looks it up.
  // Its release goes too, whatever the keycode holds by then.
  const auto native = zul::input::keys::native_code_of_evdev(evdev);
  if (!native) {
    static std::set<guint> character_only_down;  // the main thread's only
    const bool press = gdk_event_get_event_type(event) == GDK_KEY_PRESS;
    if (press && !composed && view_hooks_text(keyval).empty()) return;
    if (press) character_only_down.insert(keycode);
    else if (character_only_down.erase(keycode) == 0) return;
  }
  std::uint64_t flags = view_hooks_flags(gdk_event_get_modifier_state(event));
  // Keys X counts as modifiers that carry no modifier flag here (Num Lock,
  // Scroll Lock) are pressed and released like any key: as a flag change
  // the translator would drop them.
  if (kind == 2 && zul::input::keys::modifier_flag_of_keysym(keyval) == 0)
    kind = gdk_event_get_event_type(event) == GDK_KEY_PRESS ? 0 : 1;
  if (kind == 2) {
    const std::uint64_t own = zul::input::keys::modifier_flag_of_keysym(keyval);
    // Caps Lock changes the lock once per press, and the translator sends
    // the server its press and release then: the key's X release is no
    // second change (it would reach the server as a second press).
    if (own == (1ull << 16) && gdk_event_get_event_type(event) != GDK_KEY_PRESS) return;
    if (own == (1ull << 16)) flags ^= own;  // caps lock toggles
    else if (gdk_event_get_event_type(event) == GDK_KEY_PRESS) flags |= own;
    else flags &= ~own;
  }
  if (zul::input::keys::keypad_keysym(keyval)) flags |= 1ull << 21;
  flags |= view_hooks_num_lock(event, keyval);
  if (composed) flags |= zul::input::keys::NativeKeyEvent::kComposedFlag;
  const int group = static_cast<int>(gdk_key_event_get_layout(event));
  if (kind != 2)
    zul::input::cocoa_input_note_key_layout(static_cast<ZulCocoaInput *>(input), group,
                                            gdk_event_get_event_type(event) == GDK_KEY_PRESS && keyval >= GDK_KEY_dead_grave &&
                                                keyval <= GDK_KEY_dead_longsolidusoverlay);
  guint plain = 0;
  gdk_display_translate_key(gdk_event_get_display(event), keycode, GdkModifierType(0), group, &plain, nullptr,
                            nullptr, nullptr);
  const std::string text = composed ? *composed : view_hooks_text(keyval), plain_text = view_hooks_text(plain);
  ZulNativeKeyEvent record{};
  record.key_code = static_cast<std::uint16_t>(native ? *native : zul::input::keys::kCharacterOnlyKeyCode);
  record.modifier_flags = flags;
  record.characters = kind == 2 ? nullptr : text.c_str();
  record.characters_ignoring_modifiers = kind == 2 ? nullptr : plain_text.c_str();
  record.is_repeat = FALSE;
  zul_cocoa_input_send_keyboard_event(static_cast<ZulCocoaInput *>(input), &record, kind);
}

// What the pointer functions keep of one window (its GdkSurface) between
// events: where the last mouse move left the cursor and where the view
// parked it, for relative mode's deltas; the tool a pen event came from
// last; and whether the next precise scroll starts a gesture.
struct ViewHooksPointerState {
  bool relative = false;  // relative mode was on at the last event
  std::optional<std::pair<double, double>> last;  // the cursor's last position
  std::optional<std::pair<double, double>> parked;  // a warp whose move has not come yet
  std::optional<std::pair<double, double>> centre;  // where the cursor is parked
  std::pair<double, double> rest{0, 0};  // the part of a pixel the mouse's reports moved, not sent yet
  GdkDeviceTool *tool = nullptr;  // not referenced: compared only
  bool scroll_ended = true;  // no precise gesture runs (none yet, or its stop came)
  guint32 scroll_time = 0;  // the time of the last precise scroll event
};

constexpr const char *kViewHooksPointerKey = "zul-view-hooks-pointer";

ViewHooksPointerState &view_hooks_pointer_state(GdkEvent *event) {
  GdkSurface *surface = gdk_event_get_surface(event);
  auto *state = surface ? static_cast<ViewHooksPointerState *>(g_object_get_data(G_OBJECT(surface), kViewHooksPointerKey))
                        : nullptr;
  if (state == nullptr) {
    state = new ViewHooksPointerState();
    if (surface)
      g_object_set_data_full(G_OBJECT(surface), kViewHooksPointerKey, state,
                             [](gpointer p) { delete static_cast<ViewHooksPointerState *>(p); });
    else {
      static ViewHooksPointerState detached;
      delete state;
      state = &detached;
    }
  }
  return *state;
}

// A pen's events carry the tool they come from (X11: the tool properties a
// tablet driver sets; Wayland: the tablet tool). A pressure axis tells
// nothing: GDK gives every X11 pointer event one, a mouse's too.
bool view_hooks_is_pen(GdkEvent *event) { return gdk_event_get_device_tool(event) != nullptr; }

bool view_hooks_is_eraser(GdkEvent *event) {
  GdkDeviceTool *tool = gdk_event_get_device_tool(event);
  return tool != nullptr && gdk_device_tool_get_tool_type(tool) == GDK_DEVICE_TOOL_TYPE_ERASER;
}

ZulNativeMouseEvent view_hooks_mouse_record(GdkEvent *event) {
  ZulNativeMouseEvent record{};
  const GdkModifierType state = gdk_event_get_modifier_state(event);
  record.modifier_flags = view_hooks_flags(state);
  record.subtype = 0;
  if (state & GDK_BUTTON1_MASK) record.button_mask |= 1u;
  if (state & GDK_BUTTON3_MASK) record.button_mask |= 2u;
  if (state & GDK_BUTTON2_MASK) record.button_mask |= 4u;
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_BUTTON_RELEASE) record.button_number = gdk_button_event_get_button(event);
  return record;
}

// A pen point: the tablet's axes (pressure 0..1, tilt -1..1, the barrel
// rotation in degrees) and the pen's buttons (the tip, the lower and the
// upper side button) instead of the mouse's.
void view_hooks_fill_tablet(GdkEvent *event, ZulNativeMouseEvent &record) {
  const zul::input::NativeTabletSample sample = zul::input::tablet_sample_from_gdk(zul::input::gdk_tablet_axes(event));
  record.subtype = 1;
  record.pressure = sample.pressure;
  record.rotation_degrees = sample.rotation_degrees;
  record.tilt_x = sample.tilt_x;
  record.tilt_y = sample.tilt_y;
  record.button_mask = sample.button_mask;
  // The tip touches the tablet while GDK's pressed button is the first one
  // (a press of the tip itself comes before the state shows it).
  if (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS && gdk_button_event_get_button(event) == GDK_BUTTON_PRIMARY)
    record.button_mask |= 1u;
  if (gdk_event_get_event_type(event) == GDK_BUTTON_RELEASE && gdk_button_event_get_button(event) == GDK_BUTTON_PRIMARY)
    record.button_mask &= ~1u;
}

// A tool that comes near the tablet (or the eraser end turned to it) tells
// the translator whether the eraser is the end in use.
void view_hooks_proximity_record(ZulCocoaInput *input, GdkEvent *event, bool entering) {
  ZulNativeMouseEvent record = view_hooks_mouse_record(event);
  record.subtype = 2;
  record.entering_proximity = entering ? TRUE : FALSE;
  record.pointing_device_type = view_hooks_is_eraser(event) ? 3 : 1;
  zul_cocoa_input_process_tablet_proximity_event(input, &record);
}

void view_hooks_proximity(gpointer input, GdkEvent *event) {
  const bool entering = gdk_event_get_event_type(event) == GDK_PROXIMITY_IN;
  ViewHooksPointerState &state = view_hooks_pointer_state(event);
  state.tool = entering ? gdk_event_get_device_tool(event) : nullptr;
  view_hooks_proximity_record(static_cast<ZulCocoaInput *>(input), event, entering);
}

// Relative mode: the mouse's movement since the last event. The windowing
// system's own reports of the mouse's movement are taken where it has them
// (a warp is never in them, nor does a warp applied late or a move folded
// into another hide any). Else the movement comes from the positions the
// event went through (GDK folds moves that came together into one event
// and keeps the others as its history), and the move that parking the
// cursor at the centre causes is no movement of the mouse. False when
// nothing moved.
bool view_hooks_relative_delta(ZulCocoaInput *input, GdkEvent *event, ZulNativeMouseEvent &record) {
  ViewHooksPointerState &state = view_hooks_pointer_state(event);
  zul::input::NativePointerInput &pointer = zul::input::cocoa_input_pointer(input);
  const bool relative = pointer.relative_active();
  if (!relative) {
    state.relative = false;
    state.last.reset();
    state.parked.reset();
    return true;
  }
  zul::input::RelativePointerPlatform *platform = pointer.platform();
  if (!state.relative) {
    // Turning the mode on parked the cursor at the centre already: the
    // first position seen is where the counting starts.
    state.relative = true;
    state.last.reset();
    state.rest = {0, 0};
    if (platform != nullptr) (void)platform->take_mouse_motion();
  }
  std::optional<std::pair<double, double>> motion;
  if (platform != nullptr) motion = platform->take_mouse_motion();
  std::vector<std::pair<double, double>> positions;
  if (gdk_event_get_event_type(event) == GDK_MOTION_NOTIFY) {
    guint n = 0;
    GdkTimeCoord *history = gdk_event_get_history(event, &n);
    for (guint i = 0; i < n; ++i)
      if ((history[i].flags & (GDK_AXIS_FLAG_X | GDK_AXIS_FLAG_Y)) == (GDK_AXIS_FLAG_X | GDK_AXIS_FLAG_Y))
        positions.emplace_back(history[i].axes[GDK_AXIS_X], history[i].axes[GDK_AXIS_Y]);
    g_free(history);
  }
  double x = 0, y = 0;
  if (gdk_event_get_position(event, &x, &y) && (positions.empty() || positions.back() != std::pair{x, y}))
    positions.emplace_back(x, y);
  double dx = 0, dy = 0;
  for (const auto &p : positions) {
    if (state.parked && std::abs(p.first - state.parked->first) < 0.5 && std::abs(p.second - state.parked->second) < 0.5) {
      state.last = p;
      state.parked.reset();
      continue;
    }
    if (state.last) {
      dx += p.first - state.last->first;
      dy += p.second - state.last->second;
    }
    state.last = p;
  }
  if (motion) {
    // The reports count the screen's pixels, the events the view's; the
    // whole pixels go, the rest waits for the next move.
    GdkSurface *surface = gdk_event_get_surface(event);
    const double scale = surface != nullptr ? std::max(1, gdk_surface_get_scale_factor(surface)) : 1;
    const double total_x = motion->first / scale + state.rest.first, total_y = motion->second / scale + state.rest.second;
    dx = std::trunc(total_x);
    dy = std::trunc(total_y);
    state.rest = {total_x - dx, total_y - dy};
  }
  record.delta_x = dx;
  record.delta_y = dy;
  const bool moved = dx != 0 || dy != 0;
  ZUL_LOG_DEBUG("ZUL:cocoa-input", "Relative move by {},{} counted from {} ({} position(s)), last at {},{}", dx, dy,
                motion ? "the mouse's reports" : "the positions", positions.size(),
                state.last ? state.last->first : -1.0, state.last ? state.last->second : -1.0);
  // Parked again after each move, so the mouse never reaches the window's
  // edge while the mode is on; and whenever an event finds the cursor off
  // the centre (a move folded into another, or a warp the X server did not
  // follow: it happens when the mouse's own move is still being handled).
  const bool off_centre = state.last && state.centre &&
                          (std::abs(state.last->first - state.centre->first) >= 0.5 ||
                           std::abs(state.last->second - state.centre->second) >= 0.5);
  if ((moved || off_centre) && platform != nullptr) {
    if (const void *focused = pointer.focused_view())
      if (auto centre = platform->park_cursor(focused)) state.parked = state.centre = centre;
  }
  return moved || gdk_event_get_event_type(event) != GDK_MOTION_NOTIFY;
}

void view_hooks_mouse(gpointer input, std::int32_t x, std::int32_t y, GdkEvent *event, int kind) {
  auto *native = static_cast<ZulCocoaInput *>(input);
  ZulNativeMouseEvent record = view_hooks_mouse_record(event);
  if (view_hooks_is_pen(event)) {
    // X11 reports no proximity: a pen event from another tool than the
    // last one is that tool coming near.
    ViewHooksPointerState &state = view_hooks_pointer_state(event);
    GdkDeviceTool *tool = gdk_event_get_device_tool(event);
    if (tool != state.tool) {
      state.tool = tool;
      view_hooks_proximity_record(native, event, true);
    }
    view_hooks_fill_tablet(event, record);
  }
  // A move that only parked the cursor again is no event of the mouse.
  if (!view_hooks_relative_delta(native, event, record)) return;
  const std::uint64_t position =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) << 32);
  zul_cocoa_input_send_mouse_event(native, position, &record, kind);
}

// A precise gesture ends with GDK's stop event (a touchpad's fingers
// lifted); X11 reports none, so a pause longer than this between two
// precise events starts a new gesture there too.
constexpr guint32 kScrollGesturePauseMs = 300;

// Scrolling: positive deltas move the content down / right, as natively.
// GDK gives every scroll event its deltas (a wheel's in notches, a
// touchpad's in pixels) besides its direction: one whole notch on one axis
// is a line step (a plain wheel's button, or a notch of any wheel); any
// other amount is precise, a high-resolution wheel's fractions of a notch
// counting 120 to the notch as a line step does, and accumulates over a
// gesture, which begins with the first event after the last gesture's
// stop or after a pause. An event that moved nothing (X11 gives one when a
// device's scroll valuators are first seen) sends nothing; GDK gives even a
// plain wheel's button its notch as deltas.
void view_hooks_scroll(gpointer input, GdkEvent *event) {
  ZulNativeMouseEvent record = view_hooks_mouse_record(event);
  double dx = 0, dy = 0;
  gdk_scroll_event_get_deltas(event, &dx, &dy);
  const GdkScrollDirection direction = gdk_scroll_event_get_direction(event);
  const GdkScrollUnit unit = gdk_scroll_event_get_unit(event);
  ZUL_LOG_DEBUG("ZUL:cocoa-input", "Scroll {} by {},{} (unit {}, stop {})", static_cast<int>(direction), dx, dy,
                static_cast<int>(unit), gdk_scroll_event_is_stop(event) != FALSE);
  ViewHooksPointerState &state = view_hooks_pointer_state(event);
  if (gdk_scroll_event_is_stop(event)) {
    state.scroll_ended = true;
    return;
  }
  if (dx == 0 && dy == 0) return;
  const bool notch = unit == GDK_SCROLL_UNIT_WHEEL && ((dx == 0 && std::abs(dy) == 1) || (dy == 0 && std::abs(dx) == 1));
  if (notch) {
    record.delta_x = -dx;
    record.delta_y = -dy;
  } else {
    const guint32 time = gdk_event_get_time(event);
    if (state.scroll_ended || time - state.scroll_time > kScrollGesturePauseMs) record.scroll_phase = 1;
    state.scroll_ended = false;
    state.scroll_time = time;
    const double scale = unit == GDK_SCROLL_UNIT_WHEEL ? 120.0 : 1.0;
    record.delta_x = -dx * scale;
    record.delta_y = -dy * scale;
    record.has_precise_scrolling_deltas = TRUE;
  }
  record.scrolling_delta_x = record.delta_x;
  record.scrolling_delta_y = record.delta_y;
  zul_cocoa_input_send_scroll_wheel_event(static_cast<ZulCocoaInput *>(input), &record);
}

}  // namespace

void install_view_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    zul::display::render::CursorHooks cursors;
    cursors.to_native = zul_cursor_to_ns_cursor;
    cursors.image = view_hooks_cursor_image;
    zul::display::render::set_cursor_hooks(cursors);
    zul::display::render::ViewInputHooks input;
    input.clone = +[](gpointer p) -> gpointer { return zul::input::cocoa_input_ref(static_cast<ZulCocoaInput *>(p)); };
    input.free = +[](gpointer p) { zul_cocoa_input_free(static_cast<ZulCocoaInput *>(p)); };
    input.key = view_hooks_key;
    input.mouse = view_hooks_mouse;
    input.scroll = view_hooks_scroll;
    input.proximity = view_hooks_proximity;
    input.focus = +[](gpointer p, gconstpointer view, bool focused) {
      // A sequence begun in one view does not end in another; keys held
      // when the keyboard left are forgotten (their releases may not come).
      zul::input::keys::compose_keys().forget();
      zul_cocoa_input_process_focus_changed_event(static_cast<ZulCocoaInput *>(p), view, focused);
    };
    zul::display::render::set_view_input_hooks(input);
  });
}

}  // namespace zul::cocoa
