// Joins a session window to its connect flow: what the start and loading
// screens ask goes to the window's SessionCoordinator; the flow's states,
// sheets and last result become what the connection screens show (their
// answers go back through the flow's completions); once the session is up,
// the display's heads are mapped into the streaming view's containers.
// Main context only (GTK's, which is also the framework's main queue).
#pragma once

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/notifications.hpp"
#include "flow/session_coordinator.hpp"
#include "session/model/banner_fade.hpp"
#include "session/model/display_views.hpp"
#include "session/model/multi_monitor.hpp"
#include "ui/model/flow_states.hpp"

struct _ZulDisplayView;
class ZulCocoaDisplayLayout;

namespace zul::viewer {

class ConnectionHistory;
class DiagnosticsController;
class ExtensionPoller;
class Metrics;
class SecretStore;
class Preferences;
class Settings;
class UserDefaults;
struct SessionFeatureObjects;

// What the application shares with every window's flow.
struct WindowFlowServices {
  CommandLineOptions cli;
  UserDefaults *defaults = nullptr;
  ConnectionHistory *history = nullptr;
  Preferences *preferences = nullptr;
  CertificateStore *certificate_store = nullptr;
  // The session's client; empty: the framework's (make_cocoa_flow_client).
  ClientFactory make_client;
  // Where the diagnostics keep the sign-in; none: the desktop's secret
  // service under the diagnostics service name.
  SecretStore *diagnostics_secrets = nullptr;
  // The connected client's file storage, printer and USB objects; empty:
  // the framework client's.
  std::function<SessionFeatureObjects(const FlowClient &)> feature_objects;
};

// What the adapter drives of the window.
struct FlowSurface {
  std::function<void(const ui::FlowState &)> show_flow;
  std::function<void(const std::optional<ui::SheetContent> &)> show_sheet;
  // True: the streaming view; false: the connection screens.
  std::function<void(bool)> show_streaming;
  // Empties the streaming view, then gives one container per head.
  std::function<std::vector<Gtk::Widget *>(const ZulCocoaDisplayLayout &)> layout_heads;
  std::function<void()> clear_heads;
  std::function<void()> close_window;
  // Back on the start screen: the window's dashboard sidebar goes (the
  // panels of the session that ended show nothing any more).
  std::function<void()> close_panels;
  // The window's key and full-screen state, and its full-screen commands.
  std::function<bool()> is_key;
  std::function<bool()> is_full_screen;
  std::function<void()> enter_full_screen;
  std::function<void()> enter_full_screen_all;
  std::function<GdkToplevel *()> toplevel;
  // The keyboard grab was taken (true) or let go.
  std::function<void(bool)> keyboard_grab_changed;
  // A sheet widget over the connection screens (null dismisses).
  std::function<void(Gtk::Widget *)> show_widget_sheet;
  // The window the save panels are modal over.
  std::function<Gtk::Window *()> window;
  // The seamless toolbar while it stands in for the hidden window, else
  // null: what the disconnect question is asked over.
  std::function<Gtk::Window *()> seamless_toolbar;
  // The banner overlay (none: the banner goes).
  std::function<void(const std::optional<session::Banner> &)> show_banner;
  // The quiet line at the window's foot: what the session could not share
  // from this computer, said once, without taking the keyboard.
  std::function<void(const std::string &title, const std::string &text)> show_notice;
  // The strip over the window while a lost session is connected again
  // (none: it goes); its stop button calls `disconnect`.
  std::function<void(const std::optional<ReconnectNotice> &)> show_reconnect;
  // The window's notice board, which the flow's notices go to.
  std::shared_ptr<Notifications> notifications;
  // The window's backing scale factor.
  std::function<double()> scale_factor;
  // True while the window hides its session (out of full screen, minimised,
  // back): its size changes then ask the remote for no layout.
  std::function<bool()> hiding;
};

class SessionExtras;
struct DashboardServices;
class SessionFeatures;
namespace session {
class MultiMonitor;
}

// The flow's result as the start view shows it.
ui::SessionResult screen_session_result(const SessionResult &result);

class FlowScreens final : public ui::ScreenCoordinator {
 public:
  FlowScreens(const WindowFlowServices &services, MainLoop &loop, ui::WindowState &screen_state, FlowSurface surface);
  ~FlowScreens() override;

