#include "dashboard/model/dashboard_model.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"

namespace zul::viewer {

DashboardTab dashboard_tab_for(int index) {
  if (index == 0) return DashboardTab::Metrics;
  if (index == 1) return DashboardTab::Connection;
  return DashboardTab::Extensions;
}

std::vector<std::string> dashboard_tab_labels() { return {tr("Metrics"), tr("Connection"), tr("Extensions")}; }

std::vector<std::pair<std::string, std::string>> server_info_dict(const ServerInfo &info) {
  std::vector<std::pair<std::string, std::string>> out;
  if (info.os) out.emplace_back("os", *info.os);
  if (info.version) out.emplace_back("version", *info.version);
  if (info.hostname) out.emplace_back("hostname", *info.hostname);
  if (info.arch) out.emplace_back("arch", *info.arch);
  return out;
}

std::vector<FeatureRow> dashboard_features(const SessionStatus &s) {
  std::vector<FeatureRow> out;
  auto add = [&out](const char *name, bool available) { out.push_back({tr(name), available}); };
  add("Send Ctrl+Alt+Del", s.sas.get() != 0);
  add("Lock OS Session", s.lock_session.get() != 0);
  add("Speakers", s.audio.get() != 0);
  add("Microphone", s.mic.get() != 0);
  add("Camera", s.cam.get() != 0);
  add("Smartcard", s.smartcard.get() != 0);
  if (s.usb_service_installed.get()) add("Removable devices", s.usb_sharing_allowed.get());
  add("Display", s.display.get() != 0);
  add("Display Resize", s.supports_resize.get());
  add("Display Reconfigure", s.supports_reconfigure.get());
  add("Screenshot", s.screenshot.get() != 0);
  add("Keyboard Mapping", !s.server_info.get() || s.server_info.get()->os_family != 3);
  add("Mouse", s.relative_mode.get());
  add("File List", s.file_list.get() != 0);
  add("File Download", s.file_download.get() != 0);
  add("File Upload", s.file_upload.get() != 0);
  return out;
}

std::vector<InfoSection> connection_info_sections(const SessionStatus &status) {
  std::vector<InfoSection> out;
  if (const auto &server = status.server_info.get()) {
    InfoSection section{tr("Server"), {}};
    if (server->os) section.rows.push_back({tr("OS"), *server->os});
    if (server->version) section.rows.push_back({tr("Version"), *server->version});
    if (server->hostname) section.rows.push_back({tr("Hostname"), *server->hostname});
    if (server->arch) section.rows.push_back({tr("Architecture"), *server->arch});
    out.push_back(std::move(section));
  }
  if (const auto &info = status.connection_info().get()) {
    InfoSection section{tr("Connection"), {}};
    if (const auto &id = status.session_id.get()) section.rows.push_back({tr("Session ID"), *id});
    section.rows.push_back({tr("Host"), info->host});
    if (info->port != 0) section.rows.push_back({tr("Port"), std::to_string(info->port)});
    section.rows.push_back({tr("Transport"), transport_label(info->transport)});
    if (info->proxy && info->proxy->type != 0) section.rows.push_back({tr("Proxy"), proxy_label(*info->proxy)});
    out.push_back(std::move(section));
  }
  InfoSection features{tr("Features"), {}};
  for (const auto &feature : dashboard_features(status)) {
    features.rows.push_back({feature.name, "", feature.available ? TextStyle::Primary : TextStyle::Tertiary});
  }
  out.push_back(std::move(features));
  return out;
}

std::vector<ExtensionSection> extension_sections(const std::vector<ExtensionInfo> &extensions) {
  std::vector<ExtensionSection> out;
  for (const auto &e : extensions) {
    ExtensionSection section;
    section.name = e.name;
    section.description = e.desc;
    section.path = e.path;
    if (e.start_on_client) section.runs_on.push_back({tr("Client"), true});
    if (e.start_on_server) section.runs_on.push_back({tr("Server"), false});
    section.pid = e.pid;
    section.name_space = e.virtual_channel_namespace;
    for (const auto &channel : e.virtual_channels) {
      ChannelSection c;
      c.name = channel.name;
      c.connected = channel.status == 1;
      c.status_label = virtual_channel_status_label(c.connected ? 1 : 0);
      // The byte formatter takes counts up to 2^63 - 1; larger ones are
      // shown at that bound.
      constexpr std::uint64_t kLimit = 0x7fffffffffffffffULL;
      c.read = format_file_size(std::min(channel.read_bytes, kLimit));
      c.written = format_file_size(std::min(channel.written_bytes, kLimit));
      section.channels.push_back(std::move(c));
    }
    out.push_back(std::move(section));
  }
  return out;
}

std::string no_extensions_text() { return tr("No extensions loaded"); }

MetricsTabModel MetricsTabModel::from(const Metrics &metrics) {
  MetricsTabModel m;
  m.status_value = metrics.network_status();
  m.status_icon = network_status_icon(m.status_value);
  m.status_title = tr("Connection Status: ") + network_status_label(m.status_value);
  m.status_description = network_status_description(m.status_value);
  m.first_frame_label = tr("Time to First Frame");
  m.first_frame_value = fmt::format("{} ms", static_cast<long long>(metrics.connect_to_first_frame()));
  m.charts.push_back({tr("Bandwidth Usage"), MetricChartModel(metrics.bandwidth(), "bps", true, false)});
  m.charts.push_back({tr("Framerate"), MetricChartModel(metrics.framerate(), "fps", false, true)});
  m.charts.push_back({tr("Network Latency"), MetricChartModel(metrics.latency(), "ms", false, true)});
  return m;
}

std::optional<std::string> dashboard_clipboard_text(const SessionStatus &status) {
  try {
    return status.info().dump();
  } catch (const nlohmann::json::exception &) {
    return std::nullopt;
  }
}

DashboardCopyButton::DashboardCopyButton(MainLoop &loop, std::function<void()> copy,
                                         std::function<void(const std::string &)> announce)
    : loop_(loop), copy_(std::move(copy)), announce_(std::move(announce)) {}

std::string DashboardCopyButton::label() { return tr("Copy"); }
std::string DashboardCopyButton::tooltip() { return tr("Copy all info to clipboard"); }

void DashboardCopyButton::press() {
  if (copy_) copy_();
  *copied_ = true;
  if (*observer_) (*observer_)();
  if (announce_) announce_(tr("Copied"));
  std::weak_ptr<bool> copied = copied_;
  std::weak_ptr<std::function<void()>> observer = observer_;
  std::weak_ptr<std::map<std::uint64_t, std::shared_ptr<Timer>>> resets = resets_;
  const std::uint64_t key = next_reset_++;
  (*resets_)[key] = loop_.start_timer(std::chrono::milliseconds(1000), [copied, observer, resets, key] {
    if (auto held = resets.lock()) held->erase(key);
    auto flag = copied.lock();
    if (!flag) return;
    *flag = false;
    if (auto o = observer.lock(); o && *o) (*o)();
  });
}

ExtensionPoller::ExtensionPoller(MainLoop &loop, std::function<std::shared_ptr<FlowClient>()> client,
                                 SessionStatus &status)
    : loop_(loop), client_(std::move(client)), status_(status) {}

ExtensionPoller::~ExtensionPoller() {
  *alive_ = false;
  stop();
}

void ExtensionPoller::start() {
  fetch();
  arm();
}

void ExtensionPoller::stop() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void ExtensionPoller::arm() {
  if (timer_) timer_->invalidate();
  std::weak_ptr<bool> alive = alive_;
  timer_ = loop_.start_timer(std::chrono::milliseconds(1000), [this, alive] {
    auto a = alive.lock();
    if (!a || !*a || !timer_) return;
    fetch();
    arm();
  });
}

void ExtensionPoller::fetch() {
  auto client = client_ ? client_() : nullptr;
  if (!client) return;
  ++fetches_;
  std::weak_ptr<bool> alive = alive_;
  SessionStatus *status = &status_;
  client->get_extensions_info([alive, status](std::vector<ExtensionInfo> list) {
    auto a = alive.lock();
    if (!a || !*a) return;
    status->extensions.set(std::move(list));
  });
}

}  // namespace zul::viewer

namespace zul::viewer {

DashboardToolbarButtonModel DashboardToolbarButtonModel::from(const Metrics &metrics, bool show_metrics,
                                                              bool is_active) {
  DashboardToolbarButtonModel m;
  m.show_metrics = show_metrics;
  m.fps_text = chart_whole_text(metrics.framerate().current) + " fps";
  m.latency_text = chart_whole_text(metrics.latency().current) + " ms";
  m.title = tr("Dashboard");
  m.symbol = is_active ? "info.circle.fill" : "info.circle";
  const auto status = metrics.network_status();
  m.dot = status == 2 ? Dot::Red : status == 1 ? Dot::Orange : Dot::None;
  m.leading_padding = show_metrics ? 4 : 0;
  return m;
}

}  // namespace zul::viewer
