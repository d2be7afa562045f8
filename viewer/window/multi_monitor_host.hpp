// The multi-monitor mode of a session window on GTK: the monitors from
// GDK, the session window full screen on the primary one, an undecorated
// full-screen window per other monitor, each head of the server's layout
// mapped to the view in its window, the layout asked of the framework
// display. Window levels are only recorded (GTK has none).
#pragma once

#include <glibmm/main.h>

#include <memory>

#include "platform/reread.hpp"
#include "session/model/multi_monitor.hpp"
#include "toolbar/gtk/head_windows.hpp"
#include "toolbar/gtk/monitor_picker.hpp"

namespace zul::viewer {

class FlowScreens;
class SessionWindow;

class WindowMultiMonitorHost final : public session::MultiMonitorHost {
 public:
  WindowMultiMonitorHost(SessionWindow &window, FlowScreens &flow);
  ~WindowMultiMonitorHost() override;
  session::MultiMonitor &mode() { return *mode_; }
  const toolbar::HeadWindows &head_windows() const { return heads_; }

  std::vector<session::Screen> screens() override;
  bool has_window() override { return true; }
  session::Screen window_screen() override;
  bool has_client() override;
  std::shared_ptr<ZulCocoaDisplayLayout> display_layout() override;
  std::shared_ptr<ZulCocoaDisplayCaps> display_caps() override;
  bool supports_resize() override;
  bool high_pixel_density() override;
  void request_layout(const ZulCocoaDisplayLayout &layout) override;
  void clear_display_views() override;
  void rebuild_display_views() override;
  void schedule_layout_if_auto() override {}
  void update_resolutions(ZulCocoaSize size, std::size_t heads) override;
  void move_window_to(const session::Screen &screen) override;
  bool window_is_full_screen() override;
  void enter_full_screen() override;
  void exit_full_screen() override;
  void with_accessibility_check(std::function<void()> action) override { action(); }
  bool map_heads(const std::vector<session::HeadPlacement> &placements, int &error_code) override;
  void close_head_windows() override { heads_.close_all(); }
  void show_full_screen_failure(const std::string &reason) override;
  void set_is_multi_monitor(bool value) override;
  void show_monitor_picker(std::function<void(std::optional<std::vector<session::Monitor>>)> completion) override;
  void clear_sheet() override;
  void post(std::function<void()> work) override { run_soon(std::move(work)); }
  void watch_screens(bool on) override;

 private:
  SessionWindow &window_;
  FlowScreens &flow_;
  std::shared_ptr<session::MultiMonitor> mode_;
  toolbar::HeadWindows heads_;
  std::unique_ptr<toolbar::MonitorPickerSheet> picker_;
  std::shared_ptr<void> screens_watch_;  // while a request exists
  std::shared_ptr<bool> screens_watched_ = std::make_shared<bool>(false);
  session::Screen on_screen_;
};

}  // namespace zul::viewer
