/*
 * Mirrors the server's windows of one connection as native windows, each paired with a resize
 * overlay around it. create_or_update_window merges a received record and then creates, updates or
 * closes the native pair; the records stay in window_manager, so the native windows can be dropped
 * and made again after a layout change. New windows stay hidden until a delayed reveal shows them
 * back to front. Delayed steps hold the connection state and weak window references, and compare
 * generation numbers to see whether a newer request replaced them. render_frame draws each
 * streamed head once and gives every window its cut of that image. Windows are created on the main
 * thread only.
 */
#include <zul/seamless/handler.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <glib.h>

#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>

#include "log/sanitize.h"

namespace zul::seamless {

namespace {

// Leaves no wireframe in the state, so the caller holds the reference it gave up.
std::shared_ptr<PlatformWindow> handler_take_wireframe(ConnState &state) {
  return std::static_pointer_cast<PlatformWindow>(state.exchange_wireframe(nullptr));
}

bool handler_drop_wireframe(ConnState &state) {
  auto w = handler_take_wireframe(state);
  if (!w) return false;
  w->order_out();
  return true;
}

// Raising a window alone would put it over its overlay, so this follows each raise. A missing
// overlay or an unattached window is passed over.
void handler_place_overlay(ZULSeamlessBorderlessWindow *window, ZULSeamlessResizeOverlay *overlay) {
  if (overlay != nullptr && overlay->native && window->native) overlay->native->order_above(*window->native);
}

// Delayed steps hold the windows weakly: a window closed meanwhile is gone,
// never a dangling address that a new window may have taken.
struct RevealEntry {
  std::uint64_t window_id;
  std::uint32_t z_order;
  std::weak_ptr<ZULSeamlessBorderlessWindow> weak_window;
  std::weak_ptr<ZULSeamlessResizeOverlay> weak_overlay;
};

// Strong references for the length of one step; a null window tells the caller to skip the entry.
struct RevealLocked {
  std::shared_ptr<ZULSeamlessBorderlessWindow> window;
  std::shared_ptr<ZULSeamlessResizeOverlay> overlay;
};

RevealLocked handler_lock(const SharedConnState &state, const RevealEntry &e) {
  RevealLocked l{e.weak_window.lock(), e.weak_overlay.lock()};
  // Being alive is not enough: a window already closed and untracked can still be held elsewhere,
  // and must not be shown again.
  if (!l.window || !l.window->native || !state->has_window(l.window.get())) l.window.reset();
  return l;
}

void handler_reveal_one(const SharedConnState &state, const RevealEntry &re, std::size_t i, std::size_t n) {
  RevealLocked e = handler_lock(state, re);
  if (!e.window) return;
  ZUL_LOG_INFO(kSeamlessTarget, "Revealing window {} (z={}, pos {}/{})", re.window_id, re.z_order, i + 1, n);
  // The list runs back to front, so the last window ends on top, and it alone takes the keyboard.
  if (i + 1 == n)
    e.window->native->make_key_and_order_front();
  else
    e.window->native->order_front();
  handler_place_overlay(e.window.get(), e.overlay.get());
}

// Ends both suppressions before raising the windows once more in the same order, this time without
// moving the keyboard focus.
void handler_post_reveal(const SharedConnState &state, const std::vector<RevealEntry> &list) {
  state->zorder_suppress_until_ms.store(0);
  state->focus_command_suppressed.store(false);
  ZUL_LOG_INFO(kSeamlessTarget, "Post-reveal: re-applying z-order for {} windows", list.size());
  for (const RevealEntry &re : list) {
    RevealLocked e = handler_lock(state, re);
    if (!e.window) continue;
    e.window->native->order_front();
    handler_place_overlay(e.window.get(), e.overlay.get());
  }
}

void handler_start_reveal(const SharedConnState &state, const std::vector<RevealEntry> &list, std::uint32_t gen) {
  // A later schedule_reveal or a clean-up changes the generation, and this reveal is then dropped;
  // the newer one has its own list.
  if (state->window_generation.load() != gen) return;
  const std::size_t n = list.size();
  ZUL_LOG_INFO(kSeamlessTarget, "Revealing {} windows back-to-front", n);
  // Set before the first window shows, so a window created from now on is shown by
  // make_key_for_server instead of starting another reveal.
  state->revealed.store(true);
  state->focus_command_suppressed.store(true);
  // For 4 windows the steps run at 0, 150, 300 and 450 ms and the post-reveal at 900 ms. The
  // suppression would last 1100 ms, but the post-reveal ends it early.
  state->zorder_suppress_until_ms.store(now_ms() + 150 * n + 500);
  for (std::size_t i = 0; i < n; ++i)
    after_ms(150 * i, [state, e = list[i], i, n] { handler_reveal_one(state, e, i, n); });
  after_ms(150 * n + 300, [state, list] { handler_post_reveal(state, list); });
}

// Last stage of the debounce. It runs for the newest generation only, waits out a suppression, and
// leaves the ordering to the handler's own task.
void handler_z_check(const SharedConnState &state, std::uint64_t g, std::optional<std::uint64_t> preferred) {
  if (state->zorder_generation.load() != g) return;
  if (!state->revealed.load()) {
    ZUL_LOG_INFO(kSeamlessTarget, "z-order apply: skipped (not revealed)");
    return;
  }
  const std::uint64_t t = now_ms(), until = state->zorder_suppress_until_ms.load();
  if (t < until) {
    ZUL_LOG_INFO(kSeamlessTarget, "z-order apply: suppressed, retrying in {}ms", until - t);
    // Waits just the time left. The preferred window is not carried over, so apply_z_order then
    // picks the most recently promoted one.
    after_ms(until - t, [state, g] { handler_z_check(state, g, std::nullopt); });
    return;
  }
  dispatch_to_handler(state->id(), [preferred](HandlerSlot &slot) {
    // An empty slot means the handler is gone; none is created just to order windows.
    if (slot) slot->apply_z_order(preferred);
  });
}

// Brings back a window hidden by a drag whose end was never handled. While one of the three drag
// flags is still set it looks again every 2 seconds.
void handler_drag_safety(const SharedConnState &state, const std::weak_ptr<ZULSeamlessBorderlessWindow> &weak) {
  if (state->drag_window_id.load() != 0 || state->drag_frozen.load() || state->mouse_down.load()) {
    ZUL_LOG_INFO(kSeamlessTarget, "DRAG safety: skipped — drag still active, re-scheduling");
    after_ms(2000, [state, weak] { handler_drag_safety(state, weak); });
    return;
  }
  state->wireframe_shown.store(false);
  auto window = weak.lock();
  if (!window || !state->has_window(window.get())) {
    ZUL_LOG_INFO(kSeamlessTarget, "DRAG safety: window gone, skipping");
    return;
  }
  if (handler_drop_wireframe(*state)) ZUL_LOG_INFO(kSeamlessTarget, "DRAG wireframe: overlay destroyed");
  if (window->native) {
    // Undoes the hiding done when the drag began; without this the window would come back with its
    // surface still hidden.
    window->native->set_surface_hidden(false);
    window->native->make_key_and_order_front();
  }
  ZUL_LOG_INFO(kSeamlessTarget, "DRAG safety: auto-restored wireframe window");
}

}  // namespace

// The overlay reaches 5 units past the left and right edges and 4 past the top and bottom: 100,100
// 800x600 gives 95,96 810x608.
LocalRect overlay_frame_of(const LocalRect &f) { return {f.x - 5, f.y - 4, f.width + 10, f.height + 8}; }

// The part of the head's image that the window shows, as fractions measured from the bottom left.
// On a 1920x1080 head at 0,0 a window at 960,270 of 480x540 gives x 0.5, y 1 - 810 / 1080 = 0.25,
// width 0.25 and height 0.5. The head's sizes are divisors and must not be zero.
ContentsRect contents_rect(const WindowData &w, const ServerRect &head) {
  const double dx = static_cast<double>(static_cast<std::int64_t>(w.x) - static_cast<std::int32_t>(head.x));
  const double dy = static_cast<double>(static_cast<std::int64_t>(w.y) - static_cast<std::int32_t>(head.y));
  const double hw = head.width, hh = head.height;
  return {dx / hw, 1.0 - (dy + w.height) / hh, w.width / hw, w.height / hh};
}

// A point 500 past the head's far corner, counting the head as at least 1920x1080: 1366x768 gives
// 2420,1580 and 2560x1440 gives 3060,1940. The cap keeps the result within 32 signed bits.
std::pair<std::int32_t, std::int32_t> drag_offscreen_target(std::uint32_t head_width, std::uint32_t head_height) {
  const std::int64_t x = std::max<std::int64_t>(head_width, 1920) + 500;
  const std::int64_t y = std::max<std::int64_t>(head_height, 1080) + 500;
  return {static_cast<std::int32_t>(std::min<std::int64_t>(x, 0x7FFFFFFF)),
          static_cast<std::int32_t>(std::min<std::int64_t>(y, 0x7FFFFFFF))};
}

std::string window_title(const WindowData &r) {
  return fmt::format("{} — {} [{}] ({}x{} @ {},{}) [wid:{}]", zul::sanitize::sanitize_display_string(r.title),
                     zul::sanitize::sanitize_display_string(r.process_name), state_name(r.state), r.width, r.height,
                     r.x, r.y, r.window_id);
}

// Without a usable window system it returns null. with_handler then drops that action and tries
// again at the next one, so the warning is limited to one.
std::unique_ptr<MacosPlatformHandler> MacosPlatformHandler::create(const SharedConnState &state) {
  auto p = platform();
  if (!p || !p->available()) {
    warn_once("seamless platform", [] { return std::string("no window system for seamless windows"); });
    return nullptr;
  }
  return std::make_unique<MacosPlatformHandler>(state, std::move(p));
}

MacosPlatformHandler::MacosPlatformHandler(SharedConnState state, std::shared_ptr<SeamlessPlatform> p)
    : conn_state_(std::move(state)), platform_(std::move(p)) {
  // GLib allocates the string, so it is copied into handler_id and then freed with g_free.
  gchar *uuid = g_uuid_string_random();
  handler_id = uuid;
  g_free(uuid);
  // Read through the member, because the parameter has been moved from by now.
  conn_id_ = conn_state_->id();
  sweep_dead_viewer_folders();
}

MacosPlatformHandler::~MacosPlatformHandler() {
  // The broker loop would otherwise outlive its connection, holding its state.
  if (broker_client) broker_client->stop();
  for (auto &[key, shim] : shims)
    if (shim.child) shim.child->kill();
  // Needs conn_state_ to untrack the windows, so it runs here while the members still exist.
  drain_native_windows();
  unregister(conn_id_);
}

// The pointer leads into native_windows; it must not be kept across a call that can erase the
// entry.
NativeWindow *MacosPlatformHandler::native(std::uint64_t id) {
  auto it = native_windows.find(id);
  return it == native_windows.end() ? nullptr : &it->second;
}

// ---- lifecycle ----

void MacosPlatformHandler::store_icon_data(std::uint64_t window_id, std::vector<std::uint8_t> icon) {
  if (icon.size() > kIconCap) {
    ZUL_LOG_WARN(kSeamlessTarget, "[ICON] wid={} icon buffer {} bytes exceeds cap; dropping", window_id, icon.size());
    return;
  }
  // Four bytes a pixel: 16384 bytes are 4096 pixels, so side 64. The loop below corrects a root
  // that rounding made too large. The side is used for the log line only; the bytes are stored as
  // they came.
  std::uint64_t side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(icon.size() / 4)));
  while (side * side > icon.size() / 4) --side;
  ZUL_LOG_DEBUG(kSeamlessTarget, "[ICON] wid={} bytes={} side={}x{}", window_id, icon.size(), side, side);
  window_icons[window_id] = std::move(icon);
}

