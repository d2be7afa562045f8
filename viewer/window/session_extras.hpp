// What a live session adds to its window beyond the connect flow: the
// framework client's settings kept in step with the window's, the
// connection's keyboard shortcuts, the keyboard grab while the window is
// key (and full screen, as the preference says), the process-wide release
// of the Hide accelerator while a seamless session holds it. The framework
// client is reached through SessionControls and ShortcutKeyboard over
// ZulCocoaClient (`cocoa_session_controls`).
#pragma once

#include <memory>

#include "flow/session_coordinator.hpp"
#include "session/model/session_keyboard.hpp"
#include "session/model/settings_binding.hpp"

class ZulCocoaClient;
typedef struct _GdkToplevel GdkToplevel;

namespace zul::viewer {

namespace session {
class MultiMonitor;
}
class CocoaSessionControls;

// Both faces over one framework client (held weakly).
std::shared_ptr<CocoaSessionControls> cocoa_session_controls(const std::shared_ptr<ZulCocoaClient> &client);
session::SessionControls *as_controls(CocoaSessionControls *c);
session::ShortcutKeyboard *as_keyboard(CocoaSessionControls *c);

class SessionExtras {
 public:
  struct Window {
    std::function<bool()> is_key;
    std::function<bool()> is_full_screen;
    std::function<void()> enter_full_screen;
    std::function<void()> enter_full_screen_all;
    std::function<void()> send_sas, lock_session;
    // The toplevel whose system shortcuts the grab inhibits.
    std::function<GdkToplevel *()> toplevel;
    // Told when the keyboard grab is taken (true) or let go.
    std::function<void(bool)> keyboard_grab_changed;
    // The multi-monitor mode (null when none) and the views' rebuild.
    std::function<session::MultiMonitor *()> multi_monitor;
    std::function<void()> rebuild_display_views;
    // A layout asked of the server once changes pause: for the automatic
    // resolution only, or for whatever the resolution setting says.
    std::function<void()> schedule_layout_if_auto;
    std::function<void()> schedule_layout;
    // The quiet line at the window's foot (title, what to do).
    std::function<void(const std::string &, const std::string &)> quiet_notice;
  };
  SessionExtras(Settings &settings, Preferences &preferences, MainLoop &loop, std::shared_ptr<WindowState> state,
                std::shared_ptr<SessionStatus> status, FlowNotifications *notifications, Window window);
  // Fills the coordinator's hooks this part answers.
  void install(SessionHooks &hooks);
  void set_coordinator(std::weak_ptr<SessionCoordinator> coordinator) { coordinator_ = std::move(coordinator); }
  // The window became or stopped being key or full screen.
  void update_keyboard_grab();
  // The user's release chord: the keyboard is let go until the window is
  // activated again or goes full screen (`want_keyboard_again`).
  void release_keyboard_by_user();
  void want_keyboard_again();
  session::SessionShortcuts &shortcuts() { return shortcuts_; }

 private:
  CocoaSessionControls *controls();
  void publish_texts();
  // The card readers could not be shared: a banner and a notice say why.
  void smartcard_unavailable(std::uint32_t rv);
  void audio_unavailable(bool capture, const std::string &reason, bool asked);
  void webcam_unplugged(const std::string &name);
  void device_not_shared(const std::string &title, const std::string &text);
  void add_device_notice(const std::string &title, const std::string &text);

  Settings &settings_;
  Preferences &preferences_;
  MainLoop &loop_;
  std::shared_ptr<WindowState> state_;
  std::shared_ptr<SessionStatus> status_;
  FlowNotifications *notifications_;
  Window window_;
  std::weak_ptr<SessionCoordinator> coordinator_;
  std::shared_ptr<CocoaSessionControls> controls_;
  std::shared_ptr<ZulCocoaClient> bound_client_;
  // The controls of the connection the keyboard grab was taken through:
  // let go there when that connection is gone or replaced.
  std::shared_ptr<CocoaSessionControls> grab_holder_;
  session::SessionShortcuts shortcuts_;
  std::optional<std::string> grab_banner_, grab_notification_;
  session::KeyboardGrab grab_;
  session::SettingsBinding binding_;
  std::optional<bool> grab_taken_;
  bool released_by_user_ = false;
  // The sound server's absence was told for the speakers, the microphone:
  // once a window, not again at every reconnect.
  bool audio_told_[2] = {false, false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer
