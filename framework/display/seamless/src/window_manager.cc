/*
 * Folds partial window updates from the server into one stored record per window id, and tells the
 * caller whether a window was created, updated, removed or ignored. For stacking, records are
 * filtered into entries, the latest promotion breaks ties, and the sort gives a back-to-front
 * order. For screens, snapshots become layout entries, pairing writes the server geometry into
 * them, and only the matched ones become the map between server pixels and local points.
 */
#include <zul/seamless/window_manager.hpp>

#include <algorithm>
#include <cmath>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>

#include "log/sanitize.h"

namespace zul::seamless {

// Keyed by the number the server sent.
constexpr auto kWindowManagerStateTexts = zul::enum_texts<std::uint32_t>({
    {kStateHidden, "Hidden"},
    {kStateStandard, "Standard"},
    {kStateMinimized, "Minimized"},
    {kStateMaximized, "Maximized"},
    {kStateScreenSaver, "ScreenSaver"},
    {kStateDestroyed, "Destroyed"},
});

const char *state_name(std::uint32_t state) { return kWindowManagerStateTexts.c_str(state, "Unknown"); }

SeamlessWindowManager::SeamlessWindowManager() {
  ZUL_LOG_INFO(kWindowManagerTarget, "Creating SeamlessWindowManager");
}

// Forgetting the logged ids as well lets a window that reuses an id warn about clamping again.
void SeamlessWindowManager::clear() {
  ZUL_LOG_INFO(kWindowManagerTarget, "Cleaning up all seamless windows");
  windows.clear();
  clamp_logged.clear();
}

MergeResult SeamlessWindowManager::merge(const WindowData &received, std::uint32_t mask) {
  const std::uint64_t id = received.window_id;
  auto it = windows.find(id);
  const WindowData *old = it == windows.end() ? nullptr : &it->second;
  WindowData m = received;
  // Empty or zero fields count as not sent and take the stored value, so the visibility test below
  // judges the merged record, not the fragment.
  if (old != nullptr) {
    if (m.title.empty()) m.title = old->title;
    if (m.process_name.empty()) m.process_name = old->process_name;
    if (m.process_id == 0) m.process_id = old->process_id;
    // An origin of (0,0) is a real position, so it counts as missing only when the width is 0 too.
    // With a window stored at (100,50), an update of 0,0 with width 400 moves it to the corner,
    // while 0,0 with width 0 leaves it at (100,50).
    if (received.x == 0 && received.y == 0 && received.width == 0) {
      m.x = old->x;
      m.y = old->y;
    }
    if (m.width == 0) m.width = old->width;
    if (m.height == 0) m.height = old->height;
    if (m.state == 0) m.state = old->state;
    // A mask of 0 is taken as a complete record; any other mask without a kUpdateFullMask bit
    // keeps the stored attributes and z-order.
    if (mask != 0 && (mask & kUpdateFullMask) == 0) {
      m.attributes = old->attributes;
      m.z_order = old->z_order;
    }
  }
  // Kept from before the clamp, to detect and log a change: x = -40000 becomes -32768.
  const std::int32_t rx = m.x, ry = m.y;
  m.x = std::clamp(m.x, -32768, 32767);
  m.y = std::clamp(m.y, -32768, 32767);
  m.width = std::min<std::uint32_t>(m.width, 65535);
  m.height = std::min<std::uint32_t>(m.height, 65535);

  // Needs a valid iterator, so call it only when old is set. The record is moved out before the
  // erase destroys it.
  auto remove = [&]() -> MergeResult {
    MergeRemoved r{std::move(it->second)};
    windows.erase(it);
    clamp_logged.erase(id);
    return r;
  };
  const bool visible = (m.state == kStateStandard || m.state == kStateMinimized || m.state == kStateMaximized) &&
                       m.width != 0 && m.height != 0;
  if (m.state == kStateDestroyed) {
    if (old == nullptr) return MergeIgnored{};
    ZUL_LOG_INFO(kWindowManagerTarget, "Window {} destroyed by server", id);
    return remove();
  }
  if (!visible) {
    if (old != nullptr) {
      ZUL_LOG_INFO(kWindowManagerTarget, "Window {} hidden by server (state={})", id, state_name(m.state));
      return remove();
    }
    ZUL_LOG_INFO(kWindowManagerTarget, "Ignoring hidden/zero-size window {} [{}] state={} size={}x{}", id,
                 zul::sanitize::sanitize_log(m.process_name), m.state, m.width, m.height);
    return MergeIgnored{};
  }
  // Runs after the inheritance above, so a known window whose update omits its process details is
  // not mistaken for the desktop.
  if (id == ~0ull || (m.process_name.empty() && m.process_id == 0)) {
    if (old == nullptr) ZUL_LOG_INFO(kWindowManagerTarget, "Ignoring desktop window {} size={}x{}", id, m.width, m.height);
    return MergeIgnored{};
  }
  // The insert runs only for a clamped origin and succeeds once per id, which limits the warning
  // to one until the window is removed.
  if ((m.x != rx || m.y != ry) && clamp_logged.insert(id).second)
    ZUL_LOG_WARN(kWindowManagerTarget, "Clamped out-of-range window {} origin ({},{}) -> ({},{})", id, rx, ry, m.x, m.y);
  ZUL_LOG_INFO(kWindowManagerTarget, "Window[{}] [{}:{}]: pos=({},{}) size={}x{} state={} z_order={}", id,
               zul::sanitize::sanitize_log(m.process_name), m.process_id, m.x, m.y, m.width, m.height, m.state,
               m.z_order);
  if (old != nullptr) {
    // Built before the assignment because old points into the map entry that the next line
    // overwrites.
    MergeUpdated u{m, old->title, old->state, old->z_order};
    it->second = std::move(m);
    return u;
  }
  ZUL_LOG_INFO(kWindowManagerTarget, "Creating new window {}", id);
  windows.emplace(id, m);
  return MergeCreated{std::move(m)};
}

// Returns back to front: a higher z_order comes earlier, and the last entry is on top. Ids 5 and 3
// at z 1 and 9 at z 0 give 3, 5, 9; promoting 3 gives 5, 3, 9.
std::vector<StackEntry> sort_by_z_order(const std::vector<StackEntry> &entries, std::optional<std::uint64_t> promoted) {
  std::vector<StackEntry> out = entries;
  std::stable_sort(out.begin(), out.end(), [&](const StackEntry &a, const StackEntry &b) {
    if (a.z_order != b.z_order) return a.z_order > b.z_order;
    if (promoted) {
      const bool pa = a.window_id == *promoted, pb = b.window_id == *promoted;
      // The promoted window sorts last among equals, hence on top of them, but never passes a
      // lower z_order.
      if (pa != pb) return pb;
    }
    return a.window_id < b.window_id;
  });
  return out;
}

std::optional<std::uint64_t> most_recently_promoted(const std::vector<StackEntry> &entries,
                                                    const std::function<std::uint64_t(std::uint64_t)> &seq_of) {
  std::optional<std::uint64_t> best;
  std::uint64_t best_seq = 0;
  for (const StackEntry &e : entries) {
    const std::uint64_t s = seq_of(e.window_id);
    // Sequence 0 means never promoted; if all are 0, the result is empty.
    if (s == 0) continue;
    if (!best || s > best_seq || (s == best_seq && e.window_id > *best)) {
      best = e.window_id;
      best_seq = s;
    }
  }
  return best;
}

std::vector<StackEntry> stack_entries(const std::unordered_map<std::uint64_t, WindowData> &records,
                                      const std::function<bool(std::uint64_t)> &has_native) {
  // The map yields no particular order, so sort the result before stacking by it.
  std::vector<StackEntry> out;
  for (const auto &[id, r] : records)
    if (has_native(id) && r.state != kStateMinimized && r.width != 0 && r.height != 0)
      out.push_back({id, r.z_order});
  return out;
}

DisplayInfo display_info_of(const ScreenSnapshot &s) {
  DisplayInfo d;
  d.label = s.name;
  d.frame_x = s.frame.x;
  d.frame_y = s.frame.y;
  d.frame_width = s.frame.width;
  d.frame_height = s.frame.height;
  // Stored relative to the frame; streamed_heads_of adds the frame origin back.
  d.visible_dx = s.visible_frame.x - s.frame.x;
  d.visible_dy = s.visible_frame.y - s.frame.y;
  d.visible_width = s.visible_frame.width;
  d.visible_height = s.visible_frame.height;
  d.server_width = to_u32(s.frame.width);
  d.server_height = to_u32(s.frame.height);
  return d;
}

std::vector<std::pair<std::size_t, std::size_t>> pair_screens_with_heads(std::vector<DisplayInfo> &layout,
                                                                         const std::vector<HeadRecord> &heads) {
  // Sorting indices leaves both inputs in place, so the returned (head, screen) pairs refer to the
  // caller's own positions.
  std::vector<std::size_t> screens(layout.size()), order(heads.size());
  for (std::size_t i = 0; i < screens.size(); ++i) screens[i] = i;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // An unordered comparison (NaN) is a tie on that key.
  std::stable_sort(screens.begin(), screens.end(), [&](std::size_t a, std::size_t b) {
    const DisplayInfo &sa = layout[a], &sb = layout[b];
    if (sa.frame_x < sb.frame_x) return true;
    if (sb.frame_x < sa.frame_x) return false;
    // Local y grows upwards and server y downwards, so the higher screen comes first here and the
    // smaller y first for heads.
    return sa.frame_y > sb.frame_y;
  });
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (heads[a].x != heads[b].x) return heads[a].x < heads[b].x;
    return heads[a].y < heads[b].y;
  });
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Stops at the shorter list; surplus screens keep the values they came with.
  for (std::size_t j = 0; j < screens.size() && j < order.size(); ++j) {
    DisplayInfo &s = layout[screens[j]];
    const HeadRecord &h = heads[order[j]];
    s.matched = true;
    s.server_x = h.x;
    s.server_y = h.y;
    s.server_width = h.width;
    s.server_height = h.height;
    s.dpi = h.dpi.value_or(96);
    pairs.emplace_back(order[j], screens[j]);
  }
  return pairs;
}

std::vector<StreamedHead> streamed_heads_of(const std::vector<DisplayInfo> &layout) {
  // Unmatched screens are skipped, so an index here can differ from the one in layout.
  std::vector<StreamedHead> out;
  for (const DisplayInfo &d : layout)
    if (d.matched)
      out.push_back({{d.server_x, d.server_y, d.server_width, d.server_height},
                     {d.frame_x + d.visible_dx, d.frame_y + d.visible_dy, d.visible_width, d.visible_height}});
  return out;
}

}  // namespace zul::seamless
