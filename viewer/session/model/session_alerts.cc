/*
 * Turns failures and network status reports into a window banner paired with a notification. An
 * operation's error is raised and left alone, while a lost connection keeps the ids of its pair in
 * the public offline fields, so that a later status can hand them to `dismissAlert`. The window is
 * reached through the callbacks given at construction.
 */
#include "session/model/session_alerts.hpp"

#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer::session {

namespace {
constexpr const char *kAlertsLog = "ZUL:viewer";
}

void SessionAlerts::handleError(const std::string &title, const std::string &label,
                                const std::optional<std::string> &resource) {
  // The log gets the title untranslated; the banner and the notification get the translation.
  ZUL_LOG_WARN(kAlertsLog, "{}: {}", title, label);
  const std::string shown = tr(title.c_str());
  window_.set_banner(Banner::make(Banner::Kind::error, "xmark.circle", shown, label));
  notifications_.add(NotificationSeverity::error, shown, label, window_.host(), std::nullopt,
                     {.resource = resource, .pinned = false, .system_only = false});
}

void SessionAlerts::handleNetworkStatusChange(std::uint32_t status) {
  if (window_.record_network_status) window_.record_network_status(status);
  ZUL_LOG_INFO(kAlertsLog, "Network status: {}", status);
  if (status == 2) {
    auto banner = Banner::make(Banner::Kind::critical, "network.slash", tr("Connection Lost"),
                               tr("The network connection was lost"));
    // The id is copied before the banner is moved into the window.
    offlineBannerId = banner.id;
    window_.set_banner(std::move(banner));
    offlineNotificationId =
        notifications_.add(NotificationSeverity::error, tr("Connection Lost"), tr("The network connection was lost"),
                           window_.host(), std::nullopt, {.resource = std::nullopt, .pinned = true, .system_only = false});
    return;
  }
  // Any status other than 2 ends the outage, a warning included. Without a kept banner id there is
  // nothing to withdraw.
  if (offlineBannerId) dismissAlert(offlineBannerId, offlineNotificationId);
}

void SessionAlerts::dismissAlert(std::optional<std::string> &banner_id, std::optional<std::string> &notification_id) {
  const auto &shown = window_.banner();
  const std::optional<std::string> shown_id = shown ? std::optional<std::string>(shown->id) : std::nullopt;
  // The window has one banner slot, so it is emptied just when the banner in it is the one being
  // dismissed. A newer banner has another id and stays, while the notification is removed either
  // way.
  if (shown_id == banner_id) window_.set_banner(std::nullopt);
  banner_id.reset();
  notifications_.remove(notification_id);
}

}  // namespace zul::viewer::session
