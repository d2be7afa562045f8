// ML-DSA-65 key generation, signing and verification on the AVX2 and the
// portable backend (chosen through the capability vector). Signing time
// depends on the number of rejected attempts, so the signing benchmark
// signs a different message each call and reports the median and the 99th
// percentile of the single calls beside the mean.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <quzlc/mldsa.h>

#include "core/cpucap.h"

namespace {

// Switches the process-wide capability vector for the lifetime of one object: the constructor
// saves all four words, the destructor writes them back. A benchmark keeps it as a local, so the
// next benchmark starts from the real processor state again. Objects must not overlap across
// threads, since the vector is global.
class Backend {
 public:
  explicit Backend(bool avx2) {
    memcpy(saved_, ZIDUVUD_ia32cap_P, sizeof(saved_));
    // Clears bit 5 of word 2, the AVX2 bit. With avx2 true nothing is changed, so the library
    // picks its backend by what the processor reports.
    if (!avx2) ZIDUVUD_ia32cap_P[2] &= ~0x20u;
  }
  ~Backend() { memcpy(ZIDUVUD_ia32cap_P, saved_, sizeof(saved_)); }

 private:
  uint32_t saved_[4];
};

// Has to run before a Backend is created, while the vector still holds the processor's own bits.
// The portable variant passes on every processor.
bool usable(benchmark::State &state, bool avx2) {
  if (avx2 && !quzlc::cpu_has_avx2()) {
    state.SkipWithError("processor without AVX2");
    return false;
  }
  return true;
}

struct Keys {
  std::vector<uint8_t> pk = std::vector<uint8_t>(MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(MLDSA65_PRIVATE_KEY_BYTES);
  // The member initialisers size both buffers before this body runs. The fixed seed gives the same
  // key pair in every run, so results stay comparable.
  Keys() {
    uint8_t seed[32] = {1, 2, 3};
    ml_dsa_65_keypair_internal(pk.data(), sk.data(), seed);
  }
};

void BM_Mldsa65Keygen(benchmark::State &state, bool avx2) {
  if (!usable(state, avx2)) return;
  Backend b(avx2);
  std::vector<uint8_t> pk(MLDSA65_PUBLIC_KEY_BYTES), sk(MLDSA65_PRIVATE_KEY_BYTES);
  uint8_t seed[32] = {};
  for (auto _ : state) {
    // The byte wraps, so the loop cycles through 256 different seeds, starting with 1.
    seed[0]++;
    ml_dsa_65_keypair_internal(pk.data(), sk.data(), seed);
    benchmark::DoNotOptimize(pk.data());
  }
}

void BM_Mldsa65Sign(benchmark::State &state, bool avx2) {
  if (!usable(state, avx2)) return;
  Backend b(avx2);
  Keys k;
  std::vector<uint8_t> sig(MLDSA65_SIGNATURE_BYTES);
  uint8_t msg[32] = {};
  const uint8_t rnd[32] = {};
  // The prefix hashed before the message in FIPS 204: a zero byte for plain signing, then a
  // context length of 0.
  const uint8_t pre[2] = {0, 0};
  std::vector<double> us;
  uint32_t counter = 0;
  for (auto _ : state) {
    // Only the first four bytes of the message change; with rnd fixed, the message alone decides
    // how many attempts a signature takes.
    memcpy(msg, &counter, sizeof(counter));
    counter++;
    size_t len = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ml_dsa_65_sign_internal(k.sk.data(), sig.data(), &len, msg, sizeof(msg), pre, sizeof(pre), rnd);
    const auto t1 = std::chrono::steady_clock::now();
    // The append lies outside t0 to t1, so it adds to the benchmark's mean but not to the single
    // samples.
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::DoNotOptimize(sig.data());
  }
  std::sort(us.begin(), us.end());
  // Without samples both indexes would read past the end. With 200 samples the median is us[100],
  // the upper of the two middle values, and the 99th percentile is us[198].
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

void BM_Mldsa65Verify(benchmark::State &state, bool avx2) {
  if (!usable(state, avx2)) return;
  Backend b(avx2);
  Keys k;
  std::vector<uint8_t> sig(MLDSA65_SIGNATURE_BYTES);
  const uint8_t msg[32] = {7};
  size_t len = 0;
  // Signed once outside the loop, so only verification is timed. The empty context must be the
  // same in both calls, because it is part of what is signed.
  ml_dsa_65_sign(k.sk.data(), sig.data(), &len, msg, sizeof(msg), nullptr, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ml_dsa_65_verify(k.pk.data(), sig.data(), len, msg, sizeof(msg), nullptr, 0));
  }
}

BENCHMARK_CAPTURE(BM_Mldsa65Keygen, avx2, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Mldsa65Keygen, portable, false)->Unit(benchmark::kMicrosecond);
// Two seconds at least, so that the 99th percentile rests on more single calls.
BENCHMARK_CAPTURE(BM_Mldsa65Sign, avx2, true)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Mldsa65Sign, portable, false)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Mldsa65Verify, avx2, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Mldsa65Verify, portable, false)->Unit(benchmark::kMicrosecond);

}  // namespace

// Weak: the ML-KEM benchmarks of the same program bring the same main.
__attribute__((weak)) int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
