// The connection flow's screens: sign-in, certificate, session choice and
// the loading screen. Each answers once through its state's completion; a
// press after the answer does nothing.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"
#include "ui/model/controls.hpp"
#include "ui/model/flow_states.hpp"
#include "ui/model/one_shot.hpp"

namespace zul::viewer::ui {

class AuthenticationPromptModel {
 public:
  explicit AuthenticationPromptModel(const AuthenticationPromptState &state);

  static std::string title();     // "Enter your credentials"
  static std::string subtitle();  // "You are signing in to:"
  const std::string &host_text() const { return host_text_; }  // ASCII form
  // "Incorrect username or password." after a rejection.
  std::optional<std::string> failure_text() const;
  static constexpr const char *kFailureSymbol = "xmark.diamond.fill";

  Credentials &credentials() const { return *credentials_; }
  // What the fields hold, as sent: a user name without the blanks and line
  // breaks around it, a password without the line break after it (both
  // come with text pasted from a terminal or a file; a field of one line
  // cannot take a line break typed, and no user name begins or ends with a
  // blank). The server once refused them as "Incorrect username or password."
  void set_username(std::string value);
  void set_password(std::string value);
  bool show_password() const { return show_password_; }
  void set_show_password(bool value) { show_password_ = value; }
  // Where the focus goes when the prompt appears: the password after a
  // rejection, and while the user name is known already (a recent
  // connection, a connection file): in the user-name field, its text
  // selected, the password a person typed replaced the name and stood
  // there in clear.
  bool focus_password() const { return failed_ || !credentials_->username().empty(); }
  bool login_enabled() const { return credentials_->is_valid(); }

  // "Log In", and Return in either field: only with valid credentials.
  bool log_in();
  void submit() { log_in(); }
  // "Cancel" and Escape.
  void cancel() { answer_(false); }
  bool answered() const { return answer_.answered(); }

 private:
  Credentials *credentials_;
  std::string host_text_;
  bool failed_;
  bool show_password_ = false;
  OneShot<bool> answer_;
};

class CertificatePromptModel {
 public:
  static constexpr const char *kDocumentationUrl = "https://docs.belvar.com/zul/latest/adminguide/manage-cert.html";
  static constexpr const char *kWarningSymbol = "exclamationmark.circle.fill";
  static constexpr const char *kExpiredSymbol = "exclamationmark.triangle.fill";

  CertificatePromptModel(const CertificatePromptState &state, std::time_t now);

  static std::string title();  // "Unrecognized Certificate"
  // "Certificate Changed" when another certificate was trusted here before.
  std::string shown_title() const;
  const std::string &host_text() const { return host_text_; }
  // At most one warning: expired, not yet valid, insecure, revoked, then a
  // name that does not match.
  std::optional<std::string> warning() const;
  // A changed certificate: the warning naming the date the old one was
  // accepted (shown before the other warning).
  std::optional<std::string> change_warning() const;
  bool changed() const { return previous_.has_value(); }
  // The certificate trusted for good while it was valid, expired since:
  // when it was trusted, and what to do now.
  std::optional<std::string> expired_since_trusted_warning() const;
  // A changed certificate is trusted only after the user confirms having
  // checked the new fingerprint: no one-click accept.
  bool trust_enabled() const { return !changed() || confirmed_; }
  void set_confirmed(bool confirmed) { confirmed_ = confirmed; }
  static std::string confirmation_label();
  // How to answer without the mouse: Alt+T, or Tab to a button and Return.
  std::string keyboard_hint() const;

  struct Row {
    std::string label;
    std::string value;
    bool copyable = false;        // the fingerprint
    bool expired_symbol = false;  // the validity row of an expired certificate
  };
  std::vector<Row> rows() const;

  // "Trust Certificate" pressed (a click, Alt+T, or Return on it).
  void trust() {
    if (trust_enabled()) answer_(true);
  }
  void cancel() { answer_(false); }
  bool answered() const { return answer_.answered(); }

 private:
  Certificate certificate_;
  CertificateFlags flags_;
  std::optional<PreviousTrust> previous_;
  std::optional<PreviousTrust> expired_trust_;
  bool confirmed_ = false;
  std::string host_text_;
  std::time_t now_;
  OneShot<bool> answer_;
};

class SessionPromptModel {
 public:
  explicit SessionPromptModel(const SessionPromptState &state);

  static std::string title();  // "Select a Session"
  const std::string &host_text() const { return host_text_; }
  SelectionListModel<std::string> &list() { return list_; }
  const SelectionListModel<std::string> &list() const { return list_; }

  // "Connect" and Return: the selected identifier (the empty text when the
  // list is empty). "Cancel" and Escape: no value.
  void connect() { answer_(list_.selection()); }
  void cancel() { answer_(std::nullopt); }
  bool answered() const { return answer_.answered(); }

 private:
  std::string host_text_;
  SelectionListModel<std::string> list_;
  OneShot<std::optional<std::string>> answer_;
};

// One loading screen lives across authenticating, connecting and
// configuring; the warning shows 20 s after it appeared and stays.
class LoadingViewModel {
 public:
  static constexpr std::chrono::seconds kTimeout{20};
  enum class Step { Authenticating, Connecting, Configuring };

  LoadingViewModel(Step step, std::string host, std::function<void()> completion, MainLoop &loop);
  ~LoadingViewModel() { disappear(); }

  static std::optional<Step> step_of(const FlowState &state);
  void set_step(Step step);
  std::string title() const;  // "Connecting to %@…", the host breakable anywhere
  std::string status() const;
  bool showing_warning() const { return warning_; }

  void appear();
  void disappear();
  // "Cancel" and Escape.
  void cancel() { answer_(); }

  std::function<void()> changed;

 private:
  Step step_;
  std::string host_;
  OneShot<> answer_;
  MainLoop &loop_;
  bool warning_ = false;
  std::shared_ptr<Timer> timer_;
};

}  // namespace zul::viewer::ui
