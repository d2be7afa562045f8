// Fixed-against-random timing of the IFMA kernels: the dual product with
// secret operands (the powers of the base) and the table lookup with secret
// indices (the exponent's windows), 10^6 interleaved samples a class,
// Welch's |t| under 4.5. Disabled by default (noisy on a shared machine);
// run with --gtest_also_run_disabled_tests --gtest_filter='*Timing*'.
#include <random>
#include <vector>

#include "bn_test_util.h"
#include "timing.h"
#include "bn/kernels/rsaz_ifma.h"

using namespace bn_test;

namespace {

constexpr size_t kIfmaTimingSamples = 1000000;

TEST(IfmaTiming, DISABLED_DualProductOperandsAndLookupIndices) {
  if (const std::string miss = quzlc_test::missing_ifma(); !miss.empty()) GTEST_SKIP() << miss;
  std::mt19937_64 rng(4);
  const uint64_t mask = (uint64_t{1} << 52) - 1;
  // Two moduli below 2^1040 with their top digits set, odd.
  std::vector<uint64_t> m(40);
  for (auto &d : m) d = rng() & mask;
  m[0] |= 1;
  m[20] |= 1;
  m[19] |= uint64_t{1} << 51;
  m[39] |= uint64_t{1} << 51;
  uint64_t k0[2];
  for (int h = 0; h < 2; h++) {
    // -m^-1 mod 2^64 by Newton's iteration.
    uint64_t inv = 1, m0 = m[20 * h];
    for (int i = 0; i < 6; i++) inv *= 2 - m0 * inv;
    k0[h] = 0 - inv;
  }
  // Operands of both classes from one array (class 0: copies of one fixed
  // pair), copied into the same buffers.
  std::vector<uint64_t> a(40), b(40), r(40), pool(2 * 1024 * 40);
  for (size_t i = 0; i < pool.size(); i++) pool[i] = i < 1024 * 40 ? (m[i % 40] >> 2) & mask : rng() & (mask >> 1);
  auto prepare = [&](int cls, size_t i) {
    memcpy(a.data(), pool.data() + 40 * (cls * 1024 + i % 1024), 320);
    memcpy(b.data(), pool.data() + 40 * (cls * 1024 + (i * 7 + 3) % 1024), 320);
  };
  auto run = [&] { rsaz_amm52x20_x2_ifma256(r.data(), a.data(), b.data(), m.data(), k0); };
  auto res = quzlc_test::welch_fixed_vs_random(kIfmaTimingSamples, prepare, run);
  printf("IFMA x2 product, 2 x 20 digits: t = %.2f (means %.1f / %.1f cycles)\n", res.t, res.mean0, res.mean1);
  EXPECT_LT(fabs(res.t), 4.5);

  std::vector<uint64_t> table(32 * 40), out(40);
  for (size_t i = 0; i < table.size(); i++) table[i] = rng();
  // Indices of both classes from one small pool drawn beforehand (drawing
  // them between samples refills the generator's state now and then, which
  // slowed the random class's next lookup by itself).
  std::vector<int> idx_pool(2 * 2 * 1024);
  for (size_t i = 0; i < idx_pool.size(); i++) idx_pool[i] = i < 2 * 1024 ? 5 : (int)(rng() % 32);
  int i1 = 0, i2 = 0;
  auto prepare_lookup = [&](int cls, size_t i) {
    i1 = idx_pool[2 * (cls * 1024 + i % 1024)];
    i2 = idx_pool[2 * (cls * 1024 + i % 1024) + 1];
  };
  auto run_lookup = [&] { extract_multiplier_2x20_win5(out.data(), table.data(), i1, i2); };
  res = quzlc_test::welch_fixed_vs_random(kIfmaTimingSamples, prepare_lookup, run_lookup);
  printf("IFMA table lookup, 2 x 20 digits: t = %.2f (means %.1f / %.1f cycles)\n", res.t, res.mean0, res.mean1);
  EXPECT_LT(fabs(res.t), 4.5);

  // The lookup the exponentiation uses, in the pair layout.
  auto run_pair_lookup = [&] { quzlc::rsaz_pair_lookup(out.data(), table.data(), i1, i2, 20); };
  res = quzlc_test::welch_fixed_vs_random(kIfmaTimingSamples, prepare_lookup, run_pair_lookup);
  printf("IFMA pair-layout lookup, 2 x 20 digits: t = %.2f (means %.1f / %.1f cycles)\n", res.t, res.mean0,
         res.mean1);
  EXPECT_LT(fabs(res.t), 4.5);
}

}  // namespace
