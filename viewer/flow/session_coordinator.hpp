// The controller of one session window: turns a connection target into a
// running session (download folder, connection task, sign-in through the
// authentication library, certificate decision, session choice, framework
// connect, configure, every observation wired), and ends it again.
//
// Everything runs on the window's main context: the connect sequence is a
// coroutine driven there, and the library's and the framework's completions
// resume it there. Its steps fail with a SessionResult (shown to the user)
// or with another failure (the sequence then ends without a change).
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/notifications.hpp"
#include "flow/connection_task.hpp"
#include "flow/flow_client.hpp"
#include "flow/flow_state.hpp"
#include "flow/session_result.hpp"
#include "flow/session_status.hpp"
#include "flow/zulauth/zulauth_binding.hpp"
#include "model/certificate.hpp"
#include "model/connection_data.hpp"

namespace zul::viewer {

class ConnectionHistory;
class Preferences;
class Settings;

// What the window's diagnostics are told of the current attempt.
struct DiagnosticInfo {
  std::string host;
  std::uint16_t web_port = 0;
  std::uint16_t quic_port = 0;
  std::optional<std::string> transport;
  ProxyConfigRef proxy;
  std::optional<std::string> session;
  CertificatePolicy policy = CertificatePolicy::AskUser;
  // The client's transport selection: automatic 0, WebSocket 1, QUIC 2.
  std::uint32_t transport_selection = 0;
};

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void set(const DiagnosticInfo &info) = 0;
  // The password is kept by the diagnostics for their own sign-in check.
  virtual void set_credentials(const std::string &username, const std::string &password) = 0;
};

// The window's notices (and the system's notifications), as the
// coordinator posts them; the severities are the notice board's.
class FlowNotifications {
 public:
  virtual ~FlowNotifications() = default;
  virtual std::string add(NotificationSeverity severity, const std::string &title, const std::string &message,
                          const std::optional<std::string> &subtitle, const std::optional<std::string> &resource,
                          bool pinned, bool system_only) = 0;
  // The same with an action (the idle warning's reset); a board without
  // actions files it without.
  virtual std::string add_with_action(NotificationSeverity severity, const std::string &title,
                                      const std::string &message, const std::optional<std::string> &subtitle,
                                      const NotificationAction &action, bool pinned) {
    (void)action;
    return add(severity, title, message, subtitle, std::nullopt, pinned, false);
  }
  // The same with buttons of its own and what to do when the user
  // dismisses it (the client's notices); a board without either files it
  // without.
  virtual std::string add_with_buttons(NotificationSeverity severity, const std::string &title,
                                       const std::string &message, const std::optional<std::string> &resource,
                                       std::vector<NoticeButton> buttons, std::function<void()> dismissed) {
    (void)buttons;
    (void)dismissed;
    return add(severity, title, message, std::nullopt, resource, false, false);
  }
  // Removes that notification and empties the id; nothing for none.
  virtual void remove(std::optional<std::string> &id) = 0;
  virtual void clear() = 0;
};

// The notice that a client notice's action "notification.dismiss(uint64 N)"
// takes away (N), or none for any other action.
std::optional<std::uint64_t> client_notice_dismissal(std::string_view detailed_name);

