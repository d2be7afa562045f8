// The dashboard's models: tabs by index, the connection tab's sections and
// feature rows, the extensions tab's sections, the metrics tab's header, the
// copy button's resets on a manual clock, the polling, and the clipboard
// text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/model/dashboard_model.hpp"
#include "tests/fake_flow_client.hpp"

namespace zul::viewer {
namespace {

using namespace std::chrono_literals;

TEST(DashboardModel, TabsByIndex) {
  EXPECT_EQ(dashboard_tab_for(0), DashboardTab::Metrics);
  EXPECT_EQ(dashboard_tab_for(1), DashboardTab::Connection);
  for (int i : {2, 3, 99, -1}) EXPECT_EQ(dashboard_tab_for(i), DashboardTab::Extensions) << i;
  EXPECT_EQ(dashboard_tab_labels(), (std::vector<std::string>{"Metrics", "Connection", "Extensions"}));
}

std::vector<std::string> Names(const InfoSection &section) {
  std::vector<std::string> out;
  for (const auto &row : section.rows) out.push_back(row.label + "=" + row.value);
  return out;
}

TEST(DashboardModel, ConnectionSections) {
  SessionStatus status;
  // Nothing known: only the features, 15 rows without the USB service.
  status.session_id.set("s-1");
  auto sections = connection_info_sections(status);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].title, "Features");
  EXPECT_EQ(sections[0].rows.size(), 15u);
  EXPECT_EQ(sections[0].rows[10].label, "Keyboard Mapping");
  EXPECT_EQ(sections[0].rows[10].style, TextStyle::Primary);  // before any server information
  EXPECT_EQ(sections[0].rows[0].style, TextStyle::Tertiary);

  status.server_info.set(ServerInfo{});
  status.usb_service_installed.set(true);
  status.sas.set(1);  // busy counts as available
  auto proxy = std::make_shared<ProxyConfig>();
  proxy->type = 4;
  status.set_connection_info(ConnectionInfo{"desk.example", 0, 1, proxy});
  sections = connection_info_sections(status);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "Server");
  EXPECT_TRUE(sections[0].rows.empty());
  EXPECT_EQ(Names(sections[1]), (std::vector<std::string>{"Session ID=s-1", "Host=desk.example", "Transport=QUIC",
                                                          "Proxy=HTTPS"}));
  ASSERT_EQ(sections[2].rows.size(), 16u);
  EXPECT_EQ(sections[2].rows[0].style, TextStyle::Primary);
  EXPECT_EQ(sections[2].rows[6].label, "Removable devices");
  EXPECT_EQ(sections[2].rows[6].style, TextStyle::Tertiary);

  ServerInfo mac;
  mac.os = "macOS";
  mac.arch = "arm64";
  mac.os_family = 3;
  status.server_info.set(mac);
  proxy->host = "proxy.example";
  proxy->port = 80;
  status.set_connection_info(ConnectionInfo{"desk.example", 443, 0, proxy});
  sections = connection_info_sections(status);
  EXPECT_EQ(Names(sections[0]), (std::vector<std::string>{"OS=macOS", "Architecture=arm64"}));
  EXPECT_EQ(Names(sections[1]), (std::vector<std::string>{"Session ID=s-1", "Host=desk.example", "Port=443",
                                                          "Transport=TCP", "Proxy=HTTPS (proxy.example:80)"}));
  EXPECT_EQ(sections[2].rows[11].label, "Keyboard Mapping");
  EXPECT_EQ(sections[2].rows[11].style, TextStyle::Tertiary);
  EXPECT_EQ(server_info_dict(mac),
            (std::vector<std::pair<std::string, std::string>>{{"os", "macOS"}, {"arch", "arm64"}}));
  proxy->type = 0;
  status.set_connection_info(ConnectionInfo{"desk.example", 443, 0, proxy});
  EXPECT_EQ(connection_info_sections(status)[1].rows.back().label, "Transport");
}

TEST(DashboardModel, ExtensionSections) {
  EXPECT_TRUE(extension_sections({}).empty());
  EXPECT_EQ(no_extensions_text(), "No extensions loaded");
  ExtensionInfo bare{"bare", "d", "/p", std::nullopt, std::nullopt, false, false, {}};
  ExtensionInfo full{"full", "d", "/q", "ns", "42", true, true, {{"c1", 0, 0, 2048}, {"c2", 1, 5, 0}, {"c3", 7, 0, 0}}};
  auto sections = extension_sections({bare, full});
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_TRUE(sections[0].runs_on.empty());
  EXPECT_FALSE(sections[0].pid);
  EXPECT_FALSE(sections[0].name_space);
  EXPECT_TRUE(sections[0].channels.empty());
  ASSERT_EQ(sections[1].runs_on.size(), 2u);
  EXPECT_EQ(sections[1].runs_on[0].text, "Client");
  EXPECT_EQ(sections[1].runs_on[1].text, "Server");
  EXPECT_EQ(sections[1].pid, "42");
  ASSERT_EQ(sections[1].channels.size(), 3u);
  EXPECT_EQ(sections[1].channels[0].status_label, "Waiting");
  EXPECT_EQ(sections[1].channels[0].read, "Zero bytes");
  EXPECT_EQ(sections[1].channels[1].status_label, "Connected");
  EXPECT_TRUE(sections[1].channels[1].connected);
  EXPECT_EQ(sections[1].channels[2].status_label, "Waiting");
}

