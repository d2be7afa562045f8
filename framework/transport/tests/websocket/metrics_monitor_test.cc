// The TCP metrics monitor with short periods and a scripted source of
// samples: periodic and final reports, a failed sample, the closed signal
// winning over a due sample; and a live stream's socket read through TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "websocket/metrics_monitor.h"

namespace wuk::websocket {
namespace {

using namespace std::chrono_literals;

class ScriptedMetrics final : public net::TcpRetrieverSocketMetrics {
 public:
  explicit ScriptedMetrics(bool fail) : fail_(fail) {}
  Result<net::TcpSocketMetrics, net::IoError> retrieve_tcp_socket_metrics() const override {
    ++calls;
    if (fail_) return err(net::IoError(net::IoErrorKind::NotConnected, "Transport endpoint is not connected"));
    net::TcpSocketMetrics m;
    m.smoothed_rtt_ms = 2;
    m.cwnd = 14480;
    m.mss = 1448;
    m.bytes_sent = 100 * calls;
    m.bytes_received = 50 * calls;
    return m;
  }
  mutable std::atomic<int> calls{0};

 private:
  bool fail_;
};

// The events of the monitor whose span's name is `name`. The capture sees
// every event of the process, and a stream of an earlier test may still be
// closing, its own monitor writing its final report.
class Captured {
 public:
  explicit Captured(std::string name) : marker_("name=" + std::move(name)) {
    transport::set_log_capture([this](const transport::LogRecord &r) {
      if (r.span.find(marker_) == std::string::npos) return;
      std::lock_guard g(m_);
      lines_.push_back({r.level, r.message, r.span});
    });
  }
  ~Captured() { transport::set_log_capture({}); }
  int reports() {
    std::lock_guard g(m_);
    int n = 0;
    for (auto &l : lines_) n += l.message.starts_with("Report(");
    return n;
  }
  std::vector<transport::LogRecord> lines() {
    std::lock_guard g(m_);
    std::vector<transport::LogRecord> out;
    for (auto &l : lines_) out.push_back({l.level, transport::LOG_TARGET, l.message, l.span});
    return out;
  }

 private:
  struct Line {
    transport::LogLevel level;
    std::string message;
    std::string span;
  };
  const std::string marker_;
  std::mutex m_;
  std::vector<Line> lines_;
};

// A stream's span as the monitor is given one, named for one test.
std::shared_ptr<transport::Span> stream_span(const std::string &name) {
  auto span = transport::Span::create("WebSocketStream", {"id", "name"});
  span->record("id", "7");
  span->record("name", name);
  return span;
}

rt::Task<transport::StreamError> closed_when(rt::OneshotReceiver<int> rx) {
  (void)co_await std::move(rx);
  co_return transport::StreamError::interrupted("closed");
}

rt::Task<void> sleep_for(rt::Duration d) { co_await rt::Sleep(rt::Clock::now() + d); }

// Runs the monitor for `life`, then sets the closed signal and waits for
// the monitor's end.
void run_monitor(std::shared_ptr<ScriptedMetrics> m, rt::Duration life, MetricsMonitorPeriods p,
                 const std::string &name) {
  auto [tx, rx] = rt::oneshot<int>();
  auto span = stream_span(name);
  auto handle = rt::runtime().spawn(monitor_metrics(m, closed_when(std::move(rx)), span, p));
  rt::runtime().block_on(sleep_for(life));
  tx.send(1);
  rt::runtime().block_on(std::move(handle));
}

TEST(MetricsMonitor, PeriodicReportsThenAFinalOne) {
  Captured logs("periodic");
  auto m = std::make_shared<ScriptedMetrics>(false);
  // Two periodic reports (about 100 ms apart), then the close and the final
  // one. The close waits for the second report rather than for a fixed
  // time, so a loaded machine delaying the timers cannot change the count.
  auto [tx, rx] = rt::oneshot<int>();
  auto handle =
      rt::runtime().spawn(monitor_metrics(m, closed_when(std::move(rx)), stream_span("periodic"), {20ms, 100ms}));
  const auto give_up = rt::Clock::now() + 10s;
  while (logs.reports() < 2 && rt::Clock::now() < give_up) rt::runtime().block_on(sleep_for(1ms));
  ASSERT_EQ(logs.reports(), 2);
  tx.send(1);
  rt::runtime().block_on(std::move(handle));
  EXPECT_EQ(logs.reports(), 3);
  EXPECT_GE(m->calls, 3);  // samples between the reports, then the final one
  for (auto &l : logs.lines()) {
    EXPECT_EQ(l.level, transport::LogLevel::Info);
    EXPECT_NE(l.span.find("WebSocketStream"), std::string::npos) << l.span;
    EXPECT_NE(l.span.find("id=7"), std::string::npos) << l.span;
  }
  // The first report has no elapsed time; each shows the five metrics.
  auto first = logs.lines().front().message;
  EXPECT_TRUE(first.starts_with("Report(\xCE\x94t=N/A | srtt=2.00 [ms]")) << first;
  for (const char *metric : {"srtt=", "cwnd=", "mss=", "bytes_sent=", "bytes_recv="})
    EXPECT_NE(first.find(metric), std::string::npos) << first;
}

TEST(MetricsMonitor, ClosedWithinTheFirstSampleReportsOnce) {
  Captured logs("closed-at-once");
  auto m = std::make_shared<ScriptedMetrics>(false);
  run_monitor(m, 10ms, {1s, 30s}, "closed-at-once");
  EXPECT_EQ(m->calls, 1);  // the final sample only
  EXPECT_EQ(logs.reports(), 1);
}

TEST(MetricsMonitor, FailedSampleWarnsOnceAndNeverReports) {
  Captured logs("failing");
  auto m = std::make_shared<ScriptedMetrics>(true);
  run_monitor(m, 100ms, {10ms, 30ms}, "failing");
  EXPECT_EQ(m->calls, 1);
  EXPECT_EQ(logs.reports(), 0);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, transport::LogLevel::Warn);
  EXPECT_EQ(lines[0].message, "Cannot retrieve TCP socket metrics: Transport endpoint is not connected");
}

TEST(MetricsMonitor, ClosedSignalWinsOverADueSample) {
  Captured logs("due-sample");
  auto m = std::make_shared<ScriptedMetrics>(false);
  auto [tx, rx] = rt::oneshot<int>();
  tx.send(1);  // closed before the first poll, with a sample due at once
  rt::runtime().block_on(monitor_metrics(m, closed_when(std::move(rx)), stream_span("due-sample"), {0ms, 0ms}));
  EXPECT_EQ(m->calls, 1);
  EXPECT_EQ(logs.reports(), 1);
}

}  // namespace
}  // namespace wuk::websocket