// The in-session behaviour the coordinator hands values to: layout and
// display views, settings binding, keyboard shortcuts and grab, USB, alerts.
// Each defaults to doing nothing.
struct SessionHooks {
  std::function<void(const std::shared_ptr<FlowClient> &)> bind_settings;
  std::function<void()> with_accessibility_check;
  std::function<void(bool)> set_app_hide_shortcut_enabled;
  std::function<void(const ConnectionConfig &)> resolve_keyboard_shortcuts;
  std::function<void()> clear_keyboard_shortcuts;
  std::function<void()> reset_multi_monitor_state;
  std::function<void()> apply_layout;
  std::function<void()> rebuild_display_views;
  std::function<void()> request_classic_single_head;
  std::function<void(std::uint32_t)> handle_network_status_change;
  std::function<void(const ClientValue &)> update_metrics;
  std::function<void(std::uint32_t)> set_network_protocol;
  std::function<void()> restore_microphone;
  std::function<void()> restore_webcam;
  std::function<void(std::uint32_t)> update_webcam_in_use;
  std::function<void(const std::vector<UsbDeviceInfo> &)> usb_devices_changed;
  std::function<void()> update_usb_notification;
  std::function<void()> usb_push_enrolled;
  std::function<void(bool)> handle_relative_mode_support;
  std::function<void()> bind_smartcard_settings;
  std::function<void(const DisplayLayoutInfo &)> handle_display_layout_change;
  std::function<void()> bind_layout_settings;
  std::function<void(bool)> handle_configuration_received;
  std::function<void(std::uint32_t)> set_storage_status;  // list status into the storage browser
  std::function<void(std::uint32_t)> set_storage_download_status;
  std::function<void(std::uint32_t)> set_storage_upload_status;
  std::function<void(bool miniaturized)> handle_miniaturize_change;
  std::function<void(const DisplayLayoutInfo &)> handle_layout_received;
  std::function<void(const std::shared_ptr<FlowClient> &)> register_notification_handlers;
  std::function<void(const std::shared_ptr<FlowClient> &)> register_webauthn_handlers;
  std::function<void()> clear_session_models;  // metrics, print queue, storage browser, transfers
  // Whether a file transfer or a print job is listed: an idle warning then
  // resets the server's idle timer instead of warning.
  std::function<bool()> transfers_running;
  std::function<void(const std::string &)> copy_to_pasteboard;
  // The disconnect question while the seamless toolbar stands in for the
  // hidden window, which cannot show a sheet: an alert over the toolbar
  // that answers once (true: disconnect).
  std::function<void(const std::string &host, std::function<void(bool)> answer)> confirm_disconnect_alert;
  // A window-level subscription (resize debounce, miniaturise): the handle
  // ends it when released.
  std::function<std::unique_ptr<ClientObservation>(std::string_view event,
                                                   std::function<void(const ClientValue &)>)>
      window_events;
};

// What a save panel offers: a proposed file name and the one file type it
// allows (its display name, extension and media type).
struct SavePanelRequest {
  std::string proposed_name;
  std::string type_name;
  std::string extension;
  std::string mime_type;
  // The folder it opens in; empty: the panel's own choice.
  std::string folder{};
};
// Shows the window's save panel; `done` gets the chosen path, or none when
// the user cancelled. It runs once, on the main context.
using SavePanel = std::function<void(SavePanelRequest, std::function<void(std::optional<std::string> path)> done)>;

using AuthenticatorFactory = std::function<
    wuk::rt::Task<wuk::Result<std::shared_ptr<zulauth::AuthenticatorProtocol>, zulauth::BindingError>>(
        zulauth::AuthenticatorConfig)>;

// The library's authenticator, through the binding.
AuthenticatorFactory library_authenticator_factory();

struct CoordinatorServices {
  GMainContext *context = nullptr;  // where the connect sequence runs
  MainLoop *loop = nullptr;
  std::shared_ptr<WindowState> window_state;
  ConnectionHistory *history = nullptr;
  Preferences *preferences = nullptr;
  Settings *settings = nullptr;
  std::shared_ptr<SessionStatus> status;
  CertificateStore *certificate_store = nullptr;
  Diagnostics *diagnostics = nullptr;
  FlowNotifications *notifications = nullptr;
  std::function<void()> close_window;
  ClientFactory make_client;
  AuthenticatorFactory make_authenticator;
  SessionHooks hooks;
  SavePanel save_panel;
  // How long a session lost with the network is tried again (with growing
  // pauses between attempts) before the window says it is gone; zero: not
  // at all.
  std::chrono::milliseconds reconnect_limit{30000};
  // The first pause; the next ones are 2, 4 and then 5 times as long.
  std::chrono::milliseconds reconnect_pause{1000};
  // The safe download roots; empty: the user's Downloads folder.
  std::vector<std::string> safe_download_roots;
  std::optional<std::string> default_download_folder;
};

// A step's failure: a session result, or something else (ends silently).
struct FlowFailure {
  std::variant<SessionResult, std::string> value;
  static FlowFailure result(SessionResult r) { return FlowFailure{r}; }
  static FlowFailure other(std::string what) { return FlowFailure{std::move(what)}; }
  const SessionResult *session_result() const { return std::get_if<SessionResult>(&value); }
};

template <class T>
using FlowStep = wuk::rt::Task<wuk::Result<T, FlowFailure>>;

// What the framework reported about a failed TLS verification.
struct HttpsStatus {
  Certificate certificate;
  CertificateFlags flags;
  std::uint16_t port = 0;  // where it was shown; 0 when not said
};

