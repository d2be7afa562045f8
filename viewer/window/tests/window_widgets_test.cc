// The session window's widgets on a real display (DISPLAY, else a private
// Xvfb): the streaming view's centring and head containers, the banner
// overlay's fades and click-through; the flow's results as the start view
// shows them; the flow's alert, banners and notices through the window's
// adapter.
#include <gtest/gtest.h>
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/dialog.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <optional>

#include <support/temp_dir.h>
#include <zul/cocoa/sdk.hpp>

#include "flow/session_registry.hpp"
#include "platform/constants.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"
#include "platform/search_index.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"
#include <zul/testing/main_loop.hpp>
#include "ui/gtk/controls.hpp"
#include "window/flow_screens.hpp"
#include "window/screen_watch.hpp"
#include "devices/gtk/printer_button.hpp"
#include "storage/gtk/filestorage_window.hpp"
#include "window/session_features.hpp"
#include "window/session_window.hpp"
#include "tests/fake_flow_client.hpp"
#include "toolbar/gtk/window_toolbar.hpp"
#include "window/multi_monitor_host.hpp"

namespace zul::viewer {
namespace {

struct WindowWidgetFixture : ::testing::Test {
  void SetUp() override {
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    static bool initialised = false;
    if (!initialised) {
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
  }
  // Runs the main context until `done` holds or 5 s pass. It sleeps a
  // millisecond when nothing is pending instead of spinning, which took a
  // core from the X server for the whole wait. (The shared pointer_settle
  // needs Xlib's header, which cannot come before the viewer's.)
  static bool settle(const std::function<bool()> &done) {
    return zul::testing::iterate_until(done, std::chrono::seconds(5));
  }
  // One display for the whole process: GTK stays connected to the first.
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay shared;
    return shared;
  }
};

std::shared_ptr<ZulCocoaDisplayHead> window_test_head(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                      std::uint32_t h) {
  auto head = std::make_shared<ZulCocoaDisplayHead>();
  head->x = x, head->y = y, head->width = w, head->height = h;
  return head;
}

graphene_rect_t window_test_bounds(Gtk::Widget &widget, Gtk::Widget &relative) {
  graphene_rect_t bounds{};
  EXPECT_TRUE(gtk_widget_compute_bounds(widget.gobj(), relative.gobj(), &bounds));
  return bounds;
}

TEST_F(WindowWidgetFixture, TheStreamingViewCentresASmallDocumentAndScrollsALargeOne) {
  Gtk::Window window;
  window.set_default_size(1200, 900);  // within the 1280×1024 test screen
  StreamingView view;
  view.set_scale_to_fit(false);  // 1:1
  window.set_child(view);
  window.present();

  auto heads = view.show_layout(ZulCocoaDisplayLayout({window_test_head(0, 0, 800, 600)}), 1);
  ASSERT_EQ(heads.size(), 1u);
  ASSERT_TRUE(settle([&] { return view.get_width() == 1200 && view.get_height() == 900 && heads[0]->get_width() == 800; }))
      << view.get_width() << "x" << view.get_height() << " head " << heads[0]->get_width();
  auto bounds = window_test_bounds(*heads[0], view);
  EXPECT_EQ(bounds.origin.x, 200);
  EXPECT_EQ(bounds.origin.y, 150);

  // Two heads, the second at its own top-left origin; wider than the view:
  // it scrolls across and stays centred vertically.
  heads = view.show_layout(
      ZulCocoaDisplayLayout({window_test_head(0, 0, 1920, 720), window_test_head(1920, 0, 1080, 720)}), 1);
  ASSERT_EQ(heads.size(), 2u);
  ASSERT_TRUE(settle([&] { return heads[1]->get_width() == 1080 && view.get_hadjustment()->get_upper() >= 3000; }))
      << heads[1]->get_width() << " " << view.get_hadjustment()->get_upper() << " " << view.get_width();
  EXPECT_EQ(window_test_bounds(*heads[0], view).origin.x, 0);
  EXPECT_EQ(window_test_bounds(*heads[0], view).origin.y, 90);  // (900 - 720) / 2
  EXPECT_EQ(window_test_bounds(*heads[1], *view.document()).origin.x, 1920);

  // High density at factor 2: the views are half the remote size.
  heads = view.show_layout(ZulCocoaDisplayLayout({window_test_head(0, 0, 1920, 1080)}), 2);
  ASSERT_TRUE(settle([&] { return heads[0]->get_width() == 960; }));
  EXPECT_EQ(heads[0]->get_height(), 540);
  window.close();
}

TEST_F(WindowWidgetFixture, ScaledToFitADesktopFillsTheWindowWithItsAspectAndNeverScrolls) {
  Gtk::Window window;
  window.set_default_size(1000, 700);
  StreamingView view;
  window.set_child(view);
  window.present();
  struct Case {
    std::uint32_t w, h;
    graphene_rect_t want;
  } cases[] = {
      {2560, 1440, {{0, 68.75f}, {1000, 562.5f}}},    // larger: shrunk, bars above and below
      {1280, 720, {{0, 68.75f}, {1000, 562.5f}}},     // smaller: grown the same way
      {700, 1400, {{325, 0}, {350, 700}}},            // tall: bars left and right
  };
  for (const auto &c : cases) {
    auto heads = view.show_layout(ZulCocoaDisplayLayout({window_test_head(0, 0, c.w, c.h)}), 1);
    ASSERT_TRUE(settle([&] { return view.get_width() == 1000 && std::abs(heads[0]->get_width() - c.want.size.width) <= 1; }))
        << c.w << "x" << c.h << ": head " << heads[0]->get_width() << " view " << view.get_width();
    const auto b = window_test_bounds(*heads[0], view);
    EXPECT_NEAR(b.origin.x, c.want.origin.x, 1) << c.w << "x" << c.h;
    EXPECT_NEAR(b.origin.y, c.want.origin.y, 1) << c.w << "x" << c.h;
    EXPECT_NEAR(b.size.height, c.want.size.height, 1) << c.w << "x" << c.h;
    EXPECT_LE(view.get_hadjustment()->get_upper(), 1000) << "a fitted desktop never scrolls";
  }
  // Two heads side by side stay side by side, scaled together, edge to edge.
  auto heads = view.show_layout(
      ZulCocoaDisplayLayout({window_test_head(0, 0, 1920, 1080), window_test_head(1920, 0, 1920, 1080)}), 1);
  ASSERT_TRUE(settle([&] { return heads[1]->get_width() == 500; })) << heads[1]->get_width();
  EXPECT_EQ(window_test_bounds(*heads[1], view).origin.x, 500);
  // The window never grows for the desktop, and 1:1 brings the scrollbars back.
  EXPECT_EQ(window.get_width(), 1000);
  view.set_scale_to_fit(false);
  ASSERT_TRUE(settle([&] { return heads[1]->get_width() == 1920 && view.get_hadjustment()->get_upper() >= 3840; }));
  window.close();
}

// Where the desktop is in the window is told again when a row above the
// view grows (the header bar taking the session's controls) and the view
// moves without a new size of its own, in both modes; a drive that clicks
// where the last report put the desktop clicked 8 px off otherwise.
TEST_F(WindowWidgetFixture, TheDesktopsPlaceInTheWindowFollowsARowAboveTheView) {
  for (const bool fit : {false, true}) {
    Gtk::Window window;
    window.set_default_size(1000, 700);
    window.set_resizable(false);
    Gtk::Box column(Gtk::Orientation::VERTICAL);
    Gtk::Box row;
    row.set_size_request(-1, 44);
    StreamingView view;
    view.set_vexpand(true);
    view.set_scale_to_fit(fit);
    column.append(row);
    column.append(view);
    window.set_child(column);
    window.present();
    auto *canvas = dynamic_cast<HeadsCanvas *>(view.document());
    ASSERT_NE(canvas, nullptr);
    std::vector<HeadsCanvas::Shown> told;
    canvas->set_shown_listener([&](const HeadsCanvas::Shown &shown) { told.push_back(shown); });
    // 1:1 larger than the view: scrolled, its size stays when the view shrinks.
    auto heads = view.show_layout(ZulCocoaDisplayLayout({window_test_head(0, 0, 1280, 720)}), 1);
    ASSERT_TRUE(settle([&] { return !told.empty() && told.back().window_y >= 44; })) << "fit " << fit;
    // Settled: nothing more to tell.
    zul::testing::iterate_until([] { return false; }, std::chrono::milliseconds(400));
    const auto first = told.back();
    double hx = 0, hy = 0;
    ASSERT_TRUE(heads[0]->translate_coordinates(window, 0, 0, hx, hy));
    row.set_size_request(-1, 52);
    ASSERT_TRUE(settle([&] {
      double x = 0, y = 0;
      return heads[0]->translate_coordinates(window, 0, 0, x, y) && y != hy && told.back().window_y != first.window_y;
    })) << "fit " << fit << ": the view moved, told window y " << told.back().window_y << " (first " << first.window_y
        << ")";
    const auto moved = told.back();
    double x = 0, y = 0;
    ASSERT_TRUE(heads[0]->translate_coordinates(window, 0, 0, x, y));
    // The head's place in the window is what the report says it is.
    EXPECT_NEAR(moved.window_y - first.window_y + moved.placement.y_offset - first.placement.y_offset, y - hy, 1)
        << "fit " << fit;
    if (!fit) {
      EXPECT_EQ(moved.window_y, first.window_y + 8);
      EXPECT_EQ(moved.area_height, 720);
    }
    window.close();
  }
}

TEST_F(WindowWidgetFixture, TheBannerTakesNoClicksAndFadesOutUnlessANewOneCame) {
  BannerOverlay banner;
  EXPECT_FALSE(banner.get_can_target());
  EXPECT_FALSE(banner.get_visible());

  const auto first = session::Banner::make(session::Banner::Kind::critical, "dialog-warning", "Offline");
  banner.set_banner(first);
  EXPECT_TRUE(banner.get_visible());
  EXPECT_EQ(banner.get_opacity(), 1.0);  // the first banner shows at once
  EXPECT_EQ(banner.visible_id(), std::optional<std::string>(first.id));

  banner.set_banner(std::nullopt);
  EXPECT_EQ(banner.visible_id(), std::nullopt);
  ASSERT_TRUE(settle([&] { return !banner.get_visible(); }));

  // A banner during the fade-out stays on screen when the fade ends.
  banner.set_banner(first);
  banner.set_banner(std::nullopt);
  ASSERT_TRUE(settle([&] { return banner.get_opacity() < 0.9; }));
  const auto second = session::Banner::make(session::Banner::Kind::critical, "dialog-information", "Back",
                                            std::string("Connected again"));
  banner.set_banner(second);
  ASSERT_TRUE(settle([&] { return banner.get_opacity() >= 1.0; }));
  EXPECT_TRUE(banner.get_visible());
  EXPECT_EQ(banner.visible_id(), std::optional<std::string>(second.id));
}

// The quiet line at the window's foot never takes a click nor the keyboard
// from the desktop, and goes by itself once its text was read.
TEST_F(WindowWidgetFixture, TheNoticeStripTakesNoClicksNorTheKeyboardAndGoesByItself) {
  Gtk::Box holder;
  Announcer announcer;
  holder.append(announcer.widget());
  NoticeStrip strip(announcer);
  EXPECT_FALSE(strip.get_can_target());
  EXPECT_FALSE(strip.get_can_focus());
  EXPECT_FALSE(strip.get_focusable());
  EXPECT_EQ(strip.get_valign(), Gtk::Align::END);
  EXPECT_FALSE(strip.get_visible());
  strip.show_notice("Speakers Not Shared", "Start it.");
  EXPECT_TRUE(strip.get_visible());
  EXPECT_FALSE(strip.grab_focus());
  // A short text is read in the shortest time a notice stays (4 s).
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !strip.get_visible(); }, std::chrono::seconds(6)));
}

}  // namespace
}  // namespace zul::viewer