  void connect(const std::string &text) override;
  void connect(const ConnectionData &data);
  void diagnose() override;
  void disconnect() override;
  void connect_again() override;

  const std::shared_ptr<WindowState> &window_state() const { return state_; }
  Settings &settings() const { return *settings_; }
  const std::shared_ptr<SessionStatus> &status() const { return status_; }
  // The session's shortcuts, settings binding and keyboard grab (null
  // without preferences).
  SessionExtras *extras() const { return extras_.get(); }
  // The session's file storage, print queue and USB devices (null without
  // user defaults).
  SessionFeatures *features() const { return features_.get(); }
  // While a multi-monitor request exists, the display's layouts go to it.
  void set_multi_monitor(session::MultiMonitor *mode) { multi_ = mode; }
  // Maps each head into its container (the multi-monitor mode's views).
  bool map_heads_into(const std::vector<std::pair<Gtk::Widget *, std::uint32_t>> &targets, int &error_code);
  void unmap_heads() { unmap_display(); }
  // Builds the desktop's views again, unless those shown were built for
  // the current layout at the current scale and pixel density: taking a
  // view down and putting the same one up blanks the desktop for a moment.
  void remap_heads();
  // The remote layout now has this virtual size and head count: the
  // resolution choices offer it as the current size and the built-in sizes
  // the display takes besides it, and a resolution setting of the current
  // size (or of a fixed size the server gave) follows it.
  void update_resolutions(std::uint32_t width, std::uint32_t height, std::size_t heads);
  const std::shared_ptr<SessionCoordinator> &coordinator() const { return coordinator_; }
  const std::shared_ptr<DiagnosticsController> &diagnostics() const { return diagnostics_; }
  // Opens the connection dashboard in a panel over `parent` (or brings the
  // open one to the front).
  // The panel; its "Pin" ("Attach to main window") closes it and calls
  // `attach`, which shows the window's sidebar.
  void show_dashboard(Gtk::Window &parent, std::function<void()> attach = {});
  Gtk::Window *dashboard_panel() const { return dashboard_panel_.get(); }
  // The disconnect question asked over the seamless toolbar, while it is up.
  Gtk::Window *disconnect_alert() const {
    return disconnect_alert_ && disconnect_alert_->get_visible() ? disconnect_alert_.get() : nullptr;
  }
  // A dashboard for the window's sidebar (attached: its button opens the
  // panel instead); managed, for the caller to place.
  Gtk::Widget *make_attached_dashboard(std::function<void()> open_in_window);
  const std::shared_ptr<Metrics> &metrics() const { return metrics_; }
  // The window's content changed size (points): with the automatic
  // resolution, one layout of that size is asked for once the changes have
  // paused for half a second.
  void content_size_changed(double width, double height);
  // The window was minimised or restored: a running session pauses or
  // resumes its display stream.
  void window_minimised(bool minimised);
  // Heads handed to the display for its views (0 before the first mapping).
  std::size_t mapped_heads() const { return views_.size(); }

