// Alerts of a session window: each condition raises a banner and a notice
// together and remembers both ids, so that the condition's end withdraws
// exactly its own pair; a banner raised since by something else stays.
#pragma once

#include "app/notifications.hpp"
#include "session/model/banner_fade.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zul::viewer::session {

class SessionAlerts {
 public:
  struct Window {
    std::function<const std::optional<Banner> &()> banner;  // the banner shown now
    std::function<void(std::optional<Banner>)> set_banner;
    std::function<std::optional<std::string>()> host;       // of the connection, when known
    std::function<void(std::uint32_t)> record_network_status;
  };
  SessionAlerts(Window window, Notifications &notifications)
      : window_(std::move(window)), notifications_(notifications) {}

  // A failed operation: `label` is the error's text ("Resource Not Found").
  void handleError(const std::string &title, const std::string &label, const std::optional<std::string> &resource);
  // 0 online, 1 warning, 2 critical.
  void handleNetworkStatusChange(std::uint32_t status);
  void dismissAlert(std::optional<std::string> &banner_id, std::optional<std::string> &notification_id);

  std::optional<std::string> offlineBannerId, offlineNotificationId;

 private:
  Window window_;
  Notifications &notifications_;
};

}  // namespace zul::viewer::session
