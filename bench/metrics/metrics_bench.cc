// Recording cost on the frame path: one counter increment or histogram record
// through the handles the framework hands out, from one and eight threads
// sharing the same metric.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "metrics/observer.h"
#include "metrics/recorder.h"

namespace zul::metrics {
namespace {

const schema::Schema &bench_schema() {
  static const schema::Schema s = schema::parse_toml(schema::builtin_schema_text()).value();
  return s;
}

std::vector<std::shared_ptr<JsonMetricsRecorder>> &fanout_reporters() {
  static std::vector<std::shared_ptr<JsonMetricsRecorder>> r{
      JsonMetricsRecorder::Builder(OutputFormat::ZulJson, &bench_schema()).build(),
      JsonMetricsRecorder::Builder(OutputFormat::EMF, &bench_schema()).build()};
  return r;
}

// The recorders the framework installs: observer, own JSON and EMF.
std::shared_ptr<Recorder> full_fanout() {
  static std::shared_ptr<Recorder> r = [] {
    auto [obs, observer_recorder] = ObserverBuilder().schema(bench_schema()).build();
    static Observer keep = obs;
    std::vector<std::shared_ptr<Recorder>> members{observer_recorder, fanout_reporters()[0], fanout_reporters()[1]};
    return std::shared_ptr<Recorder>(std::make_shared<FanoutRecorder>(std::move(members)));
  }();
  return r;
}


std::shared_ptr<Recorder> single(OutputFormat format) {
  static auto json = std::shared_ptr<Recorder>(JsonMetricsRecorder::Builder(OutputFormat::ZulJson, &bench_schema()).build());
  static auto emf = std::shared_ptr<Recorder>(JsonMetricsRecorder::Builder(OutputFormat::EMF, &bench_schema()).build());
  return format == OutputFormat::EMF ? emf : json;
}

const Key kCounterKey("total_frames", {{"channel", "display"}, {"display", "0"}});
const Key kHistogramKey("render_frame_time", {{"connection", "1"}, {"channel", "display"}});
const Key kObservedKey("frame_latency", {{"connection", "1"}, {"channel", "display"}});

template <class Make>
void counter_bench(benchmark::State &state, Make make) {
  static Counter c;
  if (state.thread_index() == 0) c = make()->register_counter(kCounterKey, {});
  for (auto _ : state) c.increment(1);
  state.SetItemsProcessed(state.iterations());
}

// Reports take the samples out of the histogram buckets while code records,
// as the report timers do; without that the buckets would grow without bound
// and the run would measure memory growth instead of recording. The drain
// here only empties the buckets (a report's statistics are not part of the
// recording cost).
std::mutex g_drain_mutex;
std::vector<std::function<void()>> g_drains;

void add_drain(const Histogram &h) {
  auto fn = h.fn();
  std::function<void()> drain;
  if (auto *a = dynamic_cast<AtomicHistogram *>(fn.get())) drain = [fn, a] { a->samples.take(); };
  if (auto *t = dynamic_cast<HistogramWithTimestamp *>(fn.get())) drain = [fn, t] { t->samples.take(); };
  if (!drain) return;
  std::lock_guard lock(g_drain_mutex);
  g_drains.push_back(std::move(drain));
}

void drain_reports() {
  std::lock_guard lock(g_drain_mutex);
  for (auto &d : g_drains) d();
}

template <class Make>
void histogram_bench(benchmark::State &state, Make make, const Key &key) {
  static Histogram h;
  if (state.thread_index() == 0) {
    h = make()->register_histogram(key, {});
    add_drain(h);
    // Through the fan-out the reporters' storage is reached by registering the
    // same key with them.
    for (auto &r : fanout_reporters()) add_drain(r->register_histogram(key, {}));
  }
  double v = 1.0;
  for (auto _ : state) {
    h.record(v);
    v += 0.5;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CounterIncrement_Emf(benchmark::State &s) { counter_bench(s, [] { return single(OutputFormat::EMF); }); }
void BM_CounterIncrement_ZulJson(benchmark::State &s) { counter_bench(s, [] { return single(OutputFormat::ZulJson); }); }
void BM_CounterIncrement_AllRecorders(benchmark::State &s) { counter_bench(s, full_fanout); }
void BM_HistogramRecord_Emf(benchmark::State &s) {
  histogram_bench(s, [] { return single(OutputFormat::EMF); }, kHistogramKey);
}
void BM_HistogramRecord_ZulJson(benchmark::State &s) {
  histogram_bench(s, [] { return single(OutputFormat::ZulJson); }, kHistogramKey);
}
void BM_HistogramRecord_AllRecorders(benchmark::State &s) { histogram_bench(s, full_fanout, kObservedKey); }
void BM_HistogramRecord_ObserverOnly(benchmark::State &s) {
  static auto obs = ObserverBuilder().schema(bench_schema()).build().second;
  histogram_bench(s, [] { return std::shared_ptr<Recorder>(obs); }, kObservedKey);
}

BENCHMARK(BM_CounterIncrement_Emf)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterIncrement_ZulJson)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterIncrement_AllRecorders)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HistogramRecord_Emf)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HistogramRecord_ZulJson)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HistogramRecord_AllRecorders)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HistogramRecord_ObserverOnly)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zul::metrics

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::atomic<bool> done{false};
  std::thread reporter([&done] {
    while (!done.load()) {
      zul::metrics::drain_reports();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  benchmark::RunSpecifiedBenchmarks();
  done = true;
  reporter.join();
  benchmark::Shutdown();
  return 0;
}