#include "window/desktop.hpp"

namespace zul::viewer {
namespace {

TEST_F(WindowWidgetFixture, TheDisplaysMonitorsBecomeMonitors) {
  const auto screens = desktop_screens(gdk_display_get_default());
  ASSERT_EQ(screens.size(), 1u);  // the test screen
  EXPECT_EQ(screens[0]->width, 1280);
  EXPECT_EQ(screens[0]->height, 1024);
  EXPECT_EQ(screens[0]->notch_height, 0);
  auto monitors = session::Monitor::all(screens);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].scale, 1);
  EXPECT_EQ(monitors[0].dpi, session::monitor_dpi(1280, screens[0]->width_mm));
  session::Monitor::assignPrimary(monitors);
  const auto layout = session::Monitor::buildLayout(monitors, true);
  ASSERT_EQ(layout.layout->heads().size(), 1u);
  EXPECT_EQ(layout.layout->heads()[0]->width, 1280u);
  EXPECT_TRUE(layout.layout->heads()[0]->isPrimary);
  EXPECT_EQ(desktop_screens(nullptr).size(), 0u);
}

}  // namespace
}  // namespace zul::viewer

#include "support/temp_dir.h"
#include "window/network_settings_panel.hpp"

namespace zul::viewer {
namespace {

TEST_F(WindowWidgetFixture, TheSettingsPanelFollowsItsModel) {
  zul::test::TempDir dir;
  UserDefaults defaults(dir / "defaults.ini");
  MemorySecretStore secrets;
  Preferences preferences(CommandLineOptions{}, defaults, secrets);
  Gtk::Window parent;
  NetworkSettingsPanel panel(parent, preferences);
  EXPECT_TRUE(panel.get_modal());
  EXPECT_EQ(panel.get_transient_for(), &parent);
  EXPECT_TRUE(panel.apply_button().get_sensitive());
  EXPECT_FALSE(panel.host_rows().get_visible());  // "System"
  EXPECT_TRUE(panel.udp_row().get_visible());
  panel.transport_dropdown().set_selected(1);  // "TCP"
  EXPECT_FALSE(panel.udp_row().get_visible());
  EXPECT_EQ(panel.model().transport, Transport::Websocket);
  panel.proxy_dropdown().set_selected(4);  // "HTTPS"
  EXPECT_TRUE(panel.host_rows().get_visible());
  EXPECT_FALSE(panel.credential_rows().get_visible());
  panel.authentication().set_active(true);
  EXPECT_TRUE(panel.credential_rows().get_visible());

  panel.web_port_field().set_text("70000");
  EXPECT_EQ(panel.model().webPort, 70000);
  EXPECT_FALSE(panel.apply_button().get_sensitive());
  panel.web_port_field().set_text("9000");
  EXPECT_TRUE(panel.apply_button().get_sensitive());
  g_signal_emit_by_name(panel.apply_button().gobj(), "clicked");
  EXPECT_EQ(preferences.web_port(), 9000);
  EXPECT_EQ(preferences.proxy_type(), Proxy::Https);
  EXPECT_EQ(preferences.transport(), Transport::Websocket);
  EXPECT_TRUE(preferences.proxy_require_password());
}

}  // namespace
}  // namespace zul::viewer

namespace zul::viewer {
namespace {

// The start view shows the flow's result as the flow itself words it: the
// same label, symbol and diagnosability for every kind of result.
TEST(FlowScreensResult, TheStartViewShowsTheFlowsOwnWording) {
  const SessionResult results[] = {
      SessionResult::disconnected(1),
      SessionResult::disconnected(9),
      SessionResult::disconnected(40),
      SessionResult::cancelled(),
      SessionResult::connection_error(SessionResult::kTlsErrorCode),
      SessionResult::authentication_error(AuthenticationError::WrongCredentials),
      SessionResult::authentication_error(AuthenticationError::NoSessions),
      SessionResult::invalid_data(),
  };
  for (const auto &result : results) {
    SCOPED_TRACE(result.description());
    const ui::SessionResult shown = screen_session_result(result);
    EXPECT_EQ(shown.label(), result.label());
    EXPECT_EQ(shown.icon(), result.icon());
    EXPECT_EQ(shown.is_diagnosable(), result.is_diagnosable());
  }
}

// The registry follows GDK's monitor list: a monitor added or removed, or
// one whose geometry changes, is a screen change. (Xvfb's outputs cannot be
// changed with xrandr, so the test adds a monitor to GDK's list itself.)
TEST_F(WindowWidgetFixture, TheRegistryFollowsTheDisplaysMonitors) {
  GdkDisplay *display = gdk_display_get_default();
  ASSERT_NE(display, nullptr);
  GListModel *monitors = gdk_display_get_monitors(display);
  if (!G_IS_LIST_STORE(monitors)) GTEST_SKIP() << "this display's monitor list is not a store";
  const int before = gdk_screen_count(display);
  ASSERT_GE(before, 1);

  SessionRegistry registry(gdk_registry_platform(display), "Zul");
  EXPECT_EQ(registry.monitor_count().get(), before);
  int changes = 0;
  auto watch = watch_gdk_screens(display, [&changes] { ++changes; });

  GdkMonitor *extra = GDK_MONITOR(g_object_new(GDK_TYPE_MONITOR, "display", display, nullptr));
  g_list_store_append(G_LIST_STORE(monitors), extra);
  EXPECT_EQ(registry.monitor_count().get(), before + 1);
  EXPECT_EQ(changes, 1);
  g_object_notify(G_OBJECT(extra), "geometry");  // moved or resized
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(registry.monitor_count().get(), before + 1);

  guint position = 0;
  ASSERT_TRUE(g_list_store_find(G_LIST_STORE(monitors), extra, &position));
  g_list_store_remove(G_LIST_STORE(monitors), position);
  EXPECT_EQ(registry.monitor_count().get(), before);
  EXPECT_EQ(changes, 3);
  // The removed monitor is no longer watched; an ended watch reports nothing.
  g_object_notify(G_OBJECT(extra), "geometry");
  EXPECT_EQ(changes, 3);
  watch.reset();
  g_list_store_append(G_LIST_STORE(monitors), extra);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(registry.monitor_count().get(), before + 1);
  ASSERT_TRUE(g_list_store_find(G_LIST_STORE(monitors), extra, &position));
  g_list_store_remove(G_LIST_STORE(monitors), position);
  g_object_unref(extra);
}

}  // namespace
}  // namespace zul::viewer

