/*
 * Files notices in a window's list, posts them to the desktop and keeps the badge number in step.
 * Adding or removing changes entries_ and system_ids_ first, then refreshes the badge and runs the
 * watchers. An id can be in one collection and not the other: a system-only notice has no entry, a
 * window-only one no system id. While system ids remain, refresh keeps a timer armed; its check
 * asks the center what is still shown, prunes both collections and calls refresh again, which arms
 * the next round.
 */
#include "app/notifications.hpp"

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"
#include "zul/core/enum_text.hpp"
#include "zul/log.hpp"

#include <algorithm>

namespace zul::viewer {

namespace {

const char *const kNoticeUnsafeText = "This file may be unsafe to open directly.";

// An absent first line leaves the second alone, with no leading line break: "a" and "b" give
// "a\nb", nothing and "b" give "b".
std::string notice_lines(const std::optional<std::string> &first, const std::string &second) {
  return first ? *first + "\n" + second : second;
}

constexpr auto kNotificationIcons = zul::enum_texts<NotificationSeverity>({
    {NotificationSeverity::info, "info.circle.fill"},
    {NotificationSeverity::warning, "exclamationmark.circle.fill"},
    {NotificationSeverity::error, "xmark.circle.fill"},
});
static_assert(kNotificationIcons.covers(NotificationSeverity::info, NotificationSeverity::error));

}  // namespace

const char *notification_icon(NotificationSeverity severity) {
  return kNotificationIcons.c_str(severity, "info.circle.fill");
}

void PostedNotificationCenter::post(const SystemNotice &notice) {
  posted_.push_back(notice);
  shown_.insert(notice.id);
}

void PostedNotificationCenter::withdraw(const std::vector<std::string> &ids) {
  // An id that was not shown is still recorded as withdrawn, so the record holds the requests as
  // made.
  for (const auto &id : ids) {
    shown_.erase(id);
    withdrawn_.push_back(id);
  }
}

// A reply from the center can arrive after the badge is gone. It holds alive_ only weakly, so it
// finds the flag expired or false and returns before touching any member.
NotificationBadge::~NotificationBadge() {
  *alive_ = false;
  if (timer_) timer_->invalidate();
}

void NotificationBadge::refresh() {
  const auto windows = windows_();
  std::size_t total = 0;
  for (const auto &w : windows)
    if (w) total += w->system_ids_.size();
  // At zero the label is taken off rather than set to "0". System ids are counted, not list
  // entries, so two windows with 2 and 1 posted notices give "3" even if their lists are empty.
  tile_.set_badge_label(total >= 1 ? std::optional<std::string>(std::to_string(total)) : std::nullopt);
  if (total == 0) {
    if (timer_) timer_->invalidate();
    timer_.reset();
    return;
  }
  // A round already under way keeps the snapshot it started with. Notices added since are not in
  // it, so they are first judged in the next round.
  if (timer_) return;
  std::vector<std::pair<std::weak_ptr<Notifications>, std::set<std::string>>> snapshot;
  for (const auto &w : windows)
    if (w) snapshot.emplace_back(w, w->system_ids_);
  timer_ = loop_.start_timer(kBadgeCheckInterval, [this, snapshot = std::move(snapshot)]() mutable {
    check(std::move(snapshot));
  });
}

void NotificationBadge::check(std::vector<std::pair<std::weak_ptr<Notifications>, std::set<std::string>>> snapshot) {
  // Cleared first, because refresh arms nothing while timer_ is set and the polling would end
  // after one round.
  timer_.reset();
  center_.delivered([this, alive = std::weak_ptr<bool>(alive_), snapshot = std::move(snapshot)](
                        DeliveredNotices delivered) {
    const auto still = alive.lock();
    if (!still || !*still) return;
    for (const auto &[weak, ids] : snapshot) {
      const auto board = weak.lock();
      if (!board) continue;
      std::set<std::string> gone;
      // Only ids from the snapshot are compared. One posted after it may be missing from the reply
      // without having been closed, and must not be dropped for that.
      for (const auto &id : ids)
        if (!delivered.shown.contains(id)) gone.insert(id);
      for (const auto &id : gone) board->system_ids_.erase(id);
      // The user closed these on the desktop: their owners hear of it as
      // of a dismissal in the window.
      std::vector<std::function<void()>> dismissed;
      const std::size_t had = board->entries_.size();
      std::erase_if(board->entries_, [&](const NotificationEntry &e) {
        // A pinned entry stays listed although its system id is already erased above, so it no
        // longer counts in the badge.
        if (e.pinned || !gone.contains(e.id) || delivered.unserved.contains(e.id)) return false;
        ZUL_LOG_INFO("ZUL:viewer", "Notice gone from the desktop: {}", e.title);
        if (e.dismissed) dismissed.push_back(e.dismissed);
        return true;
      });
      if (board->entries_.size() != had) board->changed();
      // Called after the erasing is done: an owner may change this board from its callback, which
      // must not happen while entries_ is being walked.
      for (const auto &f : dismissed) f();
    }
    refresh();
  });
}

// Texts are cut before they are joined, so the list text can exceed kNoticeTextLimit: a resource
// and a message of 1000 bytes each make 2001 with the line break. The id returned is the handle
// for a later remove, and is the same in the list and on the desktop.
std::string Notifications::add(NotificationSeverity severity, const std::string &title_in,
                               const std::string &message_in, const std::optional<std::string> &detail_in,
                               const std::optional<NotificationAction> &action, const Extra &extra_in) {
  const std::string id = random_uuid();
  const std::string title = bounded_text(title_in, kNoticeTitleLimit);
  const std::string message = bounded_text(message_in, kNoticeTextLimit);
  const auto bounded = [](const std::optional<std::string> &text) {
    return text ? std::optional<std::string>(bounded_text(*text, kNoticeTextLimit)) : std::nullopt;
  };
  const std::optional<std::string> detail = bounded(detail_in);
  Extra extra = extra_in;
  extra.resource = bounded(extra_in.resource);
  const auto *download = action ? std::get_if<DownloadAction>(&*action) : nullptr;
  const bool untrusted = download && !download->trusted;

  // The list text has no detail in it; detail reaches only the desktop notice.
  std::string shown = notice_lines(extra.resource, message);
  if (untrusted) shown += "\n" + tr(kNoticeUnsafeText);
  if (!extra.system_only) entries_.push_back({id, title, shown, severity, extra.pinned, action, {}, {}});
  ZUL_LOG_INFO("ZUL:viewer", "Notice: {}: {}", title, message);

  SystemNotice notice;
  notice.id = id;
  notice.title = title;
  if (download) {
    notice.category = untrusted ? kDownloadUntrustedCategory : kDownloadCategory;
    notice.subtitle = message;
    // An untrusted download with detail "d" has the body "d", a line break and the warning; a
    // trusted one has just "d", or an empty body without detail.
    notice.body = untrusted ? notice_lines(detail, tr(kNoticeUnsafeText)) : detail.value_or("");
    notice.user_info[kDownloadedFilePathKey] = download->path;
  } else if (action) {  // reset
    notice.category = kIdleWarningCategory;
    notice.subtitle = detail.value_or("");
    notice.body = message;
  } else if (extra.resource) {
    notice.subtitle = *extra.resource;
    notice.body = notice_lines(detail, message);
  } else {
    notice.subtitle = detail.value_or("");
    notice.body = message;
  }
  if (!extra.window_only) {
    // Entered before the refresh below, which counts system_ids_ and would otherwise miss this
    // notice.
    system_ids_.insert(id);
    badge_.center().post(notice);
  }
  badge_.refresh();
  changed();
  return id;
}

std::string Notifications::add_owned(NotificationSeverity severity, const std::string &title, const std::string &message,
                                     const std::optional<std::string> &resource, std::vector<NoticeButton> buttons,
                                     std::function<void()> dismissed) {
  const auto now = std::chrono::steady_clock::now();
  // Times that have left the span go first, so the window slides. With posts at 0, 2 and 5 s, a
  // notice at 8 s stays in the window; at 10 s the first has aged out and the next one goes to the
  // desktop again.
  std::erase_if(owned_posts_, [now](auto at) { return now - at >= kOwnedDesktopSpan; });
  const bool to_desktop = owned_posts_.size() < kOwnedDesktopBurst;
  if (to_desktop) {
    owned_posts_.push_back(now);
  } else {
    ZUL_LOG_INFO("ZUL:viewer", "Notice kept in the window ({} sent to the desktop in {} s): {}", owned_posts_.size(),
                 kOwnedDesktopSpan.count(), title);
  }
  const std::string id =
      add(severity, title, message, std::nullopt, std::nullopt, Extra{resource, false, false, !to_desktop});
  // Filed last: given its buttons, then shown again.
  for (auto &e : entries_)
    if (e.id == id) {
      e.buttons = std::move(buttons);
      e.dismissed = std::move(dismissed);
    }
  // Second call for this notice: the one inside add ran while the entry had no buttons or
  // dismissal callback yet.
  changed();
  return id;
}

std::uint64_t Notifications::watch(std::function<void()> changed) {
  const std::uint64_t token = next_watch_++;
  watchers_.emplace(token, std::move(changed));
  return token;
}

// Tokens are copied, then each is looked up again, so a watch ended midway is skipped and one
// begun midway waits for the next change. The function is copied too, since erasing its map entry
// while it runs would destroy it.
void Notifications::changed() {
  // A watcher may end its own or another's watch while it runs.
  std::vector<std::uint64_t> tokens;
  for (const auto &[token, f] : watchers_) tokens.push_back(token);
  for (const auto token : tokens) {
    const auto it = watchers_.find(token);
    if (it == watchers_.end()) continue;
    const auto f = it->second;
    f();
  }
}

void Notifications::remove(std::optional<std::string> &id) {
  if (!id) return;
  const std::string taken = std::move(*id);
  // Emptied before the watchers run, so an owner that calls remove again from one of them with the
  // same variable does nothing.
  id.reset();
  std::erase_if(entries_, [&](const NotificationEntry &e) { return e.id == taken; });
  if (system_ids_.erase(taken) > 0) badge_.center().withdraw({taken});
  badge_.refresh();
  changed();
}

// The callback comes from the stored entry, not the argument, so a stale copy of a notice already
// gone tells nobody. It is copied out before remove, which erases the entry, and runs last, when
// the board is settled.
void Notifications::dismissEntry(const NotificationEntry &entry) {
  std::function<void()> dismissed;
  for (const auto &e : entries_)
    if (e.id == entry.id) dismissed = e.dismissed;
  std::optional<std::string> id = entry.id;
  remove(id);
  if (dismissed) dismissed();
}

void Notifications::clear() {
  std::vector<std::string> withdrawn;
  for (const auto &e : entries_) {
    // Download notices leave the list but stay on the desktop, and their ids stay in system_ids_,
    // so the badge still counts them.
    const bool download = e.action && std::holds_alternative<DownloadAction>(*e.action);
    if (!download && system_ids_.erase(e.id) > 0) withdrawn.push_back(e.id);
  }
  entries_.clear();
  if (!withdrawn.empty()) badge_.center().withdraw(withdrawn);
  badge_.refresh();
  changed();
}

void Notifications::dismissUnpinned() {
  std::vector<std::string> withdrawn;
  std::vector<std::function<void()>> dismissed;
  std::erase_if(entries_, [&](const NotificationEntry &e) {
    if (e.pinned) return false;
    if (system_ids_.erase(e.id) > 0) withdrawn.push_back(e.id);
    if (e.dismissed) dismissed.push_back(e.dismissed);
    return true;
  });
  if (!withdrawn.empty()) badge_.center().withdraw(withdrawn);
  badge_.refresh();
  changed();
  // Run from copies once the board is consistent again, as these callbacks may add or remove
  // notices.
  for (const auto &f : dismissed) f();
}

bool Notifications::hasErrors() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const NotificationEntry &e) { return e.severity == NotificationSeverity::error; });
}

