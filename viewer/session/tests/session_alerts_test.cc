/*
 * Feeds network status codes and errors to the session alerts and checks the banner, the
 * notification board and the recorded statuses together. Status 2 raises a critical banner and a
 * pinned error entry; 0 or 1 withdraws the loss but leaves what a later error put up.
 */
#include "session/model/session_alerts.hpp"

#include <gtest/gtest.h>

namespace zul::viewer::session {
namespace {

struct SessionAlertsFixture : ::testing::Test {
  ManualMainLoop loop;
  PostedNotificationCenter center;
  DockTile tile;
  // Stays empty, so the badge sees no board here; the tests read the entries from notifications
  // directly.
  std::vector<std::shared_ptr<Notifications>> boards;
  NotificationBadge badge{loop, center, tile, [this] { return boards; }};
  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>(badge);
  std::optional<Banner> banner;
  std::vector<std::uint32_t> recorded;
  // Declared last because it is built from *notifications, which must exist by then. The banner
  // lives in the fixture and is read and replaced through the first two callbacks.
  SessionAlerts alerts{{[this]() -> const std::optional<Banner> & { return banner; },
                        [this](std::optional<Banner> b) { banner = std::move(b); },
                        [] { return std::optional<std::string>("desk.example.com"); },
                        [this](std::uint32_t s) { recorded.push_back(s); }},
                       *notifications};
};

TEST_F(SessionAlertsFixture, LossAndRecoveryComeAndGoAsAPair) {
  alerts.handleNetworkStatusChange(2);
  ASSERT_TRUE(banner.has_value());
  EXPECT_EQ(banner->kind, Banner::Kind::critical);
  EXPECT_EQ(banner->message, "Connection Lost");
  ASSERT_EQ(notifications->count(), 1u);
  EXPECT_TRUE(notifications->entries()[0].pinned);
  EXPECT_EQ(notifications->entries()[0].severity, NotificationSeverity::error);
  EXPECT_EQ(center.posted()[0].subtitle, "desk.example.com");

  alerts.handleNetworkStatusChange(0);
  EXPECT_FALSE(banner.has_value());
  EXPECT_TRUE(notifications->isEmpty());
  // Both ids go with what they named, so no later status can act on a stale one.
  EXPECT_EQ(alerts.offlineBannerId, std::nullopt);
  EXPECT_EQ(alerts.offlineNotificationId, std::nullopt);
  EXPECT_EQ(recorded, (std::vector<std::uint32_t>{2, 0}));
}

TEST_F(SessionAlertsFixture, ALaterBannerStaysWhenTheLossEnds) {
  alerts.handleNetworkStatusChange(2);
  alerts.handleError("Can't Save Screenshot", "Resource Not Found", std::string("shot.png"));
  // The error has taken the single banner slot from the loss. Its id proves later that this very
  // banner stayed, not another with the same text.
  const auto error_id = banner->id;
  EXPECT_EQ(banner->submessage, std::optional<std::string>("Resource Not Found"));
  alerts.handleNetworkStatusChange(1);  // a warning also withdraws the loss
  ASSERT_TRUE(banner.has_value());
  EXPECT_EQ(banner->id, error_id);
  ASSERT_EQ(notifications->count(), 1u);
  EXPECT_EQ(notifications->entries()[0].message, "shot.png\nResource Not Found");
}

TEST_F(SessionAlertsFixture, OnlineWithoutALossChangesNothing) {
  alerts.handleNetworkStatusChange(0);
  EXPECT_FALSE(banner.has_value());
  EXPECT_TRUE(center.posted().empty());
  // The status is recorded even when there is nothing to withdraw.
  EXPECT_EQ(recorded, std::vector<std::uint32_t>{0});
}

}  // namespace
}  // namespace zul::viewer::session
