// Every AVX2 kernel against the portable code on random and extreme inputs.
// NTT-domain results are compared after converting the native order back
// (and as residues modulo q where FIPS 204 allows a difference).
#include <random>

#include "mldsa/internal.h"
#include "test_util.h"

using namespace quzlc::mldsa;
using namespace mldsa_test;

namespace {

// gtest builds a new fixture for each test, so rng restarts from the same seed and a test's inputs
// do not depend on which tests ran before it.
class MldsaKernels : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so no AVX2 instruction is reached on a
  // processor without them.
  void SetUp() override {
    if (!has_avx2_hw()) GTEST_SKIP() << "processor without AVX2";
  }
  std::mt19937 rng{12345};
  // Random, all q - 1, all -(q - 1), alternating extremes, zero.
  std::vector<mld_poly> inputs(int32_t bound) {
    // Returns 54 polynomials, 50 random and 4 fixed, always in this order. Two lists can therefore
    // be paired by index so that their extremes meet.
    std::vector<mld_poly> v;
    std::uniform_int_distribution<int32_t> d(-(bound - 1), bound - 1);
    for (int r = 0; r < 50; r++) {
      mld_poly p;
      for (auto &c : p.coeffs) c = d(rng);
      v.push_back(p);
    }
    mld_poly p;
    for (auto &c : p.coeffs) c = bound - 1;
    v.push_back(p);
    for (auto &c : p.coeffs) c = -(bound - 1);
    v.push_back(p);
    for (int i = 0; i < MLD_N; i++) p.coeffs[i] = (i & 1) ? bound - 1 : -(bound - 1);
    v.push_back(p);
    v.push_back(mld_poly{});
    return v;
  }
};

int64_t kernels_mod_q(int64_t a) {
  a %= MLD_Q;
  return a < 0 ? a + MLD_Q : a;
}

TEST_F(MldsaKernels, ForwardTransformIsPortableInNativeOrder) {
  for (mld_poly a : inputs(MLD_Q)) {
    mld_poly p = a, v = a;
    ntt_portable(p.coeffs);
    // The kernel leaves its output in its own slot order, so only the size bound can be checked
    // before the unpacking step below.
    mldsa_ntt_avx2_asm(v.coeffs, mldsa_qdata);
    for (int i = 0; i < MLD_N; i++) ASSERT_LT(std::abs(v.coeffs[i]), 9 * MLD_Q);
    mldsa_nttunpack_avx2_asm(v.coeffs);
    ASSERT_EQ(0, memcmp(p.coeffs, v.coeffs, sizeof(p.coeffs)));
    // Unpacking twice more must change nothing: the permutation is its own inverse. The inverse
    // test relies on this when it uses the same routine to go from portable to native order.
    mldsa_nttunpack_avx2_asm(v.coeffs);
    mldsa_nttunpack_avx2_asm(v.coeffs);
    ASSERT_EQ(0, memcmp(p.coeffs, v.coeffs, sizeof(p.coeffs)));
  }
}

TEST_F(MldsaKernels, InverseTransformMatchesPortable) {
  for (mld_poly a : inputs(MLD_Q)) {
    mld_poly p = a, v = a;
    invntt_tomont_portable(p.coeffs);
    mldsa_nttunpack_avx2_asm(v.coeffs);  // the same slots in native order
    mldsa_invntt_avx2_asm(v.coeffs, mldsa_qdata);
    for (int i = 0; i < MLD_N; i++) {
      // Both versions may pick different representatives of a residue, so the size is checked
      // first and then equality modulo q.
      ASSERT_LT(std::abs(v.coeffs[i]), MLD_Q);
      ASSERT_EQ(kernels_mod_q(p.coeffs[i]), kernels_mod_q(v.coeffs[i])) << i;
    }
    // Round trip: congruent to 2^32 a.
    mld_poly w = a;
    mldsa_ntt_avx2_asm(w.coeffs, mldsa_qdata);
    // The forward output can reach almost 9q, so it is brought below q before the inverse
    // transform, whose inputs in this test are all that small.
    for (auto &c : w.coeffs) c = reduce32(c);
    mldsa_invntt_avx2_asm(w.coeffs, mldsa_qdata);
    for (int i = 0; i < MLD_N; i++)
      ASSERT_EQ(kernels_mod_q(int64_t{a.coeffs[i]} * ((int64_t{1} << 32) % MLD_Q)), kernels_mod_q(w.coeffs[i]));
  }
}

