// The connection dashboard drawn with gtkmm: the metric chart (Cairo in a
// Gtk::DrawingArea, over MetricChartModel), the three tabs, the dashboard
// itself (attached with its header bar, or detached for a panel), and the
// dashboard button that the session window's toolbars place.
#pragma once

#include <map>
#include <set>

#include <cairomm/context.h>
#include <cairomm/refptr.h>
#include <gdkmm/rectangle.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/enums.h>
#include <gtkmm/expander.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dashboard/model/dashboard_model.hpp"
#include "flow/flow_state.hpp"
#include "platform/reread.hpp"
#include "ui/gtk/common.hpp"

namespace zul::viewer {

// The time the pointer rests on, shared by the charts of one metrics tab.
class ChartHover {
 public:
  using Time = MetricSeries::Time;
  const std::optional<Time> &value() const { return value_; }
  void set(std::optional<Time> value);
  void listen(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  std::optional<Time> value_;
  std::vector<std::function<void()>> listeners_;
};

class MetricChartView : public Gtk::Box {
 public:
  MetricChartView(MetricChartModel model, std::shared_ptr<ChartHover> hover);
  void set_model(MetricChartModel model);
  const MetricChartModel &model() const { return model_; }
  // The plot area inside the drawing area.
  Gdk::Rectangle plot_rect() const;
  // As the pointer does (tests): a position in the drawing area, or none
  // for leaving it.
  void hover_at(std::optional<double> x);

 private:
  void draw(const Cairo::RefPtr<Cairo::Context> &cr, int width, int height);
  void update_legend();
  void measure_axis();
  MetricChartModel model_;
  int axis_right_ = 0;  // the value axis's width, right of the plot
  std::shared_ptr<ChartHover> hover_;
  Gtk::DrawingArea area_;
  Gtk::Box legend_{Gtk::Orientation::HORIZONTAL, 0};
};

class MetricsTabView : public Gtk::Box {
 public:
  explicit MetricsTabView(std::shared_ptr<Metrics> metrics);
  ~MetricsTabView() override;
  const std::vector<MetricChartView *> &charts() const { return charts_; }
  std::string status_text() const { return status_title_.get_text(); }

 private:
  void refresh();
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<ChartHover> hover_ = std::make_shared<ChartHover>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Image status_icon_;
  Gtk::Label status_title_, status_description_, first_frame_value_;
  std::vector<MetricChartView *> charts_;
};

class ConnectionInfoTabView : public Gtk::Box {
 public:
  explicit ConnectionInfoTabView(std::shared_ptr<SessionStatus> status);

 private:
  std::shared_ptr<SessionStatus> status_;
};

class ExtensionsTabView : public Gtk::Box {
 public:
  // `open`: the extensions whose "Virtual Channels" group shows open (a
  // refresh of the list keeps what the person opened).
  explicit ExtensionsTabView(std::vector<ExtensionInfo> extensions, const std::set<std::string> &open = {});
  // The extensions whose "Virtual Channels" group is open now.
  std::set<std::string> open_groups() const;
  // The group of the extension of that name; none without channels.
  Gtk::Expander *channels_group(const std::string &extension) const;

 private:
  std::map<std::string, Gtk::Expander *> groups_;
};

struct DashboardServices {
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<SessionStatus> status;
  std::function<void()> copy_dashboard_info;  // the coordinator's copy action
  std::function<void()> start_fetching_extensions;
  std::function<void()> stop_fetching_extensions;
  MainLoop *loop = nullptr;
};

// The width of the dashboard attached beside a session's desktop; each tab
// lays out within it (long texts wrap), so it never scrolls sideways.
inline constexpr int kDashboardSidebarWidth = 380;

// One tab's content at a time, made afresh at every switch (so that the
// charts' hover is dropped); `selected_tab` is the host's and shared by the
// sidebar and the panel.
// The dashboard in a window of its own: its width, and its height where
// the screen has room for it.
inline constexpr int kDashboardPanelWidth = 500;
inline constexpr int kDashboardPanelHeight = 860;
// The least it is made, however short the screen: the status and a chart.
inline constexpr int kDashboardPanelLeastHeight = 320;

class ConnectionDashboardView : public Gtk::Box {
 public:
  ConnectionDashboardView(DashboardServices services, bool is_attached, Observable<int> &selected_tab,
                          std::function<void()> on_toggle_attach);
  ~ConnectionDashboardView() override;
  Gtk::Widget *content() const { return content_; }
  DashboardCopyButton &copy_button() { return copy_; }
  // Selects a tab as its control does.
  void select(int index);
  // In a window of its own: at most `points` high (its content scrolls),
  // so that the window fits a short screen; the tallest it asks for is
  // kDashboardPanelHeight. The attached sidebar takes the window's height.
  void fit_height(int points);

 private:
  void show_tab();
  void watch_tab();
  // Polls exactly while the extensions tab is on screen.
  void sync_polling();
  bool polling_ = false;
  DashboardServices s_;
  bool attached_;
  Observable<int> &selected_tab_;
  std::function<void()> on_toggle_attach_;
  DashboardCopyButton copy_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The tab shown again once the chosen tab changed; the extensions tab
  // once the session's extensions changed while it shows.
  Reread tab_reread_{[this] { show_tab(); }};
  Reread extensions_reread_{[this] {
    if (dashboard_tab_for(selected_tab_.get()) == DashboardTab::Extensions) show_tab();
  }};
  // The connection tab once the session's connection changed while it
  // shows: a reconnection over the other transport (Auto falling back to
  // the WebSocket) runs on another port.
  Reread connection_reread_{[this] {
    if (dashboard_tab_for(selected_tab_.get()) == DashboardTab::Connection) show_tab();
  }};
  std::vector<Gtk::ToggleButton *> segments_;
  // The copy symbol, cross-faded over 0.3 s as the copy marks elsewhere.
  ui::SymbolSwap copy_icon_{"doc.on.doc"};
  Gtk::ScrolledWindow scroll_;
  Gtk::Widget *content_ = nullptr;
  bool updating_ = false;
};

// The dashboard button for the window, full-screen and seamless toolbars:
// a widget they place; clicking runs `open_dashboard`.
class DashboardToolbarButton : public Gtk::Button {
 public:
  DashboardToolbarButton(std::shared_ptr<Metrics> metrics, bool show_metrics, bool is_active,
                         std::function<void()> open_dashboard);
  ~DashboardToolbarButton() override;
  void set_active(bool is_active);
  void set_show_metrics(bool show);
  const DashboardToolbarButtonModel &model() const { return model_; }

 private:
  void refresh();
  std::shared_ptr<Metrics> metrics_;
  bool show_metrics_, active_;
  std::function<void()> open_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  DashboardToolbarButtonModel model_;
  bool shown_ = false;  // model_ is on the widgets
  Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 4};
  Gtk::Box readout_{Gtk::Orientation::HORIZONTAL, 4};
  Gtk::Label fps_, latency_, title_;
  Gtk::Overlay icon_overlay_;
  Gtk::Image icon_;
  Gtk::Widget *dot_ = nullptr;
};

}  // namespace zul::viewer
