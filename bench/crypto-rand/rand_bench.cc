// RAND_bytes for 16 and 32 bytes (items per second = calls per second) beside
// OpenSSL 3.0's RAND_bytes in the same run, single- and multi-threaded, and
// the TLS 1.3 HKDF-Expand-Label (SHA-256, "key", 16 bytes) beside OpenSSL's
// TLS13-KDF. The our/OpenSSL ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <quzlc/kdf.h>
#include <quzlc/rand.h>
#include <stdio.h>

#include <map>
#include <string>

#include "openssl_reference.h"

namespace {

// Produces the items_per_second counter that RatioReporter reads; a benchmark that does not call
// this gets no ratio.
void record(benchmark::State &state) { state.SetItemsProcessed(state.iterations()); }

void BM_RandBytes(benchmark::State &state) {
  uint8_t buf[64];
  // Comes from the Arg values below, 16 or 32; any larger length added there has to stay within
  // the 64 bytes of buf.
  const size_t len = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    RAND_bytes(buf, len);
    benchmark::DoNotOptimize(buf);
  }
  record(state);
}

void BM_OpenSslRandBytes(benchmark::State &state) {
  uint8_t buf[64];
  const size_t len = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (!openssl_reference::rand_bytes(buf, len)) state.SkipWithError("OpenSSL RAND_bytes failed");
    benchmark::DoNotOptimize(buf);
  }
  record(state);
}

// The input secret of both expand-label benchmarks. Its 32 bytes are the output length of SHA-256.
const uint8_t kSecret[32] = {0xb6, 0x7b, 0x7d, 0x69, 0x0c, 0xc1, 0x6c, 0x4e, 0x75, 0xe5, 0x42,
                             0x13, 0xcb, 0x2d, 0x37, 0xb4, 0xe9, 0xc9, 0x12, 0xbc, 0xde, 0xd9,
                             0x10, 0x5d, 0x42, 0xbe, 0xfd, 0x59, 0xd3, 0x91, 0xad, 0x38};

void BM_HkdfExpandLabel(benchmark::State &state) {
  uint8_t key[16];
  for (auto _ : state) {
    // Secret, label, empty context and 16-byte output are the same as on the OpenSSL side, so the
    // two rates describe the same derivation.
    if (!CRYPTO_tls13_hkdf_expand_label(key, sizeof(key), EVP_sha256(), kSecret, sizeof(kSecret),
                                        reinterpret_cast<const uint8_t *>("key"), 3, nullptr, 0)) {
      state.SkipWithError("expand-label failed");
    }
    benchmark::DoNotOptimize(key);
  }
  record(state);
}

void BM_OpenSslHkdfExpandLabel(benchmark::State &state) {
  uint8_t key[16];
  for (auto _ : state) {
    if (!openssl_reference::tls13_expand_label(key, sizeof(key), kSecret, sizeof(kSecret))) {
      state.SkipWithError("OpenSSL TLS13-KDF failed");
    }
    benchmark::DoNotOptimize(key);
  }
  record(state);
}

BENCHMARK(BM_RandBytes)->Arg(16)->Arg(32)->Threads(1)->Threads(4);
// Arguments and thread counts become part of the benchmark names, so both lines must list the same
// ones for the reporter to find its pairs.
BENCHMARK(BM_OpenSslRandBytes)->Arg(16)->Arg(32)->Threads(1)->Threads(4);
BENCHMARK(BM_HkdfExpandLabel);
BENCHMARK(BM_OpenSslHkdfExpandLabel);

// Prints our/OpenSSL rate ratios from the reporter's results.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called several times during a run; the rates are gathered in the map and the results passed
  // on, so the usual console table still appears. If a name comes twice, the later rate replaces
  // the earlier one.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The base class finishes its table first, then the ratios follow.
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nour / OpenSSL (calls per second):\n");
    for (const auto &[name, rate] : rates_) {
      if (name.rfind("BM_OpenSsl", 0) == 0) continue;
      // Derives the partner's name by dropping the leading BM_ and adding the OpenSSL prefix:
      // BM_RandBytes/16/threads:4 becomes BM_OpenSslRandBytes/16/threads:4.
      std::string other = "BM_OpenSsl" + name.substr(3);
      auto it = rates_.find(other);
      // The partner is absent when a filter left it out; such a line is passed over, as is a rate
      // of zero, by which nothing can be divided.
      if (it != rates_.end() && it->second > 0) {
        printf("  %-40s %8.2fx  (%.3g vs %.3g calls/s)\n", name.c_str(), rate / it->second, rate, it->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