TEST_F(MldsaKernels, ProductsAreBitIdentical) {
  const auto as = inputs(MLD_Q);
  // The second factor covers the range of an unreduced forward transform. By index, all q - 1
  // meets all 9q - 1, and the negative and alternating extremes meet likewise.
  const auto bs = inputs(9 * MLD_Q);
  for (size_t r = 0; r < as.size(); r++) {
    mld_poly p = as[r], v = as[r];
    pointwise_portable(p.coeffs, bs[r].coeffs);
    mldsa_pointwise_avx2_asm(v.coeffs, bs[r].coeffs, mldsa_qdata);
    ASSERT_EQ(0, memcmp(p.coeffs, v.coeffs, sizeof(p.coeffs)));
  }
  mld_poly one, mont;
  for (int i = 0; i < MLD_N; i++) {
    one.coeffs[i] = 1;
    mont.coeffs[i] = 4193792;  // 2^32 mod q
  }
  // The product divides by 2^32, so 1 times 2^32 mod q must give exactly 1, not just a value
  // congruent to it.
  mldsa_pointwise_avx2_asm(one.coeffs, mont.coeffs, mldsa_qdata);
  for (int32_t c : one.coeffs) ASSERT_EQ(1, c);
  // Matrix rows in [0, q) against vectors below 9q.
  std::uniform_int_distribution<int32_t> row(0, MLD_Q - 1), vec(-9 * MLD_Q + 1, 9 * MLD_Q - 1);
  for (int l : {4, 5, 7}) {
    for (int round = 0; round < 20; round++) {
      mld_poly u[7], v[7], wp, wv;
      for (int j = 0; j < l; j++)
        for (int i = 0; i < MLD_N; i++) {
          // Round 0 puts each factor at its positive limit, which gives the largest sum; round 1
          // puts v at its negative limit against random rows. Even with seven terms, 7 * 9q =
          // 527966271 is below 2^31, so the sum stays within the range of one Montgomery
          // reduction.
          u[j].coeffs[i] = round == 0 ? MLD_Q - 1 : row(rng);
          v[j].coeffs[i] = round == 0 ? 9 * MLD_Q - 1 : round == 1 ? -9 * MLD_Q + 1 : vec(rng);
        }
      pointwise_acc_portable(wp.coeffs, u, v, l);
      if (l == 4) mldsa_pointwise_acc_l4_avx2_asm(wv.coeffs, u[0].coeffs, v[0].coeffs, mldsa_qdata);
      if (l == 5) mldsa_pointwise_acc_l5_avx2_asm(wv.coeffs, u[0].coeffs, v[0].coeffs, mldsa_qdata);
      if (l == 7) mldsa_pointwise_acc_l7_avx2_asm(wv.coeffs, u[0].coeffs, v[0].coeffs, mldsa_qdata);
      ASSERT_EQ(0, memcmp(wp.coeffs, wv.coeffs, sizeof(wp.coeffs))) << "L " << l;
    }
  }
}

TEST_F(MldsaKernels, CaddqAndNorm) {
  for (mld_poly a : inputs(MLD_Q)) {
    mld_poly p = a, v = a;
    caddq_portable(p.coeffs);
    mldsa_poly_caddq_avx2_asm(v.coeffs);
    ASSERT_EQ(0, memcmp(p.coeffs, v.coeffs, sizeof(p.coeffs)));
    for (int32_t bound : {1, 2, 78, 95232, 261888, 524092, MLD_Q}) {
      // The results are encoded differently: the portable code returns an all-ones mask and the
      // kernel returns 1. Each is turned into a bool before the comparison.
      ASSERT_EQ(chknorm_portable(a.coeffs, bound) != 0, mldsa_poly_chknorm_avx2_asm(a.coeffs, bound) == 1);
    }
  }
  mld_poly p = {};
  EXPECT_EQ(0u, mldsa_poly_chknorm_avx2_asm(p.coeffs, 1));
  p.coeffs[17] = 99;
  EXPECT_EQ(0u, mldsa_poly_chknorm_avx2_asm(p.coeffs, 100));
  // The last coefficient, so the final vector must be part of the result.
  p.coeffs[255] = -100;
  EXPECT_EQ(1u, mldsa_poly_chknorm_avx2_asm(p.coeffs, 100));
  // Any address.
  alignas(32) int32_t raw[MLD_N + 1] = {};
  raw[MLD_N] = 5;
  // raw + 1 lies 4 bytes past a 32-byte boundary, so a load that demands alignment would fault.
  // The 5 is then the last coefficient.
  EXPECT_EQ(1u, mldsa_poly_chknorm_avx2_asm(raw + 1, 5));
}