namespace zul::viewer {
namespace {

// What a session window's flow is given, over files in a temporary folder.
struct WindowTestFlowServices {
  WindowTestFlowServices() {
    services.cli = cli;
    services.defaults = &defaults;
    services.history = &history;
    services.preferences = &preferences;
    services.certificate_store = &store;
    services.diagnostics_secrets = &diagnostics_secrets;
  }
  zul::test::TempDir dir;
  UserDefaults defaults{dir / "defaults.ini"};
  MemorySecretStore secrets, diagnostics_secrets;
  SearchIndex index;
  CommandLineOptions cli;
  Preferences preferences{cli, defaults, secrets};
  ConnectionHistory history{dir / "connections.plist", index};
  CertificateStore store{dir / "known_hosts.json"};
  WindowFlowServices services;
};

// Every client the flow makes is a fake that connects at once with one
// 1280x720 head; `clients` keeps them in the order they were made.
void connect_with_fakes(WindowTestFlowServices &kit, std::vector<std::shared_ptr<testing_fake::FakeFlowClient>> &clients) {
  kit.services.make_client = [&clients](const ClientParams &p) {
    auto client = std::make_shared<testing_fake::FakeFlowClient>(p);
    client->values["display.layout"] = DisplayLayoutInfo{1280, 720, 1};
    client->outcomes.push_back(std::nullopt);  // connected
    clients.push_back(client);
    return client;
  };
}

// The flow's alert, banners and notices through the window's adapter: an
// address the flow cannot read raises the alert sheet, which its own
// dismissal clears; a lost network's banner and pinned notice reach the
// overlay and the window's notice board, and recovery withdraws both.
TEST_F(WindowWidgetFixture, TheFlowsAlertBannersAndNoticesReachTheWindow) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowFlowServices &services = kit.services;
  GlibMainLoop loop(nullptr);
  PostedNotificationCenter center;
  DockTile tile;
  std::vector<std::shared_ptr<Notifications>> boards;
  NotificationBadge badge(loop, center, tile, [&] { return boards; });
  auto board = std::make_shared<Notifications>(badge);
  boards.push_back(board);

  ui::WindowState screen_state;
  Gtk::Widget *sheet = nullptr;
  int cleared_sheets = 0;
  std::vector<std::optional<session::Banner>> banners;
  FlowSurface surface;
  surface.show_flow = [](const ui::FlowState &) {};
  surface.show_sheet = [&](const std::optional<ui::SheetContent> &content) {
    if (!content) {
      ++cleared_sheets;
      sheet = nullptr;
    }
  };
  surface.show_streaming = [](bool) {};
  surface.show_widget_sheet = [&](Gtk::Widget *w) { sheet = w; };
  surface.show_banner = [&](const std::optional<session::Banner> &b) { banners.push_back(b); };
  surface.notifications = board;
  Gtk::Window window;
  {
    FlowScreens flow(services, loop, screen_state, surface);
    flow.connect(std::string("zul://[::1"));
    ASSERT_TRUE(settle([&] { return sheet != nullptr; }));
    auto *alert = dynamic_cast<ui::DialogSheet *>(sheet);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->model().title, "Invalid URL");
    window.set_child(*alert);
    EXPECT_TRUE(alert->model().exit_command());  // Escape, as the OK button does
    ASSERT_TRUE(settle([&] { return !flow.window_state()->sheet().get().has_value(); }));
    ASSERT_TRUE(settle([&] { return cleared_sheets == 1; }));
    window.unset_child();

    flow.coordinator()->handle_network_status_change(2);
    ASSERT_TRUE(settle([&] { return !banners.empty(); }));
    ASSERT_TRUE(banners.back());
    EXPECT_EQ(banners.back()->kind, session::Banner::Kind::critical);
    EXPECT_EQ(banners.back()->icon, "network.slash");
    EXPECT_EQ(banners.back()->message, "Connection Lost");
    EXPECT_EQ(banners.back()->id, flow.window_state()->banner().get()->id);
    ASSERT_EQ(board->count(), 1u);
    EXPECT_EQ(board->entries()[0].title, "Connection Lost");
    EXPECT_TRUE(board->entries()[0].pinned);
    EXPECT_EQ(board->entries()[0].severity, NotificationSeverity::error);

    flow.coordinator()->handle_network_status_change(0);
    ASSERT_TRUE(settle([&] { return banners.size() == 2; }));
    EXPECT_FALSE(banners.back());
    EXPECT_TRUE(board->isEmpty());
  }
}

}  // namespace
}  // namespace zul::viewer

namespace zul::viewer {
namespace {

TEST_F(WindowWidgetFixture, TheBannerPanelStandsBelowTheSeamlessToolbar) {
  zul::test::TempDir dir;
  GlibMainLoop loop(nullptr);
  UserDefaults defaults(dir / "defaults.ini");
  Settings settings{CommandLineOptions{}, defaults};
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge{loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; }};
  toolbar::ToolbarContext context;
  context.window_state = WindowState::create(loop, nullptr);
  context.window_state->set_flow(flow::Connected{"h"});
  context.settings = &settings;
  context.status = std::make_shared<SessionStatus>();
  context.status->status.set(3);
  context.notifications = std::make_shared<Notifications>(badge);
  toolbar::SeamlessToolbar bar(context);
  bar.refresh();
  bar.present();
  ASSERT_TRUE(settle([&] { return bar.get_mapped() && bar.get_width() > 0; }));
  toolbar::move_window(bar, 400, 0);
  int bx = -1, by = -1;
  ASSERT_TRUE(settle([&] { return toolbar::window_origin(bar, bx, by) && bx == 400; }));

  BannerPanel panel;
  const auto lost = session::Banner::make(session::Banner::Kind::critical, "network-offline", "Connection Lost");
  panel.set_banner(lost, bar);
  ASSERT_TRUE(settle([&] { return panel.get_mapped(); }));
  EXPECT_EQ(panel.get_transient_for(), &bar);
  ASSERT_EQ(bar.child_panels().size(), 1u) << "a child panel of the toolbar";
  // Below the toolbar, centred on it.
  int px = -1, py = -1;
  ASSERT_TRUE(settle([&] {
    return toolbar::window_origin(panel, px, py) && py > by &&
           std::abs(px + panel.get_width() / 2 - (bx + bar.get_width() / 2)) <= 2;
  })) << px << "," << py << " toolbar " << bx << "," << by;
  EXPECT_GE(py, by + bar.get_height());
  EXPECT_NEAR(px + panel.get_width() / 2, bx + bar.get_width() / 2, 2);
  EXPECT_EQ(panel.card().visible_id(), std::optional<std::string>(lost.id));
  // The toolbar's drag moves it along: the toolbar knows it as its own.
  const auto taken = bar.take_child_panels();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.front(), &panel);
  bar.adopt_child_panel(panel);

  // Cleared: the card fades, then the panel goes.
  panel.set_banner(std::nullopt, bar);
  ASSERT_TRUE(settle([&] { return !panel.get_visible(); }));
  panel.destroy();
  bar.destroy();
  settle([] { return g_main_context_pending(nullptr) == FALSE; });
}

}  // namespace
}  // namespace zul::viewer

// Last: X11's macros would clash with names above.
#include "support/gtk_pointer.hpp"

namespace zul::viewer {
namespace {

// A file storage that lists two entries on the main context and records
// the folders asked for.
class WindowTestFilestorage final : public storage::RemoteFilestorage {
 public:
  std::vector<std::string> listed;
  void list_folder(std::optional<std::string> path,
                   std::function<void(std::optional<storage::StorageError>, std::vector<storage::RemoteEntry>)> handler)
      override {
    listed.push_back(path.value_or("(none)"));
    Glib::signal_idle().connect_once([handler = std::move(handler)] {
      storage::RemoteEntry folder, file;
      folder.item_type = 0, folder.path = "/Photos";
      file.item_type = 1, file.path = "/report.pdf", file.size = 12000;
      handler(std::nullopt, {folder, file});
    });
  }
  // Downloads wait for the test to end them.
  std::vector<std::function<void(std::optional<storage::StorageError>, std::optional<std::string>)>> downloads;
  void download_file(const storage::RemoteEntry &,
                     std::function<void(std::optional<storage::StorageError>, std::optional<std::string>)> done,
                     Progress) override {
    downloads.push_back(std::move(done));
  }
  void delete_file(const storage::RemoteEntry &, Done) override {}
  void move_file(const storage::RemoteEntry &, const std::string &, Done) override {}
  void create_folder(const std::string &, Done) override {}
  // Uploads: the files and the folder, each left running.
  std::vector<std::pair<std::vector<std::string>, std::string>> uploads;
  void upload_files(const std::vector<std::string> &files, const std::string &folder, Done, Progress,
                    std::function<void(std::uint32_t)>) override {
    uploads.emplace_back(files, folder);
  }
  void stop_download_file(const std::string &) override {}
  void stop_upload_files(std::uint32_t) override {}
};

UsbDeviceInfo window_test_usb(const std::string &id, const std::string &name) {
  UsbDeviceInfo info;
  info.device_spec = id;
  info.name = name;
  info.status = 1;  // shareable, not shared
  return info;
}

std::vector<devices::ShareableDeviceRow *> window_test_usb_rows(Gtk::Widget &root) {
  std::vector<devices::ShareableDeviceRow *> rows;
  std::function<void(Gtk::Widget &)> walk = [&](Gtk::Widget &w) {
    if (auto *row = dynamic_cast<devices::ShareableDeviceRow *>(&w)) rows.push_back(row);
    for (auto *child = w.get_first_child(); child; child = child->get_next_sibling()) walk(*child);
  };
  walk(root);
  return rows;
}

// A seamless session keeps its toolbar: its File Storage button (clicked
// with the real pointer) opens the "File Storage" panel as one of the
// toolbar's child panels, listing the session's storage; the button's dot
// follows the transfers, which (as print fetches do) keep an idle session
// alive; its
// Every session window is in the program's list of windows from its
// making to its close, the one last made or activated first: a camera
// streamed by one window's session is in use for all of them (the Camera
// menu and the devices popover of the others grey it), and no longer once
// that window closes.
TEST_F(WindowWidgetFixture, SessionWindowsAreListedAndOnesCameraIsInUseForAll) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  GlibMainLoop loop(nullptr);
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge(loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; });
  ui::RecordingClipboard clipboard;
  ui::RecordingUrlOpener opener;
  ui::SwitchableTrust trust;
  auto &registry = SessionRegistry::shared();
  const std::size_t before = registry.all().size();
  auto listed = [&](const SessionWindow &w) {
    return std::count_if(registry.all().begin(), registry.all().end(),
                         [&](const auto &entry) { return entry->platform_window() == w.gobj(); });
  };
  auto history = [&](std::string_view q) { return kit.history.filter(q); };
  auto a = std::make_unique<SessionWindow>(history, ui::Services{&clipboard, &opener, &trust}, loop, badge,
                                           &kit.services);
  auto b = std::make_unique<SessionWindow>(history, ui::Services{&clipboard, &opener, &trust}, loop, badge,
                                           &kit.services);
  ASSERT_EQ(registry.all().size(), before + 2);
  EXPECT_EQ(listed(*a), 1);
  EXPECT_EQ(listed(*b), 1);
  EXPECT_EQ(registry.all().front()->platform_window(), b->gobj());
  EXPECT_FALSE(registry.webcam_in_use().get());

