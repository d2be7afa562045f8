// The application's list of open session windows, most recently focused
// first, with the facts several windows and the menus share: which window
// has the user's attention, whether any session streams the webcam, the
// number of screens, whether the accessibility prompt was dismissed, and
// the application name shown with the connected session's alias. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/observable.hpp"

namespace zul::viewer {

class SessionStatus;
class WindowState;

// What the registry reads of a session window.
class RegisteredWindow {
 public:
  virtual ~RegisteredWindow() = default;
  virtual const WindowState &window_state() const = 0;
  virtual const SessionStatus &status() const = 0;
  // The session coordinator's dock alias (none without a session).
  virtual std::optional<std::string> dock_alias() const = 0;
  // Identities of the platform window and of the seamless toolbar panel
  // (null: none).
  virtual const void *platform_window() const = 0;
  virtual const void *seamless_toolbar_panel() const = 0;
};

class SessionRegistry {
 public:
  // What the desktop answers and does; each may be left empty.
  struct Platform {
    std::function<const void *()> key_window, main_window, first_visible_window;
    std::function<int()> screen_count;
    // Calls its argument, on the main thread, whenever the screens change
    // (one added or removed, moved or resized); the subscription lasts as
    // long as the returned handle.
    std::function<std::shared_ptr<void>(std::function<void()>)> watch_screens;
    std::function<void(const std::string &)> set_app_display_name;
    std::function<void(const std::optional<std::string> &)> set_dock_tile_label;
    std::function<void()> refresh_badge;
    std::function<void()> terminate;
  };

  static SessionRegistry &shared();
  explicit SessionRegistry(Platform platform = {}, std::string app_name = {});
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry &) = delete;
  SessionRegistry &operator=(const SessionRegistry &) = delete;
  // The desktop's answers, once they can be had (the shared registry is
  // made before the display opens): the screens are counted again and the
  // screen-change subscription replaces any earlier one.
  void set_platform(Platform platform);

  const std::vector<std::shared_ptr<RegisteredWindow>> &all() const { return ordered_.get(); }
  std::shared_ptr<RegisteredWindow> focused() const;
  void add(std::shared_ptr<RegisteredWindow> window);
  // Quits the application when `quit_if_last` and no window is left.
  void remove(const RegisteredWindow *window, bool quit_if_last);
  void focus(const RegisteredWindow *window);
  void update_webcam_in_use();
  void update_dock_alias();
  void dismiss_accessibility_prompt() { accessibility_prompt_dismissed_.set(true); }
  // The screens changed: the count is read again.
  void screens_changed();

  const Observable<std::vector<std::shared_ptr<RegisteredWindow>>> &ordered() const { return ordered_; }
  const Observable<bool> &webcam_in_use() const { return webcam_in_use_; }
  const Observable<bool> &accessibility_prompt_dismissed() const { return accessibility_prompt_dismissed_; }
  const Observable<int> &monitor_count() const { return monitor_count_; }
  const std::string &app_display_name() const { return app_display_name_; }

 private:
  std::shared_ptr<RegisteredWindow> connected_window() const;
  void subscribe_screens();
  Platform platform_;
  std::string app_name_;
  // The screen-change handler holds the registry through this token only.
  std::shared_ptr<SessionRegistry *> self_ = std::make_shared<SessionRegistry *>(this);
  std::shared_ptr<void> screens_subscription_;
  Observable<std::vector<std::shared_ptr<RegisteredWindow>>> ordered_;
  Observable<bool> webcam_in_use_{false};
  Observable<bool> accessibility_prompt_dismissed_{false};
  Observable<int> monitor_count_{0};
  std::string app_display_name_;
};

}  // namespace zul::viewer