// The merge decides what follows: a new record makes a hidden window, a changed one moves or
// restacks it, and a removed one closes it. Another result does nothing more.
void MacosPlatformHandler::create_or_update_window(const WindowData &received, std::uint32_t mask) {
  ZUL_LOG_DEBUG(kSeamlessTarget, "SEAMLESS recv Window[{}]: update=0x{:x} z_order={} state={} attributes=0x{:x}",
                received.window_id, mask, received.z_order, received.state, received.attributes);
  MergeResult result = window_manager.merge(received, mask);
  // Done before looking at the merge result, so it counts even when the record changes nothing.
  if ((received.attributes & kAttributeForeground) != 0) conn_state_->server_foreground(received.window_id);
  ConnState &s = *conn_state_;
  if (auto *c = std::get_if<MergeCreated>(&result)) {
    const std::uint64_t id = c->record.window_id;
    // Hidden until the reveal or the focus step; the overlay too, so no
    // invisible band catches the mouse meanwhile. Never mapped until then:
    // mapped and at once unmapped, the window manager now and then kept it
    // unmapped when it was shown again a moment later (a window the server
    // opened never showed).
    create_native_window(c->record, true);
    // Makes the new window the latest promoted one, which apply_z_order falls back on when no
    // window is preferred.
    s.bump_promotion_seq(id);
    nudge_off_unstreamed_monitor(id);
    if (!c->record.process_name.empty()) {
      ensure_shim_for_window(c->record);
      // Looked up again because ensure_shim_for_window may have left no entry for this
      // application.
      if (auto shim = shims.find(c->record.process_name); shim != shims.end()) {
        if (NativeWindow *nw = native(id)) nw->window->native->set_window_class(shim->second.names.bundle_identifier);
        push_dock_menu_for_app(c->record.process_name);
      }
    }
    // Before the reveal each new window restarts its delay, so a burst of windows is shown
    // together. After it, the window is shown and focused at once.
    if (!s.revealed.load())
      schedule_reveal();
    else if (native(id) != nullptr)
      make_key_for_server(id);
  } else if (auto *u = std::get_if<MergeUpdated>(&result)) {
    const WindowData &r = u->record;
    // The record can outlive its native window, as after cleanup_windows_only, so an update may
    // have to make the window again.
    if (native(r.window_id) == nullptr) {
      create_native_window(r, true);
      s.zorder_suppress_until_ms.store(0);
    }
    update_native_window(r, u->previous_state);
    nudge_off_unstreamed_monitor(r.window_id);
    refresh_shim_icon_for(r);
    // The menu is sent again only when the title, state or order changed; plain moves and resizes
    // do not cause it.
    if (r.title != u->previous_title || r.state != u->previous_state || r.z_order != u->previous_z_order)
      push_dock_menu_for_app(r.process_name);
    s.server_z_change(r.window_id, u->previous_z_order, r.z_order);
    if (r.z_order != u->previous_z_order) {
      ZUL_LOG_INFO(kSeamlessTarget, "z-order change: wid={} {}→{}, scheduling debounce", r.window_id,
                   u->previous_z_order, r.z_order);
      // The changed window is passed as the preferred one for this restack.
      schedule_z_order_apply(r.window_id);
    }
  } else if (auto *rm = std::get_if<MergeRemoved>(&result)) {
    close_native_window(rm->record);
    remove_window_from_shim(rm->record.window_id);
  }
}