 private:
  // What a dashboard view of this window reads and calls.
  DashboardServices dashboard_services();
  void on_flow(const FlowState &flow);
  void sync_result();
  // The session's panels and the dashboard sidebar, gone with the session.
  void close_panels();
  void watch_sheet();
  void watch_banner();
  void watch_reconnect();
  void watch_result();
  void show_alert(const sheet::Alert &alert);
  // The security key's prompt while the remote waits for a touch (none:
  // it goes, if it is still the sheet shown).
  void show_security_key_prompt(std::optional<std::pair<std::uint32_t, std::string>> touch);
  // The key's PIN prompt (after a wrong PIN: the attempts left in red).
  void show_security_key_pin_prompt(bool retry, std::uint64_t attempts_left);
  std::function<void(std::optional<std::string>)> security_key_pin_answer(const char *given);
  // The choice among the key's credentials for the site.
  void show_security_key_credential_prompt(const std::vector<std::string> &names, const std::string &site);
  // The consent to register the key, and a new PIN for a key without one.
  void show_security_key_confirmation_prompt(const std::string &site, const std::string &user);
  void show_security_key_pin_setup_prompt();
  Gtk::Widget *security_key_prompt_ = nullptr;
  std::weak_ptr<FlowClient> security_key_client_;
  void map_display();
  void unmap_display();
  void schedule_layout_if_auto();
  void schedule_layout();
  void apply_start_up_full_screen();
  void apply_layout();
  // Leaving seamless windows while the resolution is the session's own:
  // one head of the window's size, whatever the resolution setting says.
  void request_classic_single_head();
  void follow_remote_size();
  // The size the window asks the remote for now (Auto: its own; a fixed
  // resolution: that); none for the current one or an empty window.
  std::optional<session::PixelSize> wished_size() const;
  session::AutoSizeFollower follower_;
  // A layout's mapping is posted: the layouts that come meanwhile join it.
  bool layout_settling_ = false;
  // Samples the connection's statistics into the metrics every second
  // while connected.
  void sample_statistics();

  MainLoop &loop_;
  ui::WindowState &screen_state_;
  FlowSurface surface_;
  std::unique_ptr<Settings> settings_;
  Preferences *preferences_ = nullptr;
  std::shared_ptr<SessionStatus> status_ = std::make_shared<SessionStatus>();
  std::shared_ptr<WindowState> state_;
  std::unique_ptr<SessionExtras> extras_;
  std::unique_ptr<SessionFeatures> features_;
  session::MultiMonitor *multi_ = nullptr;
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<ExtensionPoller> poller_;
  std::unique_ptr<Gtk::Window> dashboard_panel_;
  std::unique_ptr<Gtk::Window> disconnect_alert_;
  std::function<void()> dashboard_attach_;
  std::shared_ptr<Timer> statistics_timer_;
  std::unique_ptr<SecretStore> diagnostics_secrets_;
  std::unique_ptr<FlowNotifications> notifications_;
  std::shared_ptr<DiagnosticsController> diagnostics_;
  std::shared_ptr<SessionCoordinator> coordinator_;
  std::vector<_ZulDisplayView *> views_;
  std::optional<DisplayLayoutInfo> mapped_layout_;
  // What else the shown views were built for: the window's scale and the
  // high pixel density (the framework takes the image scaling as a view
  // is mapped).
  double mapped_scale_ = 0;
  bool mapped_high_density_ = false;
  std::optional<DisplayLayoutInfo> current_layout() const;
  double view_scale() const { return surface_.scale_factor ? surface_.scale_factor() : 1.0; }
  double content_width_ = 0, content_height_ = 0;
  // The session's watchers of the window's minimise and restore.
  struct WindowWatcher {
    bool minimised;
    std::function<void(const ClientValue &)> handler;
  };
  std::map<std::uint64_t, WindowWatcher> window_watchers_;
  std::uint64_t next_watcher_ = 0;
  // The session's first layout asks for the window's size once.
  bool sized_session_ = false;
  // How the window showed the session when it was lost: a reconnected
  // session comes back the same way (on the monitors it had, full screen
  // or in the window), not in the start-up mode again. Forgotten once the
  // start view shows (the session is over, a new one starts afresh).
  struct ShownAs {
    std::optional<session::LayoutRequest> monitors;
    bool full_screen = false;
  };
  std::optional<ShownAs> shown_at_loss_;
  void show_as_before_the_loss(const ShownAs &shown);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zul::viewer
