// The mirrored window, its resize overlay and its delegate. They find their
// connection through conn_id; without a live connection they behave as
// plain windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/platform.hpp>

namespace zul::seamless {

class ZULSeamlessWindowDelegate;

// Edge mask of a point in overlay coordinates (origin bottom left).
std::uint8_t edge_mask(double x, double y, double width, double height);
// The overlay frame a drag of the edges moves to (at least 50 by 50).
LocalRect resized_frame(std::uint8_t edges, const LocalRect &start, double dx, double dy);

class ZULSeamlessBorderlessWindow : public WindowEventSink,
                                    public std::enable_shared_from_this<ZULSeamlessBorderlessWindow> {
 public:
  explicit ZULSeamlessBorderlessWindow(std::uint64_t conn_id) : conn_id(conn_id) {}
  void attach(std::unique_ptr<PlatformWindow> window) { native = std::move(window); }
  void set_delegate(ZULSeamlessWindowDelegate *d) { delegate = d; }

  bool can_become_key_window() const { return true; }
  bool can_become_main_window() const { return true; }
  void send_event(const NativeEvent &event) override;
  void cursor_update(const NativeEvent &event) override;
  void perform_miniaturize() override;
  void did_deminiaturize() override;
  bool should_close() override;
  bool should_miniaturize() override;
  void did_become_key() override;
  void did_resign_key() override;
  void did_move() override;
  void did_resize() override;
  void will_start_live_resize() override;
  void did_end_live_resize() override;

  std::uint64_t conn_id;
  std::unique_ptr<PlatformWindow> native;
  ZULSeamlessWindowDelegate *delegate = nullptr;

 private:
  bool swallow_h_up_ = false;
  static void drop_completion(const SharedConnState &state, const std::weak_ptr<ZULSeamlessBorderlessWindow> &weak);
};

class ZULSeamlessResizeOverlay : public WindowEventSink {
 public:
  explicit ZULSeamlessResizeOverlay(std::uint64_t conn_id) : conn_id(conn_id) {}
  void attach(std::unique_ptr<PlatformWindow> window) { native = std::move(window); }
  bool can_become_key_window() const { return false; }
  void send_event(const NativeEvent &event) override;
  void cursor_update(const NativeEvent &event) override;
  void mouse_down(const NativeEvent &event);
  void mouse_dragged(const NativeEvent &event);
  void mouse_up(const NativeEvent &event);
  void mouse_moved(const NativeEvent &event);

  std::uint64_t conn_id;
  std::unique_ptr<PlatformWindow> native;
};

class ZULSeamlessWindowDelegate {
 public:
  explicit ZULSeamlessWindowDelegate(std::uint64_t conn_id) : conn_id(conn_id) {}
  bool window_should_close(ZULSeamlessBorderlessWindow &window);
  void window_will_miniaturize(ZULSeamlessBorderlessWindow &window);
  bool window_should_miniaturize(ZULSeamlessBorderlessWindow &window);
  void window_did_become_key(ZULSeamlessBorderlessWindow &window);
  void window_did_resign_key(ZULSeamlessBorderlessWindow &window);
  void window_did_move(ZULSeamlessBorderlessWindow &window);
  void window_did_resize(ZULSeamlessBorderlessWindow &window) { window_did_move(window); }
  void window_will_start_live_resize(ZULSeamlessBorderlessWindow &window);
  void window_did_end_live_resize(ZULSeamlessBorderlessWindow &window);

  std::uint64_t conn_id;
};

// Input forwarding of the mirrored windows.
void forward_keyboard_event(ConnState &state, const KeyEventRecord &event, std::uint8_t kind);
// A moment after one of the connection's windows lost the keyboard or went
// away: unless a window of the connection has the keyboard again (the
// focus moved from one to another), the keys held on the server are
// released there. A key left down on the remote would type on, or hold
// its modifier, until the person pressed it again.
void release_keys_when_keyboard_left(const SharedConnState &state);
inline constexpr std::uint64_t kKeyboardLeftCheckMs = 100;
void forward_scroll_event(ConnState &state, const ScrollEventRecord &event);
// The Cmd+H claim for a mirrored window: sets cmd_up_suppressed, releases
// the keys the server holds (Super among them) and reports "cmd_h" to the
// shim-event callback; false when nothing claimed it.
bool claim_cmd_h(ConnState &state, std::uint64_t window_id);
// Whether a key event is Command+H alone (caps lock and function flags aside).
bool is_cmd_h(const KeyEventRecord &key);
void clear_cmd_up_suppression();
// The application-wide Cmd+H monitor on the platform's key-downs, once per
// process: Command+H alone while a mirrored window is key is consumed and
// hides only that remote application; anything else passes.
void install_cmd_h_monitor();
// The monitor's decision for one key-down (true: consumed).
bool cmd_h_monitor_event(const KeyEventRecord &key, WindowEventSink *key_window);
void reset_cmd_h_monitor_for_tests();
// The server's cursor for the connection's mirrored windows.
void set_seamless_cursor(ConnState &state, std::shared_ptr<const ServerCursor> cursor);

// The connection's pointer (a borrowed object of the input layer) behind the
// mouse and scroll senders. The input layer installs the binder that knows
// the pointer; without one nothing is bound.
using PointerBinder = std::function<void(ConnState &state, void *pointer)>;
void set_pointer_binder(PointerBinder binder);
void bind_input_channels(ConnState &state, void *pointer);
// Removes both senders and the input handle, then forgets any drag in
// progress through the handler (none is made for it).
void unbind_input_channels(const SharedConnState &state);

}  // namespace zul::seamless
