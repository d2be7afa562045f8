#include "app/notifications.hpp"

#include <gtest/gtest.h>

namespace zul::viewer {
namespace {

struct NotificationsFixture : ::testing::Test {
  ManualMainLoop loop;
  PostedNotificationCenter center;
  DockTile tile;
  std::vector<std::shared_ptr<Notifications>> windows;
  NotificationBadge badge{loop, center, tile, [this] { return windows; }};
  std::shared_ptr<Notifications> open_window() {
    windows.push_back(std::make_shared<Notifications>(badge));
    return windows.back();
  }
};

TEST_F(NotificationsFixture, UntrustedDownloadWarnsInTheListAndRevealsOnClick) {
  auto n = open_window();
  const auto id = n->add(NotificationSeverity::info, "Download Complete", "report.pdf", std::string("host.example"),
                         DownloadAction{"/tmp/report.pdf", false});
  ASSERT_EQ(n->count(), 1u);
  EXPECT_EQ(n->entries()[0].message, "report.pdf\nThis file may be unsafe to open directly.");
  ASSERT_EQ(center.posted().size(), 1u);
  const auto &p = center.posted()[0];
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.category, std::optional<std::string>("DOWNLOAD_UNTRUSTED"));
  EXPECT_EQ(p.subtitle, "report.pdf");
  EXPECT_EQ(p.body, "host.example\nThis file may be unsafe to open directly.");
  EXPECT_EQ(notice_response("", id, p.category, p.user_info),
            (NoticeResponse{NoticeResponse::Kind::reveal, "/tmp/report.pdf"}));
  EXPECT_EQ(notice_response("", id, std::string("DOWNLOAD"), p.user_info),
            (NoticeResponse{NoticeResponse::Kind::open, "/tmp/report.pdf"}));
  EXPECT_EQ(notice_response("SHOW_IN_FINDER", id, p.category, p.user_info).kind, NoticeResponse::Kind::reveal);
  EXPECT_EQ(notice_response("dismiss", id, p.category, p.user_info).kind, NoticeResponse::Kind::nothing);
  EXPECT_EQ(notice_response("", id, p.category, {}).kind, NoticeResponse::Kind::nothing);
  EXPECT_EQ(notice_response("RESET_IDLE", id, std::nullopt, {}), (NoticeResponse{NoticeResponse::Kind::reset_idle, id}));
}

TEST_F(NotificationsFixture, SystemContentByAction) {
  auto n = open_window();
  n->add(NotificationSeverity::warning, "T", "M");
  n->add(NotificationSeverity::warning, "T", "M", std::string("D"), std::nullopt, {.resource = std::string("R")});
  n->add(NotificationSeverity::warning, "Idle", "M", std::nullopt, ResetAction{});
  n->add(NotificationSeverity::info, "T", "f", std::nullopt, DownloadAction{"/p", true});
  const auto &p = center.posted();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(std::tie(p[0].subtitle, p[0].body), std::make_tuple(std::string(""), std::string("M")));
  EXPECT_EQ(std::tie(p[1].subtitle, p[1].body), std::make_tuple(std::string("R"), std::string("D\nM")));
  EXPECT_EQ(n->entries()[1].message, "R\nM");
  EXPECT_EQ(p[2].category, std::optional<std::string>("IDLE_WARNING"));
  EXPECT_EQ(p[3].category, std::optional<std::string>("DOWNLOAD"));
  EXPECT_EQ(std::tie(p[3].subtitle, p[3].body), std::make_tuple(std::string("f"), std::string("")));
  EXPECT_TRUE(n->hasWarnings());
  EXPECT_FALSE(n->hasErrors());
}

TEST_F(NotificationsFixture, BadgeCountsEveryWindowAndFollowsTheService) {
  auto a = open_window();
  auto b = open_window();
  a->add(NotificationSeverity::info, "A", "a", std::nullopt, std::nullopt, {.resource = std::nullopt, .pinned = false, .system_only = true});
  EXPECT_EQ(a->count(), 0u);
  EXPECT_EQ(tile.badge_label(), std::optional<std::string>("1"));
  const auto pinned = b->add(NotificationSeverity::error, "B", "b", std::nullopt, std::nullopt, {.resource = std::nullopt, .pinned = true});
  const auto loose = b->add(NotificationSeverity::error, "C", "c");
  EXPECT_EQ(tile.badge_label(), std::optional<std::string>("3"));
  EXPECT_TRUE(badge.check_pending());

  // The pending check looks at what was counted when it was scheduled; the
  // next one sees the later notices. The user removes two of them in the
  // service: the badge drops and the unpinned entry leaves the list; the
  // pinned one stays.
  loop.advance(kBadgeCheckInterval);
  EXPECT_EQ(tile.badge_label(), std::optional<std::string>("3"));
  center.closed(pinned);
  center.closed(loose);
  loop.advance(kBadgeCheckInterval);
  EXPECT_EQ(tile.badge_label(), std::optional<std::string>("1"));
  ASSERT_EQ(b->count(), 1u);
  EXPECT_EQ(b->entries()[0].id, pinned);

  // Closing a window: it no longer counts.
  windows.erase(windows.begin());
  badge.refresh();
  EXPECT_EQ(tile.badge_label(), std::nullopt);
  EXPECT_FALSE(badge.check_pending());
}

// A desktop without a notification service: the notice is counted by no
// badge once the check has asked, and stays in the window's list, the only
// place it shows; one the user closes on the desktop tells its owner as a
// dismissal does.
TEST_F(NotificationsFixture, UnservedNoticesStayInTheListClosedOnesTellTheirOwner) {
  auto n = open_window();
  const auto lost = n->add(NotificationSeverity::error, "Connection lost", "m");
  center.unserved(lost);
  int told = 0;
  const auto owned = n->add_owned(NotificationSeverity::info, "New client connected.", "c", std::nullopt, {},
                                  [&told] { ++told; });
  center.closed(owned);
  // The pending check looks at what was counted when it was scheduled (the
  // first notice); the next one at the second.
  loop.advance(kBadgeCheckInterval);
  loop.advance(kBadgeCheckInterval);
  EXPECT_EQ(tile.badge_label(), std::nullopt);
  EXPECT_FALSE(badge.check_pending());
  ASSERT_EQ(n->count(), 1u);
  EXPECT_EQ(n->entries()[0].id, lost);
  EXPECT_EQ(told, 1);
}

// Texts a server chose (a collaborator's name of a megabyte) are cut in the
// list and on the desktop alike.
TEST_F(NotificationsFixture, ServerTextsAreBounded) {
  auto n = open_window();
  const std::string huge(1000000, 'n');
  n->add(NotificationSeverity::info, huge, huge, huge, std::nullopt, {.resource = huge});
  const auto &p = center.posted().back();
  EXPECT_LE(p.title.size(), kNoticeTitleLimit);
  EXPECT_LE(p.subtitle.size(), kNoticeTextLimit);
  EXPECT_LE(p.body.size(), 2 * kNoticeTextLimit + 1);
  EXPECT_LE(n->entries()[0].message.size(), 2 * kNoticeTextLimit + 1);
}

TEST_F(NotificationsFixture, RemoveClearAndDismiss) {
  auto n = open_window();
  std::optional<std::string> none;
  n->remove(none);
  EXPECT_TRUE(center.withdrawn().empty());

  std::optional<std::string> stranger = std::string("not-ours");
  n->remove(stranger);
  EXPECT_EQ(stranger, std::nullopt);
  EXPECT_TRUE(center.withdrawn().empty());

  std::optional<std::string> quiet =
      n->add(NotificationSeverity::info, "S", "s", std::nullopt, std::nullopt, {.resource = std::nullopt, .pinned = false, .system_only = true});
  const auto sid = *quiet;
  n->remove(quiet);
  EXPECT_EQ(center.withdrawn(), std::vector<std::string>{sid});

  const auto dl = n->add(NotificationSeverity::info, "D", "d", std::nullopt, DownloadAction{"/x", true});
  const auto plain = n->add(NotificationSeverity::info, "P", "p");
  n->clear();
  EXPECT_TRUE(n->isEmpty());
  EXPECT_EQ(center.withdrawn().back(), plain);
  EXPECT_TRUE(n->system_ids().contains(dl));  // downloads stay counted
  EXPECT_EQ(tile.badge_label(), std::optional<std::string>("1"));

  const auto keep = n->add(NotificationSeverity::info, "K", "k", std::nullopt, std::nullopt, {.resource = std::nullopt, .pinned = true});
  const auto go = n->add(NotificationSeverity::info, "G", "g", std::nullopt, DownloadAction{"/y", false});
  n->dismissUnpinned();
  ASSERT_EQ(n->count(), 1u);
  EXPECT_EQ(n->entries()[0].id, keep);
  EXPECT_EQ(center.withdrawn().back(), go);
}

// A notice's owner hears of its dismissal by the user (its row's button,
// Clear All), once, and only then: taken away by the owner or cleared with
// the session, it says nothing; a pinned notice stays through Clear All.
TEST_F(NotificationsFixture, DismissalByTheUserIsTold) {
  auto n = open_window();
  std::vector<std::string> told;
  const auto owned = [&](const std::string &name) {
    return n->add_owned(NotificationSeverity::warning, name, "m", std::nullopt, {{"Act", [] {}}},
                        [&told, name] { told.push_back(name); });
  };
  owned("row");
  ASSERT_EQ(n->entries()[0].buttons.size(), 1u);
  EXPECT_EQ(n->entries()[0].buttons[0].label, "Act");
  n->dismissEntry(n->entries()[0]);
  EXPECT_EQ(told, std::vector<std::string>{"row"});
  std::optional<std::string> taken = owned("taken by its owner");
  n->remove(taken);
  owned("cleared with the session");
  n->clear();
  EXPECT_EQ(told, std::vector<std::string>{"row"});
  owned("a");
  owned("b");
  n->add(NotificationSeverity::warning, "kept", "m", std::nullopt, std::nullopt, {std::nullopt, true, false});
  n->dismissUnpinned();
  EXPECT_EQ(told, (std::vector<std::string>{"row", "a", "b"}));
  ASSERT_EQ(n->count(), 1u);
  EXPECT_EQ(n->entries()[0].title, "kept");
}

// What shows the board (the toolbar's dot, an open popover) is told after
// every change of the entries, and no more once its watch ended, also when
// one watcher ends another's watch while it runs.
TEST_F(NotificationsFixture, WatchersFollowEveryChange) {
  auto n = open_window();
  int first = 0, second = 0;
  std::uint64_t second_token = 0;
  const auto first_token = n->watch([&] {
    ++first;
    if (first == 3) n->unwatch(second_token);
  });
  second_token = n->watch([&] { ++second; });
  std::optional<std::string> id = n->add(NotificationSeverity::warning, "Could not share 'X'.", "refused");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  n->remove(id);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  n->add(NotificationSeverity::info, "A", "a");
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 2);  // ended by the first watcher before its turn
  n->dismissUnpinned();
  n->add(NotificationSeverity::info, "B", "b");
  n->clear();
  EXPECT_EQ(first, 6);
  n->unwatch(first_token);
  n->add(NotificationSeverity::info, "C", "c");
  EXPECT_EQ(first, 6);
}

}  // namespace
}  // namespace zul::viewer
