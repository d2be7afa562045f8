// Constant-time modular exponentiation, ours beside OpenSSL 3.0's
// BN_mod_exp_mont_consttime and GMP's mpz_powm_sec, with the same operands
// (checked equal first); prints time ratios at the end. Our kernel paths can
// be compared by running with ZIDUVUD_ia32cap (e.g. "~0:~0x80108" for the
// 1024-bit AVX2 kernels, "~0:~0x80128" for the portable ones).
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <quzlc/bn.h>

#include "bn/internal.h"
#include "cpu_raw.h"
#include "openssl_side.h"

namespace {

// Modulus, base and exponent as big-endian bytes, most significant first, the form in which all
// three libraries import them.
struct Operands {
  std::vector<uint8_t> m, a, p;
};

// Deterministic operands: an odd modulus with its top bit set, a base below
// it and a full-width exponent.
Operands make_operands(int bits) {
  // The bytes come from a xorshift generator seeded by the size alone, so equal sizes give equal
  // operands in every benchmark. The seed must not be 0, as the generator would then yield only
  // zeros.
  Operands o;
  size_t len = bits / 8;
  uint64_t s = 0x9E3779B97F4A7C15ull * bits;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint8_t>(s);
  };
  o.m.resize(len);
  o.a.resize(len);
  o.p.resize(len);
  // Each turn draws one byte for each of the three numbers from the same stream, so changing the
  // order changes all operands.
  for (size_t i = 0; i < len; i++) {
    o.m[i] = next();
    o.a[i] = next();
    o.p[i] = next();
  }
  // An odd modulus is required by Montgomery arithmetic. With its top bit set and the base's top
  // bit cleared, the base is always below the modulus, so no reduction is needed first.
  o.m[0] |= 0x80;
  o.m[len - 1] |= 1;
  o.a[0] &= 0x7f;
  o.p[0] |= 0x80;
  return o;
}

void ours(benchmark::State &state) {
  const int bits = static_cast<int>(state.range(0));
  Operands o = make_operands(bits);
  BIGNUM *m = BN_bin2bn(o.m.data(), o.m.size(), nullptr);
  BIGNUM *a = BN_bin2bn(o.a.data(), o.a.size(), nullptr);
  BIGNUM *p = BN_bin2bn(o.p.data(), o.p.size(), nullptr);
  BIGNUM *r = BN_new();
  BN_CTX *ctx = BN_CTX_new();
  // The Montgomery values for m are computed once here, so the loop times the exponentiation
  // alone.
  BN_MONT_CTX *mont = BN_MONT_CTX_new_consttime(m, ctx);
  // Same value as OpenSSL before timing.
  openssl_side::Exp *e = openssl_side::exp_new(o.m.data(), o.a.data(), o.p.data(), o.m.size());
  std::vector<uint8_t> want(o.m.size()), got(o.m.size());
  // Runs both libraries once and compares fixed-width results; the padded form keeps leading
  // zeros, so the vectors can be compared byte for byte. A failing call ends up in the same error
  // as a wrong value.
  if (!BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont) || !openssl_side::exp_run(e) ||
      !openssl_side::exp_result(e, want.data(), want.size()) ||
      !BN_bn2bin_padded(got.data(), got.size(), r) || want != got) {
    // After this the loop below runs no iterations, but control still reaches the frees at the
    // end.
    state.SkipWithError("results differ from OpenSSL");
  }
  openssl_side::exp_free(e);
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont);
    benchmark::DoNotOptimize(r->d);
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  BN_free(m);
  BN_free(a);
  BN_free(p);
  BN_free(r);
}

void openssl(benchmark::State &state) {
  const int bits = static_cast<int>(state.range(0));
  Operands o = make_operands(bits);
  openssl_side::Exp *e = openssl_side::exp_new(o.m.data(), o.a.data(), o.p.data(), o.m.size());
  // Setup stays outside the loop; only the exponentiation is timed.
  for (auto _ : state) benchmark::DoNotOptimize(openssl_side::exp_run(e));
  openssl_side::exp_free(e);
}

void gmp(benchmark::State &state) {
  const int bits = static_cast<int>(state.range(0));
  Operands o = make_operands(bits);
  mpz_t m, a, p, r;
  mpz_inits(m, a, p, r, nullptr);
  // Order 1 with word size 1 means single bytes, most significant first, the same reading as
  // BN_bin2bn.
  mpz_import(m, o.m.size(), 1, 1, 0, 0, o.m.data());
  mpz_import(a, o.a.size(), 1, 1, 0, 0, o.a.data());
  mpz_import(p, o.p.size(), 1, 1, 0, 0, o.p.data());
  for (auto _ : state) {
    // This function needs an odd modulus and an exponent above zero; make_operands forces the bits
    // that ensure both.
    mpz_powm_sec(r, a, p, m);
    benchmark::DoNotOptimize(r);
  }
  mpz_clears(m, a, p, r, nullptr);
}

