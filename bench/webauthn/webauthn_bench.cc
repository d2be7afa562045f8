// The checks a WebAuthn request passes before its key work (validation,
// which parses the text once into a value, then the text reader) against a
// plain nlohmann parse of the same text, run alternately in one loop so that
// both see the same machine load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/webauthn_responses.h"

namespace {

std::string webauthn_bench_request() {
  nlohmann::json allow = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    allow.push_back({{"id", "Y3JlZGVudGlhbC1pZC0" + std::to_string(i)},
                     {"transports", {"usb", "nfc"}},
                     {"type", "public-key"}});
  }
  nlohmann::json extensions = {{"remoteDesktopClientOverride", {{"origin", "https://example.test"}}}};
  extensions["large"] = std::string(10 * 1024, 'x');
  nlohmann::json request = {{"operation", "get"},
                            {"requestId", 1},
                            {"request",
                             {{"challenge", "Y2hhbGxlbmdl"},
                              {"rpId", "example.test"},
                              {"allowCredentials", allow},
                              {"extensions", extensions}}}};
  return request.dump();
}

// The q-quantile of the samples, in microseconds.
double webauthn_bench_quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

void BM_WebauthnRequestVersusPlainParse(benchmark::State &state) {
  const std::string text = webauthn_bench_request();
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, plain{};
  std::vector<double> ours_samples, plain_samples;
  for (auto _ : state) {
    auto t0 = clock::now();
    auto prepared = zul::features::webauthn::prepare_request(text, 0, "bench");
    auto t1 = clock::now();
    auto parsed = nlohmann::json::parse(text);
    auto t2 = clock::now();
    if (!prepared) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(parsed);
    ours += t1 - t0;
    plain += t2 - t1;
    ours_samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    plain_samples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / n;
  const double plain_us = std::chrono::duration<double, std::micro>(plain).count() / n;
  state.counters["request_us"] = ours_us;
  state.counters["plain_parse_us"] = plain_us;
  state.counters["ratio"] = ours_us / plain_us;
  const double ours_median = webauthn_bench_quantile(ours_samples, 0.5);
  const double plain_median = webauthn_bench_quantile(plain_samples, 0.5);
  state.counters["request_median_us"] = ours_median;
  state.counters["request_p99_us"] = webauthn_bench_quantile(ours_samples, 0.99);
  state.counters["plain_median_us"] = plain_median;
  state.counters["plain_p99_us"] = webauthn_bench_quantile(plain_samples, 0.99);
  state.counters["median_ratio"] = plain_median > 0 ? ours_median / plain_median : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WebauthnRequestVersusPlainParse);

}  // namespace

BENCHMARK_MAIN();
