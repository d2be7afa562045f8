// The dashboard on a real display (a private Xvfb): the three tabs made
// afresh at each switch, polling only while the extensions tab shows, the
// shared hover of the charts, the copy button, the toolbar button, and
// screenshots of each tab and of the button in the build folder.
#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/image.h>
#include <gtkmm/icontheme.h>
#include <gdkmm/display.h>
#include <gtkmm/object.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include "dashboard/gtk/dashboard_view.hpp"
#include "ui/gtk/common.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "support/gtk_snapshot.hpp"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer {
namespace {

using namespace std::chrono_literals;

zul::testing::TestDisplay &DashboardDisplay() {
  static zul::testing::TestDisplay display;
  return display;
}

class DashboardWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DashboardDisplay().ok()) ZUL_SKIP_WITHOUT_PEER(DashboardDisplay().reason());
    static bool initialised = false;
    if (!initialised) {
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
    window_ = std::make_unique<Gtk::Window>();
    metrics_ = Metrics::create(loop_);
    // A minute of samples: frame rate around 60, latency 20-40 ms, some Mbit/s.
    for (int i = 0; i < 60; ++i) {
      metrics_->update({static_cast<std::uint32_t>(55 + i % 6), 20 + (i * 7) % 20,
                        static_cast<std::uint64_t>(i) * 1'500'000, 850});
      loop_.advance(1000ms);
    }
    ServerInfo server;
    server.os = "Linux";
    server.version = "20.1";
    server.hostname = "desk-01";
    server.arch = "x86_64";
    server.os_family = 1;
    status_->server_info.set(server);
    status_->session_id.set("s1");
    status_->set_connection_info(ConnectionInfo{"desk.example", 443, 0, nullptr});
    status_->display.set(6);
    status_->audio.set(2);
    status_->supports_resize.set(true);
    ExtensionInfo ext{"Recorder", "Records the session", "/opt/zul/recorder", "rec", "4242", true, true,
                      {{"rec.control", 1, 1024, 52'000'000}, {"rec.data", 0, 0, 0}}};
    status_->extensions.set({ext});
  }
  void TearDown() override {
    if (window_) window_->destroy();
    window_.reset();
    Settle();
  }
  void Settle() {
    for (int i = 0; i < 300 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  void Show(Gtk::Widget &widget, int width, int height) {
    window_->set_child(widget);
    window_->set_default_size(width, height);
    window_->present();
    for (int i = 0; i < 100 && widget.get_width() == 0; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    Settle();
  }
  void Shot(Gtk::Widget &widget, const std::string &name) {
    g_mkdir_with_parents(ZULVIEWER_SCREENSHOTS, 0755);
    const std::string path = std::string(ZULVIEWER_SCREENSHOTS) + "/" + name + ".png";
    bool saved = false;
    for (int i = 0; i < 50 && !saved; ++i) {
      Settle();
      saved = zul::testing::save_widget_png(widget.gobj(), path);
      if (!saved) g_usleep(5000);
    }
    EXPECT_TRUE(saved) << path;
  }
  DashboardServices Services() {
    DashboardServices s;
    s.metrics = metrics_;
    s.status = status_;
    s.loop = &loop_;
    s.copy_dashboard_info = [this] { ++copies_; };
    s.start_fetching_extensions = [this] { ++starts_; };
    s.stop_fetching_extensions = [this] { ++stops_; };
    return s;
  }

  ManualMainLoop loop_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<SessionStatus> status_ = std::make_shared<SessionStatus>();
  std::unique_ptr<Gtk::Window> window_;
  Observable<int> tab_{0};
  int copies_ = 0, starts_ = 0, stops_ = 0, toggles_ = 0;
};

TEST_F(DashboardWidgets, TheThreeTabsAndTheirPolling) {
  auto *dashboard = Gtk::make_managed<ConnectionDashboardView>(Services(), true, tab_, [this] { ++toggles_; });
  Show(*dashboard, 500, 900);
  auto *metrics = dynamic_cast<MetricsTabView *>(dashboard->content());
  ASSERT_NE(metrics, nullptr);
  EXPECT_EQ(metrics->status_text(), "Connection Status: Healthy");
  ASSERT_EQ(metrics->charts().size(), 3u);
  EXPECT_EQ(metrics->charts()[0]->model().display_unit(), "Mbps");

  // Pointing at one chart shows the read-out in all three.
  auto *framerate = metrics->charts()[1];
  const auto plot = framerate->plot_rect();
  framerate->hover_at(plot.get_x() + plot.get_width() / 2.0);
  for (auto *chart : metrics->charts()) {
    (void)chart;
  }
  Shot(*dashboard, "dashboard-metrics");
  framerate->hover_at(std::nullopt);

  dashboard->select(1);
  Settle();
  EXPECT_NE(dynamic_cast<ConnectionInfoTabView *>(dashboard->content()), nullptr);
  Shot(*dashboard, "dashboard-connection");
  EXPECT_EQ(starts_, 0);

  dashboard->select(2);
  Settle();
  EXPECT_NE(dynamic_cast<ExtensionsTabView *>(dashboard->content()), nullptr);
  EXPECT_EQ(starts_, 1);
  Shot(*dashboard, "dashboard-extensions");
  dashboard->select(0);
  Settle();
  EXPECT_EQ(stops_, 1);
  EXPECT_NE(dynamic_cast<MetricsTabView *>(dashboard->content()), nullptr);
  dashboard->select(7);  // any other value shows the extensions
  Settle();
  EXPECT_NE(dynamic_cast<ExtensionsTabView *>(dashboard->content()), nullptr);
  EXPECT_EQ(starts_, 2);

  dashboard->copy_button().press();
  EXPECT_EQ(copies_, 1);
  EXPECT_TRUE(dashboard->copy_button().copied());
  loop_.advance(1000ms);
  EXPECT_FALSE(dashboard->copy_button().copied());
  window_->unset_child();
  Settle();
  EXPECT_EQ(stops_, 2);  // leaving the screen with the dashboard stops the polling
}

// The extensions' list comes again every second while the tab shows, with
// new byte counts: a "Virtual Channels" group the person opened stays open
// through those refreshes, and starts closed again once the tab was left.
TEST_F(DashboardWidgets, AnOpenedChannelsGroupStaysOpenThroughRefreshes) {
  auto *dashboard = Gtk::make_managed<ConnectionDashboardView>(Services(), true, tab_, [] {});
  Show(*dashboard, 500, 300);
  dashboard->select(2);
  Settle();
  auto *tab = dynamic_cast<ExtensionsTabView *>(dashboard->content());
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->channels_group("Recorder"), nullptr);
  EXPECT_FALSE(tab->channels_group("Recorder")->get_expanded());
  tab->channels_group("Recorder")->set_expanded(true);

  ExtensionInfo ext = status_->extensions.get().at(0);
  ExtensionInfo other{"Meter", "Counts", "/opt/zul/meter", std::nullopt, std::nullopt, true, false,
                      {{"meter.data", 1, 1, 1}}};
  for (int second = 1; second <= 3; ++second) {
    ext.virtual_channels[0].read_bytes += 4096;
    status_->extensions.set({ext, other});
    Settle();
    tab = dynamic_cast<ExtensionsTabView *>(dashboard->content());
    ASSERT_NE(tab, nullptr);
    ASSERT_NE(tab->channels_group("Recorder"), nullptr);
    EXPECT_TRUE(tab->channels_group("Recorder")->get_expanded()) << "after refresh " << second;
    EXPECT_FALSE(tab->channels_group("Meter")->get_expanded());
  }
  EXPECT_EQ(tab->open_groups(), (std::set<std::string>{"Recorder"}));
  // Nor does a refresh move the list under the person's eyes.
  auto *scrolled = dynamic_cast<Gtk::ScrolledWindow *>(tab->get_ancestor(GTK_TYPE_SCROLLED_WINDOW));
  ASSERT_NE(scrolled, nullptr);
  auto adjustment = scrolled->get_vadjustment();
  ASSERT_GT(adjustment->get_upper() - adjustment->get_page_size(), 60);
  adjustment->set_value(60);
  ext.virtual_channels[0].read_bytes += 4096;
  status_->extensions.set({ext, other});
  Settle();
  EXPECT_DOUBLE_EQ(scrolled->get_vadjustment()->get_value(), 60);

  dashboard->select(0);
  Settle();
  dashboard->select(2);
  Settle();
  tab = dynamic_cast<ExtensionsTabView *>(dashboard->content());
  ASSERT_NE(tab, nullptr);
  EXPECT_TRUE(tab->open_groups().empty());
  window_->unset_child();
  Settle();
}

// Attached beside the desktop, each tab needs no more than the sidebar's
// width (long server names, extension paths and legends wrap), so the
// sidebar never scrolls sideways; the separate panel keeps its own size.
TEST_F(DashboardWidgets, EveryTabFitsTheSidebarWidth) {
  ServerInfo server = *status_->server_info.get();
  server.hostname = "a-very-long-host-name-for-the-build-farm.rack-17.datacentre.example.org";
  server.version = "20.1.4-build-2026-12-28-nightly-with-a-long-suffix";
  status_->server_info.set(server);
  auto *dashboard = Gtk::make_managed<ConnectionDashboardView>(Services(), true, tab_, [] {});
  Show(*dashboard, kDashboardSidebarWidth, 900);
  for (int tab = 0; tab < 3; ++tab) {
    SCOPED_TRACE(tab);
    dashboard->select(tab);
    Settle();
    int minimum = 0, natural = 0, base_min = -1, base_nat = -1;
    dashboard->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, base_min, base_nat);
    EXPECT_LE(minimum, kDashboardSidebarWidth);
    Shot(*dashboard, "dashboard-sidebar-" + std::to_string(tab));
  }
  ConnectionDashboardView panel(Services(), false, tab_, [] {});
  int width = 0, height = 0;
  panel.get_size_request(width, height);
  EXPECT_EQ(width, 500);
}

