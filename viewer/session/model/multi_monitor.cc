/*
 * Runs the multi-monitor mode as a small state machine over request_ and is_active_: idle, waiting
 * for the server, active. applyMultiMonitor stores the request and asks for the layout,
 * handleMultiMonitorLayoutChange activates the mode once the server's layout matches, and a layout
 * or screen arrangement that stops matching leads to exitMultiMonitor. The tests go through
 * match_layouts, whose result also pairs server heads with monitors by index, so the picked
 * monitors and the layout's heads must stay in the same order.
 */
#include "session/model/multi_monitor.hpp"

#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer::session {

namespace {

constexpr const char *kMultiMonitorLog = "ZUL:viewer";
constexpr std::uint32_t kMultiMonitorSlack = 7;

// Two descriptions of one screen can be different objects, so connector and frame decide when the
// pointers differ. Null matches nothing, not even null.
bool multi_monitor_same_screen(const Screen &a, const Screen &b) {
  if (!a || !b) return false;
  if (a == b) return true;
  return a->connector == b->connector && frame_of(*a) == frame_of(*b);
}

// The monitor's screen as the window layer knows it now (same connector
// and frame), so that assignPrimary's identity test finds it.
Screen multi_monitor_primary_screen(const std::vector<Monitor> &monitors, const Screen &window_screen) {
  // Returns the monitor's own pointer rather than the window's. Null, when nothing matches, makes
  // assignPrimary fall back to the first monitor.
  for (const auto &m : monitors)
    if (multi_monitor_same_screen(m.screen, window_screen)) return m.screen;
  return nullptr;
}

}  // namespace

ScreenFrame frame_of(const ScreenDescription &screen) { return {screen.x, screen.y, screen.width, screen.height}; }

// Origins must be equal, and the size tolerance runs one way: for a wished width of 1920 the
// server may report 1913 to 1920, but not 1912 or 1921. The argument order therefore matters. Null
// heads match nothing, and two empty layouts match with an empty pairing.
std::optional<std::vector<std::size_t>> match_layouts(const ZulCocoaDisplayLayout &server,
                                                      const ZulCocoaDisplayLayout &wished) {
  const auto &r = server.heads();
  const auto &l = wished.heads();
  if (r.size() != l.size()) return std::nullopt;
  std::vector<bool> used(l.size(), false);
  std::vector<std::size_t> result;
  result.reserve(r.size());
  for (const auto &rh : r) {
    std::optional<std::size_t> found;
    for (std::size_t j = 0; j < l.size() && !found; ++j) {
      if (used[j] || !rh || !l[j]) continue;
      const auto &lh = *l[j];
      // Unsigned: a narrower wished head wraps to a huge difference.
      if (rh->x == lh.x && rh->y == lh.y && lh.width >= rh->width && lh.width - rh->width <= kMultiMonitorSlack &&
          lh.height >= rh->height && lh.height - rh->height <= kMultiMonitorSlack)
        found = j;
    }
    if (!found) return std::nullopt;
    used[*found] = true;
    result.push_back(*found);
  }
  return result;
}

std::vector<ScreenFrame> MultiMonitor::current_frames() {
  std::vector<ScreenFrame> frames;
  for (const auto &s : host_.screens())
    if (s) frames.push_back(frame_of(*s));
  return frames;
}

void MultiMonitor::enterMultiMonitor(bool select_all) {
  // The callbacks hold a weak pointer because the answer may come after this object is gone.
  std::weak_ptr<MultiMonitor> weak = weak_from_this();
  if (select_all) {
    host_.with_accessibility_check([weak] {
      // The screens are read when the check lets the action run, not when the mode was asked for.
      if (auto self = weak.lock()) self->applyMultiMonitor(Monitor::all(self->host_.screens()));
    });
    return;
  }
  host_.show_monitor_picker([weak](std::optional<std::vector<Monitor>> answer) {
    auto self = weak.lock();
    if (!self) return;
    self->host_.clear_sheet();
    if (!answer) return;
    // One picked monitor needs no layout request: the window is moved there if it is elsewhere,
    // and ordinary full screen is then entered through the host's post.
    if (answer->size() == 1) {
      const Screen target = answer->front().screen;
      if (self->host_.has_window() && !multi_monitor_same_screen(self->host_.window_screen(), target))
        self->host_.move_window_to(target);
      self->host_.post([weak] {
        if (auto again = weak.lock()) again->host_.enter_full_screen();
      });
      return;
    }
    self->host_.with_accessibility_check([weak, monitors = std::move(*answer)] {
      if (auto again = weak.lock()) again->applyMultiMonitor(monitors);
    });
  });
}

