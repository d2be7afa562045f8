/*
 * Checks the plain models behind the toolbar's buttons and popovers, without any widgets. Each
 * test fills in facts such as collaborators, feature states or the server's details, calls the
 * function that derives the model, and compares rows, locks and texts. The models are snapshots:
 * after a fact, notification or shortcut changes, the function is called again. Shortcut labels
 * come from a WindowState through MenuActions, and notifications from a Notifications list that
 * needs a badge, a dock tile and a notification center.
 */
#include "toolbar/model/toolbar_buttons.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/dock_tile.hpp"
#include "flow/flow_state.hpp"

namespace zul::viewer::toolbar {
namespace {

// The client count leaves out this connection only. With me at 3 and bob at 1 it is (3 - 1) + 1 =
// 3, and me stays listed for the two other connections. Without a user name no entry can be taken
// as one's own, so all of them count: 1 + 2 = 3.
TEST(SessionButtonTest, OthersAndOtherClients) {
  struct Case {
    const char *what;
    std::vector<Collaborator> list;
    std::optional<std::string> me;
    std::vector<std::string> others;
    std::int64_t clients;
  } cases[] = {
      {"own entry with 3 and one other", {{"me", 3}, {"bob", 1}}, "me", {"me", "bob"}, 3},
      {"alone", {{"me", 1}}, "me", {}, 0},
      {"no user name: everyone", {{"me", 1}, {"bob", 2}}, std::nullopt, {"me", "bob"}, 3},
      {"two others", {{"me", 1}, {"bob", 2}, {"eve", 1}}, "me", {"bob", "eve"}, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    // The names are compared in sequence, so the list's order must be kept as well.
    for (const auto &o : others(c.list, c.me)) names.push_back(o.username);
    EXPECT_EQ(names, c.others);
    EXPECT_EQ(otherClients(c.list, c.me), c.clients);
  }
}

TEST(SessionButtonTest, CommandRowsAndSections) {
  ManualMainLoop loop;
  auto state = WindowState::create(loop, nullptr);
  state->sas_shortcut.set("\u2303\u2325\u2913");
  MenuActions actions(state);
  // A feature state of 0 leaves the row out altogether, so only Disconnect remains.
  auto rows = session_command_rows(actions, 0, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "Disconnect");
  EXPECT_TRUE(rows[0].destructive);
  // 2 and 6 both show their row, but only 6 enables it. Send Ctrl+Alt+Del comes before Lock OS
  // Session, so rows[1] has the 2 and rows[2] the 6.
  rows = session_command_rows(actions, 2, 6);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[1].enabled);  // available but not active
  EXPECT_EQ(rows[1].shortcut_label, "Ctrl+Alt+End");
  EXPECT_TRUE(rows[2].enabled);
  EXPECT_EQ(rows[2].symbol, "lock");

  PostedNotificationCenter center;
  DockTile tile;
  // The objects are declared in the order they need each other, and destroyed in reverse: the list
  // goes before the badge it was given, the badge before its tile and center.
  NotificationBadge badge(loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; });
  Notifications notes(badge);
  // An owner with two other collaborators. The last two values are the feature states, 0 here, as
  // the commands were checked above.
  SessionFacts facts{"me", true, {{"me", 1}, {"bob", 2}, {"eve", 1}}, 0, 0};
  auto m = session_popover(facts, notes, actions);
  EXPECT_FALSE(m.notifications_section());
  EXPECT_EQ(m.dot, DotColour::None);
  EXPECT_EQ(m.role, "Owner");
  EXPECT_TRUE(m.disconnect_all);
  ASSERT_EQ(m.collaborators.size(), 2u);
  // bob has 2 clients and gets a caption; eve has 1 and gets none.
  EXPECT_EQ(m.collaborators[0].caption, "2 clients");
  EXPECT_FALSE(m.collaborators[1].caption);
  notes.add(NotificationSeverity::info, "one", "a");
  notes.add(NotificationSeverity::warning, "two", "b");
  Notifications::Extra pinned;
  pinned.pinned = true;
  // Added last and only an info, so the dot below must follow the most severe entry and not the
  // newest.
  notes.add(NotificationSeverity::info, "pinned", "c", std::nullopt, std::nullopt, pinned);
  m = session_popover(facts, notes, actions);
  EXPECT_EQ(m.dot, DotColour::Orange);
  // The pinned entry is kept in its own list. Two of the three remain here, just enough for Clear
  // All.
  ASSERT_EQ(m.unpinned.size(), 2u);
  EXPECT_EQ(m.unpinned[0].title, "two");  // newest first
  EXPECT_TRUE(m.clear_all);
  EXPECT_EQ(m.pinned.size(), 1u);
  // The collaborators stay the same; only the rights go, both for the single rows and for all at
  // once.
  facts.is_owner = false;
  m = session_popover(facts, notes, actions);
  EXPECT_EQ(m.role, "Collaborator");
  EXPECT_FALSE(m.disconnect_all);
  EXPECT_FALSE(m.collaborators[0].show_disconnect);
}

// A server's list of 20,001 names: the popover lists the first few and
// says how many more; the badge still counts every client.
TEST(SessionButtonTest, LongListsShowTheFirstRowsAndHowManyMore) {
  ManualMainLoop loop;
  auto state = WindowState::create(loop, nullptr);
  MenuActions actions(state);
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge(loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; });
  Notifications notes(badge);
  struct Case {
    // Counts on both sides of the limit: 50 others fill the rows with no text below, 51 give the
    // same 50 rows and "and 1 more".
    std::size_t others;
    std::size_t rows, more;
    std::string more_text;
  } cases[] = {
      {1, 1, 0, ""},
      {kCollaboratorRowsShown, kCollaboratorRowsShown, 0, ""},
      {kCollaboratorRowsShown + 1, kCollaboratorRowsShown, 1, "and 1 more"},
      {20'000, kCollaboratorRowsShown, 20'000 - kCollaboratorRowsShown, "and 19950 more"},
  };
  for (const auto &c : cases) {
    SessionFacts facts{"me", true, {{"me", 1}}, 0, 0};
    // Each guest has 2 clients, so the badge must be twice the number of others: 20,000 guests
    // give 40,000, although 50 rows are shown. Counting rows or names would fail here.
    for (std::size_t i = 0; i < c.others; ++i) facts.collaborators.push_back({"guest-" + std::to_string(i), 2});
    const auto m = session_popover(facts, notes, actions);
    EXPECT_EQ(m.collaborators.size(), c.rows) << c.others;
    EXPECT_EQ(m.more_collaborators, c.more) << c.others;
    EXPECT_EQ(m.more_collaborators_text, c.more_text) << c.others;
    EXPECT_EQ(m.badge, static_cast<std::int64_t>(2 * c.others)) << c.others;
    // The rows are taken from the front of the server's list. The own entry, with a single client,
    // is not among them.
    EXPECT_EQ(m.collaborators[0].username, "guest-0");
  }
}

