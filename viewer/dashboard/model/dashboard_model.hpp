// The connection dashboard without a toolkit: which tab an index shows, the
// copy button's state with its one-second resets, the rows of the
// connection information tab (with the server information's string
// dictionary), the sections of the extensions tab, the metrics tab's header
// and charts, the extension polling while the extensions tab is on screen,
// and the text the copy action puts on the clipboard.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/model/metric_chart.hpp"
#include "flow/flow_client.hpp"
#include "flow/session_status.hpp"
#include "model/metrics.hpp"
#include "platform/main_loop.hpp"

namespace zul::viewer {

enum class DashboardTab { Metrics, Connection, Extensions };
// 0 metrics, 1 connection, anything else extensions.
DashboardTab dashboard_tab_for(int index);
// "Metrics", "Connection", "Extensions" (localised), in tab order.
std::vector<std::string> dashboard_tab_labels();

// "os", "version", "hostname", "arch": those present, in that order.
std::vector<std::pair<std::string, std::string>> server_info_dict(const ServerInfo &info);

enum class TextStyle { Primary, Secondary, Tertiary };

struct InfoRow {
  std::string label;
  std::string value;
  TextStyle style = TextStyle::Secondary;
};

struct InfoSection {
  std::string title;
  std::vector<InfoRow> rows;
};

struct FeatureRow {
  std::string name;
  bool available = false;
};

// The 15 or 16 features, in their fixed order.
std::vector<FeatureRow> dashboard_features(const SessionStatus &status);
// "Server" (with a server), "Connection" (with connection information) and
// "Features" (always; each row's value empty, its style by availability).
std::vector<InfoSection> connection_info_sections(const SessionStatus &status);

struct ExtensionBadge {
  std::string text;  // "Client" (blue) or "Server" (green)
  bool client = false;
};

struct ChannelSection {
  std::string name;
  std::string status_label;  // "Connected" or "Waiting"
  bool connected = false;
  std::string read, written;  // file sizes, zero in words
};

struct ExtensionSection {
  std::string name;
  std::string description;
  std::string path;
  std::vector<ExtensionBadge> runs_on;
  std::optional<std::string> pid;
  std::optional<std::string> name_space;
  std::vector<ChannelSection> channels;  // the collapsible group, when any
};

// Empty list: the tab shows only "No extensions loaded".
std::vector<ExtensionSection> extension_sections(const std::vector<ExtensionInfo> &extensions);
std::string no_extensions_text();

struct ChartSpec {
  std::string title;
  MetricChartModel chart;
};

// The metrics tab: the status header and the three charts in display order.
struct MetricsTabModel {
  std::string status_icon;
  std::string status_title;  // "Connection Status: Healthy"
  std::string status_description;
  std::uint32_t status_value = 0;
  std::string first_frame_label;  // "Time to First Frame"
  std::string first_frame_value;  // "1234 ms"
  std::vector<ChartSpec> charts;
  static MetricsTabModel from(const Metrics &metrics);
};

// The text the copy action writes: SessionStatus's info as compact JSON;
// none when it cannot be serialised (a text that is not UTF-8).
std::optional<std::string> dashboard_clipboard_text(const SessionStatus &status);

// The copy button: `copied` is true for the second after a press; each
// press schedules its own reset, none is ever cancelled.
class DashboardCopyButton {
 public:
  DashboardCopyButton(MainLoop &loop, std::function<void()> copy, std::function<void(const std::string &)> announce);
  void press();
  bool copied() const { return *copied_; }
  std::string symbol() const { return copied() ? "doc.on.clipboard" : "doc.on.doc"; }
  static std::string label();
  static std::string tooltip();
  void on_change(std::function<void()> observer) { *observer_ = std::move(observer); }

 private:
  MainLoop &loop_;
  std::function<void()> copy_;
  std::function<void(const std::string &)> announce_;
  std::shared_ptr<bool> copied_ = std::make_shared<bool>(false);
  std::shared_ptr<std::function<void()>> observer_ = std::make_shared<std::function<void()>>();
  // Each press's reset, held until it ran: a timer whose handle is dropped
  // never runs on GLib's loop.
  std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<Timer>>> resets_ =
      std::make_shared<std::map<std::uint64_t, std::shared_ptr<Timer>>>();
  std::uint64_t next_reset_ = 0;
};

// Fetches the extension list into the status at once and then every second
// while started; the client is asked each time (none: nothing is fetched).
class ExtensionPoller {
 public:
  ExtensionPoller(MainLoop &loop, std::function<std::shared_ptr<FlowClient>()> client, SessionStatus &status);
  ~ExtensionPoller();
  void start();
  void stop();
  bool running() const { return timer_ != nullptr; }
  int fetches() const { return fetches_; }

 private:
  void fetch();
  void arm();
  MainLoop &loop_;
  std::function<std::shared_ptr<FlowClient>()> client_;
  SessionStatus &status_;
  std::shared_ptr<Timer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int fetches_ = 0;
};

}  // namespace zul::viewer

namespace zul::viewer {

// The dashboard button of the session window's toolbars: the frame-rate and
// latency readout (truncated), the symbol by whether the dashboard shows,
// and a dot for a degraded network.
struct DashboardToolbarButtonModel {
  enum class Dot { None, Orange, Red };
  bool show_metrics = true;
  std::string fps_text;      // "59 fps"
  std::string latency_text;  // "23 ms"
  std::string title;         // "Dashboard", also the tooltip
  std::string symbol;        // "info.circle.fill" while active, else "info.circle"
  Dot dot = Dot::None;
  int leading_padding = 0;   // 4 with the readout
  static DashboardToolbarButtonModel from(const Metrics &metrics, bool show_metrics, bool is_active);
};

}  // namespace zul::viewer