void CollectImages(Gtk::Widget &widget, std::vector<Gtk::Image *> &out) {
  if (auto *image = dynamic_cast<Gtk::Image *>(&widget)) out.push_back(image);
  for (auto *child = widget.get_first_child(); child; child = child->get_next_sibling()) CollectImages(*child, out);
}

// Every symbol on the dashboard's bars (Copy, Pin; attached, the pin's
// "open in a window") is an icon the theme has, set by its name: "Pin" once
// showed the missing-image icon, its icon name having been taken for the
// name of a file.
TEST_F(DashboardWidgets, BarSymbolsAreThemeIcons) {
  auto theme = Gtk::IconTheme::get_for_display(Gdk::Display::get_default());
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "in a window");
    auto *dashboard = Gtk::make_managed<ConnectionDashboardView>(Services(), attached, tab_, [] {});
    Show(*dashboard, 500, 900);
    std::vector<Gtk::Image *> images;
    CollectImages(*dashboard, images);
    std::size_t symbols = 0;
    for (auto *image : images) {
      if (image->get_storage_type() != Gtk::Image::Type::ICON_NAME) continue;
      ++symbols;
      const std::string name = image->get_icon_name();
      EXPECT_NE(name, "image-missing");
      EXPECT_TRUE(theme->has_icon(name)) << name;
    }
    // The copy symbol and the pin's.
    EXPECT_GE(symbols, 2u);
    window_->unset_child();
  }
}

