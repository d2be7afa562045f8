// Statistics deliveries through the session's observations: each snapshot
// set on an observable is delivered on the main loop by a property
// observation into the window's metrics (what the dashboard's charts draw),
// one at a time as the client reports them. The goal: 1,000 deliveries
// within 16 ms (one frame at 60 Hz). Medians and the 99th percentile of
// the repetitions.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/observe_property.hpp"
#include "model/metrics.hpp"
#include "platform/main_loop.hpp"

namespace {

using namespace zul::viewer;

constexpr int kStatisticsDeliveries = 1000;

struct StatisticsSource {
  struct Snapshot {
    ConnectionStats stats;
    std::uint64_t serial = 0;
    bool operator==(const Snapshot &other) const { return serial == other.serial; }
  };
  Observable<Snapshot> statistics;
};

double statistics_p99(const std::vector<double> &values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto index = static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted.empty() ? 0 : sorted[std::min(index, sorted.size() - 1)];
}

void BM_StatisticsDeliveries(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  {
    GlibMainLoop loop(context);
    auto metrics = Metrics::create(loop);
    auto source = std::make_shared<StatisticsSource>();
    std::uint64_t delivered = 0;
    auto token = observe_property<StatisticsSource, StatisticsSource::Snapshot>(
        source, [](StatisticsSource &s) -> const Observable<StatisticsSource::Snapshot> & { return s.statistics; },
        false,
        [&](const StatisticsSource::Snapshot &s) {
          metrics->update(s.stats);
          ++delivered;
        },
        loop);
    std::uint64_t serial = 0;
    for (auto _ : state) {
      const std::uint64_t goal = delivered + kStatisticsDeliveries;
      for (int i = 0; i < kStatisticsDeliveries; ++i) {
        ++serial;
        source->statistics.set({{30, 12, serial * 1000, 0}, serial});
        while (g_main_context_iteration(context, FALSE)) {
        }
      }
      if (delivered != goal) state.SkipWithError("a delivery was lost");
    }
    token->cancel();
  }
  g_main_context_unref(context);
}
BENCHMARK(BM_StatisticsDeliveries)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(30)
    ->ComputeStatistics("p99", statistics_p99)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
