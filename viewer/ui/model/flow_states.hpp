// What the connection screens read of the window and hand to the connection
// flow: the flow's states with their answers, the sheets, the outcome of the
// last connection, the credentials being typed and the window's own state.
// The screens answer through the completions carried here; the flow's
// coordinator fills them (ScreenCoordinator is the little the start view and
// the loading view ask of it directly).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/certificate.hpp"

namespace zul::viewer::ui {

// The user name and password of one connection attempt. The password lives
// here only: the prompt edits it in place and never copies it.
class Credentials {
 public:
  Credentials() = default;
  Credentials(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  ~Credentials() { clear_password(); }
  Credentials(const Credentials &) = delete;
  Credentials &operator=(const Credentials &) = delete;

  const std::string &username() const { return username_; }
  const std::string &password() const { return password_; }
  void set_username(std::string value) { username_ = std::move(value); }
  void set_password(std::string value) {
    clear_password();
    password_ = std::move(value);
  }
  // Overwrites the password's bytes before it is dropped.
  void clear_password() {
    volatile char *bytes = password_.data();
    for (std::size_t i = 0; i < password_.size(); ++i) bytes[i] = 0;
    password_.clear();
  }
  bool is_valid() const { return !username_.empty() && !password_.empty(); }

 private:
  std::string username_;
  std::string password_;
};

struct AuthenticationPromptState {
  std::string host;
  Credentials *credentials = nullptr;  // owned by the connection attempt
  bool failed = false;
  std::function<void(bool)> completion;
  // The session's name where windows are listed ("host:port"), when it is
  // not the host the prompt speaks of.
  std::string name = {};
};
struct CertificatePromptState {
  std::string host;
  Certificate certificate;
  CertificateFlags flags;
  std::function<void(bool)> completion;
  std::optional<PreviousTrust> previous = {};  // set when the certificate changed
  // Set when this very certificate was trusted for good while it was valid
  // and has expired since.
  std::optional<PreviousTrust> expired_trust = {};
  std::string name = {};  // as the authentication prompt's
};
struct SessionPromptState {
  std::string host;
  std::vector<std::string> session_ids;
  std::function<void(std::optional<std::string>)> completion;
  std::string name = {};  // as the authentication prompt's
};
struct AuthenticatingState {
  std::string host;
};
struct ConnectingState {
  std::string host;
};
struct ConfiguringState {
  std::string host;
};
struct ConnectedState {
  std::string host;
};
struct StartState {};

// In the flow's own order of cases.
using FlowState = std::variant<AuthenticationPromptState, CertificatePromptState, SessionPromptState,
                               AuthenticatingState, ConnectingState, ConfiguringState, ConnectedState, StartState>;

// The screen identity of a state: the three loading states share one, so one
// loading screen (and its timer) lives across them.
int flow_state_id(const FlowState &state);
std::optional<std::string> flow_connected_host(const FlowState &state);
// The server a state is about: every state's host but the start view's
// (none), so that a window signing in, connecting or reconnecting still
// names its server where windows are listed.
std::optional<std::string> flow_host(const FlowState &state);

struct ConfirmDisconnectSheet {
  std::string host;
  std::function<void(bool)> completion;
};
struct UnsafeDownloadPathSheet {
  std::string path;
  std::function<void(std::optional<std::string>)> completion;
};
struct AccessibilityPromptSheet {
  std::function<void()> completion;
};
using SheetContent = std::variant<ConfirmDisconnectSheet, UnsafeDownloadPathSheet, AccessibilityPromptSheet>;

enum class Tint { Primary, Secondary, Red, Orange, Yellow, Green, Accent };

// The outcome of a window's last connection. `detail` is the reason's or
// error's text as the flow localised it.
struct SessionResult {
  enum class Kind { Disconnected, ConnectionError, AuthenticationError, InvalidData };
  Kind kind = Kind::Disconnected;
  std::uint32_t code = 0;
  std::string detail;
  // Beside the fixed texts: what failed in the framework's or parser's words
  // and what the user can do ("Connection refused. Check the port, ...").
  std::string advice = {};

  static SessionResult normal_disconnection();
  static SessionResult cancelled();
  bool is_normal_disconnection() const { return kind == Kind::Disconnected && code == 1; }
  // The user cancelled: shown plainly, never as an error.
  bool is_cancelled() const { return kind == Kind::ConnectionError && code == 3; }
  std::string label() const;
  std::string icon() const;
  Tint color() const;
  bool is_diagnosable() const;
};

struct WindowState {
  std::string url_text;
  bool can_diagnose = false;
  // The last session ended by itself and can be started again as it was.
  bool can_connect_again = false;
  std::optional<SessionResult> last_session_result;
};

// What the start and loading views call on the window's session coordinator.
class ScreenCoordinator {
 public:
  virtual ~ScreenCoordinator() = default;
  virtual void connect(const std::string &text) = 0;
  virtual void diagnose() = 0;
  virtual void disconnect() = 0;
  // The last connection again, as it was started (sign-in included).
  virtual void connect_again() {}
};

}  // namespace zul::viewer::ui

namespace zul::viewer::ui {

// A coordinator that only records what it is asked, until the connection
// flow's own coordinator answers through the same interface.
class RecordingCoordinator final : public ScreenCoordinator {
 public:
  void connect(const std::string &text) override { connected.push_back(text); }
  void diagnose() override { ++diagnosed; }
  void disconnect() override { ++disconnected; }
  std::vector<std::string> connected;
  int diagnosed = 0;
  int disconnected = 0;
};

}  // namespace zul::viewer::ui