void MacosPlatformHandler::create_native_window(const WindowData &record, bool hidden) {
  if (!main_thread_marker("create_native_window")) return;
  const LocalRect frame = server_to_macos_frame(record);
  const std::uint64_t id = record.window_id;
  NativeWindow nw;
  nw.window = std::make_shared<ZULSeamlessBorderlessWindow>(conn_id_);
  // The native window must be attached first, since the title, class and ordering calls below go
  // through it.
  nw.window->attach(platform_->create_window(WindowRole::Borderless, frame, nw.window.get()));
  nw.window->native->set_title(window_title(record));
  // Grouped with its application's shim (windows made again after a layout change too).
  if (auto shim = shims.find(record.process_name); shim != shims.end())
    nw.window->native->set_window_class(shim->second.names.bundle_identifier);
  nw.delegate = std::make_unique<ZULSeamlessWindowDelegate>(conn_id_);
  nw.window->set_delegate(nw.delegate.get());
  // From here has_window knows it, which the delayed steps require before they touch a window.
  conn_state_->track_window(nw.window.get(), id);
  if (record.state == kStateMinimized)
    nw.window->native->miniaturize();  // maps nothing: shown, it shows minimised
  else if (!hidden)
    nw.window->native->order_front();
  ZUL_LOG_INFO(kSeamlessTarget, "Created native window for wid:{}", id);
  nw.overlay = std::make_shared<ZULSeamlessResizeOverlay>(conn_id_);
  nw.overlay->attach(platform_->create_window(WindowRole::Overlay, overlay_frame_of(frame), nw.overlay.get()));
  nw.overlay->native->set_border(0.6, 0, 0, 0.01, 5);
  if (!hidden) {
    nw.overlay->native->order_front();
    nw.overlay->native->order_above(*nw.window->native);
  }
  // The overlay shares its window's id; the extra bit tells the two apart in the tracked table.
  conn_state_->track_window(nw.overlay.get(), id | kOverlayBit);
  // Both sides are raw pointers, so the entry must be erased whenever the window goes.
  overlay_by_window[nw.window.get()] = nw.overlay.get();
  if (!hidden && record.state != kStateMinimized) nw.overlay->native->order_above(*nw.window->native);
  auto it = native_windows.find(id);
  if (it != native_windows.end()) {
    // The replaced objects go: they must not stay in the tracked table.
    NativeWindow &old = it->second;
    conn_state_->untrack_window(old.window.get());
    overlay_by_window.erase(old.window.get());
    if (old.overlay) {
      conn_state_->untrack_window(old.overlay.get());
      old.overlay->native->order_out();
    }
    old.window->native->order_out();
    // The new pair is complete before it takes the old one's place; the assignment drops the old
    // objects, by now untracked and out of sight.
    it->second = std::move(nw);
  } else {
    native_windows.emplace(id, std::move(nw));
  }
}

