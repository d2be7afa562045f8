// The checks a WebAuthn request passes before its key work (one parse,
// validation, the text reader) against a plain nlohmann parse of the same
// text, run alternately in one loop so that both see the same machine load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/webauthn_responses.h"

namespace {

// The request, its keys sorted (as a generic value writes them) or in the
// order a browser's script builds them (the tree is then read in value form
// for the checks).
template <class Json>
std::string webauthn_bench_request() {
  Json allow = Json::array();
  for (int i = 0; i < 1000; ++i) {
    Json cred = Json::object();
    cred["type"] = "public-key";
    cred["id"] = "Y3JlZGVudGlhbC1pZC0" + std::to_string(i);
    cred["transports"] = {"usb", "nfc"};
    allow.push_back(std::move(cred));
  }
  Json extensions = Json::object();
  extensions["remoteDesktopClientOverride"] = {{"origin", "https://example.test"}};
  extensions["large"] = std::string(10 * 1024, 'x');
  Json inner = Json::object();
  inner["rpId"] = "example.test";
  inner["challenge"] = "Y2hhbGxlbmdl";
  inner["allowCredentials"] = std::move(allow);
  inner["extensions"] = std::move(extensions);
  Json request = Json::object();
  request["requestId"] = 1;
  request["operation"] = "get";
  request["request"] = std::move(inner);
  return request.dump();
}

// The q-quantile of the samples, in microseconds.
double webauthn_bench_quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

template <class Json>
void BM_WebauthnRequestVersusPlainParse(benchmark::State &state) {
  const std::string text = webauthn_bench_request<Json>();
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, plain{};
  std::vector<double> ours_samples, plain_samples;
  bool ours_first = true;
  for (auto _ : state) {
    // Each goes first every other time (the one that follows finds the text
    // in the cache the first left).
    clock::duration ours_time{}, plain_time{};
    bool refused = false;
    for (int turn = 0; turn < 2; ++turn) {
      auto t0 = clock::now();
      if ((turn == 0) == ours_first) {
        auto prepared = zul::features::webauthn::prepare_request(text, 0, "bench");
        ours_time = clock::now() - t0;
        refused = !prepared;
      } else {
        auto parsed = nlohmann::json::parse(text);
        plain_time = clock::now() - t0;
        benchmark::DoNotOptimize(parsed);
      }
    }
    ours_first = !ours_first;
    if (refused) state.SkipWithError("request refused");
    ours += ours_time;
    plain += plain_time;
    ours_samples.push_back(std::chrono::duration<double, std::micro>(ours_time).count());
    plain_samples.push_back(std::chrono::duration<double, std::micro>(plain_time).count());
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
BENCHMARK_TEMPLATE(BM_WebauthnRequestVersusPlainParse, nlohmann::json)->Name("BM_WebauthnRequestVersusPlainParse");
BENCHMARK_TEMPLATE(BM_WebauthnRequestVersusPlainParse, nlohmann::ordered_json)
    ->Name("BM_WebauthnRequestVersusPlainParse/document_order");

}  // namespace

BENCHMARK_MAIN();
