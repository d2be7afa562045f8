// The sheets the session coordinator raises over a window: the disconnect
// confirmation, the notice about a download folder outside the standard
// ones, and the accessibility prompt. Each is a dialog frame over its text
// and buttons, and answers once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_loop.hpp"
#include "ui/model/controls.hpp"
#include "ui/model/flow_states.hpp"
#include "ui/model/one_shot.hpp"
#include "ui/model/services.hpp"

namespace zul::viewer::ui {

class ConfirmDisconnectModel {
 public:
  explicit ConfirmDisconnectModel(const ConfirmDisconnectSheet &sheet);

  // Escape on the frame and "Cancel" give the same answer.
  const DialogSheetModel &sheet() const { return sheet_; }
  const DialogActionsModel &actions() const { return actions_; }
  std::string question() const;  // the host breakable anywhere
  bool answered() const { return answer_.answered(); }

 private:
  std::string host_;
  OneShot<bool> answer_;
  DialogSheetModel sheet_;
  DialogActionsModel actions_;
};

class UnsafeDownloadPathModel {
 public:
  explicit UnsafeDownloadPathModel(const UnsafeDownloadPathSheet &sheet);

  // No exit command: one of the three buttons must answer.
  const DialogSheetModel &sheet() const { return sheet_; }
  static std::string message();
  const std::string &path() const { return path_; }
  static std::string use_downloads_label();
  static std::string select_folder_label();
  static std::string use_anyway_label();
  // Where the folder chooser starts: the user's Downloads folder, if any.
  static std::optional<std::string> chooser_start_folder();

  // "Use Downloads" and Return.
  void use_downloads() { answer_(std::nullopt); }
  // A folder picked in the chooser, used as picked; a cancelled chooser
  // leaves the notice up.
  void folder_chosen(std::optional<std::string> folder) {
    if (folder) answer_(std::move(folder));
  }
  void use_anyway() { answer_(path_); }
  bool answered() const { return answer_.answered(); }

 private:
  std::string path_;
  OneShot<std::optional<std::string>> answer_;
  DialogSheetModel sheet_;
};

// The name the user is to enable: the ancestor of `pid` just below the
// init process, as an application bundle's name when its executable lies in
// a "<name>.app" folder, else its executable's path; this process's name
// when the path cannot be read. `proc` is the process table's mount point.
std::string responsible_process_name(pid_t pid, const std::string &proc = "/proc");

class AccessibilityPromptModel {
 public:
  static constexpr std::chrono::milliseconds kPoll{1000};
  // The desktop's accessibility settings.
  static constexpr const char *kSettingsUri = "settings://accessibility";

  AccessibilityPromptModel(const AccessibilityPromptSheet &sheet, AccessibilityTrust &trust, UrlOpener &opener,
                           MainLoop &loop, std::string process_name);
  ~AccessibilityPromptModel() { disappear(); }

  const DialogSheetModel &sheet() const { return sheet_; }
  static std::string message();
  static std::string footnote();
  const std::string &process_name() const { return process_name_; }
  static std::string open_settings_label();
  static std::string skip_label();

  // "Open Accessibility Settings" and Return: the prompt stays.
  void open_settings() { opener_.open(kSettingsUri); }
  void skip() { answer_(); }
  // Polls the trust once a second while shown; a grant answers by itself.
  void appear();
  void disappear();
  bool answered() const { return answer_.answered(); }

 private:
  void schedule();
  OneShot<> answer_;
  AccessibilityTrust &trust_;
  UrlOpener &opener_;
  MainLoop &loop_;
  std::string process_name_;
  DialogSheetModel sheet_;
  std::shared_ptr<Timer> poll_;
};

// The process-wide name, computed once.
const std::string &accessibility_process_name();

}  // namespace zul::viewer::ui