TEST(NotificationRowTest, SymbolsCommandsAndDismiss) {
  NotificationEntry e;
  e.severity = NotificationSeverity::error;
  auto r = notification_row(e);
  EXPECT_EQ(r.symbol, "xmark.circle.fill");
  EXPECT_EQ(r.colour, DotColour::Red);
  EXPECT_EQ(r.command, NotificationRowModel::Command::None);
  EXPECT_TRUE(r.dismissible);
  e.severity = NotificationSeverity::warning;
  // The second value says whether the download is trusted. The folder command is offered either
  // way; only the tap depends on it.
  e.action = DownloadAction{"/tmp/x", false};
  e.pinned = true;
  r = notification_row(e);
  EXPECT_EQ(r.symbol, "exclamationmark.circle.fill");
  EXPECT_EQ(r.command, NotificationRowModel::Command::ShowInFolder);
  EXPECT_FALSE(r.tap_opens);  // untrusted: a tap does nothing
  // The entry is pinned now, which takes away the dismiss button the first row had.
  EXPECT_FALSE(r.dismissible);
  e.action = ResetAction{};
  EXPECT_EQ(notification_row(e).command, NotificationRowModel::Command::Reset);
}

TEST(DisplayPopoverTest, LocksTooltipsAndRows) {
  // The default facts have status 5, at which the form is locked, and no support for resizing, so
  // there is no picker either.
  DisplayFacts f;
  auto m = display_popover(f);
  EXPECT_FALSE(m.form_enabled);
  EXPECT_EQ(m.form_tooltip, "Display configuration is locked.");
  EXPECT_FALSE(m.resolution_picker);
  // 3 is the streaming status: the form opens and its tooltip becomes empty.
  f.status = 3;
  f.supports_resize = true;
  m = display_popover(f);
  EXPECT_TRUE(m.form_enabled);
  EXPECT_EQ(m.form_tooltip, "");
  ASSERT_EQ(m.rows.size(), 1u);
  EXPECT_EQ(m.rows[0].text, "Auto");
  // With Auto alone there is nothing to divide, so no index is given rather than one past the end.
  EXPECT_FALSE(m.divider_before);
  f.fixed_resolutions = {Resolution::fixed(1280, 720)};
  m = display_popover(f);
  // Auto is row 0, so the first fixed resolution and the divider before it are at 1.
  EXPECT_EQ(m.divider_before, 1u);
  EXPECT_EQ(m.rows[1].text, "1280x720");
  // The current resolution goes between Auto and the fixed ones and keeps its text as given, which
  // moves the divider from 1 to 2.
  f.current_resolution = Resolution::current("2: 1280\u00D7720");
  f.is_exclusive = false;
  m = display_popover(f);
  EXPECT_EQ(m.rows[1].text, "2: 1280\u00D7720");
  EXPECT_EQ(m.divider_before, 2u);
  EXPECT_FALSE(m.picker_enabled);
  EXPECT_EQ(m.picker_tooltip, "Not available while collaborating.");
  EXPECT_FALSE(m.high_color_accuracy);
  // High colour accuracy depends on reconfigure support; the resize support set earlier does not
  // bring it.
  f.supports_reconfigure = true;
  EXPECT_TRUE(display_popover(f).high_color_accuracy);
}

