/*
 * Fills in the sheets' texts and answers, and works out which process name the accessibility
 * prompt shows. That name comes from climbing the process table to the topmost ancestor below init
 * and reading its executable's path. The accessibility prompt also polls: appear() starts a chain
 * of timers that ends with an answer or with disappear().
 */
#include "ui/model/dialogs.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"

namespace zul::viewer::ui {

ConfirmDisconnectModel::ConfirmDisconnectModel(const ConfirmDisconnectSheet &sheet)
    : host_(sheet.host), answer_(sheet.completion) {
  // The callbacks capture this copy and not `this`, so they hold no pointer to the model.
  auto answer = answer_;
  sheet_.title = tr("Disconnection Requested");
  sheet_.completion = [answer] { answer(false); };
  // The button labels stay untranslated keys because cancel_text() and confirm_text() translate
  // them; the title is translated here since the frame holds it as final text.
  actions_.cancel_label = "Cancel";
  actions_.confirm_label = "Disconnect";
  actions_.on_cancel = [answer] { answer(false); };
  actions_.on_confirm = [answer] { answer(true); };
}

std::string ConfirmDisconnectModel::question() const {
  return format_key("Are you sure you want to disconnect from %@?", wrappable(host_));
}

UnsafeDownloadPathModel::UnsafeDownloadPathModel(const UnsafeDownloadPathSheet &sheet)
    : path_(sheet.path), answer_(sheet.completion) {
  sheet_.title = tr("Non-Standard Download Location");
}

std::string UnsafeDownloadPathModel::message() {
  return tr("The configured download folder is outside a standard location:");
}
std::string UnsafeDownloadPathModel::use_downloads_label() { return tr("Use Downloads"); }
std::string UnsafeDownloadPathModel::select_folder_label() { return tr("Select Folder\u2026"); }
std::string UnsafeDownloadPathModel::use_anyway_label() { return tr("Use Anyway"); }

std::optional<std::string> UnsafeDownloadPathModel::chooser_start_folder() {
  // GLib owns this string, so it is not freed; it is null when no such folder is configured.
  const char *downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!downloads) return std::nullopt;
  return std::string(downloads);
}

namespace {

std::optional<pid_t> dialogs_parent_of(pid_t pid, const std::string &proc) {
  gchar *contents = nullptr;
  gsize length = 0;
  const std::string path = proc + "/" + std::to_string(pid) + "/stat";
  // A process that has ended or cannot be read yields no parent, which ends the caller's climb at
  // that pid.
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string_view stat(contents, length);
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  std::optional<pid_t> parent;
  // Searching from the end skips any parentheses in the name: "42 (a) b) S 7" leaves " S 7", hence
  // parent 7.
  if (auto close = stat.rfind(')'); close != std::string_view::npos) {
    std::string rest(stat.substr(close + 1));
    char state = 0;
    long ppid = -1;
    if (std::sscanf(rest.c_str(), " %c %ld", &state, &ppid) == 2 && ppid >= 0) parent = static_cast<pid_t>(ppid);
  }
  g_free(contents);
  return parent;
}

}  // namespace

std::string responsible_process_name(pid_t pid, const std::string &proc) {
  // Walk up while the parent is known and is not the init process.
  for (int depth = 0; depth < 4096; ++depth) {
    auto parent = dialogs_parent_of(pid, proc);
    // With 900 started by 850 and 850 by init, the climb stops at 850. The depth limit above ends
    // it even if the parents read along the way form a loop.
    if (!parent || *parent == 1 || *parent == 0 || *parent == pid) break;
    pid = *parent;
  }
  const std::string exe = proc + "/" + std::to_string(pid) + "/exe";
  // The link may be unreadable, for instance for another user's process. The fallback then names
  // this process, not the ancestor, and is empty if no program name was set.
  gchar *target = g_file_read_link(exe.c_str(), nullptr);
  if (!target) {
    const char *name = g_get_prgname();
    return name ? name : "";
  }
  std::string path = target;
  g_free(target);
  std::string walk = path;
  // Goes from the file towards the root, so the innermost bundle wins: "/opt/Foo.app/bin/foo"
  // gives "Foo". Without a bundle the full path is returned.
  while (!walk.empty() && walk != "/") {
    gchar *base = g_path_get_basename(walk.c_str());
    std::string component = base;
    g_free(base);
    // The length test keeps a folder called just ".app" from giving an empty name.
    if (component.size() > 4 && component.ends_with(".app")) return component.substr(0, component.size() - 4);
    gchar *dir = g_path_get_dirname(walk.c_str());
    std::string up = dir;
    g_free(dir);
    // A relative path ends at ".", whose parent is "." again; without this test the loop would not
    // end.
    if (up == walk) break;
    walk = up;
  }
  return path;
}

const std::string &accessibility_process_name() {
  static std::once_flag once;
  static std::string name;
  // Concurrent first callers wait for one computation; the name is not refreshed if the parent
  // process changes later.
  std::call_once(once, [] { name = responsible_process_name(getpid()); });
  return name;
}

AccessibilityPromptModel::AccessibilityPromptModel(const AccessibilityPromptSheet &sheet, AccessibilityTrust &trust,
                                                   UrlOpener &opener, MainLoop &loop, std::string process_name)
    : answer_(sheet.completion), trust_(trust), opener_(opener), loop_(loop), process_name_(std::move(process_name)) {
  sheet_.title = tr("Accessibility Access Required");
  sheet_.width = 320;
}

std::string AccessibilityPromptModel::message() {
  return tr("Keyboard forwarding in full screen requires Accessibility access.\n"
            "Choose Open Accessibility Settings and enable:");
}
std::string AccessibilityPromptModel::footnote() {
  return tr("Full screen will start automatically once access is granted.");
}
std::string AccessibilityPromptModel::open_settings_label() { return tr("Open Accessibility Settings"); }
std::string AccessibilityPromptModel::skip_label() { return tr("Skip Keyboard Forwarding"); }

void AccessibilityPromptModel::appear() {
  // Stops a poll already running, so showing the prompt twice leaves one chain of timers.
  disappear();
  schedule();
}

void AccessibilityPromptModel::schedule() {
  // Each timer makes one check and arms the next, so the first check comes a full kPoll after
  // appear(). The callback uses `this`, which is why the destructor calls disappear().
  poll_ = loop_.start_timer(kPoll, [this] {
    // A stopped poll's timer never fires, and the answer is one-shot: a
    // grant seen after "Skip" cannot answer a second time.
    if (answer_.answered()) return;
    if (trust_.is_trusted()) {
      answer_();
      return;
    }
    schedule();
  });
}

void AccessibilityPromptModel::disappear() {
  if (poll_) poll_->invalidate();
  poll_.reset();
}

}  // namespace zul::viewer::ui