struct SessionTargetChoice {
  std::string session_id;
  std::string auth_token;
};

class SessionCoordinator : public std::enable_shared_from_this<SessionCoordinator> {
 public:
  static std::shared_ptr<SessionCoordinator> create(CoordinatorServices services);
  ~SessionCoordinator();

  // A connection URL text; an unparsable one shows the "Invalid URL" alert.
  void connect(std::string_view url_text);
  void connect(ConnectionData data);
  // An address or connection file that gives no connection data: the alert
  // and the start screen both say why, and the field keeps the entry.
  void show_invalid_input(const std::string &entry, const std::string &reason, bool file);
  // The one line on standard error and the run's exit status of a failure
  // (nothing for a cancel or a normal end).
  static void report_failure(const SessionResult &result, const std::string &where, const void *owner);

  // The framework ended the connection (or the attempt's disconnection
  // callback did). A running session lost with the network (a transport
  // error) is connected again by itself, with the same connection data,
  // credentials and trusted certificate, for up to `reconnect_limit`; the
  // window keeps its place meanwhile and shows what is happening.
  void connection_did_disconnect(SessionResult result);
  // Whether the window is reconnecting a lost session (waiting or trying).
  bool reconnecting() const { return reconnect_.has_value(); }
  // The connection of the last session or attempt, as it was started
  // (with what the user typed to sign in): "Connect Again" on the start
  // view. Nothing when there is none or an attempt runs.
  bool can_connect_again() const;
  void connect_again();
  // The user ends the session (asking first when the window would close).
  void disconnect();
  // The window closes (closed, or the program quits): its session ends as
  // by `disconnect`, but a reconnection under way ends quietly, its attempt
  // in flight cancelled: the end is the person's choice, so the session
  // lost before is no failure to report (no failure line, no exit status).
  void close();
  // True while a confirmation is on screen (the window must not close yet).
  bool confirm_disconnect();
  void disconnect_collaborator(const std::optional<std::string> &username);
  void clear_all_notifications();
  void copy_dashboard_info();
  // Saves the connection as a connection file, at a path the save panel
  // asks for ("<host>.zul" proposed); a failed write says so in a banner
  // and a notice, with the cause and what to do.
  void save_connection_file();
  // Asks the server for a screenshot and saves it where the save panel
  // says ("Screenshot.png" proposed); a failure shows an error alert.
  void take_screenshot();
  // Ctrl+Alt+Del and the lock request for the remote session; nothing
  // without a client.
  void send_sas();
  void lock_session();
  // An error banner and notification with the person's words as given.
  void show_failure(const std::string &title, const std::string &text);
  // Logs the error, shows an error banner and adds an error notice.
  void handle_error(const OperationError &error, const std::string &title,
                    const std::optional<std::string> &resource = std::nullopt);
  // The connection's network status (0 online, 1 warning, 2 critical): a
  // loss raises a pinned "Connection Lost" alert, banner and notice; online
  // or warning withdraws exactly that pair.
  void handle_network_status_change(std::uint32_t status);
  // Withdraws an alert raised earlier: the banner only while it is still
  // the one shown; both ids are emptied.
  void dismiss_alert(std::optional<std::string> &banner_id, std::optional<std::string> &notification_id);
  // The server's idle warning: its disconnection time (microseconds since
  // 1970) as a banner and a pinned notice with the reset action; none
  // withdraws the notice. While a transfer or print job runs, the idle
  // timer is reset instead and nothing is shown: the session stays alive.
  void handle_idle_warning(std::optional<std::int64_t> deadline_us);
  void handle_configuration_received(bool high_color);
  // The client's notification store: each notice filed once on the
  // window's board, removed when the store removes it.
  void handle_client_notices(const std::vector<ClientNotice> &notices);
  // A data channel the session needs in trouble (the framework's kinds:
  // 0 refused, 1 not opened and tried again, 2 open again): refused, an
  // error banner and notice; not opened, a banner that stays and a pinned
  // notice until it opens, then a short banner that it works again.
  void handle_channel_trouble(const std::string &channel, std::uint32_t trouble, const std::string &detail);
  // The idle notice's reset: the session's idle timer starts again.
  void reset_idle_timeout();
  const std::optional<std::string> &idle_notification_id() const { return idle_notification_id_; }
  void toggle_seamless_windows();
  // The layout changed (window resized, monitors moved): the layout is
  // applied once the changes have paused for half a second.
  void layout_changed();
  // A layout request went out (the window's size, a fixed resolution or a
  // multi-monitor layout): one more answer is awaited. Each answer counts one
  // down (never below 0); only the answer to the last outstanding request
  // reaches `handle_layout_received`.
  void layout_requested() { ++pending_layouts_; }
  std::uint32_t pending_layouts() const { return pending_layouts_; }
  void enter_seamless_toolbar_mode();
  void exit_seamless_toolbar_mode();

