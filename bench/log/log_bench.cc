// The per-record costs of logging: the filter (every record of the process),
// escaping of untrusted names, and the file line format.
#include <benchmark/benchmark.h>

#include "log/filter.h"
#include "log/logger.h"
#include "log/sanitize.h"

namespace {

using zul::log::Level;
using zul::log::LogFilter;

void BM_FilterDefaultOnly(benchmark::State &state) {
  // Parsed once outside the loop, so only the lookup is timed: a Debug record against a default of
  // info.
  const LogFilter filter = LogFilter::from_str("info").value();
  for (auto _ : state) benchmark::DoNotOptimize(filter.filter(Level::Debug, "ZUL:display"));
}
BENCHMARK(BM_FilterDefaultOnly);

void BM_FilterWithMap(benchmark::State &state) {
  // The same query as above with four per-target entries added, so the difference between the two
  // results is what the entries cost.
  const LogFilter filter = LogFilter::from_str("info,display@debug,client@trace,h2@warn,GLib-GIO@debug").value();
  for (auto _ : state) benchmark::DoNotOptimize(filter.filter(Level::Debug, "ZUL:display"));
}
BENCHMARK(BM_FilterWithMap);

void BM_LogEscape(benchmark::State &state) {
  // 222 bytes with a single control character, so the scan over plain text dominates.
  const std::string name = "Wireless Controller \x01 " + std::string(200, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(zul::log::log_escape(name));
}
BENCHMARK(BM_LogEscape);

void BM_FormatFileLine(benchmark::State &state) {
  // Time and ids are fixed arguments, so reading the clock is not measured.
  for (auto _ : state)
    benchmark::DoNotOptimize(zul::log::format_file_line(1741064767000123, 4242, 73012, Level::Info, "[s1]::",
                                                        "ZUL:display", "Connected to the server"));
}
BENCHMARK(BM_FormatFileLine);

}  // namespace

BENCHMARK_MAIN();