  // What the coordinator does when its session's camera status changes.
  a->flow()->status()->cam.set(6);
  registry.update_webcam_in_use();
  EXPECT_TRUE(registry.webcam_in_use().get());

  a->cleanup();  // the window closes
  EXPECT_EQ(listed(*a), 0);
  EXPECT_FALSE(registry.webcam_in_use().get());
  a.reset();
  b.reset();
  EXPECT_EQ(registry.all().size(), before);
}

// In a running session the Connection popover's idle notice resets the
// server's idle timer with its "Reset", as the desktop notice's does.
// A session window of its own on GLib's loop, with the desktop's notice
// center, an empty badge and recorded toolkit services, for the tests that
// drive one window through the kit's services.
struct WindowRig {
  explicit WindowRig(WindowTestFlowServices &kit)
      : badge(loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; }),
        window([&kit](std::string_view q) { return kit.history.filter(q); },
               ui::Services{&clipboard, &opener, &trust}, loop, badge, &kit.services) {}
  GlibMainLoop loop{nullptr};
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge;
  ui::RecordingClipboard clipboard;
  ui::RecordingUrlOpener opener;
  ui::SwitchableTrust trust;
  SessionWindow window;
};

TEST_F(WindowWidgetFixture, TheConnectionPopoversResetResetsTheIdleTimer) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  kit.services.cli.auth_token = "tok";
  using testing_fake::FakeFlowClient;
  std::vector<std::shared_ptr<FakeFlowClient>> clients;
  connect_with_fakes(kit, clients);
  WindowRig rig(kit);
  auto &window = rig.window;
  // A popover opens on a window a person sees. Opened on one never shown,
  // it realises the window through its parent chain, and GTK 4.8 then
  // leaves the window's surface connected to the window it frees: the next
  // window's first layout called into the freed one.
  window.present();
  ConnectionConfig config;
  config.host = "h.test";
  config.session = "s1";
  window.connect(ConnectionData::from_config(config));
  ASSERT_TRUE(settle([&] { return window.flow()->window_state()->flow().get().is_connected(); }))
      << window.flow()->window_state()->flow().get().name() << " clients " << clients.size() << " calls "
      << (clients.empty() ? std::string() : ::testing::PrintToString(clients.back()->calls));
  ASSERT_EQ(clients.size(), 1u);
  FakeFlowClient &client = *clients.back();
  ASSERT_TRUE(client.idle_handler);
  const auto in_two_minutes = std::chrono::duration_cast<std::chrono::microseconds>(
                                  (std::chrono::system_clock::now() + std::chrono::minutes(2)).time_since_epoch())
                                  .count();
  client.idle_handler(in_two_minutes);
  ASSERT_EQ(window.notifications()->count(), 1u);

  ASSERT_NE(window.window_toolbar(), nullptr);
  ASSERT_TRUE(settle([&] { return window.window_toolbar()->row().session_button() != nullptr; }));
  auto *session = window.window_toolbar()->row().session_button();
  session->open();
  Gtk::Button *reset = nullptr;
  const std::function<void(Gtk::Widget &)> find = [&](Gtk::Widget &w) {
    if (auto *b = dynamic_cast<Gtk::Button *>(&w); b && b->get_tooltip_text() == "Reset") reset = b;
    for (auto *c = w.get_first_child(); c; c = c->get_next_sibling()) find(*c);
  };
  ASSERT_NE(session->popover().get_child(), nullptr);
  find(*session->popover().get_child());
  ASSERT_NE(reset, nullptr) << "the idle notice's row has its Reset";
  g_signal_emit_by_name(reset->gobj(), "clicked");
  EXPECT_EQ(client.idle_resets, 1);
  session->close();
  window.cleanup();
}

// With the seamless toolbar standing in for the hidden window, what asks the
// person is seen: Disconnect asks over the toolbar in an alert (a sheet on
// the hidden window was never seen, and the session stayed up), Cancel
// keeping the session and Disconnect ending it with the window; any other
// sheet shows the window for as long as it is up.
TEST_F(WindowWidgetFixture, WhileTheSeamlessToolbarStandsInItsQuestionsAreSeen) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  kit.services.cli.auth_token = "tok";
  kit.services.cli.enable_prompt_reconnect = false;
  using testing_fake::FakeFlowClient;
  std::vector<std::shared_ptr<FakeFlowClient>> clients;
  connect_with_fakes(kit, clients);
  WindowRig rig(kit);
  auto &window = rig.window;
  window.present();
  ConnectionConfig config;
  config.host = "h.test";
  config.session = "s1";
  window.connect(ConnectionData::from_config(config));
  ASSERT_TRUE(settle([&] { return window.flow()->window_state()->flow().get().is_connected(); }));
  window.flow()->window_state()->seamless_toolbar_active.set(true);
  ASSERT_TRUE(settle([&] {
    return window.seamless_toolbar() && window.seamless_toolbar()->get_mapped() && !window.get_visible();
  }));
  auto calls = [&] { return ::testing::PrintToString(clients.back()->calls); };
  auto dialog = [&]() -> Gtk::Dialog * { return dynamic_cast<Gtk::Dialog *>(window.flow()->disconnect_alert()); };

  window.flow()->coordinator()->disconnect();
  ASSERT_TRUE(settle([&] { return dialog() && dialog()->get_mapped(); })) << "the question shows";
  EXPECT_FALSE(window.flow()->window_state()->sheet().get()) << "no sheet on the hidden window";
  EXPECT_EQ(dialog()->get_transient_for(), window.seamless_toolbar());
  EXPECT_EQ(std::string(dialog()->get_title()), "Disconnection Requested");
  dialog()->response(Gtk::ResponseType::CANCEL);
  ASSERT_TRUE(settle([&] { return window.flow()->disconnect_alert() == nullptr; }));
  zul::testing::iterate_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(calls().find("\"disconnect\""), std::string::npos) << calls();
  EXPECT_TRUE(window.flow()->coordinator()->client());

  // Any other sheet (a security key's PIN, a certificate, an error) shows
  // the hidden window with it, and the window hides again once answered.
  std::optional<bool> answered;
  window.flow()->window_state()->set_sheet(sheet::ConfirmDisconnect{"h.test", [&](bool yes) { answered = yes; }});
  ASSERT_TRUE(settle([&] { return window.get_visible() && window.get_mapped(); })) << "the sheet is seen";
  EXPECT_TRUE(window.seamless_toolbar()->get_visible()) << "the toolbar stays";
  window.flow()->window_state()->set_sheet(std::nullopt);
  ASSERT_TRUE(settle([&] { return !window.get_visible(); })) << "hidden again after it";

  window.flow()->coordinator()->disconnect();
  ASSERT_TRUE(settle([&] { return dialog() && dialog()->get_mapped(); }));
  dialog()->response(Gtk::ResponseType::OK);
  ASSERT_TRUE(settle([&] { return calls().find("\"disconnect\"") != std::string::npos; })) << calls();
  window.cleanup();
}

