/*
 * Keeps the shared state of a seamless connection and a process-wide registry that finds it by id
 * or by window. Related fields share a mutex that is held just long enough to copy or swap them,
 * while the focus and drag marks are atomics. Replaced cursors, input handles and registry entries
 * are released after their lock, so a destructor cannot run under it. For focus, server messages
 * clear server_key_window where it no longer applies, and focus_command_on_key consumes it to
 * decide whether a command goes back.
 */
#include <zul/seamless/conn_state.hpp>

#include <map>

#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>

namespace zul::seamless {

void callback_reentered_fatal() { zul::fatal("a seamless callback called itself"); }

ConnState::~ConnState() {
  // Read without objects_mutex_, since nobody else can hold the object while it is being
  // destroyed.
  if (wireframe_)
    ZUL_LOG_WARN(kSeamlessTarget, "SEAMLESS: ConnState dropped with the drag wireframe window {:#x} still alive",
                 reinterpret_cast<std::uintptr_t>(wireframe_.get()));
}

// The pointer serves as a map key and is not dereferenced here. Tracking the same window again
// replaces its id.
void ConnState::track_window(const void *window, std::uint64_t window_id) {
  std::lock_guard l(windows_mutex_);
  windows_[window] = window_id;
}

void ConnState::untrack_window(const void *window) {
  std::lock_guard l(windows_mutex_);
  windows_.erase(window);
}

std::optional<std::uint64_t> ConnState::window_id_of(const void *window) {
  std::lock_guard l(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool ConnState::has_window(const void *window) {
  std::lock_guard l(windows_mutex_);
  return windows_.contains(window);
}

std::size_t ConnState::tracked_count() {
  std::lock_guard l(windows_mutex_);
  return windows_.size();
}

bool ConnState::send_command(std::int32_t command, std::uint64_t window_id) {
  return command_sender.with(command, window_id);
}

bool ConnState::send_rect_command(std::int32_t command, std::uint64_t window_id, std::int32_t x, std::int32_t y,
                                  std::uint32_t width, std::uint32_t height) {
  return rect_command_sender.with(command, window_id, x, y, width, height);
}

namespace {

// Clears the key window unless it holds 0 or w.
void conn_clear_key_unless(std::atomic<std::uint64_t> &key, std::uint64_t w) {
  std::uint64_t v = key.load();
  // A failed exchange reloads v, so if another thread stores 0 or w meanwhile, the loop ends and
  // leaves that value alone. For w = 5, a key of 7 is cleared and a key of 5 stays.
  while (v != 0 && v != w && !key.compare_exchange_weak(v, 0)) {
  }
}

}  // namespace

// A window arriving at 0 takes the mark from any other window, while a window moving elsewhere
// loses just its own. For w = 5, going from 2 to 0 clears a key of 7, and going from 0 to 1 clears
// a key of 5. An unchanged position does nothing.
void ConnState::server_z_change(std::uint64_t w, std::uint32_t old_z, std::uint32_t new_z) {
  if (new_z == 0 && old_z != 0) {
    conn_clear_key_unless(server_key_window, w);
  } else if (new_z != old_z) {
    std::uint64_t expected = w;
    server_key_window.compare_exchange_strong(expected, 0);
  }
}

void ConnState::server_foreground(std::uint64_t w) {
  // A repeated report of the same window returns here, so a key mark set since the first report
  // survives.
  if (server_foreground_window.exchange(w) == w) return;
  conn_clear_key_unless(server_key_window, w);
}

std::uint64_t ConnState::bump_promotion_seq(std::uint64_t w) {
  // fetch_add returns the value before the addition, so 1 is added to get the new number.
  const std::uint64_t seq = promotion_counter_.fetch_add(1) + 1;
  std::lock_guard l(promotions_mutex_);
  promotions_[w] = seq;
  return seq;
}

// Returns 0 for a window with no recorded promotion.
std::uint64_t ConnState::promotion_seq_of(std::uint64_t w) {
  std::lock_guard l(promotions_mutex_);
  auto it = promotions_.find(w);
  return it == promotions_.end() ? 0 : it->second;
}

void ConnState::forget_promotion(std::uint64_t w) {
  std::lock_guard l(promotions_mutex_);
  promotions_.erase(w);
}

void ConnState::clear_promotions() {
  std::lock_guard l(promotions_mutex_);
  promotions_.clear();
}

// The flags are reset one after another, so a concurrent reader can see some of them already
// cleared.
void ConnState::reset_drag_flags() {
  mouse_down.store(false);
  wireframe_tracking.store(false);
  wireframe_shown.store(false);
  drag_window_id.store(0);
  drag_frozen.store(false);
}

void ConnState::set_streamed_heads(std::vector<StreamedHead> heads) {
  std::lock_guard l(heads_mutex_);
  heads_ = std::move(heads);
}

std::vector<StreamedHead> ConnState::streamed_heads() {
  std::lock_guard l(heads_mutex_);
  return heads_;
}

void ConnState::set_server_cursor(std::shared_ptr<const ServerCursor> cursor) {
  // Declared before the guard so that it is destroyed after the unlock; the last reference may go
  // here.
  std::shared_ptr<const ServerCursor> old;
  std::lock_guard l(cursor_mutex_);
  old = std::exchange(cursor_, std::move(cursor));
}

std::shared_ptr<const ServerCursor> ConnState::server_cursor() {
  std::lock_guard l(cursor_mutex_);
  return cursor_;
}

void ConnState::set_input_handler(SeamlessInputHandle handle) {
  SeamlessInputHandle old;
  std::lock_guard l(input_mutex_);
  old = std::exchange(input_, std::move(handle));
}

// The stored handle does not keep the handler alive, so the result is null once the handler is
// gone.
std::shared_ptr<SeamlessInput> ConnState::input_handler() {
  std::lock_guard l(input_mutex_);
  return input_.lock();
}

// The previous object goes back to the caller, who decides when to release it, outside the lock.
PlatformObject ConnState::exchange_wireframe(PlatformObject w) {
  std::lock_guard l(objects_mutex_);
  return std::exchange(wireframe_, std::move(w));
}

PlatformObject ConnState::wireframe() {
  std::lock_guard l(objects_mutex_);
  return wireframe_;
}

PlatformObject ConnState::exchange_screen_observer(PlatformObject o) {
  std::lock_guard l(objects_mutex_);
  return std::exchange(screen_observer_, std::move(o));
}

// Both rectangles change under one lock, so press() cannot pair the point of one press with the
// frame of another.
void ConnState::set_press(LocalRect point, LocalRect frame) {
  std::lock_guard l(press_mutex_);
  press_point_ = point;
  press_frame_ = frame;
}

std::pair<LocalRect, LocalRect> ConnState::press() {
  std::lock_guard l(press_mutex_);
  return {press_point_, press_frame_};
}

void ConnState::set_resize_start(LocalRect point, LocalRect frame) {
  std::lock_guard l(resize_mutex_);
  resize_point_ = point;
  resize_frame_ = frame;
}

std::pair<LocalRect, LocalRect> ConnState::resize_start() {
  std::lock_guard l(resize_mutex_);
  return {resize_point_, resize_frame_};
}

// ---- registry ----

namespace {

struct ConnRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, SharedConnState> states;
};

ConnRegistry &conn_registry() {
  // Allocated and not deleted, so calls made during static destruction still find a valid
  // registry.
  static auto *r = new ConnRegistry();
  return *r;
}

std::atomic<std::uint64_t> conn_next_id{1};

}  // namespace

std::uint64_t register_state(const SharedConnState &state) {
  const std::uint64_t id = conn_next_id.fetch_add(1);
  // The id is set before the state enters the map, so whoever finds it there sees its id.
  state->id_.store(id);
  SharedConnState previous;
  auto &r = conn_registry();
  std::lock_guard l(r.mutex);
  previous = std::exchange(r.states[id], state);
  return id;
}

void unregister(std::uint64_t id) {
  // Outlives the guard, so if this is the last reference, ~ConnState runs and logs without the
  // registry lock.
  SharedConnState dropped;
  auto &r = conn_registry();
  std::lock_guard l(r.mutex);
  auto it = r.states.find(id);
  if (it == r.states.end()) return;
  dropped = std::move(it->second);
  r.states.erase(it);
}

SharedConnState lookup(std::uint64_t id) {
  auto &r = conn_registry();
  std::lock_guard l(r.mutex);
  auto it = r.states.find(id);
  return it == r.states.end() ? nullptr : it->second;
}

SharedConnState state_of(std::uint64_t conn_id, const char *what) {
  if (auto s = lookup(conn_id)) return s;
  warn_once("conn_state::state_of",
            [&] { return fmt::format("\"{}\" has no live connection (conn_id={})", what, conn_id); });
  return nullptr;
}

// Takes windows_mutex_ while holding the registry lock, so code that holds windows_mutex_ must not
// enter the registry. States are searched in rising id order and the first match wins.
std::optional<std::pair<SharedConnState, std::uint64_t>> owner_of_window(const void *window) {
  auto &r = conn_registry();
  std::lock_guard l(r.mutex);
  for (auto &[id, s] : r.states)
    if (auto w = s->window_id_of(window)) return std::make_pair(s, *w);
  return std::nullopt;
}

void for_each(const std::function<void(const SharedConnState &)> &action) {
  // The action runs on a copy without the lock, so it may register or unregister states. One
  // removed meanwhile is still visited, kept alive by the copy.
  std::vector<SharedConnState> all;
  {
    auto &r = conn_registry();
    std::lock_guard l(r.mutex);
    for (auto &[id, s] : r.states) all.push_back(s);
  }
  for (auto &s : all) action(s);
}

void reset_registry_for_tests() {
  std::map<std::uint64_t, SharedConnState> dropped;
  auto &r = conn_registry();
  std::lock_guard l(r.mutex);
  dropped.swap(r.states);
}

bool focus_command_on_key(ConnState &state, std::uint64_t w, std::uint64_t now_ms) {
  if (w == 0 || (w & kOverlayBit) != 0) return false;
  // The mark is used up even if nothing is sent: with mark 5 and w 5 this call returns false, and
  // the next one for 5 finds 0.
  const std::uint64_t k = state.server_key_window.exchange(0);
  const bool frozen = state.drag_frozen.load();
  if (state.focus_command_suppressed.load() || k == w) {
    if (!frozen) state.bump_promotion_seq(w);
    return false;
  }
  if (frozen) return false;
  // With suppression until 1000, a call at 900 records the promotion but sends nothing unless the
  // mouse is down; at 1000 the command goes out.
  if (now_ms < state.zorder_suppress_until_ms.load() && !state.mouse_down.load()) {
    state.bump_promotion_seq(w);
    return false;
  }
  state.bump_promotion_seq(w);
  ZUL_LOG_INFO(kSeamlessTarget, "Window {} became key — sending SETFOREGROUND to server", w);
  state.send_command(kWindowSetForeground, w);
  // True means that the command was handed to the sender, whose own result is not passed on.
  return true;
}

}  // namespace zul::seamless
