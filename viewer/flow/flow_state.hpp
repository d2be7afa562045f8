// Where a session window is in its connection flow, and the observable state
// of the window that the connection screens bind to. The prompt states carry
// the completion a screen calls with the user's answer; calling it more than
// once, or after the attempt ended, changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flow/session_result.hpp"
#include "model/certificate.hpp"
#include "model/connection_data.hpp"
#include "platform/main_loop.hpp"
#include "platform/observable.hpp"

namespace zul::viewer {

class UserDefaults;

namespace flow {

struct Start {};
struct Authenticating {
  std::string host;
};
// The screen edits `model` in place, then calls completion(true) to try
// again or completion(false) to give up. `failed`: the server refused the
// previous credentials.
struct AuthenticationPrompt {
  std::string host;
  std::shared_ptr<Credentials> model;
  bool failed = false;
  std::function<void(bool)> completion;
  // The session's name in its window's title (the loading states' host).
  std::string name = {};
};
// completion(true): trust the certificate for this attempt (and, unless it
// is expired, for later ones); completion(false): reject it.
struct CertificatePrompt {
  std::string host;
  Certificate info;
  CertificateFlags flags;
  std::function<void(bool)> completion;
  std::optional<PreviousTrust> previous = {};  // set when the certificate changed
  // Set when this very certificate was trusted for good while it was valid
  // and has expired since.
  std::optional<PreviousTrust> expired_trust = {};
  std::string name = {};  // as the authentication prompt's
};
// completion(id) with one of `session_ids`, or completion(nullopt) to give up.
struct SessionPrompt {
  std::string host;
  std::vector<std::string> session_ids;
  std::function<void(std::optional<std::string>)> completion;
  std::string name = {};  // as the authentication prompt's
};
struct Connecting {
  std::string host;
};
struct Configuring {
  std::string host;
};
struct Connected {
  std::string host;
};

}  // namespace flow

class FlowState {
 public:
  using Value = std::variant<flow::AuthenticationPrompt, flow::CertificatePrompt, flow::SessionPrompt,
                             flow::Authenticating, flow::Connecting, flow::Configuring, flow::Connected, flow::Start>;

  FlowState() : value_(flow::Start{}) {}
  template <class Case>
    requires std::is_constructible_v<Value, Case &&>
  FlowState(Case &&c) : value_(std::forward<Case>(c)) {}  // NOLINT: implicit from a case

  const Value &value() const { return value_; }
  template <class Case>
  const Case *get_if() const {
    return std::get_if<Case>(&value_);
  }
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value_);
  }

  // 0 start, 1-3 the prompts, 4 the three loading states, 5 connected.
  int id() const;
  bool is_pre_session() const { return !is<flow::Connected>(); }
  bool is_connected() const { return is<flow::Connected>(); }
  bool is_loading() const { return is<flow::Authenticating>() || is<flow::Connecting>() || is<flow::Configuring>(); }
  bool is_start() const { return is<flow::Start>(); }
  std::optional<std::string> connected_host() const;
  // "start", "authenticating", ... for logs and tests.
  std::string_view name() const;

 private:
  Value value_;
};

// The title of a window that belongs to a session (its Dashboard, its File
// Storage): "HOST - WHAT" while the session is up, the host as the session
// window's own title ("HOST - Belvar ZUL") names it, so that with two
// sessions open the window lists and Alt+Tab tell their windows apart; WHAT
// alone without a session.
std::string session_panel_title(std::string_view what, const FlowState &state);

// A notice over the top of the window. Every banner made gets a new id, so
// two banners with the same texts are different.
struct Banner {
  enum class Kind { Info, Error, Critical };
  std::string id;
  Kind kind = Kind::Info;
  std::string icon;
  std::string message;
  std::optional<std::string> submessage;

  Banner(Kind kind, std::string icon, std::string message, std::optional<std::string> submessage = std::nullopt);
  // Seconds it stays: info 2, error 4, critical until replaced.
  static std::optional<std::chrono::milliseconds> duration(Kind kind);
  // How long this banner stays: an error at least as long as its text takes
  // to read (error_reading_time), the other kinds as `duration` says.
  std::optional<std::chrono::milliseconds> lifetime() const;
  bool operator==(const Banner &) const = default;
};

// How long an error banner's texts take to read: about 60 ms a character
// (200 words a minute), never less than 4 s nor more than 15 s (the
// notices keep the text after that). An error's text says what to do, and
// one of 250 characters went after 4 s, half read.
std::chrono::milliseconds error_reading_time(std::string_view message, std::string_view submessage);

// While a lost session is connected again: the strip over the window says
// what happens ("Reconnecting to host…", then the attempt and the time
// left) and offers to stop.
struct ReconnectNotice {
  std::string message;
  std::string detail;
  bool operator==(const ReconnectNotice &) const = default;
};

