// Throughput of SHA-256, SHA-512, SHA3-256 and SHAKE128 at 64 B, 1 KiB and
// 16 KiB for each block routine variant, beside OpenSSL in the same run; the
// our/OpenSSL ratio of every pair is printed at the end. The "paired/" rows
// time ours and OpenSSL call by call in one loop (SHA-512 and SHA-384,
// SHA3-256 and SHAKE128).
#include <benchmark/benchmark.h>
#include <quzlc/evp_md.h>
#include <quzlc/keccak.h>
#include <quzlc/sha.h>
#include <stdio.h>
#include <string.h>

#include <cpuid.h>
#include <map>
#include <string>
#include <vector>

#include "common/paired_samples.h"
#include "core/cpucap.h"
#include "openssl_reference.h"

namespace {

// Bit positions inside the four-word capability vector. Which word a bit belongs in shows in the
// register_all tables: kIntel goes in word 0, kSsse3 and kAvx in word 1, the rest in word 2. The
// word 2 bits sit where CPUID leaf 7 reports them in EBX, so kSha is the bit 29 that has_sha
// tests.
constexpr uint32_t kIntel = 1u << 30, kSsse3 = 1u << 9, kAvx = 1u << 28, kAvx2 = 1u << 5, kBmi2 = 1u << 8, kBmi1 = 1u << 3,
                   kSha = 1u << 29, kAvx512vl = 1u << 31;

// One block routine choice: the capability words to install and a test of whether this processor
// can run it. The benchmarks take it by value because the tables in register_all are gone by the
// time they run; name points at a string literal, so a copy stays valid.
struct Variant {
  const char *name;
  uint32_t cap[4];
  bool (*usable)();
};

// Asks CPUID directly. __get_cpuid_count returns 0 when leaf 7 does not exist, and the && then
// keeps the unfilled b from being read.
bool has_sha() {
  unsigned a, b, c, d;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
}
bool has_avx2() { return quzlc::cpucap_bit(2, 5) || __builtin_cpu_supports("avx2"); }
bool has_avx() { return __builtin_cpu_supports("avx"); }
bool has_ssse3() { return __builtin_cpu_supports("ssse3"); }
bool has_bmi1_bmi2() { return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"); }
bool has_avx2_bmi2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"); }
// GCC's test of AVX512VL also checks that the system saves the zmm state.
bool has_avx512vl_bmi2() { return has_avx2_bmi2() && __builtin_cpu_supports("avx512vl"); }
bool always() { return true; }

// Sets the capability vector while one benchmark runs.
class CapScope {
 public:
  // Saves the current vector before overwriting it, so that the destructor can put it back. The
  // vector is global to the process, so it also changes for code hashing on other threads. The
  // size is taken from saved_ because cap, as a parameter, is a pointer: sizeof(cap) would give 8,
  // not 16.
  explicit CapScope(const uint32_t cap[4]) {
    memcpy(saved_, ZIDUVUD_ia32cap_P, sizeof(saved_));
    memcpy(ZIDUVUD_ia32cap_P, cap, sizeof(saved_));
  }
  ~CapScope() { memcpy(ZIDUVUD_ia32cap_P, saved_, sizeof(saved_)); }

 private:
  uint32_t saved_[4];
};

// Message buffer shared by the benchmarks, filled on the first call. 16384 bytes is the largest
// size registered; a larger Arg would read past the end. The bytes are i * 131 modulo 256 (0, 131,
// 6, 137), and since 131 is odd the pattern repeats only after 256 bytes.
std::vector<uint8_t> &input() {
  static std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(16384);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 131);
    return b;
  }();
  return buf;
}

// One digest of ours (the one-shot function of the algorithm).
void our_digest(openssl_reference::Algo algo, const uint8_t *data, size_t len, uint8_t *out) {
  // out must hold 64 bytes for SHA-512; SHA-384 writes 48 and the others 32. SHAKE128 is given the
  // same 32 that reference() and paired_digest() ask of OpenSSL.
  switch (algo) {
    case openssl_reference::Algo::kSha256:
      SHA256(data, len, out);
      break;
    case openssl_reference::Algo::kSha384:
      SHA384(data, len, out);
      break;
    case openssl_reference::Algo::kSha512:
      SHA512(data, len, out);
      break;
    case openssl_reference::Algo::kSha3_256:
      SHA3_256(data, len, out);
      break;
    case openssl_reference::Algo::kShake128:
      SHAKE128(data, len, out, 32);
      break;
  }
}

