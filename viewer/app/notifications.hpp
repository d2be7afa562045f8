// The notice board of a session window: each notice goes into the window's
// in-app list (unless system-only) and, always, to the desktop's
// notification service under the same identifier. The badge counts the
// notices of every window still shown by the service; a check every 2 s
// drops the ones the user removed there (and their unpinned list entries).
// Toolkit-free: the service is an interface; the program posts to the
// desktop's notification service over D-Bus, tests record.
#pragma once

#include "app/dock_tile.hpp"
#include "platform/main_loop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace zul::viewer {

enum class NotificationSeverity { info, warning, error };
const char *notification_icon(NotificationSeverity severity);

struct DownloadAction {
  std::string path;
  bool trusted = false;
  bool operator==(const DownloadAction &) const = default;
};
struct ResetAction {
  bool operator==(const ResetAction &) const = default;
};
using NotificationAction = std::variant<DownloadAction, ResetAction>;

// A button a notice offers beside its dismissal (the client's own notices
// carry them): its label and what it does.
struct NoticeButton {
  std::string label;
  std::function<void()> press;
};

struct NotificationEntry {
  std::string id;
  std::string title;
  std::string message;
  NotificationSeverity severity = NotificationSeverity::info;
  bool pinned = false;
  std::optional<NotificationAction> action;
  std::vector<NoticeButton> buttons;
  // Told when the user dismisses the notice (its row's button, Clear All),
  // not when its owner takes it away.
  std::function<void()> dismissed;
};

inline constexpr const char *kDownloadCategory = "DOWNLOAD";
inline constexpr const char *kDownloadUntrustedCategory = "DOWNLOAD_UNTRUSTED";
inline constexpr const char *kIdleWarningCategory = "IDLE_WARNING";
inline constexpr const char *kShowInFolderAction = "SHOW_IN_FINDER";
inline constexpr const char *kResetIdleAction = "RESET_IDLE";
inline constexpr const char *kDownloadedFilePathKey = "downloadedFilePath";
inline constexpr std::chrono::milliseconds kBadgeCheckInterval{2000};
// The client's own notices (collaborators joining and leaving, devices
// refused, ...) that a window sends to the desktop within a span: past
// that, a burst of them (a busy shared session, a server sending list
// after list) stays in the window's list, where the newest are kept.
inline constexpr std::size_t kOwnedDesktopBurst = 3;
inline constexpr std::chrono::seconds kOwnedDesktopSpan{10};
// A notice's texts can come from a server (a collaborator's name, a
// device's, a reason): each is cut to these many bytes, so a name of a
// megabyte makes neither a megabyte's notice nor its log line.
inline constexpr std::size_t kNoticeTitleLimit = 200;
inline constexpr std::size_t kNoticeTextLimit = 1000;

// What goes to the desktop's notification service.
struct SystemNotice {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string body;
  std::optional<std::string> category;
  std::map<std::string, std::string> user_info;
};

// What the desktop holds of the notices posted to it.
struct DeliveredNotices {
  // Still shown (neither closed by the user nor withdrawn).
  std::set<std::string> shown;
  // Never taken, because the desktop has no notification service: such a
  // notice counts for no badge, but the window's list is then the only
  // place it shows, so its entry stays there.
  std::set<std::string> unserved;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual void post(const SystemNotice &notice) = 0;
  virtual void withdraw(const std::vector<std::string> &ids) = 0;
  // The reply may come later, on the main loop.
  virtual void delivered(std::function<void(DeliveredNotices)> reply) = 0;
};

// The tests' service: it shows what was posted and not withdrawn until a
// test closes it as the user would on the desktop.
class PostedNotificationCenter : public NotificationCenter {
 public:
  void post(const SystemNotice &notice) override;
  void withdraw(const std::vector<std::string> &ids) override;
  void delivered(std::function<void(DeliveredNotices)> reply) override { reply({shown_, unserved_}); }
  // The user removed it on the desktop.
  void closed(const std::string &id) { shown_.erase(id); }
  // Posting it found no notification service.
  void unserved(const std::string &id) {
    shown_.erase(id);
    unserved_.insert(id);
  }
  const std::vector<SystemNotice> &posted() const { return posted_; }
  const std::vector<std::string> &withdrawn() const { return withdrawn_; }