// Does nothing while a request exists, so a pending or active mode has to be left before another
// can start.
void MultiMonitor::applyMultiMonitor(std::vector<Monitor> monitors) {
  if (request_ || monitors.empty() || !host_.has_client() || !host_.has_window()) return;
  ZUL_LOG_INFO(kMultiMonitorLog, "Requesting multi-monitor layout ({} screens)", monitors.size());
  // The request keeps the monitors as picked; the layout is built on a copy.
  std::vector<Monitor> built = monitors;
  Monitor::assignPrimary(built, multi_monitor_primary_screen(built, host_.window_screen()));
  // The primary flags are copied back by index before buildLayout can turn the copy's geometry
  // into pixels; activateMultiMonitor reads them from the stored request later.
  for (std::size_t i = 0; i < built.size(); ++i) monitors[i].isPrimary = built[i].isPrimary;
  const bool high_density = host_.high_pixel_density();
  auto layout = Monitor::buildLayout(built, high_density, host_.display_caps());
  // Checked before any state is stored, so this return has nothing to undo.
  if (high_density && !layout.scaled) {
    ZUL_LOG_WARN(kMultiMonitorLog, "High pixel density doesn't support this mode");
    host_.show_full_screen_failure(tr("High pixel density doesn't support this mode"));
    return;
  }
  // The request must be stored before a layout is handled or asked for, since the handlers ignore
  // layouts without one. The frames saved next are the baseline screens_changed compares with.
  request_ = LayoutRequest{std::move(monitors), layout.layout};
  last_frames_ = current_frames();
  screen_watch_ = true;
  host_.watch_screens(true);
  const auto current = host_.display_layout();
  // The server already shows a matching layout, so the mode is entered at once, whether or not the
  // server supports resizing.
  if (current && layout.layout && match_layouts(*current, *layout.layout)) {
    const auto wished = layout.layout;
    handleMultiMonitorLayoutChange(*current);
    host_.request_layout(*wished);
  } else if (host_.supports_resize()) {
    if (layout.layout) host_.request_layout(*layout.layout);
  } else {
    ZUL_LOG_WARN(kMultiMonitorLog, "Client resize is disabled, cannot apply multi-monitor layout");
    host_.show_full_screen_failure(tr("Client resize is disabled by the server"));
    // The mode was never activated and no views were cleared, so undoing the request and the watch
    // is enough.
    request_.reset();
    screen_watch_ = false;
    host_.watch_screens(false);
  }
}

// While waiting, a matching layout activates the mode and any other ends it with a message; once
// active, a match changes nothing and a mismatch ends the mode without one.
void MultiMonitor::handleMultiMonitorLayoutChange(const ZulCocoaDisplayLayout &server) {
  if (!request_) return;
  if (is_active_) {
    // Active: a layout that no longer matches ends the mode.
    if (!request_->layout || !match_layouts(server, *request_->layout)) exitMultiMonitor();
    return;
  }
  const auto pairing = request_->layout ? match_layouts(server, *request_->layout) : std::nullopt;
  if (!pairing) {
    exitMultiMonitorWithMismatch();
    return;
  }
  host_.clear_display_views();
  // A copy, because leaving the mode resets request_ and would destroy the original.
  const auto monitors = request_->monitors;
  const auto placements = activateMultiMonitor(monitors, *pairing);
  int code = 0;
  if (host_.has_client() && host_.map_heads(placements, code)) {
    host_.set_is_multi_monitor(true);
    host_.update_resolutions(server.virtualSize(), server.heads().size());
    host_.enter_full_screen();
  } else {
    ZUL_LOG_ERROR(kMultiMonitorLog, "Failed to map multi-monitor displays: {}", code);
    // activateMultiMonitor has already set is_active_ and may have moved the window, so a failed
    // mapping takes the full exit path.
    exitMultiMonitor();
  }
}

// Only rejects: a matching answer does nothing here, and activation is left to
// handleMultiMonitorLayoutChange.
void MultiMonitor::handleLayoutAnswer(const ZulCocoaDisplayLayout &server) {
  if (!request_ || is_active_) return;
  if (!request_->layout || !match_layouts(server, *request_->layout)) exitMultiMonitorWithMismatch();
}