void MacosPlatformHandler::update_native_window(const WindowData &record, std::uint32_t previous_state) {
  const std::uint64_t id = record.window_id;
  NativeWindow *nw = native(id);
  if (nw == nullptr) return;
  ConnState &s = *conn_state_;
  // During a drag the server holds the window at the off-screen place that the drag itself asked
  // for; following that would move the window away.
  if (s.drag_frozen.load() && s.drag_window_id.load() == id) return;
  const LocalRect f = server_to_macos_frame(record);
  // Raised just around set_frame, so code that runs inside that call can tell this move from one
  // made by the user.
  s.programmatic_move.store(true);
  ZUL_LOG_INFO(kSeamlessTarget, "Window {} setFrame: ({},{} {}x{}) from server ({},{} {}x{})", id, f.x, f.y, f.width,
               f.height, record.x, record.y, record.width, record.height);
  nw->window->native->set_frame(f);
  s.programmatic_move.store(false);
  if (nw->overlay) {
    // The overlay has its own frame, so it has to be moved and put above again with each change.
    nw->overlay->native->set_frame(overlay_frame_of(f));
    nw->overlay->native->order_above(*nw->window->native);
  }
  nw->window->native->set_title(window_title(record));
  // The steps below act on a change of state only. reapply_window_frames passes the current state
  // as the previous one and so stops here.
  if (record.state == previous_state) return;
  ZUL_LOG_INFO(kSeamlessTarget, "Window {} state: {} → {}", id, state_name(previous_state), state_name(record.state));
  if (record.state == kStateStandard || record.state == kStateMaximized) {
    // Taken out of the minimised state before it is made key.
    if (nw->window->native->is_miniaturized()) nw->window->native->deminiaturize();
    nw->window->native->make_key_and_order_front();
  } else if (record.state == kStateMinimized) {
    nw->window->native->miniaturize();
  }
}

void MacosPlatformHandler::close_native_window(const WindowData &record) {
  const std::uint64_t id = record.window_id;
  conn_state_->forget_promotion(id);
  nudge_targets.erase(id);
  auto it = native_windows.find(id);
  if (it != native_windows.end()) {
    // Moved into a local and erased first, so that code called while the window is hidden no
    // longer finds it through native(), yet the objects live to the end of the block.
    NativeWindow nw = std::move(it->second);
    native_windows.erase(it);
    // Untracked before it is hidden, so pending reveals and restacks treat it as gone.
    conn_state_->untrack_window(nw.window.get());
    if (nw.overlay) {
      conn_state_->untrack_window(nw.overlay.get());
      overlay_by_window.erase(nw.window.get());
      nw.overlay->native->order_out();
    }
    conn_state_->without_focus_command([&] { nw.window->native->order_out(); });
    // It may have had the keyboard: its keys' releases go elsewhere now.
    release_keys_when_keyboard_left(conn_state_);
  }
  window_icons.erase(id);
}

void MacosPlatformHandler::schedule_reveal() {
  // Takes a new number, which makes any reveal still waiting stale: windows created within 500 ms
  // of each other end up in one reveal.
  const std::uint32_t gen = conn_state_->window_generation.fetch_add(1) + 1;
  std::vector<RevealEntry> list;
  for (auto &[id, nw] : native_windows) {
    auto r = window_manager.windows.find(id);
    if (r == window_manager.windows.end()) continue;
    list.push_back({id, r->second.z_order, nw.window, nw.overlay});
  }
  // A higher z_order lies further back. Orders 0, 2 and 1 are shown as 2, 1, 0, so the window with
  // 0 comes last, on top and with the keyboard.
  std::stable_sort(list.begin(), list.end(), [](const RevealEntry &a, const RevealEntry &b) { return a.z_order > b.z_order; });
  after_ms(500, [state = conn_state_, list, gen] { handler_start_reveal(state, list, gen); });
}

void MacosPlatformHandler::make_key_for_server(std::uint64_t id) {
  NativeWindow *nw = native(id);
  if (nw == nullptr) return;
  // Read first: making the window key makes the viewer's window the active
  // one on X11 at once, which would hide that the viewer was inactive.
  const bool was_active = main_thread_marker("make_key_for_server") && platform_->application_active();
  conn_state_->without_focus_command([&] {
    nw->window->native->make_key_and_order_front();
    handler_place_overlay(nw->window.get(), nw->overlay.get());
  });
  // Recorded only when the viewer was not the active application before this call.
  if (!was_active) conn_state_->note_server_key(id);
}

// ---- geometry and layout ----

void MacosPlatformHandler::set_head_size(std::uint32_t width, std::uint32_t height) {
  ZUL_LOG_INFO(kSeamlessTarget, "set_head_size: {}x{}", width, height);
  // Used as the size of the whole picture when no head is matched, and as the base of the
  // off-screen drag target.
  head_size = {width, height};
}