TEST_F(MldsaKernels, DecomposeAndUseHintEveryResidue) {
  // All of [0, q) in strides covering every residue class of 128.
  for (int div : {32, 88}) {
    for (int32_t start = 0; start < MLD_Q; start += MLD_N * 61) {
      mld_poly a, h;
      for (int i = 0; i < MLD_N; i++) {
        // Consecutive coefficients are 61 apart, also across polynomials; the last polynomial is
        // clamped to q - 1.
        a.coeffs[i] = std::min(start + i * 61, MLD_Q - 1);
        // The hints run 0, 0, 1, 1, so both hint values occur throughout each polynomial. Among
        // the edges below, 261889, 8118528, 95233 and 8285184 get a hint of 1.
        h.coeffs[i] = (i >> 1) & 1;
      }
      if (start == 0) {
        const int32_t edges[] = {0, 261888, 261889, 8118528, 8118529, 95232, 95233, 8285184, 8285185, MLD_Q - 1};
        for (int i = 0; i < 10; i++) a.coeffs[i] = edges[i];
      }
      // Decomposition works in place: p0 and v0 go in as a and come out as the low parts, while p1
      // and v1 receive the high parts. The hint step needs new copies of a for that reason.
      mld_poly p0 = a, p1, v0 = a, v1;
      decompose_portable(div, p1.coeffs, p0.coeffs);
      if (div == 32) mldsa_poly_decompose_32_avx2_asm(v1.coeffs, v0.coeffs);
      else mldsa_poly_decompose_88_avx2_asm(v1.coeffs, v0.coeffs);
      ASSERT_EQ(0, memcmp(p0.coeffs, v0.coeffs, sizeof(p0.coeffs)));
      ASSERT_EQ(0, memcmp(p1.coeffs, v1.coeffs, sizeof(p1.coeffs)));
      mld_poly pu = a, vu = a;
      use_hint_portable(div, pu.coeffs, h.coeffs);
      if (div == 32) mldsa_poly_use_hint_32_avx2_asm(vu.coeffs, h.coeffs);
      else mldsa_poly_use_hint_88_avx2_asm(vu.coeffs, h.coeffs);
      ASSERT_EQ(0, memcmp(pu.coeffs, vu.coeffs, sizeof(pu.coeffs))) << div << " " << start;
    }
  }
}

TEST_F(MldsaKernels, ZUnpacking) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 40; round++) {
    uint8_t buf[640];
    // All zeros and all ones give the two ends of the coefficient range; the other rounds are
    // random.
    for (auto &b : buf) b = round == 0 ? 0 : round == 1 ? 0xFF : static_cast<uint8_t>(byte(rng));
    for (int bits : {17, 19}) {
      // The kernel reads exactly its 576 or 640 bytes: place them at the end
      // of a heap block so that a read past them is caught by the sanitizer.
      const size_t n = bits == 17 ? 576 : 640;
      std::vector<uint8_t> tight(buf, buf + n);
      mld_poly p, v;
      polyz_unpack_portable(bits, p.coeffs, tight.data());
      if (bits == 17) mldsa_polyz_unpack_17_avx2_asm(v.coeffs, tight.data());
      else mldsa_polyz_unpack_19_avx2_asm(v.coeffs, tight.data());
      ASSERT_EQ(0, memcmp(p.coeffs, v.coeffs, sizeof(p.coeffs))) << bits;
    }
  }
}

