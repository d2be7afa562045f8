// The toolbar widgets on a real display (DISPLAY, else a private Xvfb): the
// row per connection state, the popovers feeding the tracker, the session
// button's badges, the multi-monitor rows closing before the request, the
// toolbar placed at the top centre and hidden by the pointer, the
// highlight's click-through windows.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <functional>

#include "platform/user_defaults.hpp"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"
#include "toolbar/gtk/head_windows.hpp"
#include "toolbar/gtk/monitor_picker.hpp"

namespace zul::viewer::toolbar {
namespace {

struct ToolbarWidgetFixture : ::testing::Test {
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << display.reason();
    static bool initialised = false;
    if (!initialised) {
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
    state->set_flow(flow::Connected{"h"});
    status->status.set(3);
    context.window_state = state;
    context.settings = &settings;
    context.status = status;
    context.notifications = notifications;
    context.enter_multi_monitor = [this](bool all) {
      requests.push_back(all);
      popover_open_at_request = multi && multi->presented();
    };
  }
  static bool settle(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }
  zul::testing::TestDisplay display;
  zul::test::TempDir dir;
  GlibMainLoop loop{nullptr};
  std::shared_ptr<WindowState> state = WindowState::create(loop, nullptr);
  UserDefaults defaults{dir.path() + "/d.ini"};
  Settings settings{CommandLineOptions{}, defaults};
  std::shared_ptr<SessionStatus> status = std::make_shared<SessionStatus>();
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge{loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; }};
  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>(badge);
  ToolbarContext context;
  std::vector<bool> requests;
  bool popover_open_at_request = true;
  MultiMonitorButton *multi = nullptr;
};

TEST_F(ToolbarWidgetFixture, RowFollowsTheConnectionFlow) {
  session::PopoverTracker tracker;
  ToolbarRow row(context, tracker);
  row.show_controls(fullscreen_toolbar_controls(true, false, false));
  EXPECT_NE(row.settings_button(), nullptr);
  EXPECT_EQ(row.display_button(), nullptr);
  row.show_controls(fullscreen_toolbar_controls(false, true, false));
  EXPECT_EQ(row.settings_button(), nullptr);
  ASSERT_NE(row.display_button(), nullptr);
  ASSERT_NE(row.session_button(), nullptr);
}

TEST_F(ToolbarWidgetFixture, PopoversFeedTheTrackerAndBadgesFollowTheModels) {
  Gtk::Window window;
  session::PopoverTracker tracker;
  ToolbarRow row(context, tracker);
  row.show_controls(fullscreen_toolbar_controls(false, true, false));
  window.set_child(row);
  window.present();
  ASSERT_TRUE(settle([&] { return window.get_width() > 0; }));
  row.display_button()->open();
  EXPECT_TRUE(tracker.isActive());
  row.display_button()->close();
  ASSERT_TRUE(settle([&] { return !tracker.isActive(); }));

  status->username.set(std::string("me"));
  status->set_collaborators({{"me", 3}, {"bob", 1}});
  notifications->add(NotificationSeverity::error, "E", "m");
  row.session_button()->refresh();
  EXPECT_EQ(row.session_button()->badge_text(), "3");
  EXPECT_EQ(row.session_button()->dot(), DotColour::Red);
  window.close();
}

TEST_F(ToolbarWidgetFixture, MultiMonitorRowClosesThePopoverFirst) {
  Gtk::Window window;
  session::PopoverTracker tracker;
  MultiMonitorButton button(context, &tracker);
  multi = &button;
  window.set_child(button);
  window.present();
  ASSERT_TRUE(settle([&] { return window.get_width() > 0; }));
  button.open();
  auto *content = button.popover().get_child();
  ASSERT_NE(content, nullptr);
  // Find the "All Monitors" row and press it.
  std::function<Gtk::Button *(Gtk::Widget *)> find = [&](Gtk::Widget *w) -> Gtk::Button * {
    if (w->get_name() == "all-monitors") return dynamic_cast<Gtk::Button *>(w);
    for (auto *c = w->get_first_child(); c; c = c->get_next_sibling())
      if (auto *b = find(c)) return b;
    return nullptr;
  };
  auto *all = find(content);
  ASSERT_NE(all, nullptr);
  g_signal_emit_by_name(all->gobj(), "clicked");
  ASSERT_EQ(requests, std::vector<bool>{true});
  EXPECT_FALSE(popover_open_at_request);
  window.close();
}

TEST_F(ToolbarWidgetFixture, FullScreenToolbarSitsTopCentreAndHides) {
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::Box content;
  content.set_size_request(800, 600);
  overlay.set_child(content);
  window.set_child(overlay);
  FullScreenToolbar toolbar(window, overlay, context);
  window.present();
  ASSERT_TRUE(settle([&] { return toolbar.placed().get_width() > 0 && window.get_width() >= 800; }));
  const auto r = toolbar.placed();
  EXPECT_EQ(r.get_y(), 0);
  EXPECT_NEAR(r.get_x() + r.get_width() / 2.0, window.get_width() / 2.0, 1.0);
  EXPECT_EQ(toolbar.model().revealState(), RevealState::Revealed);
  toolbar.model().pointer({400, 500}, {800, 600}, false);
  EXPECT_EQ(toolbar.model().revealState(), RevealState::Hidden);
  window.close();
}

TEST_F(ToolbarWidgetFixture, HighlightWindowsPassClicksThrough) {
  auto screens = gdk_screens(gdk_display_get_default());
  ASSERT_FALSE(screens.empty());
  ScreenHighlight::show({screens.front()}, gdk_monitor_of);
  ASSERT_EQ(ScreenHighlight::count(), 1u);
  auto &w = *ScreenHighlight::windows().front();
  ASSERT_TRUE(settle([&] { return w.get_mapped(); }));
  EXPECT_FALSE(w.get_focusable());
  ScreenHighlight::dismiss();
  EXPECT_EQ(ScreenHighlight::count(), 0u);
}

}  // namespace
}  // namespace zul::viewer::toolbar