  bool is_seamless_active() const;
  std::optional<std::string> dock_alias() const;

  const std::shared_ptr<FlowClient> &client() const { return client_; }
  const std::shared_ptr<ConnectionTask> &connection_task() const { return connection_task_; }
  const std::optional<ConnectionConfig> &connection_config() const { return connection_config_; }
  bool disconnect_confirmed() const { return disconnect_confirmed_; }
  bool entered_seamless_mode() const { return entered_seamless_mode_; }
  std::size_t subscription_count() const { return kvo_subscriptions_.size(); }

  struct DownloadFolder {
    std::string path;
    bool safe = false;
  };
  // Where a connection file may never aim downloads without asking: the home
  // folder itself, and the trees below the folders that hold what the
  // desktop reads and runs (configuration with autostart, data with its
  // launchers, state, cache).
  struct PrivateFolders {
    std::string home;
    std::vector<std::string> trees;
  };
  static PrivateFolders private_folders();
  // "~" expanded, then ".." and symbolic links resolved as the file system
  // does (the part that does not exist yet is taken as written); safe when
  // it is a root or lies below one, and is neither the home folder nor in a
  // private tree. A root that is the home folder, lies above it or in a
  // private tree makes nothing safe.
  static DownloadFolder resolve_download_folder(const std::string &path, const std::vector<std::string> &roots,
                                                const PrivateFolders &private_folders = SessionCoordinator::private_folders());
  // The user's Downloads folder, links resolved (the folder the user chose
  // in the preferences is added at each connect).
  static std::vector<std::string> standard_download_roots();

 private:
  explicit SessionCoordinator(CoordinatorServices services);

  void start_connection(const ConnectionData &data, std::optional<std::string> download_folder,
                        std::shared_ptr<Credentials> credentials = nullptr);
  // The lost session's reconnection: the next attempt after a pause, an
  // attempt that failed, the end (given up or cancelled).
  void schedule_reconnect();
  void reconnect_attempt_failed(const SessionResult &result);
  // An attempt that asks the user something has reached the server: the
  // reconnection ends and the attempt goes on as an ordinary connection.
  void reconnect_reached_the_server(const ConnectionTask &task);
  void end_reconnect(std::optional<SessionResult> instead = std::nullopt);
  // The strip's text as things stand now, told again every second while
  // the window reconnects (its times count down; an attempt against a
  // frozen server takes ten seconds and more).
  void show_reconnect_notice();
  // The session is over for good: recorded, reported, and the window back
  // on its start view (or closed).
  void finish_session(const SessionResult &result, const std::string &host);
  // The session's configuration into the recent connections (when it
  // connects, and again when it ends); a save that fails is told once
  // until one works again.
  void remember_connection();
  bool history_failure_told_ = false;
  static wuk::rt::Task<void> run_sequence(std::weak_ptr<SessionCoordinator> weak, ConnectionData data,
                                          std::shared_ptr<ConnectionTask> task,
                                          std::shared_ptr<Credentials> credentials,
                                          std::shared_ptr<std::optional<std::string>> username);
  void stop(const std::shared_ptr<ConnectionTask> &task, const FlowFailure &failure);
  void disconnect_client();
  void close_window();

  // Sign-in, certificate and session choice.
  FlowStep<SessionTargetChoice> authenticate(std::shared_ptr<ConnectionTask> task,
                                             std::optional<std::string> requested_session,
                                             std::shared_ptr<Credentials> credentials);
  FlowStep<std::pair<std::shared_ptr<zulauth::AuthenticatorProtocol>, bool>> setup_authentication_step(
      std::shared_ptr<ConnectionTask> task, zulauth::AuthenticatorConfig config, bool strict);
  // Whether the sign-in's handshake took the certificate trusted for good
  // for the host and port only because it is pinned, though it has expired
  // since it was trusted.
  bool sign_in_certificate_expired_since_trusted(const ConnectionTask &task,
                                                 zulauth::AuthenticatorProtocol &authenticator);
  // `port`: where the server showed the certificate (the web port when 0),
  // the one port it is trusted for.
  FlowStep<std::string> accept_certificate_step(std::shared_ptr<ConnectionTask> task, Certificate certificate,
                                                CertificateFlags flags, std::uint16_t port = 0);
  FlowStep<std::vector<zulauth::SessionTarget>> authenticate_step(
      std::shared_ptr<ConnectionTask> task, std::shared_ptr<zulauth::AuthenticatorProtocol> authenticator,
      std::shared_ptr<Credentials> credentials);