bool Notifications::hasWarnings() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const NotificationEntry &e) { return e.severity == NotificationSeverity::warning; });
}

std::vector<NotificationEntry> Notifications::pinned() const {
  std::vector<NotificationEntry> out;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(out), [](auto &e) { return e.pinned; });
  return out;
}

std::vector<NotificationEntry> Notifications::unpinned() const {
  std::vector<NotificationEntry> out;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(out), [](auto &e) { return !e.pinned; });
  return out;
}

// A reset needs no file, so it is decided before the path lookup. The other answers need a path
// and give nothing without one. A plain click opens a download, but for the untrusted category it
// only reveals the file in its folder.
NoticeResponse notice_response(const std::string &action, const std::string &notice_id,
                               const std::optional<std::string> &category,
                               const std::map<std::string, std::string> &user_info) {
  using Kind = NoticeResponse::Kind;
  if (action == kResetIdleAction) return {Kind::reset_idle, notice_id};
  const auto path = user_info.find(kDownloadedFilePathKey);
  if (path == user_info.end()) return {};
  if (action == kShowInFolderAction) return {Kind::reveal, path->second};
  if (action.empty())
    return {category == std::optional<std::string>(kDownloadUntrustedCategory) ? Kind::reveal : Kind::open,
            path->second};
  return {};
}

}  // namespace zul::viewer