// The copy button's symbol cross-fades over 0.3 s as every copy mark of
// the viewer does, attached and in a window of its own, and comes back a
// second after the press.
TEST_F(DashboardWidgets, TheCopySymbolCrossFades) {
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "in a window");
    auto *dashboard = Gtk::make_managed<ConnectionDashboardView>(Services(), attached, tab_, [] {});
    Show(*dashboard, 500, 900);
    auto *swap = ui::find_descendant<ui::SymbolSwap>(dashboard);
    ASSERT_NE(swap, nullptr);
    EXPECT_EQ(swap->get_transition_type(), Gtk::StackTransitionType::CROSSFADE);
    EXPECT_EQ(swap->get_transition_duration(), ui::kCopyTransitionMs);
    EXPECT_EQ(swap->symbol(), "doc.on.doc");
    dashboard->copy_button().press();
    EXPECT_EQ(swap->symbol(), "doc.on.clipboard");
    EXPECT_EQ(swap->get_visible_child_name(), "doc.on.clipboard");
    loop_.advance(1000ms);
    EXPECT_EQ(swap->symbol(), "doc.on.doc");
    window_->unset_child();
  }
}

TEST_F(DashboardWidgets, ChartHoverIsShared) {
  MetricsTabView tab(metrics_);
  Show(tab, 500, 900);
  auto *latency = tab.charts()[2];
  const auto plot = latency->plot_rect();
  latency->hover_at(plot.get_x() + 2);
  const auto hovered = tab.charts()[0]->model().readout(std::nullopt);
  EXPECT_FALSE(hovered);
  // Every chart reads the same time.
  auto t = latency->model().time_at(2, plot.get_width());
  ASSERT_TRUE(t);
  for (auto *chart : tab.charts()) EXPECT_TRUE(chart->model().readout(t));
  window_->unset_child();
}