TEST(DashboardModel, MetricsTabHeader) {
  ManualMainLoop loop;
  auto metrics = Metrics::create(loop);
  auto tab = MetricsTabModel::from(*metrics);
  EXPECT_EQ(tab.status_title, "Connection Status: Healthy");
  EXPECT_EQ(tab.status_icon, "checkmark.circle");
  EXPECT_EQ(tab.status_description, "Your network connection looks good.");
  EXPECT_EQ(tab.first_frame_value, "0 ms");
  ASSERT_EQ(tab.charts.size(), 3u);
  EXPECT_EQ(tab.charts[0].title, "Bandwidth Usage");
  EXPECT_EQ(tab.charts[2].chart.display_unit(), "ms");
  metrics->set_network_status(1);
  metrics->update({60, 20, 1000, 1234});
  loop.advance(600ms);
  tab = MetricsTabModel::from(*metrics);
  EXPECT_EQ(tab.status_title, "Connection Status: Unstable");
  EXPECT_EQ(tab.first_frame_value, "1234 ms");
}

TEST(DashboardModel, CopyButtonResetsOneSecondAfterEachPress) {
  ManualMainLoop loop;
  int copies = 0;
  std::vector<std::string> announced;
  DashboardCopyButton button(loop, [&] { ++copies; }, [&](const std::string &t) { announced.push_back(t); });
  EXPECT_EQ(button.symbol(), "doc.on.doc");
  button.press();
  EXPECT_EQ(button.symbol(), "doc.on.clipboard");
  loop.advance(500ms);
  button.press();
  loop.advance(500ms);  // one second after the first press
  EXPECT_FALSE(button.copied());
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(announced, (std::vector<std::string>{"Copied", "Copied"}));
  loop.advance(1s);
  EXPECT_FALSE(button.copied());
}

ClientParams DashboardClientParams(std::string host) {
  ClientParams params;
  params.host = std::move(host);
  return params;
}

TEST(DashboardModel, PollingFetchesAtOnceThenEverySecondWhileStarted) {
  ManualMainLoop loop;
  SessionStatus status;
  auto client = std::make_shared<testing_fake::FakeFlowClient>(DashboardClientParams("h"));
  std::shared_ptr<FlowClient> current;
  ExtensionPoller poller(loop, [&] { return current; }, status);
  poller.start();  // no client yet: nothing fetched
  EXPECT_EQ(poller.fetches(), 0);
  current = client;
  loop.advance(1s);
  EXPECT_EQ(poller.fetches(), 1);
  loop.advance(2s);
  EXPECT_EQ(poller.fetches(), 3);
  poller.stop();
  loop.advance(3s);
  EXPECT_EQ(poller.fetches(), 3);
  poller.start();
  EXPECT_EQ(poller.fetches(), 4);
}

TEST(DashboardModel, ClipboardTextIsCompactJsonOrNothing) {
  SessionStatus status;
  ServerInfo server;
  server.os = "Linux";
  status.server_info.set(server);
  auto text = dashboard_clipboard_text(status);
  ASSERT_TRUE(text);
  auto parsed = nlohmann::json::parse(*text);
  EXPECT_EQ(parsed["connection"]["server"]["os"], "Linux");
  EXPECT_TRUE(parsed.contains("features"));
  EXPECT_TRUE(parsed["extensions"].is_array());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  server.os = std::string("\xff\xfe", 2);
  status.server_info.set(server);
  EXPECT_FALSE(dashboard_clipboard_text(status));
}

}  // namespace
}  // namespace zul::viewer

namespace zul::viewer {
namespace {

TEST(DashboardModel, ToolbarButton) {
  ManualMainLoop loop;
  auto metrics = Metrics::create(loop);
  auto idle = DashboardToolbarButtonModel::from(*metrics, false, false);
  EXPECT_EQ(idle.symbol, "info.circle");
  EXPECT_EQ(idle.leading_padding, 0);
  EXPECT_EQ(idle.dot, DashboardToolbarButtonModel::Dot::None);
  EXPECT_EQ(idle.title, "Dashboard");
  MetricSeries fps, latency;
  metrics->update({59, 23, 0, 0});
  loop.advance(std::chrono::milliseconds(600));
  metrics->set_network_status(2);
  auto live = DashboardToolbarButtonModel::from(*metrics, true, true);
  EXPECT_EQ(live.fps_text, "59 fps");
  EXPECT_EQ(live.latency_text, "23 ms");
  EXPECT_EQ(live.symbol, "info.circle.fill");
  EXPECT_EQ(live.leading_padding, 4);
  EXPECT_EQ(live.dot, DashboardToolbarButtonModel::Dot::Red);
  metrics->set_network_status(1);
  EXPECT_EQ(DashboardToolbarButtonModel::from(*metrics, true, true).dot, DashboardToolbarButtonModel::Dot::Orange);
}

}  // namespace
}  // namespace zul::viewer
