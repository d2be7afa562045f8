// What the shims' events and the application actions do to the mirrored
// windows of one remote application: its window menu, hiding all of its
// windows, showing them again in the server's order, and focusing the one
// a shim's menu chose.
#include <algorithm>

#include <fmt/format.h>

#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>

namespace zul::seamless {

namespace {

std::string events_filtered(const std::string &key) { return zul::sanitize::sanitize_log(key); }

std::string events_optional(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

struct EventsMenuEntry {
  std::uint64_t window_id;
  std::string title;
  std::uint32_t z_order;
  std::uint64_t seq;
  bool minimized;
};

void events_overlay_above(NativeWindow &nw) {
  if (nw.overlay) nw.overlay->native->order_above(*nw.window->native);
}

}  // namespace

ShimProcess *MacosPlatformHandler::shim_of_pid(std::uint64_t pid) {
  const auto want = static_cast<std::int32_t>(pid);
  for (auto &[key, shim] : shims)
    if (shim.child && shim.child->pid() == want) return &shim;
  return nullptr;
}

ShimProcess *MacosPlatformHandler::shim_of_window(std::uint64_t id) {
  for (auto &[key, shim] : shims)
    if (std::find(shim.window_ids.begin(), shim.window_ids.end(), id) != shim.window_ids.end()) return &shim;
  return nullptr;
}

void MacosPlatformHandler::push_dock_menu_for_app(const std::string &key) {
  auto shim = shims.find(key);
  auto token = shim_children.find(key);
  if (shim == shims.end() || token == shim_children.end()) return;
  std::vector<EventsMenuEntry> entries;
  for (std::uint64_t id : shim->second.window_ids) {
    auto r = window_manager.windows.find(id);
    if (r == window_manager.windows.end()) continue;
    entries.push_back({id, r->second.title, r->second.z_order, conn_state_->promotion_seq_of(id),
                       r->second.state == kStateMinimized});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const EventsMenuEntry &a, const EventsMenuEntry &b) {
    if (a.z_order != b.z_order) return a.z_order < b.z_order;
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.window_id < b.window_id;
  });
  std::optional<std::uint64_t> active;
  std::uint64_t best = 0;
  for (const auto &e : entries)
    if (!e.minimized && (!active || e.seq >= best)) {
      active = e.window_id;
      best = e.seq;
    }
  ZUL_LOG_INFO(kSeamlessTarget, "push_dock_menu_for_app: '{}' ({} items, active={})", events_filtered(key),
               entries.size(), events_optional(active));
  std::vector<WindowMenuItem> items;
  for (const auto &e : entries) items.push_back({e.window_id, e.title, e.minimized});
  broker_sender.send_set_window_menu(token->second, items, active);
}

void MacosPlatformHandler::hide_app_windows(const std::string &key) {
  auto shim = shims.find(key);
  if (shim == shims.end()) return;
  const std::vector<std::uint64_t> ids = shim->second.window_ids;
  ZUL_LOG_INFO(kSeamlessTarget, "hide_app_windows: hiding {} windows for '{}'", ids.size(), events_filtered(key));
  std::vector<StackEntry> saved;
  for (std::uint64_t id : ids)
    if (auto r = window_manager.windows.find(id); r != window_manager.windows.end()) saved.push_back({id, r->second.z_order});
  hidden_app_windows[key] = std::move(saved);
  conn_state_->without_focus_command([&] {
    for (std::uint64_t id : ids)
      if (NativeWindow *nw = native(id)) {
        nw->window->native->order_out();
        if (nw->overlay) nw->overlay->native->order_out();
      }
  });
  for (std::uint64_t id : ids) conn_state_->send_command(kWindowMinimize, id);
  for (std::uint64_t id : ids)
    if (auto r = window_manager.windows.find(id); r != window_manager.windows.end()) r->second.state = kStateMinimized;
}

void MacosPlatformHandler::hide_windows_for_window_id(std::uint64_t id) {
  if (ShimProcess *shim = shim_of_window(id)) {
    const std::string key = shim->app_key;
    hide_app_windows(key);
    return;
  }
  // No shim stands for the application (none could be started here): its
  // windows are those of the same process name, hidden the same way.
  auto it = window_manager.windows.find(id);
  if (it == window_manager.windows.end()) return;
  const std::string app = it->second.process_name;
  std::vector<StackEntry> hidden;
  for (auto &[wid, r] : window_manager.windows)
    if (r.process_name == app) hidden.push_back({wid, r.z_order});
  std::sort(hidden.begin(), hidden.end(), [](const StackEntry &a, const StackEntry &b) { return a.window_id < b.window_id; });
  ZUL_LOG_INFO(kSeamlessTarget, "hide_app_windows: hiding {} windows for '{}'", hidden.size(), events_filtered(app));
  conn_state_->without_focus_command([&] {
    for (const StackEntry &e : hidden)
      if (NativeWindow *nw = native(e.window_id)) {
        nw->window->native->order_out();
        if (nw->overlay) nw->overlay->native->order_out();
      }
  });
  for (const StackEntry &e : hidden) {
    conn_state_->send_command(kWindowMinimize, e.window_id);
    window_manager.windows[e.window_id].state = kStateMinimized;
  }
  hidden_app_windows[app] = std::move(hidden);
}

void MacosPlatformHandler::activate_and_raise_window(std::uint64_t id) {
  if (!main_thread_marker("activate_and_raise_window")) return;
  platform_->activate_application();
  NativeWindow *nw = native(id);
  if (nw == nullptr) return;
  ConnState &s = *conn_state_;
  auto r = window_manager.windows.find(id);
  if (r != window_manager.windows.end() && r->second.state == kStateMinimized) {
    ZUL_LOG_INFO(kSeamlessTarget, "  wid={} is minimized — sending RESTORE", id);
    if (nw->window->native->is_miniaturized()) s.without_focus_command([&] { nw->window->native->deminiaturize(); });
    s.send_command(kWindowRestore, id);
    s.send_command(kWindowSetForeground, id);
    return;
  }
  s.without_focus_command([&] {
    nw->window->native->make_key_and_order_front();
    events_overlay_above(*nw);
  });
  s.send_command(kWindowSetForeground, id);
}

void MacosPlatformHandler::handle_shim_event(const std::string &name, std::uint64_t value, std::uint64_t pid) {
  if (name == "hide") {
    if (ShimProcess *shim = shim_of_pid(value)) {
      const std::string key = shim->app_key;
      hide_app_windows(key);
    }
  } else if (name == "cmd_h") {
    hide_windows_for_window_id(value);
  } else if (name == "shim_ready") {
    if (ShimProcess *shim = shim_of_pid(value)) {
      const std::string key = shim->app_key;
      push_dock_menu_for_app(key);
    } else {
      ZUL_LOG_WARN(kSeamlessTarget, "refresh_dock_menu_for_pid: no shim found for pid={}", value);
    }
  } else if (name == "activated" || name == "menu_show_all") {
    if (conn_state_->revealed.load()) show_windows_for_shim_pid(value);
  } else if (name == "menu_item_selected") {
    focus_window_by_id(value, pid);
  }
}

void MacosPlatformHandler::show_windows_for_shim_pid(std::uint64_t pid) {
  ShimProcess *shim = shim_of_pid(pid);
  if (shim == nullptr) {
    ZUL_LOG_WARN(kSeamlessTarget, "show_windows_for_shim_pid: no shim found for pid={}", pid);
    return;
  }
  const std::string key = shim->app_key;
  ConnState &s = *conn_state_;
  ZUL_LOG_INFO(kSeamlessTarget, "show_windows_for_shim_pid: showing {} windows for '{}' (pid={})",
               shim->window_ids.size(), events_filtered(key), pid);
  const bool old_suppressed = s.focus_command_suppressed.exchange(true);
  if (main_thread_marker("show_windows_for_shim_pid")) platform_->activate_application();
  std::vector<StackEntry> list;
  if (auto h = hidden_app_windows.find(key); h != hidden_app_windows.end()) {
    list = std::move(h->second);
    hidden_app_windows.erase(h);
  } else {
    for (std::uint64_t id : shim->window_ids)
      if (auto r = window_manager.windows.find(id); r != window_manager.windows.end()) list.push_back({id, r->second.z_order});
  }
  std::stable_sort(list.begin(), list.end(), [](const StackEntry &a, const StackEntry &b) {
    if (a.z_order != b.z_order) return a.z_order > b.z_order;
    return a.window_id > b.window_id;
  });
  const std::optional<std::uint64_t> top = list.empty() ? std::nullopt : std::optional(list.back().window_id);
  auto in_list = [&](std::uint64_t id) {
    return std::any_of(list.begin(), list.end(), [id](const StackEntry &e) { return e.window_id == id; });
  };
  for (const StackEntry &e : list)
    if (NativeWindow *nw = native(e.window_id); nw && nw->window->native->is_miniaturized())
      nw->window->native->deminiaturize();
  // The stacking list: shown windows of any application, this one's hidden ones too.
  std::vector<StackEntry> pairs;
  for (auto &[id, r] : window_manager.windows)
    if (native(id) && r.width > 0 && r.height > 0 && (r.state != kStateMinimized || in_list(id)))
      pairs.push_back({id, r.z_order});
  std::sort(pairs.begin(), pairs.end(), [](const StackEntry &a, const StackEntry &b) { return a.window_id < b.window_id; });
  const std::vector<StackEntry> order = sort_by_z_order(pairs, top);
  std::vector<RestackEntry> stack;
  std::vector<std::pair<std::weak_ptr<ZULSeamlessBorderlessWindow>, std::weak_ptr<ZULSeamlessResizeOverlay>>> held;
  for (const StackEntry &e : order) {
    NativeWindow *nw = native(e.window_id);
    stack.push_back({e.window_id, nw->window.get(), e.z_order, nw->overlay.get()});
    held.emplace_back(nw->window, nw->overlay);
  }
  reorder_window_ptrs(s, stack);
  const bool top_in_stack = top && std::any_of(stack.begin(), stack.end(), [&](const RestackEntry &e) {
                              return e.window_id == *top;
                            });
  if (top) {
    if (top_in_stack) {
      NativeWindow *nw = native(*top);
      nw->window->native->make_key_and_order_front();
      events_overlay_above(*nw);
    }
    s.bump_promotion_seq(*top);
  }
  s.focus_command_suppressed.store(old_suppressed);
  // Once more after the activation has settled.
  after_ms(50, [state = conn_state_, held, ids = stack, top, top_in_stack] {
    std::vector<RestackEntry> again;
    std::shared_ptr<ZULSeamlessBorderlessWindow> top_window;
    std::shared_ptr<ZULSeamlessResizeOverlay> top_overlay;
    std::vector<std::shared_ptr<void>> keep;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto w = held[i].first.lock();
      auto o = held[i].second.lock();
      if (!w) continue;
      keep.push_back(w);
      if (o) keep.push_back(o);
      again.push_back({ids[i].window_id, w.get(), ids[i].z_order, o.get()});
      if (top && ids[i].window_id == *top) {
        top_window = w;
        top_overlay = o;
      }
    }
    state->without_focus_command([&] {
      reorder_window_ptrs(*state, again);
      if (top_in_stack && top_window && state->has_window(top_window.get())) {
        top_window->native->make_key_and_order_front();
        if (top_overlay) top_overlay->native->order_above(*top_window->native);
      }
    });
  });
  s.zorder_suppress_until_ms.store(now_ms() + 1000);
  for (const StackEntry &e : list)
    if (auto r = window_manager.windows.find(e.window_id); r != window_manager.windows.end() && r->second.state == kStateMinimized)
      s.send_command(kWindowRestore, e.window_id);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint64_t id = list[i].window_id;
    if (i == 0)
      s.send_command(kWindowSetForeground, id);
    else
      after_ms(i * 75, [state = conn_state_, id] { state->send_command(kWindowSetForeground, id); });
  }
  push_dock_menu_for_app(key);
}