  // Framework connect, configure, fulfil.
  using ConnectOutcome = std::pair<std::optional<SessionResult>, std::optional<HttpsStatus>>;
  FlowStep<wuk::Ok> connect_client_step(std::shared_ptr<ConnectionTask> task,
                                        std::optional<std::string> extension_data, SessionTargetChoice target);
  FlowStep<ConnectOutcome> perform_connect(std::shared_ptr<ConnectionTask> task,
                                           std::optional<std::string> extension_data, SessionTargetChoice target);
  FlowStep<ConnectOutcome> perform_connect_with_fingerprint(std::shared_ptr<ConnectionTask> task,
                                                            std::optional<std::string> extension_data,
                                                            SessionTargetChoice target, std::string fingerprint);
  FlowStep<wuk::Ok> configure_client_step(std::shared_ptr<ConnectionTask> task);
  wuk::Result<wuk::Ok, FlowFailure> fulfill_client_step(const std::shared_ptr<ConnectionTask> &task,
                                                        const std::optional<std::string> &username,
                                                        const std::string &session_id);
  void subscribe(std::string_view key, std::function<void(const ClientValue &)> handler);

  CoordinatorServices s_;
  // What the last attempt was started with, for a reconnection and for
  // "Connect Again".
  struct StartedWith {
    ConnectionData data;
    std::optional<std::string> download_folder;
    std::shared_ptr<Credentials> credentials;
    std::optional<std::string> session_fingerprint;
  };
  std::optional<StartedWith> started_with_;
  struct Reconnect {
    SessionResult lost;
    MainLoop::Clock::time_point since;
    int attempt = 0;
    std::shared_ptr<Timer> timer;
    // The end of the time given: an attempt still running then is cancelled.
    std::shared_ptr<Timer> deadline;
    // When the next attempt starts (while waiting for it), and whether an
    // attempt has failed yet.
    std::optional<MainLoop::Clock::time_point> next_at;
    bool failed_once = false;
    std::shared_ptr<Timer> ticker;
  };
  std::optional<Reconnect> reconnect_;
  // Ends the reconnection's timers and strip and hands back what it was;
  // nothing when the window is not reconnecting.
  std::optional<Reconnect> take_reconnect();
  std::shared_ptr<FlowClient> client_;
  // The store's notices on the board: store identifier to board identifier.
  std::map<std::uint64_t, std::optional<std::string>> client_notices_;
  std::shared_ptr<ConnectionTask> connection_task_;
  std::optional<ConnectionConfig> connection_config_;
  bool disconnect_confirmed_ = false;
  bool entered_seamless_mode_ = false;
  std::uint32_t pending_layouts_ = 0;
  std::shared_ptr<Timer> layout_timer_;
  std::shared_ptr<bool> layout_subscribed_ = std::make_shared<bool>(false);
  std::vector<std::unique_ptr<ClientObservation>> kvo_subscriptions_;
  std::optional<std::string> disconnect_notification_id_;
  std::optional<std::string> offline_banner_id_;
  std::optional<std::string> offline_notification_id_;
  // The server stopped answering for a while (no loss yet): a banner that
  // stays until it answers again, the session ends or the loss replaces it.
  std::optional<std::string> unstable_banner_id_;
  std::optional<std::string> idle_notification_id_;
  std::optional<std::string> keyboard_grab_banner_id_;
  // The alert of each channel that is missing, by its name text.
  struct ChannelAlert {
    std::optional<std::string> banner_id, notification_id;
  };
  std::map<std::string, ChannelAlert> channel_alerts_;
  // USB state the status flags derive from.
  bool usb_session_allows_sharing_ = false;
  std::uint32_t usb_service_status_ = 0;
  bool microphone_restored_ = false;
  bool webcam_restored_ = false;
};

}  // namespace zul::viewer