 private:
  std::set<std::string> shown_;
  std::set<std::string> unserved_;
  std::vector<SystemNotice> posted_;
  std::vector<std::string> withdrawn_;
};

class Notifications;

// The process-wide side: the badge over every window's notices and the
// pending 2 s check. `windows` lists the open windows' boards in registry
// order.
class NotificationBadge {
 public:
  using Windows = std::function<std::vector<std::shared_ptr<Notifications>>()>;
  NotificationBadge(MainLoop &loop, NotificationCenter &center, DockTile &tile, Windows windows)
      : loop_(loop), center_(center), tile_(tile), windows_(std::move(windows)) {}
  ~NotificationBadge();
  void refresh();
  bool check_pending() const { return timer_ != nullptr; }
  NotificationCenter &center() { return center_; }

 private:
  void check(std::vector<std::pair<std::weak_ptr<Notifications>, std::set<std::string>>> snapshot);
  MainLoop &loop_;
  NotificationCenter &center_;
  DockTile &tile_;
  Windows windows_;
  std::shared_ptr<Timer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class Notifications {
 public:
  explicit Notifications(NotificationBadge &badge) : badge_(badge) {}

  struct Extra {
    std::optional<std::string> resource;
    bool pinned = false;
    bool system_only = false;
    // Filed in the window's list alone, not sent to the desktop.
    bool window_only = false;
  };
  std::string add(NotificationSeverity severity, const std::string &title, const std::string &message,
                  const std::optional<std::string> &detail, const std::optional<NotificationAction> &action,
                  const Extra &extra);
  std::string add(NotificationSeverity severity, const std::string &title, const std::string &message,
                  const std::optional<std::string> &detail = std::nullopt,
                  const std::optional<NotificationAction> &action = std::nullopt) {
    return add(severity, title, message, detail, action, Extra{});
  }
  // A notice of another owner's (the client's store): in the list with its
  // buttons, and `dismissed` told when the user dismisses it.
  std::string add_owned(NotificationSeverity severity, const std::string &title, const std::string &message,
                        const std::optional<std::string> &resource, std::vector<NoticeButton> buttons,
                        std::function<void()> dismissed);
  // Takes the identifier out of `id` (no-op when absent).
  void remove(std::optional<std::string> &id);
  void clear();
  void dismissEntry(const NotificationEntry &entry);
  void dismissUnpinned();

  const std::vector<NotificationEntry> &entries() const { return entries_; }
  std::size_t count() const { return entries_.size(); }
  bool isEmpty() const { return entries_.empty(); }
  bool hasErrors() const;
  bool hasWarnings() const;
  std::vector<NotificationEntry> pinned() const;
  std::vector<NotificationEntry> unpinned() const;
  const std::set<std::string> &system_ids() const { return system_ids_; }

  // Called after each change of the entries (a notice filed or gone), so
  // what shows them follows; the token ends the watch.
  std::uint64_t watch(std::function<void()> changed);
  void unwatch(std::uint64_t token) { watchers_.erase(token); }

 private:
  friend class NotificationBadge;
  void changed();
  NotificationBadge &badge_;
  std::vector<NotificationEntry> entries_;
  std::set<std::string> system_ids_;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t next_watch_ = 1;
  // When the owned notices sent to the desktop within the span went.
  std::vector<std::chrono::steady_clock::time_point> owned_posts_;
};

// What a click on a notice or one of its buttons asks for.
struct NoticeResponse {
  enum class Kind { nothing, reset_idle, reveal, open } kind = Kind::nothing;
  std::string target;  // the notice id for reset_idle, the file path otherwise
  bool operator==(const NoticeResponse &) const = default;
};
// `action` is the button's identifier, or empty for a click on the notice.
NoticeResponse notice_response(const std::string &action, const std::string &notice_id,
                               const std::optional<std::string> &category,
                               const std::map<std::string, std::string> &user_info);

}  // namespace zul::viewer
