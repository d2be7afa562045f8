// Ours and a peer timed in one loop of one process: each iteration of the
// benchmark times one call of each, the order swapped every iteration, so
// both see the same load, frequency and cache state. The counters give the
// medians, p50 and p99 per call of both, their rates and the ratio of the
// medians (above 1: ours faster), the figures `scripts/bench` reads from a
// paired row.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace zul_bench {

// The q-quantile (0..1) of a non-empty list, nearest rank.
inline double quantile_of(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs ours() and peer() once per iteration, interleaved; `units` is what one
// call handles (bytes, frames), reported per second as "ours_per_s" and
// "peer_per_s". Either callable returns false to stop with an error.
template <class Ours, class Peer>
void run_paired(benchmark::State &state, double units, Ours ours, Peer peer) {
  using clock = std::chrono::steady_clock;
  std::vector<double> a, b;
  bool ours_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool mine = (k == 0) == ours_first;
      const auto t0 = clock::now();
      const bool ok = mine ? ours() : peer();
      const double s = std::chrono::duration<double>(clock::now() - t0).count();
      if (!ok) {
        state.SkipWithError(mine ? "ours failed" : "peer failed");
        return;
      }
      (mine ? a : b).push_back(s);
    }
    ours_first = !ours_first;
  }
  if (a.empty()) return;
  const double ma = quantile_of(a, 0.5), mb = quantile_of(b, 0.5);
  state.counters["ratio"] = mb / ma;
  state.counters["ours_per_s"] = units / ma;
  state.counters["peer_per_s"] = units / mb;
  state.counters["ours_p50_us"] = ma * 1e6;
  state.counters["peer_p50_us"] = mb * 1e6;
  state.counters["ours_p99_us"] = quantile_of(a, 0.99) * 1e6;
  state.counters["peer_p99_us"] = quantile_of(b, 0.99) * 1e6;
}

}  // namespace zul_bench
