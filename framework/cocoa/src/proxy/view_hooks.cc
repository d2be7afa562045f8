#include <zul/cocoa/view_hooks.hpp>

#include <cmath>
#include <mutex>
#include <string>

#include <zul/display/render/mappable_view.hpp>
#include <zul/input/cocoa_input.hpp>
#include <zul/input/cursor.hpp>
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

// The flag a modifier key itself stands for (0 for other keys).
std::uint64_t view_hooks_modifier_of(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Caps_Lock: return 1ull << 16;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return 1ull << 17;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return 1ull << 18;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_ISO_Level3_Shift: return 1ull << 19;
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R: return 1ull << 20;
    default: return 0;
  }
}

std::string view_hooks_text(guint keyval) {
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0) return {};
  char buf[8] = {};
  const int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

// With Num Lock off the keypad's keys are the navigation keys they are
// labelled with: their evdev codes (0: the key types its digit, as 5 does).
unsigned view_hooks_keypad_navigation(guint keyval) {
  switch (keyval) {
    case GDK_KEY_KP_Home: return 102;
    case GDK_KEY_KP_Up: return 103;
    case GDK_KEY_KP_Prior: return 104;
    case GDK_KEY_KP_Left: return 105;
    case GDK_KEY_KP_Right: return 106;
    case GDK_KEY_KP_End: return 107;
    case GDK_KEY_KP_Down: return 108;
    case GDK_KEY_KP_Next: return 109;
    case GDK_KEY_KP_Insert: return 110;
    case GDK_KEY_KP_Delete: return 111;
    default: return 0;
  }
}

// A GDK key event as the native record: the native virtual key code of the
// evdev code (the X keycode less 8), the modifier flags after the event, the
// text with and without modifiers.
void view_hooks_key(gpointer input, GdkEvent *event, int kind) {
  const guint keycode = gdk_key_event_get_keycode(event);
  const guint keyval = gdk_key_event_get_keyval(event);
  const unsigned navigation = view_hooks_keypad_navigation(keyval);
  const unsigned evdev = navigation != 0 ? navigation : keycode >= 8 ? keycode - 8 : 0;
  const auto native = zul::input::keys::native_code_of_evdev(evdev);
  if (!native) return;
  std::uint64_t flags = view_hooks_flags(gdk_event_get_modifier_state(event));
  // Keys X counts as modifiers that carry no modifier flag here (Num Lock,
  // Scroll Lock) are pressed and released like any key: as a flag change
  // the translator would drop them.
  if (kind == 2 && view_hooks_modifier_of(keyval) == 0)
    kind = gdk_event_get_event_type(event) == GDK_KEY_PRESS ? 0 : 1;
  if (kind == 2) {
    const std::uint64_t own = view_hooks_modifier_of(keyval);
    // Caps Lock changes the lock once per press, and the translator sends
    // the server its press and release then: the key's X release is no
    // second change (it would reach the server as a second press).
    if (own == (1ull << 16) && gdk_event_get_event_type(event) != GDK_KEY_PRESS) return;
    if (own == (1ull << 16)) flags ^= own;  // caps lock toggles
    else if (gdk_event_get_event_type(event) == GDK_KEY_PRESS) flags |= own;
    else flags &= ~own;
  }
  if (keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9 && navigation == 0) flags |= 1ull << 21;
  guint plain = 0;
  gdk_display_translate_key(gdk_event_get_display(event), keycode, GdkModifierType(0),
                            static_cast<int>(gdk_key_event_get_layout(event)), &plain, nullptr, nullptr, nullptr);
  const std::string text = view_hooks_text(keyval), plain_text = view_hooks_text(plain);
  ZulNativeKeyEvent record{};
  record.key_code = static_cast<std::uint16_t>(*native);
  record.modifier_flags = flags;
  record.characters = kind == 2 ? nullptr : text.c_str();
  record.characters_ignoring_modifiers = kind == 2 ? nullptr : plain_text.c_str();
  record.is_repeat = FALSE;
  zul_cocoa_input_send_keyboard_event(static_cast<ZulCocoaInput *>(input), &record, kind);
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

void view_hooks_mouse(gpointer input, std::int32_t x, std::int32_t y, GdkEvent *event, int kind) {
  ZulNativeMouseEvent record = view_hooks_mouse_record(event);
  const std::uint64_t position =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) << 32);
  zul_cocoa_input_send_mouse_event(static_cast<ZulCocoaInput *>(input), position, &record, kind);
}

// Scrolling: positive deltas move the content down / right, as natively.
void view_hooks_scroll(gpointer input, GdkEvent *event) {
  ZulNativeMouseEvent record = view_hooks_mouse_record(event);
  switch (gdk_scroll_event_get_direction(event)) {
    case GDK_SCROLL_UP: record.delta_y = 1; break;
    case GDK_SCROLL_DOWN: record.delta_y = -1; break;
    case GDK_SCROLL_LEFT: record.delta_x = 1; break;
    case GDK_SCROLL_RIGHT: record.delta_x = -1; break;
    case GDK_SCROLL_SMOOTH: {
      double dx = 0, dy = 0;
      gdk_scroll_event_get_deltas(event, &dx, &dy);
      record.delta_x = -dx;
      record.delta_y = -dy;
      record.has_precise_scrolling_deltas = TRUE;
      break;
    }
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
    input.focus = +[](gpointer p, gconstpointer view, bool focused) {
      zul_cocoa_input_process_focus_changed_event(static_cast<ZulCocoaInput *>(p), view, focused);
    };
    zul::display::render::set_view_input_hooks(input);
  });
}

}  // namespace zul::cocoa