// The window's metrics follow the connection's transport: the value the
// client shows when the session starts, then each change; the session's end
// empties them (series, time to the first frame, transport), so the next
// session's dashboard does not go on from the last one's.
TEST_F(WindowWidgetFixture, TheWindowsMetricsFollowTheTransportAndEndWithTheSession) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  kit.services.cli.auth_token = "tok";
  using testing_fake::FakeFlowClient;
  std::vector<std::shared_ptr<FakeFlowClient>> clients;
  kit.services.make_client = [&](const ClientParams &p) {
    auto client = std::make_shared<FakeFlowClient>(p);
    client->values["display.layout"] = DisplayLayoutInfo{1280, 720, 1};
    client->values["info.transportType"] = std::uint32_t{1};  // QUIC
    client->outcomes.push_back(std::nullopt);  // connected
    clients.push_back(client);
    return client;
  };
  WindowRig rig(kit);
  auto &window = rig.window;
  ConnectionConfig config;
  config.host = "h.test";
  config.session = "s1";
  window.connect(ConnectionData::from_config(config));
  ASSERT_TRUE(settle([&] { return window.flow()->window_state()->flow().get().is_connected(); }));
  const auto &metrics = window.flow()->metrics();
  EXPECT_EQ(metrics->network_protocol(), 1u);
  clients.back()->set("info.transportType", std::uint32_t{0});  // TCP
  EXPECT_EQ(metrics->network_protocol(), 0u);
  clients.back()->set("info.transportType", std::uint32_t{1});
  EXPECT_EQ(metrics->network_protocol(), 1u);
  ConnectionStats stats;
  stats.fps = 30;
  stats.latency = 12;
  stats.bytes_received = 1000;
  stats.connect_to_first_frame_duration = 250;
  metrics->update(stats);
  ASSERT_TRUE(settle([&] { return !metrics->framerate().points.empty(); }));
  EXPECT_EQ(metrics->connect_to_first_frame(), 250u);
  window.flow()->disconnect();
  ASSERT_TRUE(settle([&] { return window.flow()->window_state()->flow().get().is_start(); }));
  EXPECT_EQ(metrics->network_protocol(), 0u);
  EXPECT_TRUE(metrics->framerate().points.empty());
  EXPECT_EQ(metrics->connect_to_first_frame(), 0u);
  window.cleanup();
}

// With the alias on the program's tile asked for (--enable-icon-alias), the
// one connected window's alias names the program and goes to the tile as
// the session connects; its end takes it off again.
TEST_F(WindowWidgetFixture, TheConnectedWindowsAliasReachesTheTileAndLeavesWithTheSession) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  kit.services.cli.auth_token = "tok";
  kit.services.cli.enable_icon_alias = true;
  Preferences preferences{kit.services.cli, kit.defaults, kit.secrets};
  kit.services.preferences = &preferences;
  using testing_fake::FakeFlowClient;
  kit.services.make_client = [&](const ClientParams &p) {
    auto client = std::make_shared<FakeFlowClient>(p);
    client->values["display.layout"] = DisplayLayoutInfo{1280, 720, 1};
    client->outcomes.push_back(std::nullopt);  // connected
    return client;
  };
  std::vector<std::optional<std::string>> labels;
  std::vector<std::string> names;
  SessionRegistry::Platform platform;
  platform.set_dock_tile_label = [&](const std::optional<std::string> &label) { labels.push_back(label); };
  platform.set_app_display_name = [&](const std::string &name) { names.push_back(name); };
  SessionRegistry::shared().set_platform(std::move(platform));

  WindowRig rig(kit);
  auto &window = rig.window;
  ConnectionConfig config;
  config.host = "h.test";
  config.session = "s1";
  config.alias = "Lab";
  window.connect(ConnectionData::from_config(config));
  ASSERT_TRUE(settle([&] { return window.flow()->window_state()->flow().get().is_connected(); }));
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back(), std::optional<std::string>("Lab"));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "Lab - " + app_name());

  window.flow()->disconnect();
  ASSERT_TRUE(settle([&] { return window.flow()->window_state()->flow().get().is_start(); }));
  EXPECT_EQ(labels.back(), std::nullopt);
  EXPECT_EQ(names.back(), app_name());
  window.cleanup();
  SessionRegistry::shared().set_platform({});
}

// A session lost while a layout of its own was still to be mapped (the
// server's last layout and the connection's end came together, before the
// window's next turn) comes back as the window showed it at the loss, not
// in the start-up mode: the late mapping belonged to the lost session and
// took the loss's record for the reconnected one's first layout.
TEST_F(WindowWidgetFixture, ASessionLostWithALayoutStillToMapComesBackAsItWasShown) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  struct Case {
    const char *shown;
    bool full_screen;  // at the loss
    int all_monitors;  // entered over the whole run: the start-up mode once
    int full;          // full screen entered on the reconnect
  };
  for (const Case &c : {Case{"in the window", false, 1, 0}, Case{"full screen", true, 1, 1}}) {
    SCOPED_TRACE(c.shown);
    WindowTestFlowServices kit;
    kit.services.cli.auth_token = "tok";
    kit.services.cli.fullscreen_mode = FullscreenMode::AllMonitors;
    Preferences preferences{kit.services.cli, kit.defaults, kit.secrets};
    kit.services.preferences = &preferences;
    using testing_fake::FakeFlowClient;
    std::vector<std::shared_ptr<FakeFlowClient>> clients;
    connect_with_fakes(kit, clients);
    GlibMainLoop loop(nullptr);
    ui::WindowState screen_state;
    FlowSurface surface;
    surface.show_flow = [](const ui::FlowState &) {};
    surface.show_sheet = [](const std::optional<ui::SheetContent> &) {};
    surface.show_streaming = [](bool) {};
    surface.show_widget_sheet = [](Gtk::Widget *) {};
    surface.show_banner = [](const std::optional<session::Banner> &) {};
    surface.layout_heads = [](const ZulCocoaDisplayLayout &) { return std::vector<Gtk::Widget *>{}; };
    surface.clear_heads = [] {};
    bool full_screen = false;
    int all_monitors = 0, full = 0;
    surface.is_full_screen = [&] { return full_screen; };
    surface.enter_full_screen = [&] { ++full; };
    surface.enter_full_screen_all = [&] { ++all_monitors; };
    {
      FlowScreens flow(kit.services, loop, screen_state, surface);
      ConnectionConfig config;
      config.host = "h.test";
      config.session = "s1";
      flow.connect(ConnectionData::from_config(config));
      ASSERT_TRUE(settle([&] { return all_monitors == 1; })) << "the start-up mode on the first layout";
      full_screen = c.full_screen;  // as the person left it
      ASSERT_EQ(clients.size(), 1u);
      // The last layout and the loss, one after the other in one turn.
      clients.back()->set("display.layout", DisplayLayoutInfo{1014, 679, 1});
      clients.back()->disconnect_handler(4);
      full_screen = false;  // the window leaves full screen with the session
      ASSERT_TRUE(settle([&] { return clients.size() == 2 && flow.window_state()->flow().get().is_connected(); }))
          << "reconnected";
      // The reconnected session's first layout is mapped on a later turn.
      zul::testing::iterate_until([] { return false; }, std::chrono::milliseconds(300));
      EXPECT_EQ(all_monitors, c.all_monitors) << "the start-up mode applied again on the reconnect";
      EXPECT_EQ(full, c.full) << "full screen on the reconnect";
      flow.disconnect();
      settle([&] { return flow.window_state()->flow().get().is_start(); });
    }
  }
}

// A closing window takes its session's notices with it, from the desktop
// too: a lost network's pinned notice does not outlive the window.
TEST_F(WindowWidgetFixture, AClosingWindowWithdrawsItsSessionsNoticesFromTheDesktop) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowRig rig(kit);
  auto &center = rig.center;
  auto &window = rig.window;
  ASSERT_NE(window.flow(), nullptr);
  window.flow()->coordinator()->handle_network_status_change(2);
  ASSERT_EQ(window.notifications()->count(), 1u);
  ASSERT_FALSE(center.posted().empty());
  const std::string posted = center.posted().back().id;
  EXPECT_EQ(center.posted().back().title, "Connection Lost");

  window.cleanup();
  EXPECT_TRUE(window.notifications()->isEmpty());
  EXPECT_NE(std::find(center.withdrawn().begin(), center.withdrawn().end(), posted), center.withdrawn().end());
}

