// One connection's seamless state, shared between the platform handler, the
// window classes, the input path and the display component. Every member
// has its own lock or is atomic; there is no state-wide lock. The windows
// find it again by their connection id through a process-wide registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zul/seamless/geometry.hpp>
#include <zul/seamless/platform.hpp>

namespace zul::seamless {

// Client window commands (the display protocol's seamless command).
inline constexpr std::int32_t kWindowSetForeground = 0;
inline constexpr std::int32_t kWindowRestore = 1;
inline constexpr std::int32_t kWindowClose = 2;
inline constexpr std::int32_t kWindowMinimize = 4;
inline constexpr std::int32_t kWindowRect = 5;

// Mouse events handed to the mouse sender.
enum class MouseEventType : std::uint8_t { Motion = 0, Press = 1, Release = 2 };

// The overlay's entry in the tracked-window table carries this bit.
inline constexpr std::uint64_t kOverlayBit = 1ull << 63;

// A callable behind its own lock. The callable runs with the lock held: it
// must not set, clear or call the same callback (debug builds stop when it
// does).
template <typename... Args>
class Callback {
 public:
  using Fn = std::function<void(Args...)>;
  void set(Fn fn) {
    Fn old;
    std::lock_guard l(mutex_);
    check_not_reentered();
    old = std::exchange(fn_, std::move(fn));
  }
  void clear() { set(nullptr); }
  bool with(Args... args) {
    std::lock_guard l(mutex_);
    check_not_reentered();
    if (!fn_) return false;
    holder_.store(std::this_thread::get_id());
    struct Reset {
      std::atomic<std::thread::id> &h;
      ~Reset() { h.store(std::thread::id()); }
    } reset{holder_};
    fn_(args...);
    return true;
  }
  bool is_set() {
    std::lock_guard l(mutex_);
    return static_cast<bool>(fn_);
  }

 private:
  void check_not_reentered();
  std::mutex mutex_;
  Fn fn_;
  std::atomic<std::thread::id> holder_{};
};

void callback_reentered_fatal();

template <typename... Args>
void Callback<Args...>::check_not_reentered() {
#ifndef NDEBUG
  if (holder_.load() == std::this_thread::get_id()) callback_reentered_fatal();
#endif
}

// What the windows send keys and scrolls through (the connection's native
// input translator); the state holds it weakly.
struct KeyEventRecord;
struct ScrollEventRecord;
class SeamlessInput {
 public:
  virtual ~SeamlessInput() = default;
  // kind: 0 key down, 1 key up, 2 modifier change.
  virtual void send_keyboard_event(const KeyEventRecord &event, std::uint8_t kind) = 0;
  // The keyboard left the connection's windows: every key whose press went
  // to the server goes up there (its own release, when it comes, goes to
  // the window that has the keyboard now).
  virtual void release_held_keys() = 0;
  // (horizontal, vertical) step, at most one non-zero; none for no step.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> compute_scroll_wheel_event(
      const ScrollEventRecord &event) = 0;
};
using SeamlessInputHandle = std::weak_ptr<SeamlessInput>;

// A connection's current input handle, shared between the connection (which
// sets it on the main thread) and the display component (which hands it to
// each seamless state it makes).
class SeamlessInputCell {
 public:
  void set(SeamlessInputHandle handle) {
    SeamlessInputHandle old;
    std::lock_guard l(mutex_);
    old = std::exchange(handle_, std::move(handle));
  }
  SeamlessInputHandle get() {
    std::lock_guard l(mutex_);
    return handle_;
  }

 private:
  std::mutex mutex_;
  SeamlessInputHandle handle_;
};

// An opaque platform object (the wireframe window, the screen observer).
using PlatformObject = std::shared_ptr<void>;

class ConnState {
 public:
  ConnState() = default;
  ~ConnState();
  ConnState(const ConnState &) = delete;
  ConnState &operator=(const ConnState &) = delete;

  // Callbacks.
  Callback<std::int32_t, std::uint64_t> command_sender;
  Callback<std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>
      rect_command_sender;
  Callback<MouseEventType, std::uint32_t, std::uint32_t, std::uint32_t> mouse_sender;
  Callback<std::uint32_t, std::int32_t> scroll_sender;
  Callback<std::string, std::uint64_t, std::uint64_t> shim_event_handler;
  // Applies the last server cursor to the local pointer (the platform's).
  Callback<> cursor_applier;

  std::uint64_t id() const { return id_.load(); }
  bool is_active() const { return active.load(); }
  void set_active(bool on) { active.store(on); }