// The sheets the connect flow and the session end raise; the window's
// screens add their own cases as they come.
namespace sheet {
struct Alert {
  std::string title;
  std::string message;
};
struct UnsafeDownloadPath {
  std::string path;
  std::function<void(std::optional<std::string>)> completion;
};
struct ConfirmDisconnect {
  std::string host;
  std::function<void(bool)> completion;
};
struct AccessibilityPrompt {
  std::function<void()> completion;
};
}  // namespace sheet

class SheetContent {
 public:
  using Value = std::variant<sheet::Alert, sheet::UnsafeDownloadPath, sheet::ConfirmDisconnect, sheet::AccessibilityPrompt>;
  template <class Case>
    requires std::is_constructible_v<Value, Case &&>
  SheetContent(Case &&c) : value_(std::forward<Case>(c)) {}  // NOLINT: implicit from a case
  const Value &value() const { return value_; }
  template <class Case>
  const Case *get_if() const {
    return std::get_if<Case>(&value_);
  }
  // The case name: "alert", "unsafeDownloadPath", ...
  std::string_view id() const;

 private:
  Value value_;
};

// The observable state of one session window, on the main thread only.
// Flags, numbers, texts and the banner announce only real changes; flow,
// sheet and the last result announce every assignment.
class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  // With `defaults`, the dashboard-sidebar preference is read from and
  // written to "connectionDashboardSidebar".
  static std::shared_ptr<WindowState> create(MainLoop &loop, UserDefaults *defaults);

  const Observable<FlowState> &flow() const { return flow_; }
  void set_flow(FlowState value);
  // Called after every assignment of the flow with the new state (the
  // observable announces before the change).
  void set_flow_listener(std::function<void(const FlowState &)> listener) { flow_listener_ = std::move(listener); }
  const Observable<std::optional<Banner>> &banner() const { return banner_; }
  // A banner of kind info or error is removed after its duration, unless
  // another banner replaced it meanwhile.
  void set_banner(std::optional<Banner> value);
  // Removes the banner only when it is still the one with this id.
  void remove_banner(const std::string &id);
  const Observable<std::optional<SheetContent>> &sheet() const { return sheet_; }
  void set_sheet(std::optional<SheetContent> value);
  const Observable<std::optional<SessionResult>> &last_session_result() const { return last_session_result_; }
  void set_last_session_result(std::optional<SessionResult> value);

  Observable<bool> can_diagnose{false};
  Observable<double> content_width{0};
  Observable<double> content_height{0};
  Observable<int> dashboard_tab{0};
  Observable<bool> dashboard_visible{false};
  Observable<std::optional<std::string>> fullscreen_all_shortcut;
  Observable<std::optional<std::string>> fullscreen_shortcut;
  Observable<bool> is_exiting_full_screen{false};
  Observable<bool> is_full_screen{false};
  Observable<bool> is_multi_monitor{false};
  Observable<std::optional<std::string>> os_lock_shortcut;
  // The connection's shortcuts in the menus' accelerator text, by the menu
  // action each does ("sendSAS", "lockSession", "fullScreenCurrentMonitor",
  // "allMonitors", "relativeMode"); empty without a connection.
  Observable<std::map<std::string, std::string>> menu_shortcuts;
  Observable<std::optional<std::string>> relative_mode_shortcut;
  Observable<std::optional<std::string>> sas_shortcut;
  Observable<double> toolbar_height{0};
  Observable<bool> seamless_toolbar_active{false};
  Observable<std::string> url_text;
  Observable<std::optional<ReconnectNotice>> reconnect_notice;
  // While the session's server has not been heard for the network
  // monitor's warning time (and until the next session is heard): when it
  // was last heard. What was typed since may never have reached it.
  Observable<std::optional<std::chrono::steady_clock::time_point>> server_unheard_since;

  const Observable<bool> &dashboard_sidebar_preferred() const { return dashboard_sidebar_preferred_; }
  void set_dashboard_sidebar_preferred(bool value);
  bool dashboard_sidebar_visible() const { return dashboard_visible.get() && dashboard_sidebar_preferred_.get(); }

 private:
  WindowState(MainLoop &loop, UserDefaults *defaults);
  MainLoop &loop_;
  UserDefaults *defaults_;
  Observable<FlowState> flow_;
  std::function<void(const FlowState &)> flow_listener_;
  Observable<std::optional<Banner>> banner_;
  Observable<std::optional<SheetContent>> sheet_;
  Observable<std::optional<SessionResult>> last_session_result_;
  Observable<bool> dashboard_sidebar_preferred_{false};
  // One removal per assignment, each ending its own entry once it ran.
  std::map<std::uint64_t, std::shared_ptr<Timer>> banner_timers_;
  std::uint64_t next_banner_timer_ = 0;
};

}  // namespace zul::viewer