// The x2 form: two exponentiations of half-width moduli side by side, the
// core of an RSA private-key operation (two 1024-bit halves for RSA-2048).
// "x2ours" takes the AVX-512 IFMA kernels through the test hook (skipped,
// naming what is missing, without IFMA), "x2mulx" is what ships (two MULX
// exponentiations), "x2openssl" is OpenSSL 3.0's BN_mod_exp_mont_consttime_x2
// (its IFMA path where the processor has it).
void x2_ours(benchmark::State &state, bool ifma) {
  const int bits = static_cast<int>(state.range(0));
  // Checked before anything is allocated or the hook is set, so the early return has nothing to
  // undo.
  if (ifma) {
    if (const std::string miss = quzlc_test::missing_ifma(); !miss.empty()) {
      state.SkipWithError(miss.c_str());
      return;
    }
  }
  // The second size is 8 bits larger to get another seed and so other numbers. For 1024 bits it
  // gives 129 bytes, cut to 128 by the resizes below. The cut removes the last byte, and with it
  // the low bit that made the modulus odd, so that bit is set again.
  Operands o1 = make_operands(bits), o2 = make_operands(bits + 8);
  o2.m.resize(o1.m.size());
  o2.a.resize(o1.m.size());
  o2.p.resize(o1.m.size());
  o2.m[0] |= 0x80;
  o2.m.back() |= 1;
  o2.a[0] &= 0x7f;
  BIGNUM *m1 = BN_bin2bn(o1.m.data(), o1.m.size(), nullptr), *m2 = BN_bin2bn(o2.m.data(), o2.m.size(), nullptr);
  BIGNUM *a1 = BN_bin2bn(o1.a.data(), o1.a.size(), nullptr), *a2 = BN_bin2bn(o2.a.data(), o2.a.size(), nullptr);
  BIGNUM *p1 = BN_bin2bn(o1.p.data(), o1.p.size(), nullptr), *p2 = BN_bin2bn(o2.p.data(), o2.p.size(), nullptr);
  BIGNUM *r1 = BN_new(), *r2 = BN_new();
  BN_CTX *ctx = BN_CTX_new();
  BN_MONT_CTX *mont1 = BN_MONT_CTX_new_consttime(m1, ctx), *mont2 = BN_MONT_CTX_new_consttime(m2, ctx);
  // Bases and exponents are brought to the full width of the modulus, 16 words for 1024 bits, 24
  // for 1536 and 32 for 2048, even where their leading words are zero.
  const int words = bits / 64;
  bn_resize_words(a1, words);
  bn_resize_words(a2, words);
  bn_resize_words(p1, words);
  bn_resize_words(p2, words);
  // The hook takes no context, so the choice applies beyond this function; it is switched off
  // again after the loop so that later benchmarks don't inherit it.
  quzlc::bn_force_ifma_for_testing(ifma);
  // Same values as OpenSSL before timing.
  openssl_side::Exp *e1 = openssl_side::exp_new(o1.m.data(), o1.a.data(), o1.p.data(), o1.m.size());
  openssl_side::Exp *e2 = openssl_side::exp_new(o2.m.data(), o2.a.data(), o2.p.data(), o2.m.size());
  std::vector<uint8_t> want(o1.m.size()), got(o1.m.size());
  // want and got serve both halves in turn, so the first comparison must come before the second
  // result overwrites them. The && chain keeps that order.
  bool same = BN_mod_exp_mont_consttime_x2(r1, a1, p1, m1, mont1, r2, a2, p2, m2, mont2, ctx) &&
              openssl_side::exp_run(e1) && openssl_side::exp_result(e1, want.data(), want.size()) &&
              BN_bn2bin_padded(got.data(), got.size(), r1) && want == got && openssl_side::exp_run(e2) &&
              openssl_side::exp_result(e2, want.data(), want.size()) &&
              BN_bn2bin_padded(got.data(), got.size(), r2) && want == got;
  openssl_side::exp_free(e1);
  openssl_side::exp_free(e2);
  if (!same) state.SkipWithError("results differ from OpenSSL");
  for (auto _ : state) {
    BN_mod_exp_mont_consttime_x2(r1, a1, p1, m1, mont1, r2, a2, p2, m2, mont2, ctx);
    benchmark::DoNotOptimize(r1->d);
    benchmark::DoNotOptimize(r2->d);
  }
  quzlc::bn_force_ifma_for_testing(false);
  BN_MONT_CTX_free(mont1);
  BN_MONT_CTX_free(mont2);
  BN_CTX_free(ctx);
  for (BIGNUM *b : {m1, m2, a1, a2, p1, p2, r1, r2}) BN_free(b);
}