void MacosPlatformHandler::set_server_layout(const std::vector<HeadRecord> &heads) {
  // Screens can be listed on the main thread only; elsewhere the layout from the last call is used
  // again.
  if (main_thread_marker("rebuild_display_mapping")) {
    std::vector<ScreenSnapshot> screens = platform_->screens();
    set_screen_snapshot(screens);
    ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: screen snapshot updated ({} screens)", screens.size());
    // This also forgets which screens were matched; the pairing below sets that anew.
    server_layout.clear();
    for (const ScreenSnapshot &sc : screens) server_layout.push_back(display_info_of(sc));
    ZUL_LOG_INFO(kSeamlessTarget, "rebuild_display_mapping: {} screens enumerated", server_layout.size());
    for (const DisplayInfo &d : server_layout)
      ZUL_LOG_INFO(kSeamlessTarget, "  {} — mac({},{} {}x{}) visible(+{},+{} {}x{})",
                   zul::sanitize::sanitize_log(d.label), d.frame_x, d.frame_y, d.frame_width, d.frame_height,
                   d.visible_dx, d.visible_dy, d.visible_width, d.visible_height);
  }
  // With nothing to pair, the streamed heads already held by the connection stay as they were.
  if (heads.empty() || server_layout.empty()) return;
  for (const auto &[head, screen] : pair_screens_with_heads(server_layout, heads)) {
    const DisplayInfo &d = server_layout[screen];
    ZUL_LOG_INFO(kSeamlessTarget,
                 "set_server_layout: head[{}] '{}' → screen[{}] '{}' (server {},{} {}x{} {}dpi, mac {},{} {}x{})", head,
                 zul::sanitize::sanitize_log(heads[head].name), screen, zul::sanitize::sanitize_log(d.label),
                 d.server_x, d.server_y, d.server_width, d.server_height, d.dpi, d.frame_x, d.frame_y, d.frame_width,
                 d.frame_height);
  }
  auto streamed = streamed_heads_of(server_layout);
  // Counted now, because the list is moved away before the log line.
  const std::size_t matched = streamed.size();
  conn_state_->set_streamed_heads(std::move(streamed));
  ZUL_LOG_INFO(kSeamlessTarget, "set_server_layout: display map updated with {} matched of {} screens ({} heads)",
               matched, server_layout.size(), heads.size());
}

// Positions in this list count matched screens only, not entries of server_layout. If the first of
// three screens is unmatched, index 1 here is server_layout[2]; streamed_head turns such an index
// back into its screen.
std::vector<ServerRect> MacosPlatformHandler::streamed_server_rects() const {
  std::vector<ServerRect> out;
  for (const DisplayInfo &d : server_layout)
    if (d.matched) out.push_back({d.server_x, d.server_y, d.server_width, d.server_height});
  return out;
}

const DisplayInfo *MacosPlatformHandler::streamed_head(std::size_t index) const {
  for (const DisplayInfo &d : server_layout)
    if (d.matched && index-- == 0) return &d;
  return nullptr;
}

namespace {

// Scales a server rectangle into the screen's visible area and flips y. With a 3840x2160 head
// shown in a visible area of 1920x1080 at 0,0, the window 100,200 800x600 becomes 400x300 at x 50,
// y 1080 - 100 - 300 = 680. A head of zero size counts as scale 1, which avoids the division.
LocalRect handler_map_onto(const DisplayInfo &d, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  const double sx = d.server_width == 0 ? 1.0 : d.visible_width / d.server_width;
  const double sy = d.server_height == 0 ? 1.0 : d.visible_height / d.server_height;
  const double lw = w * sx, lh = h * sy;
  const double lx = d.frame_x + d.visible_dx + (static_cast<double>(x) - d.server_x) * sx;
  const double ly = d.frame_y + d.visible_dy + d.visible_height - (static_cast<double>(y) - d.server_y) * sy - lh;
  return {lx, ly, lw, lh};
}

}  // namespace