// pairing[head] is an index into the wished layout and so into `monitors`: with {1, 0}, server
// head 0 covers the second monitor. If no monitor is flagged, the first is primary. The window is
// moved only when it is not yet on the primary screen.
std::vector<HeadPlacement> MultiMonitor::activateMultiMonitor(const std::vector<Monitor> &monitors,
                                                              const std::vector<std::size_t> &pairing) {
  std::size_t primary = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].isPrimary) {
      primary = i;
      break;
    }
  std::vector<HeadPlacement> placements;
  for (std::size_t head = 0; head < pairing.size(); ++head) {
    const std::size_t index = pairing[head];
    if (index >= monitors.size()) continue;
    const Monitor &m = monitors[index];
    const bool is_primary = index == primary;
    if (is_primary && host_.has_window() && !multi_monitor_same_screen(host_.window_screen(), m.screen))
      host_.move_window_to(m.screen);
    placements.push_back({head, m.screen, is_primary});
  }
  is_active_ = true;
  return placements;
}

// The requested layout takes the server's place in match_layouts, so rebuilt heads may be up to 7
// pixels larger but not smaller. No primary is assigned because the match looks only at origins
// and sizes.
void MultiMonitor::verifyMultiMonitorTopology() {
  if (!request_ || !request_->layout) return;
  auto all = Monitor::all(host_.screens());
  const auto built = Monitor::buildLayout(all, host_.high_pixel_density(),
                                          host_.has_client() ? host_.display_caps() : nullptr);
  if (!built.layout || !match_layouts(*request_->layout, *built.layout)) exitMultiMonitor();
}

void MultiMonitor::screens_changed() {
  if (!request_) return;
  auto frames = current_frames();
  // Notifications that leave every frame as it was stop here; a change of scale or name alone is
  // such a case.
  if (frames == last_frames_) return;
  last_frames_ = std::move(frames);
  verifyMultiMonitorTopology();
}

// A picked monitor whose frame is gone is dropped, so the result can be shorter than the request.
// Its other fields, including the primary flag, are kept.
std::vector<Monitor> MultiMonitor::present_monitors(const LayoutRequest &request) {
  const auto screens = host_.screens();
  std::vector<Monitor> kept;
  for (const auto &m : request.monitors) {
    if (!m.screen) continue;
    for (const auto &s : screens)
      if (s && frame_of(*s) == frame_of(*m.screen)) {
        Monitor again = m;
        again.screen = s;  // the live screen with that frame
        kept.push_back(std::move(again));
        break;
      }
  }
  return kept;
}

// Sends nothing and changes no state; it only tells whether the server's present layout still
// fits. If one of three monitors is gone, two heads are built, and a server still showing three
// gives none. The result stays in points, because only `copy` goes through buildLayout.
std::optional<std::vector<Monitor>> MultiMonitor::restoreMultiMonitor(const LayoutRequest &request) {
  if (!host_.has_client() || !host_.has_window() || request.monitors.empty()) return std::nullopt;
  auto kept = present_monitors(request);
  if (kept.empty()) return std::nullopt;
  std::vector<Monitor> copy = kept;
  Monitor::assignPrimary(copy, multi_monitor_primary_screen(copy, host_.window_screen()));
  const auto built = Monitor::buildLayout(copy, host_.high_pixel_density(), host_.display_caps());
  const auto current = host_.display_layout();
  if (!current || !built.layout || !match_layouts(*current, *built.layout)) return std::nullopt;
  return kept;
}

void MultiMonitor::exitMultiMonitor() {
  ZUL_LOG_INFO(kMultiMonitorLog, "Exiting multi-monitor");
  // State is cleared first, so a layout or screen change reported during the following host calls
  // finds no request and is ignored. The ordinary views are rebuilt only after the old ones are
  // cleared and full screen is left.
  resetMultiMonitorState();
  if (host_.has_window() && host_.window_is_full_screen()) host_.exit_full_screen();
  host_.rebuild_display_views();
  host_.schedule_layout_if_auto();
}

void MultiMonitor::exitMultiMonitorWithMismatch() {
  ZUL_LOG_WARN(kMultiMonitorLog, "Remote layout does not match local topology, exiting multi-monitor");
  host_.show_full_screen_failure(tr("The server doesn't support this mode"));
  exitMultiMonitor();
}

// Also works for a request that never became active. The watch is switched off only if it was on,
// and last_frames_ is left as is because applyMultiMonitor overwrites it with each new request.
void MultiMonitor::resetMultiMonitorState() {
  host_.clear_display_views();
  if (screen_watch_) host_.watch_screens(false);
  screen_watch_ = false;
  host_.close_head_windows();
  is_active_ = false;
  request_.reset();
  host_.set_is_multi_monitor(false);
}

}  // namespace zul::viewer::session
