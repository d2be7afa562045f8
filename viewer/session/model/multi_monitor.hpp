// Full screen over several local monitors: one remote head per monitor. The
// monitors the user picked are kept as picked; the layout asked of the
// server is built from a copy each time, so that coming back after hiding
// rebuilds exactly the layout that was requested. The window layer does
// what needs a toolkit (windows per monitor, full screen, mapping views)
// through MultiMonitorHost; this class holds the rules and the state.
#pragma once

#include "session/model/monitor.hpp"

#include <zul/cocoa/value_objects.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zul::viewer::session {

struct LayoutRequest {
  std::vector<Monitor> monitors;  // as picked, in the layout's head order
  std::shared_ptr<ZulCocoaDisplayLayout> layout;
};

struct ScreenFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenFrame &) const = default;
};
ScreenFrame frame_of(const ScreenDescription &screen);

// Pairs each head of the server's layout with a distinct head of the wished
// one at the same origin that is 0 … 7 pixels wider and taller (first free
// one in order). Result: for each server head, the wished head's index;
// none when the counts differ or a head finds no partner.
std::optional<std::vector<std::size_t>> match_layouts(const ZulCocoaDisplayLayout &server,
                                                      const ZulCocoaDisplayLayout &wished);

// One head's place once the mode is active.
struct HeadPlacement {
  std::size_t head_index = 0;  // in the server's layout
  Screen screen;               // the monitor it covers
  bool primary = false;        // shown in the session window itself
};

class MultiMonitorHost {
 public:
  virtual ~MultiMonitorHost() = default;
  virtual std::vector<Screen> screens() = 0;
  virtual bool has_window() = 0;
  virtual Screen window_screen() = 0;  // null when the window is on none
  virtual bool has_client() = 0;
  virtual std::shared_ptr<ZulCocoaDisplayLayout> display_layout() = 0;
  virtual std::shared_ptr<ZulCocoaDisplayCaps> display_caps() = 0;
  virtual bool supports_resize() = 0;
  virtual bool high_pixel_density() = 0;
  virtual void request_layout(const ZulCocoaDisplayLayout &layout) = 0;
  // The single-head display views of the ordinary window.
  virtual void clear_display_views() = 0;
  virtual void rebuild_display_views() = 0;
  virtual void schedule_layout_if_auto() = 0;
  virtual void update_resolutions(ZulCocoaSize virtual_size, std::size_t heads) = 0;
  // Moves the session window onto the screen (its frame becomes the screen's).
  virtual void move_window_to(const Screen &screen) = 0;
  virtual bool window_is_full_screen() = 0;
  // Through the accessibility check, as the keyboard side decides.
  virtual void enter_full_screen() = 0;
  virtual void exit_full_screen() = 0;
  virtual void with_accessibility_check(std::function<void()> action) = 0;
  // One undecorated full-screen window per non-primary placement, then the
  // heads mapped to their views; false (with the error code) when mapping
  // failed.
  virtual bool map_heads(const std::vector<HeadPlacement> &placements, int &error_code) = 0;
  // Closes the windows map_heads made and ends their key-window watch.
  virtual void close_head_windows() = 0;
  // Banner and notification "Can't Enter Full Screen" with the reason.
  virtual void show_full_screen_failure(const std::string &reason) = 0;
  virtual void set_is_multi_monitor(bool value) = 0;
  // The monitor picker as the window's sheet; the answer comes once.
  virtual void show_monitor_picker(std::function<void(std::optional<std::vector<Monitor>>)> completion) = 0;
  virtual void clear_sheet() = 0;
  virtual void post(std::function<void()> work) = 0;
  // Screen-parameter changes are reported to screens_changed while watched.
  virtual void watch_screens(bool on) = 0;
};

class MultiMonitor : public std::enable_shared_from_this<MultiMonitor> {
 public:
  static std::shared_ptr<MultiMonitor> create(MultiMonitorHost &host) {
    return std::shared_ptr<MultiMonitor>(new MultiMonitor(host));
  }

  // All monitors (true) or the picker first (false).
  void enterMultiMonitor(bool select_all);
  void applyMultiMonitor(std::vector<Monitor> monitors);
  // A new server layout while a request is pending.
  void handleMultiMonitorLayoutChange(const ZulCocoaDisplayLayout &server);
  // The last outstanding layout request was answered with this layout.
  void handleLayoutAnswer(const ZulCocoaDisplayLayout &server);
  void verifyMultiMonitorTopology();
  // The monitors of the request that can come back, or none.
  std::optional<std::vector<Monitor>> restoreMultiMonitor(const LayoutRequest &request);
  // The request's monitors that are still there (a current screen with the
  // same frame), each with that screen, in order.
  std::vector<Monitor> present_monitors(const LayoutRequest &request);
  void exitMultiMonitor();
  void exitMultiMonitorWithMismatch();
  void resetMultiMonitorState();
  // Screen parameters changed (the window layer's watch).
  void screens_changed();

  bool isActive() const { return is_active_; }
  const std::optional<LayoutRequest> &request() const { return request_; }
  bool screen_watch() const { return screen_watch_; }
  const std::vector<ScreenFrame> &lastFrames() const { return last_frames_; }

 private:
  explicit MultiMonitor(MultiMonitorHost &host) : host_(host) {}
  std::vector<ScreenFrame> current_frames();
  std::vector<HeadPlacement> activateMultiMonitor(const std::vector<Monitor> &monitors,
                                                  const std::vector<std::size_t> &pairing);

  MultiMonitorHost &host_;
  bool is_active_ = false;
  std::optional<LayoutRequest> request_;
  bool screen_watch_ = false;
  std::vector<ScreenFrame> last_frames_;
};

}  // namespace zul::viewer::session