// Rejection samplers: same count and coefficients; nothing written past
// r[255] (a guard zone follows the polynomial).
TEST_F(MldsaKernels, RejectionSamplers) {
  // The guard directly follows r[255], so a full-width vector store that starts near the end would
  // change it.
  struct Guarded {
    int32_t r[MLD_N];
    int32_t guard[16];
  };
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; round++) {
    uint8_t buf[840];
    for (auto &b : buf) b = static_cast<uint8_t>(byte(rng));
    if (round == 0) memset(buf, 0, sizeof(buf));
    if (round == 1) memset(buf, 0xFF, sizeof(buf));
    if (round == 2) {
      // Three 0xFF bytes give 8388607 after the top bit is dropped, which is not below q. Only the
      // candidate at bytes 300 to 302 is kept, with the value 5.
      memset(buf, 0xFF, sizeof(buf));
      buf[300] = 5;
      buf[301] = 0;
      buf[302] = 0;
    }
    if (round == 3) {  // mostly rejected candidates: the scalar tail runs
      // One candidate in ten is 0x00FFFF = 65535 and is kept; the others are 0x7FFFFF and are
      // rejected. That leaves 28 coefficients from 280 candidates.
      for (int i = 0; i < 840; i += 3) buf[i + 2] = (i % 30) ? 0x7F : 0x00, buf[i] = 0xFF, buf[i + 1] = 0xFF;
    }
    {
      Guarded p{}, v{};
      for (auto &g : v.guard) g = 0x5A5A5A5A;
      const uint32_t cp = rej_uniform_portable(p.r, 0, buf, 840);
      const uint32_t cv = mldsa_rej_uniform_avx2_asm(v.r, buf, &mldsa_mld_rej_uniform_table[0][0]);
      ASSERT_EQ(cp, cv) << round;
      // Only the counted coefficients are compared; slots of r past the count may differ.
      ASSERT_EQ(0, memcmp(p.r, v.r, cp * sizeof(int32_t)));
      for (int32_t g : v.guard) {
        ASSERT_EQ(0x5A5A5A5A, g);
      }
      if (round == 0) {
        EXPECT_EQ(256u, cv);
      }
      if (round == 1) {
        EXPECT_EQ(0u, cv);
      }
      if (round == 2) {
        EXPECT_EQ(1u, cv);
        EXPECT_EQ(5, v.r[0]);
      }
    }
    for (int eta : {2, 4}) {
      // Eta 4 keeps 9 of 16 nibble values where eta 2 keeps 15, so it gets twice the input: 544
      // nibbles instead of 272.
      const size_t n = eta == 2 ? 136 : 272;
      Guarded p{}, v{};
      for (auto &g : v.guard) g = 0x5A5A5A5A;
      const uint32_t cp = rej_eta_portable(eta, p.r, 0, buf, n);
      const uint32_t cv = eta == 2 ? mldsa_rej_uniform_eta2_avx2_asm(v.r, buf, &mldsa_mld_rej_uniform_table[0][0])
                                   : mldsa_rej_uniform_eta4_avx2_asm(v.r, buf, &mldsa_mld_rej_uniform_table[0][0]);
      ASSERT_EQ(cp, cv) << "eta " << eta << " round " << round;
      ASSERT_EQ(0, memcmp(p.r, v.r, cp * sizeof(int32_t)));
      for (int32_t g : v.guard) {
        ASSERT_EQ(0x5A5A5A5A, g);
      }
      // Every nibble is 15 here, which both values of eta reject.
      if (round == 1) {
        EXPECT_EQ(0u, cv);
      }
    }
  }
  uint8_t e0[272] = {0xE0};
  // All bytes after the first are rejected, so the counts below come from the first byte alone:
  // 0xE0 gives 2 and then -2 for eta 2, and 0x98 gives only -4 for eta 4. The 272 bytes are enough
  // for either kernel.
  memset(e0 + 1, 0xFF, sizeof(e0) - 1);
  int32_t r[MLD_N];
  EXPECT_EQ(2u, mldsa_rej_uniform_eta2_avx2_asm(r, e0, &mldsa_mld_rej_uniform_table[0][0]));
  EXPECT_EQ(2, r[0]);
  EXPECT_EQ(-2, r[1]);
  e0[0] = 0x98;
  EXPECT_EQ(1u, mldsa_rej_uniform_eta4_avx2_asm(r, e0, &mldsa_mld_rej_uniform_table[0][0]));
  EXPECT_EQ(-4, r[0]);
}

}  // namespace