// Devices button's popover shows the session's USB devices and follows
// their list; leaving seamless mode hands the panel back to the window.
TEST_F(WindowWidgetFixture, TheSeamlessToolbarOpensFileStorageAndShowsTheSessionsUsbDevices) {
  if (!zul::testing::has_xdotool()) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed");
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowFlowServices &services = kit.services;
  GlibMainLoop loop(nullptr);
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge(loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; });
  ui::RecordingClipboard clipboard;
  ui::RecordingUrlOpener opener;
  ui::SwitchableTrust trust;
  const auto long_wait = std::chrono::seconds(30);

  SessionWindow window([&](std::string_view q) { return kit.history.filter(q); },
                       ui::Services{&clipboard, &opener, &trust}, loop, badge, &services);
  window.present();
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return window.get_mapped() && window.get_width() > 0; }, long_wait));
  ASSERT_NE(window.flow(), nullptr);
  SessionFeatures *features = window.flow()->features();
  ASSERT_NE(features, nullptr);
  auto fs = std::make_shared<WindowTestFilestorage>();
  SessionFeatureObjects objects;
  objects.filestorage = fs;
  features->attach_objects(objects, "h.test");
  features->usb().set_session_allows_sharing(true);
  features->usb().set_sharing_available(true);
  features->usb_devices_changed({window_test_usb("1-1", "Flash Drive")});

  window.flow()->window_state()->seamless_toolbar_active.set(true);
  ASSERT_TRUE(zul::testing::pointer_settle(
      [&] { return window.seamless_toolbar() && window.seamless_toolbar()->get_mapped() && !window.get_visible(); },
      long_wait));
  auto &bar = *window.seamless_toolbar();
  using Control = toolbar::ToolbarControl;
  auto *storage_button = dynamic_cast<FilestorageToolbarButton *>(bar.row().made_control(Control::Filestorage));
  auto *devices_button = dynamic_cast<devices::DevicesButton *>(bar.row().made_control(Control::Devices));
  ASSERT_NE(storage_button, nullptr);
  ASSERT_NE(devices_button, nullptr);
  EXPECT_TRUE(storage_button->get_sensitive());
  EXPECT_FALSE(storage_button->dot_shown());

  // The Devices popover lists the session's devices and follows the list.
  ASSERT_TRUE(devices_button->get_sensitive());
  ASSERT_TRUE(zul::testing::click_widget(GTK_WIDGET(devices_button->gobj())));
  ASSERT_TRUE(zul::testing::pointer_settle(
      [&] { return devices_button->content() && devices_button->content()->get_mapped(); }, long_wait));
  auto rows = window_test_usb_rows(*devices_button->content());
  ASSERT_EQ(rows.size(), 1u);
  features->usb_devices_changed({window_test_usb("1-1", "Flash Drive"), window_test_usb("1-2", "Camera Dock")});
  ASSERT_TRUE(zul::testing::pointer_settle(
      [&] { return devices_button->content() && window_test_usb_rows(*devices_button->content()).size() == 2; },
      long_wait));
  devices_button->close();
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return devices_button->content() == nullptr; }, long_wait));

  // (Without a window manager the panel opens over the toolbar: the
  // devices came first.)
  ASSERT_TRUE(zul::testing::click_widget(GTK_WIDGET(storage_button->gobj())));
  ASSERT_TRUE(zul::testing::pointer_settle(
      [&] { return features->filestorage_panel() && features->filestorage_panel()->get_mapped(); }, long_wait));
  auto &panel = *features->filestorage_panel();
  EXPECT_EQ(panel.get_title(), "File Storage");
  EXPECT_EQ(panel.get_transient_for(), &bar);
  const auto children = bar.child_panels();
  EXPECT_NE(std::find(children.begin(), children.end(), static_cast<Gtk::Window *>(&panel)), children.end())
      << "a child panel of the toolbar";
  EXPECT_EQ(fs->listed, std::vector<std::string>{"(none)"});  // the top folder
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return panel.row_count() == 2; }, long_wait));

  // A transfer: the button's dot, and an idle warning only resets the timer.
  const auto id = features->transfers().add("report.pdf", storage::StorageTransfer::Kind::Download, "/report.pdf");
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return storage_button->dot_shown(); }, long_wait));
  auto &state = *window.flow()->window_state();
  state.set_banner(std::nullopt);
  window.flow()->coordinator()->handle_idle_warning(g_get_real_time() + 125'700'000);
  EXPECT_FALSE(state.banner().get()) << "no countdown while a transfer runs";
  features->transfers().remove(id);
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return !storage_button->dot_shown(); }, long_wait));
  window.flow()->coordinator()->handle_idle_warning(g_get_real_time() + 125'700'000);
  ASSERT_TRUE(state.banner().get());
  EXPECT_EQ(state.banner().get()->message, "Idle Timeout");
  // A printed file being fetched does the same, and enables the Printer.
  auto *printer_button = dynamic_cast<devices::PrinterButton *>(bar.row().made_control(Control::Printer));
  ASSERT_NE(printer_button, nullptr);
  EXPECT_FALSE(printer_button->get_sensitive());
  features->printer()->handle_file_printed("job-1");
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return printer_button->get_sensitive(); }, long_wait));
  state.set_banner(std::nullopt);
  window.flow()->coordinator()->handle_idle_warning(g_get_real_time() + 125'700'000);
  EXPECT_FALSE(state.banner().get()) << "no countdown while a print job is fetched";

  // Seamless mode ends: the panel goes back to the window.
  state.seamless_toolbar_active.set(false);
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return window.get_visible() && !bar.get_visible(); }, long_wait));
  EXPECT_EQ(panel.get_transient_for(), &window);
  window.destroy();
  zul::testing::pointer_settle([] { return g_main_context_pending(nullptr) == FALSE; }, std::chrono::seconds(5));
}

// Files dropped on the session window (the window's own drop target, as a
// drag from a file manager delivers them): File Storage opens and the files
// of this machine are queued for upload into the folder it lists, a row in
// its transfers; a drop of nothing local opens nothing and queues nothing.
TEST_F(WindowWidgetFixture, FilesDroppedOnTheWindowAreQueuedForUploadIntoTheListedFolder) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  GlibMainLoop loop(nullptr);
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge(loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; });
  ui::RecordingClipboard clipboard;
  ui::RecordingUrlOpener opener;
  ui::SwitchableTrust trust;
  const auto long_wait = std::chrono::seconds(30);
  SessionWindow window([&](std::string_view q) { return kit.history.filter(q); },
                       ui::Services{&clipboard, &opener, &trust}, loop, badge, &kit.services);
  window.present();
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return window.get_mapped() && window.get_width() > 0; }, long_wait));
  SessionFeatures *features = window.flow()->features();
  ASSERT_NE(features, nullptr);
  ASSERT_TRUE(window.file_drop_target());
  auto fs = std::make_shared<WindowTestFilestorage>();
  SessionFeatureObjects objects;
  objects.filestorage = fs;
  features->attach_objects(objects, "h.test");
  features->storage()->list_folder(std::string("/Photos"));
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return features->browser().current_path() == "/Photos"; }, long_wait));

  const auto drop = [&](std::vector<GFile *> files) {
    GdkFileList *list = gdk_file_list_new_from_array(files.data(), files.size());
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GDK_TYPE_FILE_LIST);
    g_value_take_boxed(&value, list);
    gboolean accepted = FALSE;
    g_signal_emit_by_name(window.file_drop_target()->gobj(), "drop", &value, 40.0, 40.0, &accepted);
    g_value_unset(&value);
    for (GFile *f : files) g_object_unref(f);
    return accepted == TRUE;
  };
  // Nothing of this machine: refused, no panel, nothing queued.
  EXPECT_FALSE(drop({g_file_new_for_uri("http://example.invalid/x.txt")}));
  EXPECT_EQ(features->filestorage_panel(), nullptr);
  EXPECT_TRUE(fs->uploads.empty());

  zul::test::TempDir dir;
  const std::string one = dir / "one.txt", two = dir / "two.bin";
  EXPECT_TRUE(drop({g_file_new_for_path(one.c_str()), g_file_new_for_uri("http://example.invalid/y.txt"),
                    g_file_new_for_path(two.c_str())}));
  ASSERT_TRUE(zul::testing::pointer_settle(
      [&] { return features->filestorage_panel() && features->filestorage_panel()->get_mapped(); }, long_wait));
  // The upload goes once the folder has been looked into (for names it would replace).
  ASSERT_TRUE(zul::testing::pointer_settle([&] { return !fs->uploads.empty(); }, long_wait));
  EXPECT_EQ(fs->listed.back(), "/Photos");
  ASSERT_EQ(fs->uploads.size(), 1u);
  EXPECT_EQ(fs->uploads[0].first, (std::vector<std::string>{one, two}));
  EXPECT_EQ(fs->uploads[0].second, "/Photos");
  ASSERT_EQ(features->transfers().items().size(), 1u);
  EXPECT_EQ(features->transfers().items().begin()->second.kind, storage::StorageTransfer::Kind::Upload);
  window.destroy();
  zul::testing::pointer_settle([] { return g_main_context_pending(nullptr) == FALSE; }, std::chrono::seconds(5));
}

// The window's hooks into the session: a listed transfer or print job keeps
// the session alive, each on its own; the end of the session empties the
// queues, the storage browser and the USB list (after the hook that was
// there before), and a download still running then ends silently.
TEST_F(WindowWidgetFixture, TheSessionsEndEmptiesItsQueuesAndSilencesLateTransfers) {
  zul::test::TempDir dir;
  UserDefaults defaults(dir / "defaults.ini");
  Settings settings{CommandLineOptions{}, defaults};
  GlibMainLoop loop(nullptr);
  auto state = WindowState::create(loop, nullptr);
  SessionFeatures::Services services;
  services.defaults = &defaults;
  services.loop = &loop;
  services.settings = &settings;
  services.window_state = state;
  services.status = std::make_shared<SessionStatus>();
  SessionFeatures features(std::move(services));
  SessionHooks hooks;
  std::vector<std::string> calls;
  hooks.clear_session_models = [&] { calls.push_back("metrics"); };
  features.install(hooks);
  ASSERT_TRUE(hooks.transfers_running);
  ASSERT_TRUE(hooks.clear_session_models);
  EXPECT_FALSE(hooks.transfers_running());

  auto fs = std::make_shared<WindowTestFilestorage>();
  SessionFeatureObjects objects;
  objects.filestorage = fs;
  features.attach_objects(objects, "h.test");
  storage::RemoteEntry entry;
  entry.path = "/report.pdf";
  features.storage()->download(storage::StorageItem::make(entry));
  ASSERT_EQ(fs->downloads.size(), 1u);
  EXPECT_TRUE(hooks.transfers_running());
  features.transfers().clear();
  EXPECT_FALSE(hooks.transfers_running());
  features.print_queue().add("job-1");
  EXPECT_TRUE(hooks.transfers_running()) << "a print job alone";
  features.transfers().add("a.txt", storage::StorageTransfer::Kind::Upload, std::nullopt);
  features.usb_devices_changed({window_test_usb("1-1", "Flash Drive")});
  ASSERT_EQ(features.usb().devices().size(), 1u);

  hooks.clear_session_models();
  EXPECT_EQ(calls, std::vector<std::string>{"metrics"});
  EXPECT_TRUE(features.transfers().is_empty());
  EXPECT_TRUE(features.print_queue().is_empty());
  EXPECT_TRUE(features.usb().devices().empty());
  EXPECT_FALSE(hooks.transfers_running());
  // The download the session left behind fails late: nothing is shown.
  fs->downloads.front()(storage::StorageError{"com.belvar.zul.cocoa", 6, "gone"}, std::nullopt);
  EXPECT_FALSE(state->banner().get());
  // Detached: a new listing asks nothing of the old storage.
  features.storage()->list_folder(std::nullopt);
  EXPECT_TRUE(fs->listed.empty());
}

