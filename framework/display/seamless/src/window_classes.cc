/*
 * Turns native events on mirrored windows and their resize overlays into input messages and window
 * commands for the server. Each event looks up its connection's state by id and is dropped or
 * handled locally when that state is gone. Drags and overlay resizes move native windows at once
 * and report one final rectangle when the button goes up. Flags in the shared state, such as
 * programmatic_move and resize_active, keep the delegate from reporting the steps in between.
 * Keyboard and scroll events need an input handler in that state, and Super+H is held back from
 * the server to hide an application locally.
 */
#include <zul/seamless/window_classes.hpp>

#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>

#include <atomic>
#include <mutex>

namespace zul::seamless {

namespace {

double classes_main_screen_height() {
  auto p = platform();
  if (p) {
    auto screens = p->screens();
    if (!screens.empty()) return screens.front().frame.height;
  }
  // Used when there is no platform or it lists no screens, so the vertical flip still has a height
  // to work with.
  return 1080;
}

std::optional<std::uint64_t> classes_window_id(ConnState &state, const void *object) {
  auto id = state.window_id_of(object);
  if (!id) return std::nullopt;
  // An overlay is tracked under an id with the overlay bit set. Clearing it gives the id the
  // server commands take, so this works for both kinds of window.
  return *id & ~kOverlayBit;
}

// The server cursor over a mirrored window the pointer is in.
void classes_show_cursor(ConnState &state, PlatformWindow *native) {
  if (native != nullptr) {
    if (auto cursor = state.server_cursor())
      if (auto p = platform()) p->show_server_cursor(*native, cursor);
  }
  state.set_cursor();
}

std::shared_ptr<PlatformWindow> classes_take_wireframe(ConnState &state) {
  // Swapping in null hands the wireframe over once; a later call gets null and has nothing to take
  // down.
  return std::static_pointer_cast<PlatformWindow>(state.exchange_wireframe(nullptr));
}

void classes_move_rule(ConnState &state, ZULSeamlessBorderlessWindow &window) {
  // Moves made by the drag code and steps of a running resize must not be reported here, or one
  // gesture would send a stream of rectangles. Callers that want the final rectangle clear
  // resize_active first.
  if (state.programmatic_move.load() || state.resize_active.load()) return;
  auto id = state.window_id_of(&window);
  if (!id || (*id & kOverlayBit) != 0 || !window.native) return;
  // With no streamed heads there is nothing to map the frame onto, so nothing is sent.
  const auto heads = state.streamed_heads();
  if (heads.empty()) return;
  const LocalRect f = window.native->frame();
  const WindowRect r = geometry::macos_frame_to_server_multi(heads, f.x, f.y, f.width, f.height);
  ZUL_LOG_INFO(kSeamlessTarget, "Window {} moved — sending WINDOW_RECT ({},{} {}x{}) to server", *id, r.x, r.y,
               r.width, r.height);
  state.send_rect_command(kWindowRect, *id, r.x, r.y, r.width, r.height);
}

}  // namespace

// Bits are 1 left, 2 right, 4 bottom and 8 top, as y grows upwards; 0 means the interior. In a
// 200x100 window the point (5, 95) gives 1 + 8 = 9, the top left corner. Under 24 wide, a point
// can carry both the left and right bits.
std::uint8_t edge_mask(double x, double y, double width, double height) {
  std::uint8_t m = 0;
  if (x < 12) m |= 1;
  if (x > width - 12) m |= 2;
  if (y < 12) m |= 4;
  if (y > height - 12) m |= 8;
  return m;
}

// Works from the frame at the start of the resize and the total pointer movement, so rounding or
// clamping in one step does not carry into the next. Dragging left or bottom moves the origin as
// well as the size, which keeps the opposite edge still. If both bits of an axis are set, left or
// bottom wins.
LocalRect resized_frame(std::uint8_t edges, const LocalRect &s, double dx, double dy) {
  LocalRect f = s;
  if (edges & 1) {
    f.width = s.width - dx;
    f.x = s.x + dx;
  } else if (edges & 2) {
    f.width = s.width + dx;
  }
  if (edges & 4) {
    f.height = s.height - dy;
    f.y = s.y + dy;
  } else if (edges & 8) {
    f.height = s.height + dy;
  }
  // The negated test also catches NaN. When clamping, the edge not being dragged stays put: x 100,
  // width 300 and a left drag of 280 would leave width 20, so width becomes 50 and x becomes 100 +
  // 300 - 50 = 350, with the right edge still at 400.
  if (!(f.width >= 50)) {
    f.width = 50;
    f.x = (edges & 1) ? s.x + s.width - 50 : s.x;
  }
  if (!(f.height >= 50)) {
    f.height = 50;
    f.y = (edges & 4) ? s.y + s.height - 50 : s.y;
  }
  return f;
}

// Opposite corners share a diagonal: 5 is bottom left and 10 top right, 6 is bottom right and 9
// top left. The default serves plain left and right, and also masks that match no single edge or
// corner.
const char *resize_cursor_name(std::uint8_t edges) {
  switch (edges) {
    case 4:
    case 8: return "ns-resize";
    case 5:
    case 10: return "nesw-resize";
    case 6:
    case 9: return "nwse-resize";
    default: return "ew-resize";
  }
}

// ---- the mirrored window ----

void ZULSeamlessBorderlessWindow::send_event(const NativeEvent &e) {
  // Works in two passes. The first switch finishes keyboard and scroll events and returns; mouse
  // events break out of it to the second one, which updates the drag state and chooses a button
  // before the pointer position is sent.
  auto state = state_of(conn_id, "ZULSeamlessBorderlessWindow");
  if (!state || !native) return;
  ConnState &s = *state;
  switch (e.type) {
    case NativeEvent::LeftDown:
    case NativeEvent::LeftUp:
    case NativeEvent::RightDown:
    case NativeEvent::RightUp:
    case NativeEvent::Moved:
    case NativeEvent::LeftDragged:
    case NativeEvent::RightDragged:
    case NativeEvent::OtherDown:
    case NativeEvent::OtherUp:
    case NativeEvent::OtherDragged: break;
    case NativeEvent::KeyDown:
    case NativeEvent::KeyUp:
      if (is_cmd_h(e.key)) {
        if (e.type == NativeEvent::KeyDown) {
          ZUL_LOG_INFO(kSeamlessTarget, "Cmd+H intercepted — triggering hide for focused shim");
          if (auto id = classes_window_id(s, this)) claim_cmd_h(s, *id);
          // Set even when no id was found, because the press was kept from the server either way
          // and a lone H release must not reach it.
          swallow_h_up_ = true;
        } else {
          swallow_h_up_ = false;
        }
        return;
      }
      // The H release that matches a claimed Cmd+H, also when Command went
      // up first (the order keyboards and X servers deliver varies).
      if (e.type == NativeEvent::KeyUp && e.key.key_code == kKeyCodeH && swallow_h_up_) {
        swallow_h_up_ = false;
        return;
      }
      // The last argument tells the kinds apart: 0 for key down, 1 for key up, 2 for a modifier
      // change.
      forward_keyboard_event(s, e.key, e.type == NativeEvent::KeyDown ? 0 : 1);
      return;
    case NativeEvent::FlagsChanged:
      if (e.key.key_code == kKeyCodeCommand || e.key.key_code == kKeyCodeRightCommand) {
        if ((e.key.modifier_flags & kCommandFlag) != 0) {
          // A new press: its release is owed to the server, whatever a
          // claimed Super+H before it left waiting.
          s.cmd_up_suppressed.store(false);
          forward_keyboard_event(s, e.key, 2);
        } else if (!s.cmd_up_suppressed.exchange(false)) {
          // The exchange clears the flag as it reads it, so one claimed Super+H holds back a
          // single release and later ones go through.
          forward_keyboard_event(s, e.key, 2);
        }
        return;
      }
      forward_keyboard_event(s, e.key, 2);
      return;
    case NativeEvent::ScrollWheel: forward_scroll_event(s, e.scroll); return;
    default: return;
  }
  const LocalRect frame = native->frame();
  const double screen_h = classes_main_screen_height();
  // Event coordinates are relative to the window, which itself moves during a drag, so the frame's
  // origin is added to get a steady screen position. The rectangle serves as a point here, with
  // zero size.
  const LocalRect screen_point{frame.x + e.x, frame.y + e.y, 0, 0};
  std::optional<std::pair<MouseEventType, std::uint32_t>> button;
  switch (e.type) {
    case NativeEvent::LeftDown:
      s.mouse_down.store(true);
      ZUL_LOG_INFO(kSeamlessTarget, "MOUSE DOWN at loc=({},{}) frame_h={}", e.x, e.y, frame.height);
      // The pointer and frame at the press are the fixed base for the whole drag; the LeftDragged
      // case computes each position from them.
      s.set_press(screen_point, frame);
      s.drag_frozen.store(false);
      s.wireframe_tracking.store(false);
      button = {MouseEventType::Press, 1};
      break;
    case NativeEvent::LeftUp: {
      // Read before the flag is cleared below, since it decides whether this release ends a window
      // drag or is a plain click.
      const bool frozen = s.drag_frozen.load();
      if (frozen) {
        if (auto id = classes_window_id(s, this)) {
          const WindowRect r = geometry::macos_frame_to_server_multi(s.streamed_heads(), frame.x, frame.y,
                                                                      frame.width, frame.height);
          ZUL_LOG_INFO(kSeamlessTarget, "DRAG drop: WINDOW_RECT wid={} ({},{} {}x{})", *id, r.x, r.y, r.width,
                       r.height);
          // The server learns the dropped position here, once, because the moves during the drag
          // were kept from the delegate's move rule.
          s.send_rect_command(kWindowRect, *id, r.x, r.y, r.width, r.height);
          s.send_command(kWindowSetForeground, *id);
        }
        s.mouse_sender.with(MouseEventType::Release, to_u32(frame.x + e.x), to_u32(screen_h - (frame.y + e.y)), 1);
        s.drag_window_id.store(0);
        // The window is held weakly, so it can go away during the wait. The wireframe stays up
        // until then, and drop_completion swaps the real surface back in.
        after_ms(200, [state, weak = weak_from_this()] { drop_completion(state, weak); });
      }
      s.mouse_down.store(false);
      ZUL_LOG_INFO(kSeamlessTarget, "MOUSE UP — DRAG_CONFIRMED={}", frozen);
      s.drag_frozen.store(false);
      button = {MouseEventType::Release, 1};
      break;
    }
    case NativeEvent::RightDown: button = {MouseEventType::Press, 3}; break;
    case NativeEvent::RightUp: button = {MouseEventType::Release, 3}; break;
    case NativeEvent::OtherDown: button = {MouseEventType::Press, 2}; break;
    case NativeEvent::OtherUp: button = {MouseEventType::Release, 2}; break;
    case NativeEvent::LeftDragged:
      if (s.drag_frozen.load()) {
        if (!s.wireframe_tracking.exchange(true))
          ZUL_LOG_INFO(kSeamlessTarget, "DRAG first move: wireframe tracking mouse");
        const auto [press_point, press_frame] = s.press();
        // The new origin is the old one plus the distance the pointer has travelled: pressed at x
        // 500 on a frame at 400, with the pointer now at 530, the window goes to 530 - 500 + 400 =
        // 430.
        LocalRect moved = frame;
        moved.x = screen_point.x - press_point.x + press_frame.x;
        moved.y = screen_point.y - press_point.y + press_frame.y;
        // Raised around set_frame so that a move callback arriving inside the call returns early
        // from classes_move_rule instead of sending a rectangle.
        s.programmatic_move.store(true);
        if (auto wire = std::static_pointer_cast<PlatformWindow>(s.wireframe())) {
          // Only the origin follows the window; the wireframe keeps its own size.
          LocalRect wf = wire->frame();
          wf.x = moved.x;
          wf.y = moved.y;
          wire->set_frame(wf);
        }
        native->set_frame(moved);
        s.programmatic_move.store(false);
      }
      break;
    default: break;
  }
  const auto heads = s.streamed_heads();
  const geometry::ServerPoint p = geometry::macos_point_to_server_multi(heads, screen_point.x, screen_point.y, screen_h);
  // While the wireframe is up the drag is local and the server gets no pointer input from here.
  // Otherwise motion goes first, so the button change lands where the pointer is. Button numbers
  // are 1 left, 2 middle and 3 right.
  if (!s.wireframe_shown.load()) {
    s.mouse_sender.with(MouseEventType::Motion, p.x, p.y, 0);
    if (button) s.mouse_sender.with(button->first, p.x, p.y, button->second);
  }
  classes_show_cursor(s, native.get());
}

void ZULSeamlessBorderlessWindow::drop_completion(const SharedConnState &state,
                                                  const std::weak_ptr<ZULSeamlessBorderlessWindow> &weak) {
  auto self = weak.lock();
  // The window may have been destroyed, or dropped from the connection, during the delay; then its
  // native window is left alone.
  if (!self || !state->has_window(self.get())) return;
  auto &native = self->native;
  state->wireframe_shown.store(false);
  if (auto wire = classes_take_wireframe(*state)) {
    wire->order_out();
    ZUL_LOG_INFO(kSeamlessTarget, "DRAG wireframe: overlay destroyed");
  }
  if (native) {
    native->set_surface_hidden(false);
    native->make_key_and_order_front();
  }
}

void ZULSeamlessBorderlessWindow::cursor_update(const NativeEvent &) {
  if (auto state = state_of(conn_id, "ZULSeamlessBorderlessWindow")) classes_show_cursor(*state, native.get());
}

void ZULSeamlessBorderlessWindow::perform_miniaturize() {
  auto state = state_of(conn_id, "ZULSeamlessBorderlessWindow");
  if (state) {
    if (auto id = classes_window_id(*state, this)) {
      ZUL_LOG_INFO(kSeamlessTarget, "performMiniaturize override: sending minimize for window {}", *id);
      // The server is asked first, and a sent command leaves the local window as it is. Local
      // miniaturizing is the fallback when the state or id is missing or the command was not sent.
      if (state->send_command(kWindowMinimize, *id)) return;
    }
  }
  if (native) native->miniaturize();
}

void ZULSeamlessBorderlessWindow::did_deminiaturize() {
  auto state = state_of(conn_id, "ZULSeamlessBorderlessWindow");
  if (!state) return;
  if (auto id = classes_window_id(*state, this)) {
    ZUL_LOG_INFO(kSeamlessTarget, "Window {} restored locally — sending RESTORE to server", *id);
    state->send_command(kWindowRestore, *id);
  }
}

// With no delegate the answer is yes. The delegate below refuses, so that the server decides.
bool ZULSeamlessBorderlessWindow::should_close() { return delegate ? delegate->window_should_close(*this) : true; }
bool ZULSeamlessBorderlessWindow::should_miniaturize() {
  return delegate ? delegate->window_should_miniaturize(*this) : true;
}
void ZULSeamlessBorderlessWindow::did_become_key() {
  if (delegate) delegate->window_did_become_key(*this);
}
void ZULSeamlessBorderlessWindow::did_resign_key() {
  if (delegate) delegate->window_did_resign_key(*this);
}
void ZULSeamlessBorderlessWindow::did_move() {
  if (delegate) delegate->window_did_move(*this);
}
void ZULSeamlessBorderlessWindow::did_resize() {
  if (delegate) delegate->window_did_resize(*this);
}
void ZULSeamlessBorderlessWindow::will_start_live_resize() {
  if (delegate) delegate->window_will_start_live_resize(*this);
}
void ZULSeamlessBorderlessWindow::did_end_live_resize() {
  if (delegate) delegate->window_did_end_live_resize(*this);
}

// ---- the resize overlay ----

void ZULSeamlessResizeOverlay::send_event(const NativeEvent &e) {
  switch (e.type) {
    case NativeEvent::LeftDown: mouse_down(e); break;
    case NativeEvent::LeftDragged: mouse_dragged(e); break;
    case NativeEvent::LeftUp: mouse_up(e); break;
    case NativeEvent::Moved: mouse_moved(e); break;
    default: break;
  }
}

void ZULSeamlessResizeOverlay::cursor_update(const NativeEvent &e) { mouse_moved(e); }

void ZULSeamlessResizeOverlay::mouse_moved(const NativeEvent &e) {
  if (!native) return;
  const LocalRect f = native->frame();
  // A mask of 0 leaves the cursor as it was.
  if (const std::uint8_t m = edge_mask(e.x, e.y, f.width, f.height); m != 0) native->set_cursor_name(resize_cursor_name(m));
}

void ZULSeamlessResizeOverlay::mouse_down(const NativeEvent &e) {
  if (!native) return;
  const LocalRect f = native->frame();
  const std::uint8_t m = edge_mask(e.x, e.y, f.width, f.height);
  if (m == 0) return;
  auto state = state_of(conn_id, "ZULSeamlessResizeOverlay");
  if (!state) return;
  ZUL_LOG_INFO(kSeamlessTarget, "RESIZE start: edge={} loc=({},{}) frame=({},{} {}x{})", m, e.x, e.y, f.x, f.y,
               f.width, f.height);
  // A nonzero edge mask is what mouse_dragged and mouse_up take as a resize in progress. A press
  // in the interior returned above, so it never starts one.
  state->resize_edges.store(m);
  state->set_resize_start({f.x + e.x, f.y + e.y, 0, 0}, f);
  state->resize_active.store(true);
  native->set_border(0, 0, 0, 1, 4);
  native->set_cursor_name(resize_cursor_name(m));
}

void ZULSeamlessResizeOverlay::mouse_dragged(const NativeEvent &e) {
  if (!native) return;
  auto state = state_of(conn_id, "ZULSeamlessResizeOverlay");
  if (!state) return;
  const std::uint8_t m = state->resize_edges.load();
  if (m == 0) return;
  const LocalRect f = native->frame();
  const auto [start, start_frame] = state->resize_start();
  // Both points are in screen coordinates, because a left or bottom drag moves the overlay's
  // origin under the pointer and window-relative positions would jump.
  const LocalRect moved = resized_frame(m, start_frame, f.x + e.x - start.x, f.y + e.y - start.y);
  native->set_frame(moved);
  native->set_cursor_name(resize_cursor_name(m));
}

void ZULSeamlessResizeOverlay::mouse_up(const NativeEvent &) {
  if (!native) return;
  auto state = state_of(conn_id, "ZULSeamlessResizeOverlay");
  // A release with no edge recorded belongs to a press that started no resize, so nothing is sent.
  if (!state || state->resize_edges.load() == 0) return;
  state->resize_edges.store(0);
  state->resize_active.store(false);
  state->drag_window_id.store(0);
  native->set_border(0.6, 0, 0, 0.01, 5);
  const LocalRect o = native->frame();
  // The overlay reaches past the mirrored window by 5 on the left and right and 4 at the top and
  // bottom, and the server is sent the inner rectangle. An overlay at (95, 196) sized 410x308
  // gives (100, 200) sized 400x300.
  const LocalRect inner{o.x + 5, o.y + 4, o.width - 10, o.height - 8};
  const WindowRect r =
      geometry::macos_frame_to_server_multi(state->streamed_heads(), inner.x, inner.y, inner.width, inner.height);
  auto id = classes_window_id(*state, this);
  if (!id) return;
  ZUL_LOG_INFO(kSeamlessTarget, "RESIZE overlay done: wid={} overlay=({},{} {}x{}) → WINDOW_RECT ({},{} {}x{})", *id,
               o.x, o.y, o.width, o.height, r.x, r.y, r.width, r.height);
  state->send_rect_command(kWindowRect, *id, r.x, r.y, r.width, r.height);
  state->send_command(kWindowSetForeground, *id);
}

// ---- the delegate ----

bool ZULSeamlessWindowDelegate::window_should_close(ZULSeamlessBorderlessWindow &window) {
  // The answer is false on each path: the close request goes to the server, and the local window
  // stays until something else removes it. Overlay ids are turned away, as they are not the
  // server's own.
  auto state = state_of(conn_id, "ZULSeamlessWindowDelegate");
  if (!state) return false;
  auto id = state->window_id_of(&window);
  if (!id || (*id & kOverlayBit) != 0) return false;
  ZUL_LOG_INFO(kSeamlessTarget, "Client close requested for window {}", *id);
  state->send_command(kWindowClose, *id);
  return false;
}

void ZULSeamlessWindowDelegate::window_will_miniaturize(ZULSeamlessBorderlessWindow &window) {
  auto state = state_of(conn_id, "ZULSeamlessWindowDelegate");
  if (!state) return;
  if (auto id = state->window_id_of(&window))
    ZUL_LOG_INFO(kSeamlessTarget, "Window {} miniaturizing (server-initiated)", *id);
}

bool ZULSeamlessWindowDelegate::window_should_miniaturize(ZULSeamlessBorderlessWindow &window) {
  auto state = state_of(conn_id, "ZULSeamlessWindowDelegate");
  if (!state) return false;
  auto id = state->window_id_of(&window);
  // Returning false blocks the local miniaturize, so the request reaches the server without the
  // window changing here first.
  if (!id || (*id & kOverlayBit) != 0) return false;
  ZUL_LOG_INFO(kSeamlessTarget, "Client minimize requested for window {} — sending to server (blocking local)", *id);
  state->send_command(kWindowMinimize, *id);
  return false;
}

void ZULSeamlessWindowDelegate::window_did_become_key(ZULSeamlessBorderlessWindow &window) {
  auto state = state_of(conn_id, "ZULSeamlessWindowDelegate");
  if (!state) return;
  if (auto id = state->window_id_of(&window)) focus_command_on_key(*state, *id, now_ms());
}

void ZULSeamlessWindowDelegate::window_did_resign_key(ZULSeamlessBorderlessWindow &) {
  if (auto state = state_of(conn_id, "ZULSeamlessWindowDelegate")) release_keys_when_keyboard_left(state);
}

void ZULSeamlessWindowDelegate::window_did_move(ZULSeamlessBorderlessWindow &window) {
  if (auto state = state_of(conn_id, "ZULSeamlessWindowDelegate")) classes_move_rule(*state, window);
}

void ZULSeamlessWindowDelegate::window_will_start_live_resize(ZULSeamlessBorderlessWindow &window) {
  auto state = state_of(conn_id, "ZULSeamlessWindowDelegate");
  if (!state) return;
  state->resize_active.store(true);
  // Records which window is being resized until the end callback sets it back to 0. Overlays are
  // not recorded.
  if (auto id = state->window_id_of(&window); id && (*id & kOverlayBit) == 0) state->drag_window_id.store(*id);
}

void ZULSeamlessWindowDelegate::window_did_end_live_resize(ZULSeamlessBorderlessWindow &window) {
  auto state = state_of(conn_id, "ZULSeamlessWindowDelegate");
  if (!state) return;
  // Must be cleared before classes_move_rule, which returns early while it is set; the final
  // rectangle of the resize would then not be sent.
  state->resize_active.store(false);
  state->drag_window_id.store(0);
  classes_move_rule(*state, window);
}

// ---- input forwarding ----

bool is_cmd_h(const KeyEventRecord &key) {
  // The shift and mask keep bits 17 to 20: Shift, Control, Option and Command. A result of 8 means
  // Command alone: 0x100000 gives 8 and matches, while 0x120000, with Shift added, gives 9 and
  // does not. Caps Lock is bit 16 and makes no difference.
  return key.key_code == kKeyCodeH && ((key.modifier_flags >> 17) & 0xF) == 8;
}

void forward_keyboard_event(ConnState &state, const KeyEventRecord &event, std::uint8_t kind) {
  auto input = state.input_handler();
  if (!input) {
    ZUL_LOG_DEBUG(kSeamlessTarget, "SEAMLESS: dropping keyboard event — no live seamless input handler");
    return;
  }
  input->send_keyboard_event(event, kind);
}

void release_keys_when_keyboard_left(const SharedConnState &state) {
  // Later, not at once: moving from one of the windows to another, the
  // first loses the keyboard before the second has it.
  after_ms(kKeyboardLeftCheckMs, [weak = std::weak_ptr<ConnState>(state)] {
    // Held weakly, so a pending check does not keep a closed connection alive.
    auto s = weak.lock();
    if (!s) return;
    auto p = platform();
    WindowEventSink *key = p ? p->key_window() : nullptr;
    // If the keyboard is now in one of this connection's windows or overlays, the keys stay held.
    // In another connection's window, only this connection releases its keys. When neither kind of
    // window has it, the platform also forgets the keys it thinks are held.
    if (auto *window = dynamic_cast<ZULSeamlessBorderlessWindow *>(key); window != nullptr) {
      if (window->conn_id == s->id()) return;
    } else if (auto *overlay = dynamic_cast<ZULSeamlessResizeOverlay *>(key); overlay != nullptr) {
      if (overlay->conn_id == s->id()) return;
    } else if (p) {
      p->forget_held_keys();
    }
    auto input = s->input_handler();
    if (!input) return;
    ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: the keyboard left the connection's windows — releasing the keys held");
    input->release_held_keys();
  });
}

void forward_scroll_event(ConnState &state, const ScrollEventRecord &event) {
  auto input = state.input_handler();
  if (!input) {
    ZUL_LOG_DEBUG(kSeamlessTarget, "SEAMLESS: dropping scroll event — no live seamless input handler");
    return;
  }
  auto step = input->compute_scroll_wheel_event(event);
  if (!step) return;
  // One event sends at most one message: a nonzero first value goes out on 0, and only when it is
  // zero does the second go out on 1. A step of {2, 3} sends (0, 2).
  if (step->first != 0)
    state.scroll_sender.with(0, step->first);
  else
    state.scroll_sender.with(1, step->second);
}

namespace {

// Super+H is this desktop's shortcut: the server saw Super go down and
// never the H. Super goes up there now, through the keyboard's release of
// a modifier whose shortcut went elsewhere (a chord with Control, which
// the remote takes for no tap of its own); its local release, swallowed
// when it comes to a window, or sent elsewhere, can then hold nothing down
// on the remote. Swallowing alone left Super down there whenever the
// keyboard stayed in the connection's windows: every key and click after
// it a Super chord.
void suppress_cmd_up(ConnState &state) {
  state.cmd_up_suppressed.store(true);
  if (auto input = state.input_handler()) input->release_held_keys();
}

}  // namespace

bool claim_cmd_h(ConnState &state, std::uint64_t window_id) {
  // Without a callback this returns before touching any state, so cmd_h_monitor_event can hide the
  // windows itself.
  if (!state.shim_event_handler.is_set()) return false;
  ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: Cmd+H claimed for window {} — hiding only that app", window_id);
  suppress_cmd_up(state);
  return state.shim_event_handler.with(std::string("cmd_h"), window_id, 0);
}

namespace {

struct ClassesBinderSlot {
  std::mutex mutex;
  PointerBinder binder;
};

ClassesBinderSlot &classes_binder_slot() {
  static auto *s = new ClassesBinderSlot();
  return *s;
}

}  // namespace

void set_pointer_binder(PointerBinder binder) {
  auto &s = classes_binder_slot();
  std::lock_guard l(s.mutex);
  s.binder = std::move(binder);
}

void bind_input_channels(ConnState &state, void *pointer) {
  PointerBinder binder;
  {
    auto &s = classes_binder_slot();
    std::lock_guard l(s.mutex);
    // Copied under the lock and called after it is released, so a binder that calls
    // set_pointer_binder does not deadlock on the mutex.
    binder = s.binder;
  }
  if (binder && pointer != nullptr) binder(state, pointer);
}

void unbind_input_channels(const SharedConnState &state) {
  if (!state) return;
  // Clears the senders and input handler, after which keyboard and scroll events are dropped where
  // they look the handler up. The handler slot may already be empty, hence the check before its
  // input is reset.
  state->mouse_sender.clear();
  state->scroll_sender.clear();
  state->set_input_handler({});
  dispatch_to_handler(state->id(), [](HandlerSlot &slot) {
    if (slot) slot->reset_input();
  });
}

void set_seamless_cursor(ConnState &state, std::shared_ptr<const ServerCursor> cursor) {
  ZUL_LOG_DEBUG(kSeamlessTarget, "[CURSOR] conn={} server cursor updated", state.id());
  // Only stored here; it appears on a window at the next mouse event or cursor update, through
  // classes_show_cursor.
  state.set_server_cursor(std::move(cursor));
}

namespace {

std::atomic<bool> classes_cmd_h_installed{false};

}  // namespace

// True means the key is consumed and goes no further. Anything but Super+H on a tracked mirrored
// window returns false, which lets the event continue to its window.
bool cmd_h_monitor_event(const KeyEventRecord &key, WindowEventSink *key_window) {
  if (!is_cmd_h(key) || key_window == nullptr) return false;
  auto *window = dynamic_cast<ZULSeamlessBorderlessWindow *>(key_window);
  if (window == nullptr) return false;
  auto owner = owner_of_window(window);
  if (!owner) return false;
  auto &[state, tracked] = *owner;
  if ((tracked & kOverlayBit) != 0) return false;
  // One path with the window's own Super+H: the claim reports "cmd_h" to
  // the shim-event callback, whose handler hides that application.
  if (!claim_cmd_h(*state, tracked)) {
    ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: Cmd+H claimed for window {} — hiding only that app", tracked);
    suppress_cmd_up(*state);
    // Fallback for a claim that returned false: the connection's handler is asked directly to hide
    // the windows that belong with this id.
    with_handler(state, [id = tracked](MacosPlatformHandler &h) { h.hide_windows_for_window_id(id); });
  }
  return true;
}

void install_cmd_h_monitor() {
  // The exchange lets one caller through, so repeated or simultaneous calls do not stack up
  // monitors that would each see the key.
  if (classes_cmd_h_installed.exchange(true)) return;
  auto p = platform();
  if (!p) return;
  // The platform stores this monitor, so a strong pointer inside it would make the platform own
  // itself and never be freed.
  std::weak_ptr<SeamlessPlatform> weak = p;
  p->add_key_down_monitor([weak](const KeyEventRecord &key) {
    auto platform_now = weak.lock();
    return platform_now && cmd_h_monitor_event(key, platform_now->key_window());
  });
  ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: Cmd+H local monitor installed");
}

// Resets only the flag. A monitor already added stays with its platform, and the next install adds
// one to whichever platform is current then.
void reset_cmd_h_monitor_for_tests() { classes_cmd_h_installed.store(false); }

void clear_cmd_up_suppression() {
  // Covers all listed connections; after this the next Super release is forwarded to the server
  // again.
  for_each([](const SharedConnState &s) { s->cmd_up_suppressed.store(false); });
}

}  // namespace zul::seamless
