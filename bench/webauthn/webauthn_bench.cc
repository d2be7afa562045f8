// The checks a WebAuthn request passes before its key work (validation,
// which parses the text once into a value, then the text reader) against a
// plain nlohmann parse of the same text, run alternately in one loop so that
// both see the same machine load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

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

void BM_WebauthnRequestVersusPlainParse(benchmark::State &state) {
  const std::string text = webauthn_bench_request();
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, plain{};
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
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / n;
  const double plain_us = std::chrono::duration<double, std::micro>(plain).count() / n;
  state.counters["request_us"] = ours_us;
  state.counters["plain_parse_us"] = plain_us;
  state.counters["ratio"] = ours_us / plain_us;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WebauthnRequestVersusPlainParse);

}  // namespace

BENCHMARK_MAIN();