TEST(InputPopoverTest, Sections) {
  ManualMainLoop loop;
  MenuActions actions(WindowState::create(loop, nullptr));
  // Only family 3 hides the keyboard section. An unknown server, with no info yet, keeps it.
  struct Case {
    std::optional<std::int32_t> family;
    bool keyboard;
  } cases[] = {{std::nullopt, true}, {0, true}, {1, true}, {2, true}, {3, false}};
  for (const auto &c : cases) {
    std::optional<ServerInfo> info;
    if (c.family) {
      info = ServerInfo{};
      info->os_family = *c.family;
    }
    EXPECT_EQ(input_popover(info, false, actions).keyboard_section, c.keyboard);
  }
  // The toggle follows the support flag alone: the server is unknown in both calls.
  EXPECT_FALSE(input_popover(std::nullopt, false, actions).relative_mode_toggle);
  const auto m = input_popover(std::nullopt, true, actions);
  EXPECT_TRUE(m.relative_mode_toggle);
  EXPECT_EQ(m.relative_mode_title, "Relative Mode");
}

TEST(ToolbarRowsTest, ControlsIconColumnAndMultiMonitorRows) {
  using C = ToolbarControl;
  // The file storage flag is true here but adds nothing, as its control belongs to a connected
  // session.
  EXPECT_EQ(fullscreen_toolbar_controls(true, false, true), (std::vector<C>{C::TrafficLights, C::Settings}));
  EXPECT_EQ(fullscreen_toolbar_controls(false, false, true), std::vector<C>{C::TrafficLights});
  // The header bar: the same items in the same order, without window buttons.
  EXPECT_EQ(window_toolbar_controls(true, false, true), std::vector<C>{C::Settings});
  EXPECT_EQ(window_toolbar_controls(false, true, true),
            (std::vector<C>{C::Filestorage, C::Devices, C::Display, C::Input, C::Printer, C::Dashboard, C::Session}));
  EXPECT_EQ(window_toolbar_controls(false, true, false).front(), C::Devices);
  // Two screens or more: "Multi Monitor" leads a connected session's bar.
  EXPECT_EQ(window_toolbar_controls(false, true, false, 2).front(), C::MultiMonitor);
  // Six controls without file storage, and Multi Monitor makes seven.
  EXPECT_EQ(window_toolbar_controls(false, true, false, 2).size(), 7u);
  EXPECT_EQ(window_toolbar_controls(false, true, false, 1).front(), C::Devices);
  // Two screens change nothing in the start window; the button needs a connected session.
  EXPECT_EQ(window_toolbar_controls(true, false, false, 2), std::vector<C>{C::Settings});
  // Also seven, but here the six are led by the window buttons, which keep index 0 when file
  // storage joins at 1.
  EXPECT_EQ(fullscreen_toolbar_controls(false, true, false).size(), 7u);
  EXPECT_EQ(fullscreen_toolbar_controls(false, true, true)[1], C::Filestorage);
  EXPECT_EQ(seamless_toolbar_controls(false).size(), 7u);
  // A height of 0 stands for a row not measured yet and falls back to 38.
  EXPECT_EQ(seamless_row_height(0), 38);
  EXPECT_EQ(seamless_row_height(44), 44);

  EXPECT_EQ(icon_column_width({14, 22, 18}), 22);
  EXPECT_EQ(icon_column_width({}), 0);
  EXPECT_FALSE(icon_frame_width(0));
  // NaN needs its own row: each ordered comparison with it is false, so a plain test for 0 or less
  // would let it through as a width.
  EXPECT_FALSE(icon_frame_width(std::nan("")));
  EXPECT_EQ(icon_frame_width(22), 22);

  ManualMainLoop loop;
  auto state = WindowState::create(loop, nullptr);
  MenuActions actions(state);
  auto rows = multi_monitor_rows(actions);
  // Neither shortcut is set in the state yet, and no overrides are passed, so there is no label to
  // show.
  EXPECT_FALSE(rows[0].shortcut_label);
  EXPECT_FALSE(rows[1].shortcut_label);
  EXPECT_TRUE(rows[1].select_all);
  state->fullscreen_all_shortcut.set("\u21E7F12");
  rows = multi_monitor_rows(actions, [](const std::string &l) -> std::optional<KeyOverride> {
    // Overrides are looked up by the exact label, so the single ellipsis character is part of the
    // key.
    if (l == "Monitor Selection\u2026") return KeyOverride{std::string("@m")};
    return std::nullopt;
  });
  // The override gives a label to a row that has no shortcut of its own.
  EXPECT_EQ(rows[0].shortcut_label, "Ctrl+M");
  // The function returns nothing for All Monitors, so the state's own shortcut is shown.
  EXPECT_EQ(rows[1].shortcut_label, "Shift+F12");
}

}  // namespace
}  // namespace zul::viewer::toolbar
