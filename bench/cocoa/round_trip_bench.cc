// Command round trip main thread -> SDK thread -> main thread through a
// connection's queue and dispatcher (an extensions query, answered at once
// on the SDK thread), timed from the post to the answer's main-queue job.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <wuk/runtime/main_context.h>
#include <zul/cocoa/sdk.hpp>

using namespace zul::cocoa;
using BenchClock = std::chrono::steady_clock;

namespace {

struct RoundTripRig {
  // A private context, so that only pump_until runs the main-queue jobs, on the benchmark's own
  // thread.
  GMainContext *main = g_main_context_new();
  std::unique_ptr<ZulCocoaProxy> proxy = std::make_unique<ZulCocoaProxy>();
  std::shared_ptr<Connection> connection;
  ZulClient *client = nullptr;

  RoundTripRig() {
    g_main_context_push_thread_default(main);
    set_main_queue_context(main);
    std::promise<void> ready;
    // Client and connection are created on the SDK context's thread; the promise is captured by
    // reference, so the constructor must not return before the job has run.
    wuk::rt::invoke_on(proxy->sdk.context(), [this, &ready] {
      zul::session::ClientSettings settings;
      settings.name = "bench";
      settings.host = "localhost";
      client = zul::session::client_new(settings);
      connection = std::make_shared<Connection>(Connection::create(client, {}, {}, {0, 0, 0, 0}));
      ready.set_value();
    });
    // After this wait both client and connection are set and may be read from this thread.
    ready.get_future().wait();
  }
  // Undoes the constructor: the connection goes before the client it was created on, and the proxy
  // only after the unref has been handed to its context.
  ~RoundTripRig() {
    connection.reset();
    // The pointer is copied into the job, which therefore needs nothing from the rig when it runs.
    wuk::rt::invoke_on(proxy->sdk.context(), [c = client] { g_object_unref(c); });
    proxy.reset();
    // The main queue lets go of the context before the last lines pop and release it.
    set_main_queue_context(nullptr);
    g_main_context_pop_thread_default(main);
    g_main_context_unref(main);
  }

  // Posts one query; its answer records the latency on the main queue.
  void post(std::vector<double> &latencies_us) {
    // Captured by value, so each of many outstanding queries keeps its own start time.
    auto sent = BenchClock::now();
    (void)connection->send_message(message::ExtensionsInfo{[&latencies_us, sent](std::vector<ExtensionInfoRecord>) {
      // The clock is read inside the job, so time spent waiting in the main queue counts too, and
      // the vector is touched on the pumping thread alone.
      dispatch_to_main([&latencies_us, sent] {
        latencies_us.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - sent).count());
      });
    }});
  }
  // Blocks in each iteration until a source is ready, so n must not exceed the number of answers
  // still to come plus those already recorded.
  void pump_until(const std::vector<double> &latencies_us, std::size_t n) {
    while (latencies_us.size() < n) g_main_context_iteration(main, TRUE);
  }
};

void round_trip_report(benchmark::State &state, std::vector<double> latencies_us) {
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  // Five bursts give 50000 samples, so this reads index 49500.
  state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
}

// Only one query is outstanding at a time, so no sample includes waiting behind another.
void BM_RoundTripIdle(benchmark::State &state) {
  RoundTripRig rig;
  std::vector<double> latencies;
  latencies.reserve(100000);
  for (auto _ : state) {
    std::size_t n = latencies.size() + 1;
    rig.post(latencies);
    rig.pump_until(latencies, n);
  }
  round_trip_report(state, std::move(latencies));
}
BENCHMARK(BM_RoundTripIdle)->Unit(benchmark::kMicrosecond);

// All 10000 queries are posted before the main context is pumped, so the latencies include the
// queueing on both ways.
void BM_RoundTripBurst(benchmark::State &state) {
  RoundTripRig rig;
  std::vector<double> all;
  for (auto _ : state) {
    // Answers hold a reference to this vector; pump_until returns only when all 10000 are in, so
    // none outlives it.
    std::vector<double> latencies;
    latencies.reserve(10000);
    for (int i = 0; i < 10000; ++i) rig.post(latencies);
    rig.pump_until(latencies, 10000);
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  round_trip_report(state, std::move(all));
}
BENCHMARK(BM_RoundTripBurst)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