// "Copy device identifier" on a device the session may not take puts its
// allow-list entry on the desktop's clipboard, as the desktop reads it back;
// a device without one leaves what the clipboard held (an empty text there
// would replace the person's copy with nothing).
TEST_F(WindowWidgetFixture, CopyingADevicesAllowListEntryFillsTheClipboardOnlyWithAnEntry) {
  zul::test::TempDir dir;
  UserDefaults defaults(dir / "defaults.ini");
  Settings settings{CommandLineOptions{}, defaults};
  GlibMainLoop loop(nullptr);
  SessionFeatures::Services services;
  services.defaults = &defaults;
  services.loop = &loop;
  services.settings = &settings;
  services.window_state = WindowState::create(loop, nullptr);
  services.status = std::make_shared<SessionStatus>();
  SessionFeatures features(std::move(services));
  auto device = [](const std::string &id, const std::string &filter) {
    UsbDeviceInfo info = window_test_usb(id, "Reader " + id);
    info.status = 0;  // not shareable: its entry is what the person copies
    info.filter_string = filter;
    return info;
  };
  features.usb_devices_changed({device("1-1", ""), device("1-2", "0x0781:0x5567")});
  ASSERT_EQ(features.usb().devices().size(), 2u);

  GdkClipboard *clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  auto clipboard_text = [&]() -> std::optional<std::string> {
    struct Read {
      bool done = false;
      std::optional<std::string> text;
    } read;
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *r = static_cast<Read *>(data);
          if (char *text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr)) {
            r->text = text;
            g_free(text);
          }
          r->done = true;
        },
        &read);
    zul::testing::pointer_settle([&] { return read.done; }, std::chrono::seconds(5));
    return read.text;
  };
  gdk_clipboard_set_text(clipboard, "the person's copy");
  ASSERT_EQ(clipboard_text(), "the person's copy");

  const struct {
    const char *id;
    const char *held_after;
  } cases[] = {
      {"1-1", "the person's copy"},  // no entry: the clipboard stays
      {"1-2", "0x0781:0x5567"},
      {"no-such-device", "0x0781:0x5567"},
  };
  for (const auto &c : cases) {
    features.copy_usb_filter(c.id);
    EXPECT_EQ(clipboard_text(), c.held_after) << c.id;
  }
}

}  // namespace
}  // namespace zul::viewer

#include <zul/display/component/display.hpp>
#include <zul/display/render/view_paint.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/display_session.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/server.hpp>

#include "bridge/cocoa_flow_client.hpp"

namespace zul::viewer {
namespace {

namespace srv = zul::testing;
namespace sd = zul::testing::display;

// Our own session server on loopback for a window's session on the
// framework's client: its certificate trusted in the kit's store, the
// display channel served up to a first layout of one 1920x1080 head. The
// server side runs on a context of its own; `wait` turns it and GTK's.
struct WindowTestSessionServer {
  explicit WindowTestSessionServer(WindowTestFlowServices &kit) {
    zul::display::component::register_client_wiring();
    srv::SessionServer::Handlers handlers = srv::display_session_handlers(display);
    session = std::make_unique<srv::SessionServer>(handlers);
    server = srv::TestServer::start();
    if (!server) return;
    server->set_handler([this](WukNetworkStream *stream) { session->serve(WUK_STREAM(stream)); });
    kit.services.cli.auth_token = "secret";
    kit.services.cli.transport = Transport::Websocket;
    kit.services.make_client = make_cocoa_flow_client;
    auto cert = zul::session::Certificate::from_der(server->certificate_der());
    if (cert.is_ok())
      zul::session::CertificateStore::open(kit.dir / "known_hosts.json").add("localhost", cert.value(), true);
    kit.store = CertificateStore{kit.dir / "known_hosts.json"};
  }
  ~WindowTestSessionServer() {
    display.reset();
    session.reset();
    server.reset();
    wait([] { return false; }, std::chrono::milliseconds(50));
  }

  ConnectionData target() const {
    ConnectionConfig config;
    config.host = "localhost";
    config.port = server->port();
    config.session = "session-1";
    return ConnectionData::from_config(config);
  }

  bool wait(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      const bool a = g_main_context_iteration(loop.context(), FALSE);
      const bool b = g_main_context_iteration(nullptr, FALSE);
      if (!a && !b) g_usleep(1000);
    }
    return true;
  }

  // Once the window's flow is configuring: the display channel up to its
  // first layout.
  bool serve_display(bool resize = true) {
    if (!wait([&] { return session->main_channel() != nullptr; })) return false;
    session->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
    if (!wait([&] { return display != nullptr; })) return false;
    display->send(sd::handshake_start(11));
    if (!wait([&] { return display->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; })) return false;
    display->send(sd::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}}));
    if (!wait([&] { return display->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS) == 1; })) return false;
    display->send(sd::layout_capabilities(resize, 4, 4096, 4096));
    display->send(sd::display_layout({{"head-0", {0, 0, 1920, 1080}}}));
    return true;
  }

  std::size_t layout_requests() const {
    return display ? display->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST) : 0;
  }
  // The width and height of the last request's one head (none: not one head).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_single_head() const {
    const auto *asked = display ? display->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST) : nullptr;
    const auto *layout = asked ? asked->display_layout_request : nullptr;
    if (!layout || layout->n_display_heads != 1 || !layout->display_heads[0]->rect) return std::nullopt;
    return std::make_pair(layout->display_heads[0]->rect->width, layout->display_heads[0]->rect->height);
  }

  srv::MainLoop loop;
  std::unique_ptr<srv::DisplayChannelServer> display;
  std::unique_ptr<srv::SessionServer> session;
  std::unique_ptr<srv::TestServer> server;
};

// With the resolution at the session's current size, leaving seamless
// windows asks the server for one head of the window's size (whatever size
// the remote has meanwhile), as the layout in the window was before.
TEST_F(WindowWidgetFixture, LeavingSeamlessWindowsOnTheCurrentSizeAsksOneHeadOfTheWindow) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowTestSessionServer server(kit);
  ASSERT_NE(server.server, nullptr);

  GlibMainLoop loop(nullptr);
  ui::WindowState screen_state;
  FlowSurface surface;
  surface.show_flow = [](const ui::FlowState &) {};
  surface.show_sheet = [](const std::optional<ui::SheetContent> &) {};
  surface.show_streaming = [](bool) {};
  surface.show_widget_sheet = [](Gtk::Widget *) {};
  surface.show_banner = [](const std::optional<session::Banner> &) {};
  std::vector<std::unique_ptr<Gtk::Box>> heads;
  surface.layout_heads = [&](const ZulCocoaDisplayLayout &layout) {
    heads.clear();
    std::vector<Gtk::Widget *> out;
    for (std::size_t i = 0; i < layout.heads().size(); ++i) out.push_back(heads.emplace_back(new Gtk::Box).get());
    return out;
  };
  surface.clear_heads = [&] { heads.clear(); };
  {
    FlowScreens flow(kit.services, loop, screen_state, surface);
    flow.content_size_changed(1000, 700);
    flow.connect(server.target());
    ASSERT_TRUE(server.wait([&] { return flow.window_state()->flow().get().is<flow::Configuring>(); }));
    ASSERT_TRUE(server.serve_display());
    ASSERT_TRUE(server.wait([&] { return flow.window_state()->flow().get().is_connected(); }));
    const auto &client = flow.coordinator()->client();
    ASSERT_TRUE(client);

    flow.settings().set_resolution(Resolution::current("1920\u00d71080"));
    flow.coordinator()->toggle_seamless_windows();
    ASSERT_TRUE(server.wait([&] { return client->is_seamless_windows_active(); })) << "seamless windows on";
    // What the switch itself asks for goes before the mark.
    server.wait([] { return false; }, std::chrono::milliseconds(1500));
    const auto before = server.layout_requests();

    flow.coordinator()->toggle_seamless_windows();
    EXPECT_TRUE(server.wait([&] { return !client->is_seamless_windows_active(); })) << "seamless windows off";
    ASSERT_TRUE(server.wait([&] { return server.layout_requests() > before; }))
        << "no layout asked for on leaving seamless windows";
    EXPECT_EQ(server.last_single_head(), std::make_optional(std::make_pair(1000u, 700u)));
    flow.disconnect();
    server.wait([] { return false; }, std::chrono::milliseconds(200));
  }
}

