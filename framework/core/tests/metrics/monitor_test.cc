/*
 * Drives the resource monitor with scripted process statistics and searches the EMF text it
 * produces for the expected numbers. The fake sampler advances its own time by one second per
 * call, so the sampling test calls sample_values directly and needs no waiting. A second test
 * reads the real statistics of the running process, and a third runs the GLib main loop to show
 * that a released monitor takes no more samples.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <fmt/format.h>
#include <unistd.h>

#include "metrics/observer.h"
#include "metrics/recorder.h"
#include "metrics/resource_monitor/monitor.h"

namespace zul::metrics {
namespace {

using namespace std::chrono_literals;

// A process that keeps two processors busy on an eight-processor machine.
class FakeSampler : public ProcessSampler {
 public:
  // The counter belongs to the test, which can still read it after the sampler has been moved into
  // the monitor and destroyed with it.
  explicit FakeSampler(int *calls) : calls_(calls) {}
  ProcessStats process_stats() override {
    ProcessStats s;
    // The call number is also the time in seconds. Each step adds 1.5 s of user and 0.5 s of
    // system time, which is 2 s of processor time per second, or two busy processors.
    int n = (*calls_)++;
    s.virtual_size = 1000 + n;
    s.resident_size = 500 + n;
    s.thread_count = 4;
    s.timestamp = MonoInstant{} + std::chrono::seconds(n);
    s.user_time = std::chrono::milliseconds(1500 * n);
    s.system_time = std::chrono::milliseconds(500 * n);
    return s;
  }
  unsigned online_cpus() override { return 8; }

 private:
  int *calls_;
};

class Sink : public ByteSink {
 public:
  bool write(std::string_view piece, std::string &) override {
    text += piece;
    return true;
  }
  std::string text;
};

TEST(ResourceMonitor, SamplesEverySecondAndUtilisationEveryFifth) {
  auto rec = JsonMetricsRecorder::Builder(OutputFormat::EMF, nullptr).build();
  // Routes what the monitor records on this thread to rec, whose reports are inspected below.
  LocalRecorderGuard guard(*rec);
  int calls = 0;
  SystemResourceMonitorInner monitor("viewer", std::string("s1"), std::make_unique<FakeSampler>(&calls));
  EXPECT_EQ(calls, 1);  // the statistics at creation
  for (int i = 0; i < 4; ++i) monitor.sample_values();
  Sink sink;
  rec->write_report(sink);
  EXPECT_EQ(sink.text.find("process_cpu_utilization\""), std::string::npos) << sink.text;
  EXPECT_NE(sink.text.find("\"process_thread_count\":4.0"), std::string::npos);
  EXPECT_NE(sink.text.find("\"process\":\"viewer\",\"session\":\"s1\""), std::string::npos);
  EXPECT_NE(sink.text.find(fmt::format("\"process_identifier\":{}.0", getpid())), std::string::npos);
  // The total is in nanoseconds: the fourth sample has n = 4, so 6 s user plus 2 s system gives
  // 8000000000.
  EXPECT_NE(sink.text.find("\"process_cpu_utilization_total\":8000000000.0"), std::string::npos);  // 4 x 2 s
  sink.text.clear();
  monitor.sample_values();  // the fifth: (2 s busy per second) / 8 processors
  rec->write_report(sink);
  EXPECT_NE(sink.text.find("\"process_cpu_utilization_max\":25.0"), std::string::npos) << sink.text;
  // The creation call used n = 0, so the fifth sample has n = 5 and a virtual size of 1000 + 5.
  EXPECT_NE(sink.text.find("\"process_virtual_memory_max\":1005.0"), std::string::npos);
}

TEST(ResourceMonitor, ProcReadsThisProcess) {
  auto cpu = os::cpu_stats();
  auto mem = os::mem_stats();
  auto threads = os::thread_count();
  ASSERT_TRUE(cpu.is_ok()) << cpu.error();
  ASSERT_TRUE(mem.is_ok()) << mem.error();
  ASSERT_TRUE(threads.is_ok()) << threads.error();
  EXPECT_GT(mem.value().virtual_size, mem.value().resident_size);
  EXPECT_GT(mem.value().resident_size, 0u);
  EXPECT_GE(threads.value(), 1u);
  EXPECT_EQ(format_memory_size(1048576), "1.0\u00a0MiB (1048576 bytes)");
}

TEST(ResourceMonitor, StopsSamplingOnceReleased) {
  auto rec = JsonMetricsRecorder::Builder(OutputFormat::EMF, nullptr).build();
  LocalRecorderGuard guard(*rec);
  int calls = 0;
  auto monitor = start_system_resource_monitor("viewer", std::nullopt, std::make_unique<FakeSampler>(&calls));
  monitor.reset();
  // Let the one-second timer fire: it finds the monitor gone and removes
  // itself, so nothing is sampled.
  GMainContext *ctx = g_main_context_default();
  bool waited = false;
  // 1500 ms leaves the one-second timer time to fire before the wait ends.
  GSource *wait = g_timeout_source_new(1500);
  g_source_set_callback(
      wait, [](gpointer flag) { *static_cast<bool *>(flag) = true; return G_SOURCE_REMOVE; }, &waited, nullptr);
  g_source_attach(wait, ctx);
  // The context holds its own reference once the source is attached, so the local one can go.
  g_source_unref(wait);
  while (!waited) g_main_context_iteration(ctx, TRUE);
  // The one call is the reading taken at creation.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zul::metrics