void MacosPlatformHandler::focus_window_by_id(std::uint64_t w, std::uint64_t sender) {
  ShimProcess *shim = shim_of_window(w);
  if (shim == nullptr) {
    ZUL_LOG_WARN(kSeamlessTarget, "focus_window_by_id: no shim owns window_id={}", w);
    return;
  }
  const std::uint64_t owner = shim->child ? static_cast<std::uint64_t>(shim->child->pid()) : 0;
  if (sender != owner) {
    ZUL_LOG_WARN(kSeamlessTarget, "focus_window_by_id: rejecting window_id={} — sender pid {} does not own it (owner pid {})",
                 w, sender, owner);
    return;
  }
  const std::string key = shim->app_key;
  const std::vector<std::uint64_t> ids = shim->window_ids;
  ConnState &s = *conn_state_;
  ZUL_LOG_INFO(kSeamlessTarget, "focus_window_by_id: window_id={} app='{}' (shim has {} windows)", w,
               events_filtered(key), ids.size());
  const std::uint64_t seq = s.promotion_seq_of(w);
  std::uint64_t others = 0;
  for (std::uint64_t id : ids)
    if (id != w) others = std::max(others, s.promotion_seq_of(id));
  if (seq > others) {
    ZUL_LOG_INFO(kSeamlessTarget, "  wid={} already frontmost of app (seq={}) — raising only this window", w, seq);
    s.bump_promotion_seq(w);
    activate_and_raise_window(w);
    push_dock_menu_for_app(key);
    return;
  }
  struct Focus {
    std::uint64_t id;
    std::uint32_t z;
    std::uint64_t seq;
  };
  std::vector<Focus> order;
  for (std::uint64_t id : ids)
    if (auto r = window_manager.windows.find(id); r != window_manager.windows.end())
      order.push_back({id, r->second.z_order, s.promotion_seq_of(id)});
  std::stable_sort(order.begin(), order.end(), [](const Focus &a, const Focus &b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.id < b.id;
  });
  for (const Focus &f : order) {
    if (f.id == w) continue;
    if (NativeWindow *nw = native(f.id); nw && !nw->window->native->is_miniaturized()) {
      nw->window->native->order_front();
      events_overlay_above(*nw);
    }
  }
  s.bump_promotion_seq(w);
  activate_and_raise_window(w);
  ZUL_LOG_INFO(kSeamlessTarget, "  focused wid={} (key)", w);
  push_dock_menu_for_app(key);
}

}  // namespace zul::seamless