void ours(benchmark::State &state, const Variant v, openssl_reference::Algo algo) {
  // Has to come before CapScope: a mask that names instructions the processor lacks could send the
  // library into code that faults.
  if (!v.usable()) {
    state.SkipWithError("variant not supported by this processor");
    return;
  }
  CapScope scope(v.cap);
  const size_t len = static_cast<size_t>(state.range(0));
  const uint8_t *data = input().data();
  uint8_t out[64];
  for (auto _ : state) {
    our_digest(algo, data, len, out);
    benchmark::DoNotOptimize(out);
  }
  // Creates the bytes_per_second counter that RatioReporter reads; without it the row would drop
  // out of the ratio table.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// SHA-256 through the EVP layer. There is no CapScope, so the library chooses its routine from its
// own capability vector.
void ours_evp(benchmark::State &state) {
  const size_t len = static_cast<size_t>(state.range(0));
  uint8_t out[64];
  for (auto _ : state) {
    EVP_Digest(input().data(), len, out, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void shake128_x4(benchmark::State &state, const Variant v) {
  if (!v.usable()) {
    state.SkipWithError("variant not supported by this processor");
    return;
  }
  CapScope scope(v.cap);
  const size_t len = static_cast<size_t>(state.range(0));
  const uint8_t *d = input().data();
  // 168 bytes is the SHAKE128 rate, (1600 - 2 * 128) / 8, so the one block squeezed below fills
  // each lane's buffer exactly.
  uint8_t out[4][168];
  for (auto _ : state) {
    KECCAK1600_CONTEXT_x4 ctx;
    SHAKE128_Init_x4(&ctx);
    SHAKE128_Absorb_once_x4(&ctx, d, d, d, d, len);
    SHAKE128_Squeezeblocks_x4(out[0], out[1], out[2], out[3], &ctx, 1);
    benchmark::DoNotOptimize(out);
  }
  // Four messages are hashed per iteration: a size of 1024 counts as 4096 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(4 * len));
}

void reference(benchmark::State &state, openssl_reference::Algo algo) {
  const size_t len = static_cast<size_t>(state.range(0));
  uint8_t out[64];
  for (auto _ : state) {
    if (!openssl_reference::digest(algo, input().data(), len, out, 32)) {
      state.SkipWithError("OpenSSL digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// Ours (one variant) and OpenSSL's EVP_Digest of the same algorithm timed
// in one loop, call by call. OpenSSL's own routine is whatever its
// capability mask leaves it (OPENSSL_ia32cap is read when the library
// loads, so the mask comes from the environment).
void paired_digest(benchmark::State &state, const Variant v, openssl_reference::Algo algo) {
  if (!v.usable()) {
    state.SkipWithError("variant not supported by this processor");
    return;
  }
  CapScope scope(v.cap);
  const size_t len = static_cast<size_t>(state.range(0));
  // digest() uses this length for SHAKE128 only, where 32 equals what our_digest squeezes; the
  // other algorithms write their fixed size whatever is passed.
  const size_t out_len = algo == openssl_reference::Algo::kSha384 ? 48
                         : algo == openssl_reference::Algo::kSha512 ? 64 : 32;
  const uint8_t *data = input().data();
  uint8_t out[64];
  zul_bench::run_paired(
      state, static_cast<double>(len),
      [&] {
        our_digest(algo, data, len, out);
        benchmark::DoNotOptimize(out);
        return true;
      },
      [&] {
        const bool ok = openssl_reference::digest(algo, data, len, out, out_len);
        benchmark::DoNotOptimize(out);
        return ok;
      });
}

// Collects bytes per second of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual, then keeps each rate under the full run name. Runs that ended in an error,
  // such as unsupported variants, are left out; a later run of the same name replaces the earlier
  // value.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  // Rebuilds the name of the OpenSSL row from each of ours. For ours/sha256/hw/1024_median, a is
  // 11 and b is 14, which gives sha256, hw and 1024_median; size is cut to 1024 and the tail
  // _median is added again to find openssl/sha256/1024_median.
  void PrintRatios() const {
    printf("\nour/OpenSSL throughput ratios (above 1: ours faster)\n");
    for (const auto &[name, rate] : rates_) {
      // "ours/<algo>/<variant>/<size>" against "openssl/<algo>/<size>".
      if (name.rfind("ours/", 0) != 0) continue;
      const size_t a = name.find('/', 5), b = name.rfind('/');
      const std::string algo = name.substr(5, a - 5);
      std::string size = name.substr(b + 1);
      // With repetitions only the medians are compared.
      const size_t agg = size.find('_');
      // The underscore is searched for in the size part alone, so the one in sha3_256 does not
      // count.
      if (agg != std::string::npos) {
        if (size.substr(agg) != "_median") continue;
        size = size.substr(0, agg);
      }
      const std::string variant = name.substr(a + 1, b - a - 1);
      auto ref = rates_.find("openssl/" + algo + "/" + size + name.substr(b + 1 + size.size()));
      // An OpenSSL row left out by a filter gives no ratio, and a zero rate is never divided by.
      if (ref == rates_.end() || ref->second <= 0) continue;
      printf("  %-10s %-12s %6s B  %.2f\n", algo.c_str(), variant.c_str(), size.c_str(), rate / ref->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

void register_all() {
  using openssl_reference::Algo;
  const std::vector<Variant> sha256 = {{"hw", {0, kSsse3, kSha, 0}, has_sha},
                                       {"avx", {kIntel, kSsse3 | kAvx, 0, 0}, has_avx},
                                       {"ssse3", {0, kSsse3, 0, 0}, has_ssse3},
                                       {"nohw", {0, 0, 0, 0}, always}};
  // The order matters: the SHA-384 rows below take entries 0 and 1 by index.
  const std::vector<Variant> sha512 = {{"avx512", {0, kSsse3, kAvx2 | kBmi2 | kAvx512vl, 0}, has_avx512vl_bmi2},
                                       {"avx2", {0, kSsse3, kAvx2 | kBmi2, 0}, has_avx2_bmi2},
                                       {"avx", {kIntel, kSsse3 | kAvx, 0, 0}, has_avx},
                                       {"nohw", {0, 0, 0, 0}, always}};
  // Entry 0 must stay bmi, because the paired/shake128/bmi row uses keccak[0] under that fixed
  // label.
  const std::vector<Variant> keccak = {{"bmi", {0, 0, kBmi1 | kBmi2, 0}, has_bmi1_bmi2},
                                       {"portable", {0, 0, 0, 0}, always}};
  const std::vector<Variant> keccak4 = {{"avx2", {0, 0, kAvx2, 0}, has_avx2}, {"nohw", {0, 0, 0, 0}, always}};
  const std::vector<std::pair<const char *, Algo>> algos = {
      {"sha256", Algo::kSha256}, {"sha512", Algo::kSha512}, {"sha3_256", Algo::kSha3_256},
      {"shake128", Algo::kShake128}};
  for (const auto &[name, algo] : algos) {
    std::vector<Variant> vs = algo == Algo::kSha256 ? sha256 : algo == Algo::kSha512 ? sha512 : keccak;
    for (const auto &v : vs) {
      benchmark::RegisterBenchmark((std::string("ours/") + name + "/" + v.name).c_str(), ours, v, algo)
          ->Arg(64)->Arg(1024)->Arg(16384);
    }
    benchmark::RegisterBenchmark((std::string("openssl/") + name).c_str(), reference, algo)
        ->Arg(64)->Arg(1024)->Arg(16384);
  }
  for (const auto &v : sha512) {
    auto *b = benchmark::RegisterBenchmark((std::string("paired/sha512/") + v.name).c_str(), paired_digest, v,
                                           Algo::kSha512);
    // name is a char pointer, so one side becomes a std::string to compare text and not addresses.
    // The 1 KiB size is added for these two variants alone.
    if (v.name == std::string("avx2") || v.name == std::string("avx512")) b->Arg(1024);
    b->Arg(16384)->MinTime(1);
  }
  for (int i : {0, 1})
    benchmark::RegisterBenchmark((std::string("paired/sha384/") + sha512[i].name).c_str(), paired_digest, sha512[i],
                                 Algo::kSha384)
        ->Arg(16384)->MinTime(1);
  for (const auto &v : keccak) {
    benchmark::RegisterBenchmark((std::string("paired/sha3_256/") + v.name).c_str(), paired_digest, v,
                                 Algo::kSha3_256)
        ->Arg(64)->Arg(1024)->Arg(16384)->MinTime(1);
  }
  benchmark::RegisterBenchmark("paired/shake128/bmi", paired_digest, keccak[0], Algo::kShake128)
      ->Arg(16384)->MinTime(1);
  // With evp-digest in the variant position, this row enters the ratio table against
  // openssl/sha256.
  benchmark::RegisterBenchmark("ours/sha256/evp-digest", ours_evp)->Arg(64)->Arg(1024)->Arg(16384);
  // The four-way/ prefix keeps these rows out of the ratio table, which takes names beginning with
  // ours/.
  for (const auto &v : keccak4) {
    benchmark::RegisterBenchmark((std::string("four-way/shake128/") + v.name).c_str(), shake128_x4, v)
        ->Arg(64)->Arg(1024)->Arg(16384);
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // rates_ is filled by ReportRuns during the run, so the table has to come after it.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