// While the window hides its session (leaving full screen, then
// minimised), its size changes ask the remote for no layout: the remote
// desktop keeps its size for the window's way back. Otherwise, with the
// resolution on Auto, a new size asks for that layout.
TEST_F(WindowWidgetFixture, AWindowHidingItsSessionAsksNoLayoutForItsNewSize) {
  // The windows paint as the program's do: on a software rasteriser with
  // GTK's Cairo renderer, the display views from memory.
  zul::display::render::apply_view_paint(gdk_display_get_default());
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowTestSessionServer server(kit);
  ASSERT_NE(server.server, nullptr);
  WindowRig rig(kit);
  auto &window = rig.window;
  window.set_default_size(1024, 768);
  window.present();
  window.connect(server.target());
  ASSERT_TRUE(server.wait([&] { return window.flow()->window_state()->flow().get().is<flow::Configuring>(); }));
  ASSERT_TRUE(server.serve_display());
  ASSERT_TRUE(server.wait([&] { return window.flow()->window_state()->flow().get().is_connected(); }));
  // The first size asked for, once the window settled.
  server.wait([] { return false; }, std::chrono::milliseconds(2500));

  // Not hiding: a new size is asked for.
  std::size_t before = server.layout_requests();
  window.set_default_size(900, 700);
  ASSERT_TRUE(server.wait([&] { return server.layout_requests() > before; })) << "a resize asks for its layout";
  server.wait([] { return false; }, std::chrono::milliseconds(1500));

  // Hiding (its way out of full screen still to come): no request.
  window.hide_session();
  ASSERT_TRUE(window.hide_sequence().running());
  before = server.layout_requests();
  window.set_default_size(800, 600);
  server.wait([] { return false; }, std::chrono::milliseconds(2500));
  EXPECT_EQ(server.layout_requests(), before) << "a layout asked for while the window hides its session";
  window.cleanup();
  server.wait([] { return false; }, std::chrono::milliseconds(200));
}

// Full screen on every monitor that the server cannot give (it takes no
// layout from the viewer, and its desktop is not the monitors' shape)
// says so in the window's banner and in a notice that names the session's
// host, as the session's other notices do.
TEST_F(WindowWidgetFixture, FullScreenOnEveryMonitorRefusedBySaysSoNamingTheHost) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowTestSessionServer server(kit);
  ASSERT_NE(server.server, nullptr);
  WindowRig rig(kit);
  auto &window = rig.window;
  window.set_default_size(1024, 768);
  window.present();
  window.connect(server.target());
  ASSERT_TRUE(server.wait([&] { return window.flow()->window_state()->flow().get().is<flow::Configuring>(); }));
  ASSERT_TRUE(server.serve_display(false));
  ASSERT_TRUE(server.wait([&] { return window.flow()->window_state()->flow().get().is_connected(); }));
  ASSERT_NE(window.multi_monitor(), nullptr);
  ASSERT_TRUE(server.wait([&] { return window.multi_monitor()->display_layout() != nullptr; }));
  const std::size_t posted = rig.center.posted().size();
  window.multi_monitor()->mode().enterMultiMonitor(true);
  ASSERT_TRUE(server.wait([&] { return rig.center.posted().size() > posted; }));
  const SystemNotice &notice = rig.center.posted().back();
  EXPECT_EQ(notice.title, "Can't Enter Full Screen");
  EXPECT_EQ(notice.body, "Client resize is disabled by the server");
  EXPECT_EQ(notice.subtitle, "localhost") << "the notice names the session's host";
  const auto &banner = window.flow()->window_state()->banner().get();
  ASSERT_TRUE(banner.has_value());
  EXPECT_EQ(banner->submessage, "Client resize is disabled by the server");
  EXPECT_FALSE(window.flow()->window_state()->is_multi_monitor.get());
  window.cleanup();
  server.wait([] { return false; }, std::chrono::milliseconds(200));
}

// While the session shows the remote's windows as windows of this desktop,
// a new layout of the remote builds no views of its heads in the session
// window: there is no desktop of heads to show; leaving seamless windows
// builds them again from the layout then.
TEST_F(WindowWidgetFixture, ALayoutArrivingInSeamlessWindowsBuildsNoHeadViews) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowTestSessionServer server(kit);
  ASSERT_NE(server.server, nullptr);

  GlibMainLoop loop(nullptr);
  ui::WindowState screen_state;
  FlowSurface surface;
  surface.show_flow = [](const ui::FlowState &) {};
  surface.show_sheet = [](const std::optional<ui::SheetContent> &) {};
  surface.show_streaming = [](bool) {};
  surface.show_widget_sheet = [](Gtk::Widget *) {};
  surface.show_banner = [](const std::optional<session::Banner> &) {};
  std::vector<std::unique_ptr<Gtk::Box>> heads;
  int built = 0;
  surface.layout_heads = [&](const ZulCocoaDisplayLayout &layout) {
    ++built;
    heads.clear();
    std::vector<Gtk::Widget *> out;
    for (std::size_t i = 0; i < layout.heads().size(); ++i) out.push_back(heads.emplace_back(new Gtk::Box).get());
    return out;
  };
  surface.clear_heads = [&] { heads.clear(); };
  {
    FlowScreens flow(kit.services, loop, screen_state, surface);
    flow.content_size_changed(1000, 700);
    flow.connect(server.target());
    ASSERT_TRUE(server.wait([&] { return flow.window_state()->flow().get().is<flow::Configuring>(); }));
    ASSERT_TRUE(server.serve_display());
    ASSERT_TRUE(server.wait([&] { return flow.window_state()->flow().get().is_connected(); }));
    ASSERT_TRUE(server.wait([&] { return built > 0; })) << "the first layout builds its head views";
    const auto &client = flow.coordinator()->client();
    flow.coordinator()->toggle_seamless_windows();
    ASSERT_TRUE(server.wait([&] { return client->is_seamless_windows_active(); })) << "seamless windows on";
    server.wait([] { return false; }, std::chrono::milliseconds(1000));
    const int before = built;
    server.display->send(sd::display_layout({{"head-0", {0, 0, 1280, 720}}}));
    server.wait([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(built, before) << "head views built while the remote's windows are shown as windows";
    flow.coordinator()->toggle_seamless_windows();
    ASSERT_TRUE(server.wait([&] { return !client->is_seamless_windows_active(); })) << "seamless windows off";
    EXPECT_TRUE(server.wait([&] { return built > before; }))
        << "leaving seamless windows builds the heads of the layout the server sent meanwhile";
    flow.disconnect();
    server.wait([] { return false; }, std::chrono::milliseconds(200));
  }
}

// A layout whose heads cannot be mapped (here two heads handed one view)
// leaves the session going and the resolutions offered following it: the
// label of the remote's two heads.
TEST_F(WindowWidgetFixture, ALayoutThatCannotBeMappedStillSetsTheResolutions) {
  zul::cocoa::set_main_queue_context(g_main_context_default());
  WindowTestFlowServices kit;
  WindowTestSessionServer server(kit);
  ASSERT_NE(server.server, nullptr);

  GlibMainLoop loop(nullptr);
  ui::WindowState screen_state;
  FlowSurface surface;
  surface.show_flow = [](const ui::FlowState &) {};
  surface.show_sheet = [](const std::optional<ui::SheetContent> &) {};
  surface.show_streaming = [](bool) {};
  surface.show_widget_sheet = [](Gtk::Widget *) {};
  surface.show_banner = [](const std::optional<session::Banner> &) {};
  Gtk::Box one;
  surface.layout_heads = [&](const ZulCocoaDisplayLayout &layout) {
    return std::vector<Gtk::Widget *>(layout.heads().size(), &one);
  };
  surface.clear_heads = [] {};
  {
    FlowScreens flow(kit.services, loop, screen_state, surface);
    flow.content_size_changed(1000, 700);
    flow.connect(server.target());
    ASSERT_TRUE(server.wait([&] { return flow.window_state()->flow().get().is<flow::Configuring>(); }));
    ASSERT_TRUE(server.serve_display());
    ASSERT_TRUE(server.wait([&] { return flow.window_state()->flow().get().is_connected(); }));
    const auto label = [&]() -> std::string {
      const auto &r = flow.status()->current_resolution.get();
      const auto *current = r ? std::get_if<Resolution::Current>(&r->value) : nullptr;
      return current ? current->label : std::string();
    };
    ASSERT_TRUE(server.wait([&] { return label() == "1920\u00d71080"; })) << label();
    server.display->send(sd::display_layout({{"head-0", {0, 0, 1280, 720}}, {"head-1", {1280, 0, 1280, 720}}}));
    EXPECT_TRUE(server.wait([&] { return label() == "2: 2560\u00d7720"; }, std::chrono::seconds(5)))
        << "the resolution reads " << label();
    EXPECT_TRUE(flow.window_state()->flow().get().is_connected());
    flow.disconnect();
    server.wait([] { return false; }, std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace zul::viewer