void x2_openssl(benchmark::State &state) {
  const int bits = static_cast<int>(state.range(0));
  // Repeats the operand steps of x2_ours; the two must stay alike, or the rows would time
  // different numbers.
  Operands o1 = make_operands(bits), o2 = make_operands(bits + 8);
  o2.m.resize(o1.m.size());
  o2.a.resize(o1.m.size());
  o2.p.resize(o1.m.size());
  o2.m[0] |= 0x80;
  o2.m.back() |= 1;
  o2.a[0] &= 0x7f;
  openssl_side::Exp2 *e = openssl_side::exp2_new(o1.m.data(), o1.a.data(), o1.p.data(), o2.m.data(), o2.a.data(),
                                                 o2.p.data(), o1.m.size());
  for (auto _ : state) benchmark::DoNotOptimize(openssl_side::exp2_run(e));
  openssl_side::exp2_free(e);
}

// Takes the nearest-rank 99th percentile from a sorted copy. Adding 0.999999 before the cast
// rounds up without pushing a whole rank one further: 10 values give 9.9, so rank 10, the largest;
// 200 values give 198, so rank 198 at index 197.
double p99_of(const std::vector<double> &v) {
  if (v.empty()) return 0.0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  size_t i = (size_t)(0.99 * (double)s.size() + 0.999999);
  return s[i == 0 ? 0 : i - 1];
}

// Prints the usual console table and also keeps the time of each row, from which PrintRatios
// builds its tables after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      // A skipped benchmark leaves no entry, and PrintRatios passes over the pairs it would belong
      // to.
      if (r.error_occurred) continue;
      // With repetitions only the medians are compared.
      std::string name = r.benchmark_name();
      // Registered names contain no underscore, so the first one starts an aggregate's suffix:
      // "ours/1024_median" is stored as "ours/1024", while "_mean" or "_p99" rows are dropped.
      // Single repetitions have the plain name and are stored too, until the median, reported
      // after them, replaces them.
      const size_t agg = name.find('_');
      if (agg != std::string::npos) {
        if (name.substr(agg) != "_median") continue;
        name = name.substr(0, agg);
      }
      // Times are in the unit of the row. All rows are registered in microseconds, so the unit
      // cancels in the ratios.
      times_[name] = r.GetAdjustedRealTime();
      cpu_times_[name] = r.GetAdjustedCPUTime();
    }
  }
  // Real-time ratios, and CPU-time ratios beside them: on a shared machine
  // the pinned core is also lent to other processes, which inflates real
  // time but not CPU time.
  void PrintRatios() const {
    printf("\ntime ratios, other/ours (above 1: ours faster)    real   cpu\n");
    for (int bits : {1024, 2048, 4096}) {
      const std::string b = std::to_string(bits);
      auto o = times_.find("ours/" + b);
      // A row may be absent because of a filter or an error; the size is then left out.
      if (o == times_.end()) continue;
      for (const char *other : {"openssl", "gmp"}) {
        const std::string key = std::string(other) + "/" + b;
        auto t = times_.find(key);
        if (t == times_.end()) continue;
        // With 500 microseconds for OpenSSL and 400 for ours this prints 1.25. at() can't fail
        // here, as both maps are filled together under the same names.
        printf("  %4d bits  %-8s %34.2f %5.2f\n", bits, other, t->second / o->second,
               cpu_times_.at(key) / cpu_times_.at("ours/" + b));
      }
    }
    printf("\nx2 pairs (IFMA through the hook), other/ours      real   cpu\n");
    for (int bits : {1024, 1536, 2048}) {
      const std::string b = std::to_string(bits);
      auto o = times_.find("x2ours/" + b);
      // Without IFMA the x2ours rows are skipped, so this table stays empty even if the other x2
      // rows ran.
      if (o == times_.end()) continue;
      for (const char *other : {"x2openssl", "x2mulx"}) {
        const std::string key = std::string(other) + "/" + b;
        auto t = times_.find(key);
        if (t == times_.end()) continue;
        printf("  2 x %4d bits  %-10s %28.2f %5.2f\n", bits, other, t->second / o->second,
               cpu_times_.at(key) / cpu_times_.at("x2ours/" + b));
      }
    }
  }

 private:
  // Both maps have the same keys, such as "gmp/2048"; ReportRuns must keep writing them as a pair.
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
};

}  // namespace

int main(int argc, char **argv) {
  // These names and the sizes are the keys that PrintRatios looks up, so a new name or size must
  // be added there as well.
  for (const char *name : {"ours", "openssl", "gmp"}) {
    auto fn = std::string(name) == "ours" ? ours : std::string(name) == "openssl" ? openssl : gmp;
    benchmark::RegisterBenchmark(name, fn)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(
        benchmark::kMicrosecond);
  }
  // The extra argument becomes the ifma parameter of x2_ours: true forces the IFMA kernels, and
  // false gives the x2mulx rows from the same code.
  benchmark::RegisterBenchmark("x2ours", x2_ours, true)->Arg(1024)->Arg(1536)->Arg(2048)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("p99", p99_of);
  benchmark::RegisterBenchmark("x2mulx", x2_ours, false)->Arg(1024)->Arg(1536)->Arg(2048)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("p99", p99_of);
  benchmark::RegisterBenchmark("x2openssl", x2_openssl)->Arg(1024)->Arg(1536)->Arg(2048)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("p99", p99_of);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