// Tries the streamed head under the window's centre, then the nearest one, and last a plain flip
// against the first screen. Only the drawn place changes here; nudge_off_unstreamed_monitor asks
// the server to move the window itself.
LocalRect MacosPlatformHandler::server_to_macos_frame(const WindowData &r) {
  const auto rects = streamed_server_rects();
  if (!rects.empty()) {
    if (auto i = geometry::find_display_for_window(r.x, r.y, r.width, r.height, rects))
      return handler_map_onto(*streamed_head(*i), r.x, r.y, r.width, r.height);
    // A window further out than this is not pulled onto a head; it goes through the plain flip
    // below.
    if (r.x >= -15999 && r.y >= -15999) {
      if (auto n = geometry::nearest_display_clamped(r.x, r.y, r.width, r.height, rects)) {
        // The index came from the same list of matched screens, so streamed_head finds an entry.
        const DisplayInfo &d = *streamed_head(n->index);
        ZUL_LOG_WARN(kSeamlessTarget,
                     "Window {} at server ({},{} {}x{}) is on no streamed display — bouncing onto '{}' at server ({},{})",
                     r.window_id, r.x, r.y, r.width, r.height, zul::sanitize::sanitize_log(d.label), n->x, n->y);
        return handler_map_onto(d, n->x, n->y, r.width, r.height);
      }
    }
  }
  double height = 1080;
  if (main_thread_marker("server_to_macos_frame fallback")) {
    const auto screens = platform_->screens();
    if (!screens.empty()) height = screens.front().frame.height;
  }
  // Unscaled, y flipped: on a screen 1080 high, a window at y 200 and 600 high goes to 1080 - 200
  // - 600 = 280.
  return {static_cast<double>(r.x), height - r.y - static_cast<double>(r.height), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

void MacosPlatformHandler::nudge_off_unstreamed_monitor(std::uint64_t id) {
  ConnState &s = *conn_state_;
  // The dragged window is off-screen because the drag put it there, so it must not be called back.
  if (s.drag_frozen.load() && s.drag_window_id.load() == id) return;
  auto it = window_manager.windows.find(id);
  if (it == window_manager.windows.end()) return;
  const WindowData &r = it->second;
  const auto rects = streamed_server_rects();
  std::optional<geometry::NearestHead> n;
  if (r.state != kStateMinimized && r.x >= -15999 && r.y >= -15999 && !rects.empty() &&
      !geometry::find_display_for_window(r.x, r.y, r.width, r.height, rects))
    n = geometry::nearest_display_clamped(r.x, r.y, r.width, r.height, rects);
  // Nothing to correct, or no longer. Forgetting the target lets a later stray to the same place
  // send a new request.
  if (!n) {
    nudge_targets.erase(id);
    return;
  }
  auto t = nudge_targets.find(id);
  // The same move was already asked for. Updates can arrive before the server acts, and each would
  // otherwise send the request again.
  if (t != nudge_targets.end() && t->second == std::make_pair(n->x, n->y)) return;
  s.send_rect_command(kWindowRect, id, n->x, n->y, r.width, r.height);
  nudge_targets[id] = {n->x, n->y};
  ZUL_LOG_WARN(kSeamlessTarget,
               "Window {} on unstreamed monitor — requesting server move onto a streamed display at server ({},{})", id,
               n->x, n->y);
}

void MacosPlatformHandler::reapply_window_frames() {
  // Works on copies, so no iterator into the window table is held while the calls below run.
  std::vector<WindowData> all;
  for (auto &[id, r] : window_manager.windows) all.push_back(r);
  for (const WindowData &r : all) {
    if (r.width == 0 || r.height == 0) continue;
    // With equal states just the frame, overlay and title are renewed; no window is raised or
    // minimised.
    update_native_window(r, r.state);
    nudge_off_unstreamed_monitor(r.window_id);
  }
}

void MacosPlatformHandler::recreate_windows_after_display_change() {
  std::vector<WindowData> all;
  for (auto &[id, r] : window_manager.windows) all.push_back(r);
  ZUL_LOG_INFO(kSeamlessTarget, "Recreating {} windows after display reconfiguration", all.size());
  for (const WindowData &r : all) {
    if (r.width == 0 || r.height == 0) continue;
    create_native_window(r);
    nudge_off_unstreamed_monitor(r.window_id);
  }
  // Cancels a reveal still waiting: its list points to windows from before the change.
  conn_state_->window_generation.fetch_add(1);
}

void MacosPlatformHandler::after_layout_change() {
  // Records without native windows are what cleanup_windows_only leaves behind, so they are built
  // again; otherwise the existing windows are just moved.
  const bool recreate = !window_manager.windows.empty() && native_windows.empty();
  ZUL_LOG_INFO(kSeamlessTarget, "Post set_server_layout: needs_recreation={} native_windows={} state_windows={}",
               recreate, native_windows.size(), window_manager.windows.size());
  if (recreate)
    recreate_windows_after_display_change();
  else
    reapply_window_frames();
}

// ---- z-order ----

void MacosPlatformHandler::schedule_z_order_apply(std::optional<std::uint64_t> preferred) {
  // Each call makes the earlier ones stale, so three changes within 16 ms lead to one restack,
  // with the last call's preferred window.
  const std::uint64_t g = conn_state_->zorder_generation.fetch_add(1) + 1;
  after_ms(16, [state = conn_state_, g, preferred] { handler_z_check(state, g, preferred); });
}

void MacosPlatformHandler::apply_z_order(std::optional<std::uint64_t> preferred) {
  // Records without a native window are left out, as there is nothing to raise.
  const auto entries =
      stack_entries(window_manager.windows, [this](std::uint64_t id) { return native_windows.contains(id); });
  if (!preferred && !entries.empty())
    preferred = most_recently_promoted(entries, [this](std::uint64_t id) { return conn_state_->promotion_seq_of(id); });
  // Holds raw pointers, which is sound because the list is used up before this method returns.
  std::vector<RestackEntry> list;
  for (const StackEntry &e : sort_by_z_order(entries, preferred))
    if (NativeWindow *nw = native(e.window_id))
      list.push_back({e.window_id, nw->window.get(), e.z_order, nw->overlay.get()});
  ZUL_LOG_INFO(kSeamlessTarget, "z-order apply: reordering {} windows", list.size());
  for (const RestackEntry &e : list) ZUL_LOG_INFO(kSeamlessTarget, "  wid={} server_z={}", e.window_id, e.z_order);
  reorder_window_ptrs(*conn_state_, list);
}

// Each raise puts a window on top of the ones before it, so the last entry ends in front.
void reorder_window_ptrs(ConnState &state, const std::vector<RestackEntry> &list) {
  for (const RestackEntry &e : list) {
    // The dragged window was taken off the screen; raising it would show it again beside its
    // wireframe.
    if (e.window_id == state.drag_window_id.load()) continue;
    // has_window compares the address alone and must come first, since the second test follows the
    // pointer.
    if (!state.has_window(e.window) || !e.window->native) continue;
    e.window->native->order_front();
    handler_place_overlay(e.window, e.overlay);
  }
}

// ---- rendering ----

void MacosPlatformHandler::set_render_system(void *render_system, std::shared_ptr<void> keep) {
  // The same system again keeps the renderer and its swap chains.
  if (render_system == render_system_) return;
  render_system_keep_ = std::move(keep);
  if (renderer_) {
    // The chains are freed through the renderer, so this has to come before its reset.
    // render_frame asks for a new renderer when it next needs one.
    free_swap_chains();
    renderer_.reset();
  }
  render_system_ = render_system;
}

void MacosPlatformHandler::free_swap_chains() {
  if (renderer_ && !head_swap_chains.empty()) renderer_->free_swap_chains();
  head_swap_chains.clear();
}

namespace {

std::atomic<bool> handler_no_surfaces_warned{false};

// One head's finished image. token_held stays true until the chain's token is given back, which
// must happen once for each image drawn.
struct DrawnHead {
  std::size_t chain;
  std::size_t surface;
  ServerRect rect;
  bool token_held;
};

}  // namespace

// Draws each matched head into its own swap chain, then points every window at the surface of the
// head that holds its centre. A frame that cannot be drawn leaves the windows with what they
// showed before.
void MacosPlatformHandler::render_frame() {
  if (render_system_ == nullptr || native_windows.empty()) {
    warn_once("render_frame: no render system or no windows", [&] {
      return fmt::format("render_system_null={} windows={}", render_system_ == nullptr, native_windows.size());
    });
    return;
  }
  const auto [hw, hh] = head_size;
  if (hw == 0 || hh == 0) {
    warn_once("render_frame: head size not set", [&] { return fmt::format("{}x{}", hw, hh); });
    return;
  }
  ConnState &s = *conn_state_;
  if (s.resize_active.load()) {
    warn_once("render_frame: live resizing", [] { return std::string("skipped"); });
    return;
  }
  if (!renderer_) renderer_ = platform_->renderer_for(render_system_);
  if (!renderer_) {
    warn_once("render_frame: freeze gave no context/renderer",
              [] { return std::string("context_null=true renderer_null=true"); });
    return;
  }
  FrameRenderer &r = *renderer_;
  const FrameRenderer::Begin b = r.begin();
  if (!b.context || !b.renderer) {
    warn_once("render_frame: freeze gave no context/renderer",
              [&] { return fmt::format("context_null={} renderer_null={}", !b.context, !b.renderer); });
    // Every way out after begin has to call end. Its argument is false where the context was not
    // bound and true once it was.
    r.end(false);
    return;
  }
  if (!b.bound) {
    warn_once("render_frame: context bind failed", [] { return std::string("bind returned 0"); });
    r.end(false);
    return;
  }
  if (!b.complete) {
    warn_once("render_frame: renderer not complete", [] { return std::string("is_complete returned 0"); });
    r.end(true);
    return;
  }
  std::vector<std::size_t> matched;
  for (std::size_t i = 0; i < server_layout.size(); ++i)
    if (server_layout[i].matched) matched.push_back(i);
  // One chain per matched head, and at least one for the picture without heads. Chains are kept
  // between frames, and a failed creation is tried again at the next frame.
  while (head_swap_chains.size() < std::max<std::size_t>(matched.size(), 1)) {
    auto c = r.new_swap_chain();
    if (!c) break;
    head_swap_chains.push_back(c);
  }
  std::vector<DrawnHead> kept;
  // With no matched head, the whole picture of head_size is drawn into the first chain.
  if (matched.empty()) {
    if (head_swap_chains.empty() || !head_swap_chains[0] || !r.begin_image(*head_swap_chains[0], hw, hh)) {
      r.end(true);
      return;
    }
    const std::size_t chain = *head_swap_chains[0];
    const FrameRenderer::Drawn d = r.draw(chain, {0, 0, hw, hh});
    r.end(true);
    // A token can come without a surface; it is returned here because no window will use it.
    if (d.token && !d.surface) r.release_token(chain);
    if (!d.token || !d.surface) return;
    kept.push_back({chain, *d.surface, {0, 0, hw, hh}, true});
  } else {
    for (std::size_t i = 0; i < matched.size(); ++i) {
      if (i >= head_swap_chains.size()) {
        warn_once("head loop: fewer swap chains than heads",
                  [&] { return fmt::format("slot={} chains={}", i, head_swap_chains.size()); });
        break;
      }
      if (!head_swap_chains[i]) {
        warn_once("head loop: null swap chain", [&] { return fmt::format("slot={}", i); });
        // A head that fails is skipped, and the others are still drawn.
        continue;
      }
      const std::size_t chain = *head_swap_chains[i];
      const DisplayInfo &h = server_layout[matched[i]];
      if (!r.begin_image(chain, h.server_width, h.server_height)) {
        warn_once("head loop: begin_draw failed", [&] { return fmt::format("slot={}", i); });
        continue;
      }
      const ServerRect rect{h.server_x, h.server_y, h.server_width, h.server_height};
      const FrameRenderer::Drawn d = r.draw(chain, rect);
      if (!d.token || !d.surface) {
        warn_once("head loop: draw produced no surface",
                  [&] { return fmt::format("got={} surface_null={}", d.token, !d.surface); });
        if (d.token) r.release_token(chain);
        continue;
      }
      kept.push_back({chain, *d.surface, rect, true});
    }
    r.end(true);
    if (kept.empty()) {
      if (!handler_no_surfaces_warned.exchange(true))
        ZUL_LOG_WARN(kSeamlessTarget,
                     "SEAMLESS: no head surfaces produced ({} matched heads, {} swap chains) — windows will stay blank",
                     matched.size(), head_swap_chains.size());
      return;
    }
  }
  // The single picture covers everything, so in that case windows use it wherever their centre
  // lies.
  const bool single = matched.empty();
  for (auto &[id, nw] : native_windows) {
    auto rec = window_manager.windows.find(id);
    if (rec == window_manager.windows.end()) continue;
    const WindowData &w = rec->second;
    if (w.width == 0 || w.height == 0 || !nw.window->native) continue;
    // The dragged window's surface is hidden and its record may already be off-screen, so its
    // contents are left alone.
    if (s.drag_frozen.load() && s.drag_window_id.load() == id) continue;
    DrawnHead *head = nullptr;
    // Computed in doubles, so odd sizes keep their half: x 100 and width 101 give 150.5.
    const double cx = w.x + w.width * 0.5, cy = w.y + w.height * 0.5;
    for (DrawnHead &k : kept) {
      if (single || (k.rect.x <= cx && cx < static_cast<double>(k.rect.x) + k.rect.width && k.rect.y <= cy &&
                     cy < static_cast<double>(k.rect.y) + k.rect.height)) {
        head = &k;
        break;
      }
    }
    if (head == nullptr) {
      warn_once("window outside every head",
                [&] { return fmt::format("wid={} centre=({},{}) heads={}", id, cx, cy, kept.size()); });
      continue;
    }
    // A scale of zero or less is not usable and is replaced by 2.
    const double scale = nw.window->native->backing_scale();
    nw.window->native->set_surface_contents(head->surface, contents_rect(w, head->rect), scale > 0 ? scale : 2.0);
    // The first window to receive the surface gives the token back; later windows on the same head
    // share the surface and must not release it again.
    if (head->token_held) {
      r.release_token(head->chain);
      head->token_held = false;
    }
  }
  // Heads that no window lies on still hold their tokens, and these are returned here.
  for (DrawnHead &k : kept)
    if (k.token_held) r.release_token(k.chain);
}

// ---- commands and clean-ups ----

void MacosPlatformHandler::handle_seamless_command(std::uint32_t command, std::uint64_t id) {
  NativeWindow *nw = native(id);
  if (nw == nullptr) return;
  ConnState &s = *conn_state_;
  switch (command) {
    case kServerDragMove: {
      // The command can arrive after the button was let go. Freezing the window then would start a
      // drag with no release left to end it.
      if (!s.mouse_down.load()) {
        ZUL_LOG_INFO(kSeamlessTarget, "Window {} server command: DragMove — IGNORED (mouse already up)", id);
        return;
      }
      ZUL_LOG_INFO(kSeamlessTarget, "Window {} server command: DragMove — freezing + wireframe", id);
      // The id is stored before the frozen flag. Other code tests the flag first, so once it sees
      // the flag it also sees the right id.
      s.drag_window_id.store(id);
      s.drag_frozen.store(true);
      // Read before the window is taken off the screen, so the wireframe starts exactly where the
      // window was.
      const LocalRect f = nw->window->native->frame();
      std::shared_ptr<PlatformWindow> wire = platform_->create_window(WindowRole::Wireframe, f, nullptr);
      wire->set_border(0, 0, 0, 1, 4);
      // A wireframe left from an earlier drag is hidden, so one at most stays visible.
      if (auto old = std::static_pointer_cast<PlatformWindow>(s.exchange_wireframe(wire))) old->order_out();
      ZUL_LOG_INFO(kSeamlessTarget, "DRAG wireframe: created overlay ({},{} {}x{})", f.x, f.y, f.width, f.height);
      wire->order_front();
      s.wireframe_shown.store(true);
      nw->window->native->set_surface_hidden(true);
      nw->window->native->order_out();
      if (nw->overlay) nw->overlay->native->order_out();
      const auto [x, y] = drag_offscreen_target(head_size.first, head_size.second);
      // Used only if the window has no record; otherwise its own size is kept, so the request
      // moves it without resizing.
      std::uint32_t w = 800, h = 600;
      if (auto r = window_manager.windows.find(id); r != window_manager.windows.end()) {
        w = r->second.width;
        h = r->second.height;
      }
      // The release goes out before the rectangle, so the server is told the button is up before
      // it is asked to move the window.
      s.mouse_sender.with(MouseEventType::Release, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1);
      s.send_rect_command(kWindowRect, id, x, y, w, h);
      ZUL_LOG_INFO(kSeamlessTarget, "DRAG off-screen: ButtonRelease + WINDOW_RECT ({},{} {}x{})", x, y, w, h);
      // Held weakly: the window may be closed within the two seconds, and the check then finds it
      // gone.
      after_ms(2000, [state = conn_state_, weak = std::weak_ptr(nw->window)] { handler_drag_safety(state, weak); });
      return;
    }
    case kServerMinimize:
      ZUL_LOG_INFO(kSeamlessTarget, "Window {} server command: Minimize", id);
      nw->window->native->miniaturize();
      return;
    case kServerMaximize:
      ZUL_LOG_INFO(kSeamlessTarget, "Window {} server command: Maximize", id);
      // Shows and focuses the window without setting a frame; frames come from the window records
      // through update_native_window.
      make_key_for_server(id);
      return;
    case kServerRestore:
      ZUL_LOG_INFO(kSeamlessTarget, "Window {} server command: Restore", id);
      make_key_for_server(id);
      return;
    default: return;
  }
}

// Untracks and hides every pair but leaves the records in window_manager, which
// after_layout_change relies on to build the windows again.
void MacosPlatformHandler::drain_native_windows() {
  for (auto &[id, nw] : native_windows) {
    conn_state_->untrack_window(nw.window.get());
    if (nw.overlay) {
      conn_state_->untrack_window(nw.overlay.get());
      overlay_by_window.erase(nw.window.get());
      if (nw.overlay->native) nw.overlay->native->order_out();
    }
    if (nw.window->native) nw.window->native->order_out();
  }
  native_windows.clear();
}

void MacosPlatformHandler::reset_input() {
  ConnState &s = *conn_state_;
  handler_drop_wireframe(s);
  s.reset_drag_flags();
  s.resize_active.store(false);
  s.resize_edges.store(0);
}

// Leaves the handler as if no window had ever arrived. The swap chains go while the renderer still
// exists, and the renderer goes before the render system it was made for.
void MacosPlatformHandler::cleanup_all() {
  reset_input();
  ZUL_LOG_INFO(kSeamlessTarget, "Cleaning up all seamless windows and shims");
  cleanup_shims();
  conn_state_->exchange_screen_observer(nullptr);
  drain_native_windows();
  free_swap_chains();
  renderer_.reset();
  window_manager.clear();
  render_system_ = nullptr;
  render_system_keep_.reset();
  // The next window created starts a fresh reveal instead of being shown at once.
  conn_state_->revealed.store(false);
  // A waiting reveal carries 1 or more, so it does not match the 0 set here.
  conn_state_->window_generation.store(0);
  conn_state_->clear_promotions();
  hidden_app_windows.clear();
  nudge_targets.clear();
  window_icons.clear();
}

// Drops the windows and swap chains but keeps the records, the renderer and the revealed flag, so
// the windows can be rebuilt once the new layout is known.
void MacosPlatformHandler::cleanup_windows_only() {
  if (native_windows.empty()) return;
  ZUL_LOG_INFO(kSeamlessTarget, "Cleaning up seamless windows for display reconfiguration");
  drain_native_windows();
  free_swap_chains();
  conn_state_->window_generation.store(0);
  conn_state_->clear_promotions();
  nudge_targets.clear();
}

}  // namespace zul::seamless
