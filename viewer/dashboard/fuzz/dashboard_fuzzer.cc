// The dashboard over random server information, extensions and statistics:
// the chart models of the three series (every step finite and at least 1,
// the peak inside the axis, every label printable) and the clipboard text
// (valid JSON whenever there is one, with finite numbers only), within a
// held-memory budget of the input's size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "dashboard/model/dashboard_model.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace zul::viewer;

std::size_t dashboard_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

class DashboardFuzzInput {
 public:
  DashboardFuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t word() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
    return bits;
  }
  double number() {
    const std::uint64_t bits = word();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string text() {
    const std::size_t n = byte() % 24;
    std::string out;
    for (std::size_t i = 0; i < n && !empty(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }
  std::optional<std::string> maybe_text() {
    if (byte() & 1) return text();
    return std::nullopt;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void dashboard_fuzz_check_json(const nlohmann::json &j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) std::abort();
  if (j.is_structured()) {
    for (const auto &item : j) dashboard_fuzz_check_json(item);
  }
}

void dashboard_fuzz_chart(const MetricSeries &series, const char *unit, bool scalable, bool whole) {
  MetricChartModel chart(series, unit, scalable, whole);
  const double step = chart.step();
  if (!std::isfinite(step) || step < 1) std::abort();
  const double peak = series.peak / chart.divisor();
  if (std::isfinite(peak) && peak > 0 && 4 * step < peak) std::abort();
  for (const auto &mark : chart.y_axis())
    if (mark.label.empty()) std::abort();
  for (const auto &item : chart.legend())
    if (item.value.empty()) std::abort();
  (void)chart.x_axis(MetricSeries::Time(std::chrono::seconds(1'700'000'000)));
  (void)chart.average_line();
  if (auto t = chart.time_at(123.5, 400)) {
    auto readout = chart.readout(t);
    if (!readout || readout->text.empty()) std::abort();
  }
  const double c = MetricChartModel::clamp_center(series.current, std::fabs(series.peak), 0, 400);
  (void)c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::size_t before = dashboard_fuzz_held();
  {
    DashboardFuzzInput in(data, size);
    // Three series with random values on a random but ordered time line.
    MetricSeries series[3];
    auto t = MetricSeries::Time(std::chrono::seconds(1'700'000'000));
    const std::size_t samples = in.byte() % 96;
    for (std::size_t i = 0; i < samples && !in.empty(); ++i) {
      t += std::chrono::milliseconds(in.byte() * 20);
      const auto cutoff = t - Metrics::kTimeWindow;
      for (auto &s : series) s.append(in.number(), t, cutoff);
    }
    dashboard_fuzz_chart(series[0], "bps", true, false);
    dashboard_fuzz_chart(series[1], "fps", false, true);
    dashboard_fuzz_chart(series[2], "ms", false, true);

    SessionStatus status;
    if (in.byte() & 1) {
      ServerInfo server{in.maybe_text(), in.maybe_text(), in.maybe_text(), in.maybe_text(), std::nullopt,
                        static_cast<std::int32_t>(in.byte() % 5)};
      status.server_info.set(server);
    }
    if (in.byte() & 1) {
      auto proxy = std::make_shared<ProxyConfig>();
      proxy->type = in.byte() % 7;
      proxy->host = in.maybe_text();
      proxy->port = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
      status.set_connection_info(ConnectionInfo{in.text(), static_cast<std::uint16_t>(in.byte() * 257),
                                                in.byte() % 3u, proxy});
    }
    status.session_id.set(in.maybe_text());
    status.sas.set(in.byte() % 8);
    status.usb_service_installed.set(in.byte() & 1);
    std::vector<ExtensionInfo> extensions(in.byte() % 5);
    for (auto &e : extensions) {
      e.name = in.text();
      e.desc = in.text();
      e.path = in.text();
      e.virtual_channel_namespace = in.maybe_text();
      e.pid = in.maybe_text();
      e.start_on_client = in.byte() & 1;
      e.start_on_server = in.byte() & 1;
      e.virtual_channels.resize(in.byte() % 4);
      for (auto &c : e.virtual_channels) {
        c.name = in.text();
        c.status = static_cast<std::int32_t>(in.byte()) - 128;
        c.read_bytes = in.word();
        c.written_bytes = ~static_cast<std::uint64_t>(in.byte());
      }
    }
    status.extensions.set(extensions);
    (void)connection_info_sections(status);
    (void)extension_sections(extensions);
    if (auto text = dashboard_clipboard_text(status)) {
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) std::abort();
      if (!parsed.contains("connection") || !parsed.contains("features") || !parsed.contains("extensions")) {
        std::abort();
      }
      dashboard_fuzz_check_json(parsed);
    }
  }
  if (__sanitizer_get_current_allocated_bytes) {
    const std::size_t now = dashboard_fuzz_held();
    if (now > before && now - before > 64 * size + 64 * 1024) {
      std::fprintf(stderr, "the dashboard holds %zu bytes after %zu input bytes\n", now - before, size);
      std::abort();
    }
  }
  return 0;
}