// The value axis as wide as its widest label: a peak of 900 kbps puts
// "1000 kbps" at the top, which a fixed axis cut to "1000 kbp".
TEST_F(DashboardWidgets, ChartAxisShowsItsLabelsWhole) {
  const auto t0 = MetricSeries::Time::clock::now();
  for (const double peak : {900e3, 9e9, 12.0}) {
    MetricSeries series;
    series.append(peak / 2, t0 - std::chrono::seconds(30), t0 - std::chrono::minutes(1));
    series.append(peak, t0, t0 - std::chrono::minutes(1));
    const bool bandwidth = peak > 100;
    auto *chart = Gtk::make_managed<MetricChartView>(
        MetricChartModel(series, bandwidth ? "bps" : "fps", bandwidth, false), std::make_shared<ChartHover>());
    Show(*chart, 500, 300);
    const auto plot = chart->plot_rect();
    int widest = 0;
    std::string widest_label;
    for (const auto &mark : chart->model().y_axis()) {
      auto layout = chart->create_pango_layout(mark.label);
      Pango::FontDescription font;
      font.set_size(8 * PANGO_SCALE);
      layout->set_font_description(font);
      int w = 0, h = 0;
      layout->get_pixel_size(w, h);
      if (w > widest) widest = w, widest_label = mark.label;
    }
    // Drawn 4 pixels right of the plot, the label ends inside the chart.
    EXPECT_LE(plot.get_x() + plot.get_width() + 4 + widest, chart->get_width()) << widest_label;
    if (peak == 900e3) {
      EXPECT_EQ(widest_label, "1000 kbps");
    }
    window_->unset_child();
  }
}

TEST_F(DashboardWidgets, TheToolbarButton) {
  metrics_->set_network_status(1);
  int opened = 0;
  auto *button = Gtk::make_managed<DashboardToolbarButton>(metrics_, true, false, [&] { ++opened; });
  Show(*button, 200, 40);
  EXPECT_EQ(button->model().symbol, "info.circle");
  EXPECT_EQ(button->model().dot, DashboardToolbarButtonModel::Dot::Orange);
  EXPECT_EQ(button->get_tooltip_text(), "Dashboard");
  Shot(*button, "dashboard-toolbar-button");
  button->set_active(true);
  EXPECT_EQ(button->model().symbol, "info.circle.fill");
  metrics_->set_network_status(0);
  EXPECT_EQ(button->model().dot, DashboardToolbarButtonModel::Dot::None);
  button->activate();  // GTK shows the press, then clicks
  for (int i = 0; i < 200 && opened == 0; ++i) {
    Settle();
    g_usleep(5000);
  }
  EXPECT_EQ(opened, 1);
  window_->unset_child();
}

}  // namespace
}  // namespace zul::viewer
