#include "websocket/metrics_monitor.h"

#include "wuk/runtime/worker.h"
#include "wuk/stream/metrics_monitor.h"

namespace wuk::websocket {

using transport::LogLevel;

namespace {

// A hand-written future: at every wake-up the closed signal is looked at
// first, then the sampling timer, then the report timer. A timer that ticks
// late starts its next period from the tick (no burst of missed ticks).
class MonitorMetrics {
 public:
  MonitorMetrics(std::shared_ptr<const net::TcpRetrieverSocketMetrics> metrics, rt::Task<transport::StreamError> closed,
                 std::shared_ptr<transport::Span> span, MetricsMonitorPeriods periods)
      : metrics_(std::move(metrics)), closed_(std::move(closed)), span_(std::move(span)), periods_(periods) {}

  rt::Poll<void> poll(rt::Context &cx) {
    if (!sample_) {
      // The first tick of both timers is due at once: samples start one
      // period, reports one report period after the start.
      auto now = rt::Clock::now();
      sample_.emplace(now + periods_.sample);
      report_.emplace(now + periods_.report);
    }
    for (;;) {
      if (closed_.poll(cx).ready()) {
        if (auto m = metrics_->retrieve_tcp_socket_metrics(); m.is_ok()) m.value().feed_into(tracker_);
        report();
        return rt::ready();
      }
      if (sample_->poll(cx).ready()) {
        auto m = metrics_->retrieve_tcp_socket_metrics();
        if (m.is_err()) {
          ZUL_LOG_WARN(wuk::transport::log_target(span_.get()), "Cannot retrieve TCP socket metrics: {}", m.error().display());
          return rt::ready();
        }
        m.value().feed_into(tracker_);
        sample_->reset(rt::Clock::now() + periods_.sample);
        continue;
      }
      if (report_->poll(cx).ready()) {
        report();
        report_->reset(rt::Clock::now() + periods_.report);
        continue;
      }
      return rt::pending;
    }
  }

 private:
  void report() {
    ZUL_LOG_INFO(wuk::transport::log_target(span_.get()), "{}", tracker_.report());
  }

  std::shared_ptr<const net::TcpRetrieverSocketMetrics> metrics_;
  rt::Task<transport::StreamError> closed_;
  std::shared_ptr<transport::Span> span_;
  MetricsMonitorPeriods periods_;
  std::optional<rt::Sleep> sample_;
  std::optional<rt::Sleep> report_;
  transport::MetricsTracker tracker_;
};

}  // namespace

rt::Task<void> monitor_metrics(std::shared_ptr<const net::TcpRetrieverSocketMetrics> metrics,
                               rt::Task<transport::StreamError> closed, std::shared_ptr<transport::Span> span,
                               MetricsMonitorPeriods periods) {
  log::Span inner = span ? span->inner() : log::Span();
  return rt::into_task(
      worker::Instrumented(MonitorMetrics(std::move(metrics), std::move(closed), std::move(span), periods), inner));
}

void spawn_monitor_metrics(std::shared_ptr<const net::TcpRetrieverSocketMetrics> metrics,
                           rt::Task<transport::StreamError> closed, std::shared_ptr<transport::Span> span,
                           MetricsMonitorPeriods periods) {
  rt::spawn(monitor_metrics(std::move(metrics), std::move(closed), std::move(span), periods)).detach();
}

}  // namespace wuk::websocket