  void track_window(const void *window, std::uint64_t window_id);
  void untrack_window(const void *window);
  std::optional<std::uint64_t> window_id_of(const void *window);
  bool has_window(const void *window);
  std::size_t tracked_count();

  bool send_command(std::int32_t command, std::uint64_t window_id);
  bool send_rect_command(std::int32_t command, std::uint64_t window_id, std::int32_t x, std::int32_t y,
                         std::uint32_t width, std::uint32_t height);
  void set_cursor() { cursor_applier.with(); }

  void note_server_key(std::uint64_t w) { server_key_window.store(w); }
  void server_z_change(std::uint64_t w, std::uint32_t old_z, std::uint32_t new_z);
  void server_foreground(std::uint64_t w);

  std::uint64_t bump_promotion_seq(std::uint64_t w);
  std::uint64_t promotion_seq_of(std::uint64_t w);
  void forget_promotion(std::uint64_t w);
  void clear_promotions();

  template <typename F>
  auto without_focus_command(F &&f) {
    const bool old = focus_command_suppressed.exchange(true);
    struct Restore {
      std::atomic<bool> &flag;
      bool old;
      ~Restore() { flag.store(old, std::memory_order_release); }
    } restore{focus_command_suppressed, old};
    return f();
  }

  void reset_drag_flags();

  // The display map (one entry per matched head), replaced whole.
  void set_streamed_heads(std::vector<StreamedHead> heads);
  std::vector<StreamedHead> streamed_heads();

  // The server cursor the mirrored windows show (none until the first).
  void set_server_cursor(std::shared_ptr<const ServerCursor> cursor);
  std::shared_ptr<const ServerCursor> server_cursor();

  void set_input_handler(SeamlessInputHandle handle);
  std::shared_ptr<SeamlessInput> input_handler();

  // Flags: written and read on the main thread, atomics for the tests' threads.
  std::atomic<bool> active{false}, revealed{false}, focus_command_suppressed{false}, cmd_up_suppressed{false},
      resize_active{false}, drag_frozen{false}, mouse_down{false}, wireframe_tracking{false},
      wireframe_shown{false}, programmatic_move{false}, shim_monitor_running{false};
  std::atomic<std::uint8_t> resize_edges{0};
  std::atomic<std::uint64_t> drag_window_id{0};
  std::atomic<std::uint32_t> window_generation{0};
  std::atomic<std::uint64_t> server_key_window{0}, server_foreground_window{0};
  std::atomic<std::uint64_t> zorder_generation{0}, zorder_suppress_until_ms{0};
  std::atomic<std::uint64_t> screen_count{0}, layout_seq{0};

  // The drag wireframe window and the screen observer token (exchanged whole).
  PlatformObject exchange_wireframe(PlatformObject w);
  PlatformObject wireframe();
  PlatformObject exchange_screen_observer(PlatformObject o);

  void set_press(LocalRect point, LocalRect frame);
  std::pair<LocalRect, LocalRect> press();
  void set_resize_start(LocalRect point, LocalRect frame);
  std::pair<LocalRect, LocalRect> resize_start();

 private:
  friend std::uint64_t register_state(const std::shared_ptr<ConnState> &);
  std::atomic<std::uint64_t> id_{0};
  std::atomic<std::uint64_t> promotion_counter_{0};
  std::mutex windows_mutex_, promotions_mutex_, heads_mutex_, input_mutex_, press_mutex_, resize_mutex_,
      objects_mutex_;
  std::unordered_map<const void *, std::uint64_t> windows_;
  std::unordered_map<std::uint64_t, std::uint64_t> promotions_;
  std::vector<StreamedHead> heads_;
  SeamlessInputHandle input_;
  std::mutex cursor_mutex_;
  std::shared_ptr<const ServerCursor> cursor_;
  LocalRect press_point_, press_frame_, resize_point_, resize_frame_;
  PlatformObject wireframe_, screen_observer_;
};

using SharedConnState = std::shared_ptr<ConnState>;

// Registry: ids start at 1 and are never reused.
std::uint64_t register_state(const SharedConnState &state);
void unregister(std::uint64_t id);
SharedConnState lookup(std::uint64_t id);
// Warns once per process when the id is not registered ("what" names the
// object's class).
SharedConnState state_of(std::uint64_t conn_id, const char *what);
std::optional<std::pair<SharedConnState, std::uint64_t>> owner_of_window(const void *window);
void for_each(const std::function<void(const SharedConnState &)> &action);
void reset_registry_for_tests();

// Focus decision when a tracked window becomes key; returns whether the
// foreground command was sent.
bool focus_command_on_key(ConnState &state, std::uint64_t window_id, std::uint64_t now_ms);

}  // namespace zul::seamless
