// The anchor and edge tables of the polynomial arithmetic, rounding,
// sampling and packing (portable code; the kernels are compared with it in
// kernels_test.cc).
#include <stdlib.h>

#include <random>

#include <quzlc/keccak.h>

#include "mldsa/internal.h"
#include "test_util.h"

using namespace quzlc::mldsa;
using namespace mldsa_test;

namespace {

// A 64-bit copy of q, so that remainders and products with it are computed in 64 bits.
constexpr int64_t Q = MLD_Q;

// The remainder operator keeps the sign of its left operand, so a negative remainder gets one q
// added and the result lies in [0, q): -1 becomes q - 1. The tests compare through it wherever
// only the residue is fixed.
int64_t mod_q(int64_t a) {
  a %= Q;
  return a < 0 ? a + Q : a;
}

// Both ends of the distribution are inclusive, so coefficients lie strictly between -bound and
// bound.
mld_poly random_poly(std::mt19937 &rng, int32_t bound) {
  mld_poly p;
  std::uniform_int_distribution<int32_t> d(-(bound - 1), bound - 1);
  for (auto &c : p.coeffs) c = d(rng);
  return p;
}

TEST(MldsaArithmetic, TwiddleAnchors) {
  const struct {
    int k;
    int32_t v;
  } rows[] = {{1, 25847},   {2, -2608894}, {3, -518909}, {4, 237124},    {5, -777960},
              {6, -876248}, {7, 466468},   {8, 1826347}, {16, 2725464},  {32, 2706023},
              {64, -3930395}, {128, 2091667}, {254, -846154}, {255, 1976782}};
  for (const auto &r : rows) EXPECT_EQ(r.v, mld_zetas[r.k]) << r.k;
  EXPECT_EQ(0, mld_zetas[0]);
  // The vector table repeats some roots for the lanes of a register: entry 8 of the scalar table
  // stands at both z[8] and z[11], entry 16 at z[40] and z[41].
  const int32_t *z = mldsa_qdata + MLD_QDATA_ZETAS;
  const int32_t head[] = {-3975713, 25847, -2608894, -518909, 237124, -777960, -876248, 466468};
  for (int i = 0; i < 8; i++) EXPECT_EQ(head[i], z[i]) << i;
  EXPECT_EQ(1826347, z[8]);
  EXPECT_EQ(1826347, z[11]);
  EXPECT_EQ(2725464, z[40]);
  EXPECT_EQ(2725464, z[41]);
  EXPECT_EQ(2706023, z[72]);
  EXPECT_EQ(-3930395, z[104]);
  EXPECT_EQ(-1528703, z[136]);
  EXPECT_EQ(2091667, z[168]);
  EXPECT_EQ(1976782, z[295]);
  // Each QINV entry is its partner times the inverse of q modulo 2^32, kept as a signed 32-bit
  // value. For 25847 that is 25847 * 58728449, which wraps to 1830765815. The scale pair 41978 and
  // -8395782 is related in the same way.
  EXPECT_EQ(-151046689, mldsa_qdata[MLD_QDATA_ZETAS_QINV]);
  EXPECT_EQ(1830765815, mldsa_qdata[MLD_QDATA_ZETAS_QINV + 1]);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(MLD_Q, mldsa_qdata[MLD_QDATA_Q + i]);
    EXPECT_EQ(MLD_QINV, mldsa_qdata[MLD_QDATA_QINV + i]);
    EXPECT_EQ(-8395782, mldsa_qdata[MLD_QDATA_SCALE_QINV + i]);
    EXPECT_EQ(41978, mldsa_qdata[MLD_QDATA_SCALE + i]);
  }
  // A row lists the positions of the set bits of its mask in ascending order, padded with zeros.
  // 0x96 is 1001 0110 in binary, so bits 1, 2, 4 and 7 are set; the full mask 0xFF gives the
  // identity.
  const uint8_t e96[8] = {1, 2, 4, 7, 0, 0, 0, 0}, e05[8] = {0, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(e96, mldsa_mld_rej_uniform_table[0x96], 8));
  EXPECT_EQ(0, memcmp(e05, mldsa_mld_rej_uniform_table[0x05], 8));
  EXPECT_EQ(1, mldsa_mld_rej_uniform_table[0x02][0]);
  for (int i = 0; i < 8; i++) EXPECT_EQ(i, mldsa_mld_rej_uniform_table[0xFF][i]);
}

TEST(MldsaArithmetic, TransformAnchors) {
  int32_t a[MLD_N] = {1};
  ntt_portable(a);
  // The array holds the constant polynomial 1, whose value is 1 at every root, so the order of the
  // output slots does not matter here.
  for (int i = 0; i < MLD_N; i++) ASSERT_EQ(1, mod_q(a[i])) << i;
  int32_t z[MLD_N] = {};
  ntt_portable(z);
  invntt_tomont_portable(z);
  for (int i = 0; i < MLD_N; i++) ASSERT_EQ(0, z[i]);
  // 41978 * x reduces to x * 2^32 / 256.
  for (int64_t x : {int64_t{1}, int64_t{12345}, int64_t{-4190208}}) {
    // Both sides are multiplied by 256, which avoids a modular division in the expected value.
    EXPECT_EQ(mod_q(mod_q(x) * ((int64_t{1} << 32) % Q)), mod_q(int64_t{montgomery_reduce(41978 * x)} * 256));
  }
}

TEST(MldsaArithmetic, InverseOfForwardAndProducts) {
  std::mt19937 rng(7);
  // The inverse transform leaves a factor of 2^32 on its result; r is that factor modulo q. It is
  // 64 bits wide, so a.coeffs[i] * r below cannot overflow.
  const int64_t r = (int64_t{1} << 32) % Q;
  for (int round = 0; round < 20; round++) {
    mld_poly a = random_poly(rng, MLD_Q), b = random_poly(rng, MLD_Q);
    mld_poly x = a;
    ntt_portable(x.coeffs);
    // The bound allows one q for the input and one for each of the eight halvings of 256
    // coefficients.
    for (int i = 0; i < MLD_N; i++) ASSERT_LT(std::abs(x.coeffs[i]), 9 * MLD_Q);
    invntt_tomont_portable(x.coeffs);
    for (int i = 0; i < MLD_N; i++) {
      ASSERT_LT(std::abs(x.coeffs[i]), MLD_Q);
      ASSERT_EQ(mod_q(a.coeffs[i] * r), mod_q(x.coeffs[i]));
    }
    // a * b modulo X^256 + 1 through the transform.
    int64_t want[MLD_N] = {};
    for (int i = 0; i < MLD_N; i++)
      for (int j = 0; j < MLD_N; j++) {
        // Each product is reduced before it is added, so the running sums stay small. Since X^256
        // = -1, a term of degree 256 or more is subtracted 256 places lower: i = 200 and j = 100
        // go to index 44 with a minus sign.
        const int64_t p = mod_q(int64_t{a.coeffs[i]} * b.coeffs[j]);
        if (i + j < MLD_N) want[i + j] = mod_q(want[i + j] + p);
        else want[i + j - MLD_N] = mod_q(want[i + j - MLD_N] - p);
      }
    mld_poly fa = a, fb = b;
    ntt_portable(fa.coeffs);
    ntt_portable(fb.coeffs);
    // Operands below q for the product: reduce the transforms first.
    for (auto &c : fa.coeffs) c = reduce32(c);
    for (auto &c : fb.coeffs) c = reduce32(c);
    // The pointwise product divides by 2^32 and the inverse transform multiplies by it. The
    // factors cancel, so the result is compared with the plain product, without r.
    pointwise_portable(fa.coeffs, fb.coeffs);
    invntt_tomont_portable(fa.coeffs);
    for (int i = 0; i < MLD_N; i++) ASSERT_EQ(want[i], mod_q(fa.coeffs[i])) << i;
  }
}

TEST(MldsaArithmetic, ReductionsAndNormEdges) {
  // The quotient is rounded with a switch at 2^22: 4194303 comes back unchanged, while 4194304
  // loses one q and becomes -4186113.
  EXPECT_EQ((1 << 22) - 1, reduce32((1 << 22) - 1));
  EXPECT_EQ((1 << 22) - MLD_Q, reduce32(1 << 22));
  EXPECT_EQ(0, reduce32(MLD_Q));
  // The largest input to which 2^22 can still be added in 32 bits. Taking off 255 q leaves
  // 6283008, so a reduced value is below q in size but not always below q / 2.
  const int32_t top = 2147483647 - (1 << 22);  // 2^31 - 2^22 - 1
  EXPECT_EQ(top - 255 * MLD_Q, reduce32(top));
  EXPECT_EQ(MLD_Q - 1, caddq(-1));
  EXPECT_EQ(0, caddq(0));
  EXPECT_EQ(MLD_Q - 1, caddq(MLD_Q - 1));
  EXPECT_EQ(1, caddq(-(MLD_Q - 1)));
  mld_poly p = {};
  EXPECT_EQ(0u, chknorm_portable(p.coeffs, 1));
  // The check is "at least the bound": bound - 1 passes and bound fails, with either sign. For
  // bound 1 only zero passes.
  for (int32_t bound : {1, 2, 95232, 130994, 524092}) {
    for (int32_t v : {bound - 1, -(bound - 1), bound, -bound}) {
      p = {};
      p.coeffs[200] = v;
      const uint32_t want = std::abs(v) >= bound ? 0xFFFFFFFFu : 0u;
      EXPECT_EQ(want, chknorm_portable(p.coeffs, bound)) << bound << " " << v;
    }
  }
  mld_poly vec[7] = {};
  // The large coefficient sits in the very last slot of the last polynomial, so a scan that ends
  // early would miss it.
  vec[6].coeffs[255] = 100;
  EXPECT_EQ(0xFFFFFFFFu, polyvec_chknorm(vec, 7, 100));
  EXPECT_EQ(0u, polyvec_chknorm(vec, 7, 101));
}

TEST(MldsaRounding, DecomposeEdges) {
  // With div 32 the step 2 gamma2 is 523776. 261888 is exactly half and stays with a1 = 0; 261889
  // rounds up to a1 = 1 and a0 = 261889 - 523776 = -261887. From 8118529 on, a1 would be 16, which
  // wraps to 0 and lowers a0 by one. With div 88 the step is 190464 and the wrap comes at 44.
  const struct {
    int div;
    int32_t a, a1, a0;
  } rows[] = {{32, 0, 0, 0},         {32, 261888, 0, 261888}, {32, 261889, 1, -261887},
              {32, 8118528, 15, 261888}, {32, 8118529, 0, -261888}, {32, MLD_Q - 1, 0, -1},
              {88, 0, 0, 0},         {88, 95232, 0, 95232},   {88, 95233, 1, -95231},
              {88, 8285184, 43, 95232}, {88, 8285185, 0, -95232}, {88, MLD_Q - 1, 0, -1}};
  for (const auto &r : rows) {
    int32_t a0;
    EXPECT_EQ(r.a1, decompose_one(r.div, &a0, r.a)) << r.div << " " << r.a;
    EXPECT_EQ(r.a0, a0) << r.div << " " << r.a;
  }
  // Against the definition for every a: a = a1 * 2 gamma2 + a0 (mod q).
  for (int div : {32, 88}) {
    const int32_t g2 = (MLD_Q - 1) / div;
    // The stride of 997 samples about 8400 values; the table above holds the exact edges.
    for (int32_t a = 0; a < MLD_Q; a += 997) {
      int32_t a0;
      const int32_t a1 = decompose_one(div, &a0, a);
      int32_t r0 = a % (2 * g2);
      // Centres the remainder in (-g2, g2]; exactly g2 stays positive.
      if (r0 > g2) r0 -= 2 * g2;
      int32_t w1, w0;
      // The multiple of the step is q - 1, which is -1 modulo q, so the high part becomes 0 and
      // the low part takes the -1. For div 32 and a = 8118529, r0 is -261887 and w0 is -261888.
      if (a - r0 == MLD_Q - 1) {
        w1 = 0;
        w0 = r0 - 1;
      } else {
        w1 = (a - r0) / (2 * g2);
        w0 = r0;
      }
      ASSERT_EQ(w1, a1) << a;
      ASSERT_EQ(w0, a0) << a;
    }
  }
}

TEST(MldsaRounding, UseHintAndPower2RoundEdges) {
  for (int div : {32, 88}) {
    for (int32_t a : {0, 1, 261888, 261889, 8118528, 8118529, 95232, 95233, MLD_Q - 1}) {
      int32_t a0;
      // Without a hint the result is the plain high part; a0 is only needed to make the call.
      EXPECT_EQ(decompose_one(div, &a0, a), use_hint_one(div, a, 0));
    }
  }
  // A hint moves the high part up by one if a0 > 0 and down by one otherwise, so a0 = 0 moves
  // down. The count wraps modulo 16 for div 32 and modulo 44 for div 88.
  EXPECT_EQ(0, use_hint_one(32, 8118528 - 1, 1));  // a1 = 15, a0 > 0
  EXPECT_EQ(15, use_hint_one(32, 0, 1));           // a1 = 0, a0 <= 0
  EXPECT_EQ(43, use_hint_one(88, 0, 1));
  EXPECT_EQ(0, use_hint_one(88, 8285184 - 1, 1));  // a1 = 43, a0 > 0
  EXPECT_EQ(43, use_hint_one(88, MLD_Q - 1, 1));    // top range: a1 = 0, a0 = -1
  // t is split as t1 * 8192 + t0 with t0 in [-4095, 4096]: 4097 gives 8192 - 4095. The largest t,
  // q - 1, is exactly 1023 * 8192, so t1 fits in 10 bits.
  const struct {
    int32_t t, t1, t0;
  } rows[] = {{0, 0, 0}, {4096, 0, 4096}, {4097, 1, -4095}, {MLD_Q - 1, 1023, 0}};
  for (const auto &r : rows) {
    int32_t t0, t1;
    power2round(&t0, &t1, r.t);
    EXPECT_EQ(r.t1, t1) << r.t;
    EXPECT_EQ(r.t0, t0) << r.t;
  }
}

TEST(MldsaPacking, RoundTripsAndEdges) {
  mld_poly p, q2;
  // Large enough for the widest packing here, z with 20 bits per coefficient, which takes 640
  // bytes.
  uint8_t buf[704];
  // t0: every value of [-4095, 4096] survives.
  for (int base = -4095; base <= 4096; base += MLD_N) {
    for (int i = 0; i < MLD_N; i++) p.coeffs[i] = std::min(base + i, 4096);
    mldsa_polyt0_pack(buf, &p);
    mldsa_polyt0_unpack(&q2, buf);
    ASSERT_EQ(0, memcmp(p.coeffs, q2.coeffs, sizeof(p.coeffs)));
  }
  memset(buf, 0, sizeof(buf));
  mldsa_polyt0_unpack(&q2, buf);
  // The packed 13-bit code is 4096 minus the coefficient, so code 0 is 4096 and code 8191 is
  // -4095.
  EXPECT_EQ(4096, q2.coeffs[0]);
  memset(buf, 0xFF, sizeof(buf));
  mldsa_polyt0_unpack(&q2, buf);
  EXPECT_EQ(-4095, q2.coeffs[7]);
  // z.
  memset(buf, 0, sizeof(buf));
  polyz_unpack_portable(17, q2.coeffs, buf);
  // z is stored as 2^bits minus the coefficient in bits + 1 bits. For 17 the codes 0 and 262143
  // give 131072 and -131071, the two ends of the range drawn below.
  EXPECT_EQ(131072, q2.coeffs[0]);
  polyz_unpack_portable(19, q2.coeffs, buf);
  EXPECT_EQ(524288, q2.coeffs[255]);
  memset(buf, 0xFF, sizeof(buf));
  polyz_unpack_portable(17, q2.coeffs, buf);
  EXPECT_EQ(-131071, q2.coeffs[3]);
  polyz_unpack_portable(19, q2.coeffs, buf);
  EXPECT_EQ(-524287, q2.coeffs[1]);
  std::mt19937 rng(3);
  for (int bits : {17, 19}) {
    std::uniform_int_distribution<int32_t> d(-(1 << bits) + 1, 1 << bits);
    for (auto &c : p.coeffs) c = d(rng);
    polyz_pack(bits, buf, &p);
    polyz_unpack_portable(bits, q2.coeffs, buf);
    EXPECT_EQ(0, memcmp(p.coeffs, q2.coeffs, sizeof(p.coeffs)));
  }
  // eta: the 3-bit code 7 unpacks to -5 (checked by the callers).
  memset(buf, 0xFF, 96);
  polyeta_unpack(2, &q2, buf);
  EXPECT_EQ(-5, q2.coeffs[0]);
  memset(buf, 0xFF, 128);
  // The code is eta minus the coefficient, here in 4 bits, so 15 gives 4 - 15 = -11. Unpacking
  // does not clamp values outside [-eta, eta].
  polyeta_unpack(4, &q2, buf);
  EXPECT_EQ(-11, q2.coeffs[0]);
  for (int eta : {2, 4}) {
    std::uniform_int_distribution<int32_t> d(-eta, eta);
    for (auto &c : p.coeffs) c = d(rng);
    polyeta_pack(eta, buf, &p);
    polyeta_unpack(eta, &q2, buf);
    EXPECT_EQ(0, memcmp(p.coeffs, q2.coeffs, sizeof(p.coeffs)));
  }
  // t1.
  std::uniform_int_distribution<int32_t> d10(0, 1023);
  for (auto &c : p.coeffs) c = d10(rng);
  polyt1_pack(buf, &p);
  polyt1_unpack(&q2, buf);
  EXPECT_EQ(0, memcmp(p.coeffs, q2.coeffs, sizeof(p.coeffs)));
}

TEST(MldsaSampling, RejectionEdges) {
  int32_t r[MLD_N + 8];
  // Three bytes form a little-endian number whose top bit is dropped. 0x7FE000 is q - 1 and is
  // kept, 0x7FE001 is q and is rejected, and 0xFFE000 loses its top bit and is q - 1 again.
  const uint8_t ok[] = {0x00, 0xE0, 0x7F}, q[] = {0x01, 0xE0, 0x7F}, top[] = {0x00, 0xE0, 0xFF};
  EXPECT_EQ(1u, rej_uniform_portable(r, 0, ok, 3));
  EXPECT_EQ(8380416, r[0]);
  EXPECT_EQ(0u, rej_uniform_portable(r, 0, q, 3));
  EXPECT_EQ(1u, rej_uniform_portable(r, 0, top, 3));
  EXPECT_EQ(8380416, r[0]);
  // For eta 2 a nibble below 15 gives 2 - (nibble mod 5): 0 gives 2, 14 gives -2, 15 is rejected.
  // For eta 4 a nibble below 9 gives 4 - nibble: 8 gives -4, 9 is rejected. The low nibble comes
  // first, which the byte 0xE0 shows.
  const uint8_t f0 = 0xF0, ee = 0xEE, e0 = 0xE0, x98 = 0x98;
  EXPECT_EQ(1u, rej_eta_portable(2, r, 0, &f0, 1));
  EXPECT_EQ(2, r[0]);
  EXPECT_EQ(2u, rej_eta_portable(2, r, 0, &ee, 1));
  EXPECT_EQ(-2, r[0]);
  EXPECT_EQ(-2, r[1]);
  EXPECT_EQ(2u, rej_eta_portable(2, r, 0, &e0, 1));
  EXPECT_EQ(2, r[0]);
  EXPECT_EQ(-2, r[1]);
  EXPECT_EQ(1u, rej_eta_portable(4, r, 0, &x98, 1));
  EXPECT_EQ(-4, r[0]);
  // The 256th coefficient from a low nibble: the high nibble is not used.
  r[255] = 99;
  const uint8_t two = 0x22;
  // The number passed in is the count already filled and the return value is the new total, so a
  // call that starts at 256 adds nothing.
  EXPECT_EQ(256u, rej_eta_portable(2, r, 255, &two, 1));
  EXPECT_EQ(0, r[255]);
  EXPECT_EQ(256u, rej_eta_portable(2, r, 256, &two, 1));
}

TEST(MldsaSampling, ExpandAIndexOrderAndChallenge) {
  Backend portable(false);
  const uint8_t rho[32] = {};
  mld_poly mat[4 * 4];
  matrix_expand(mat, 4, 4, rho);
  // Entry (row 0, column 1) comes from SHAKE128(rho || 1 || 0).
  uint8_t in[34] = {};
  // The column byte comes before the row byte. With them swapped the stream would belong to
  // mat[4], row 1 and column 0, which is checked to differ below.
  in[32] = 1;
  uint8_t stream[840];
  SHAKE128(in, sizeof(in), stream, sizeof(stream));
  int32_t want[MLD_N];
  // 840 bytes hold 280 candidates, 24 more than needed. With the fixed rho the outcome is the same
  // on every run.
  ASSERT_EQ(256u, rej_uniform_portable(want, 0, stream, sizeof(stream)));
  EXPECT_EQ(0, memcmp(want, mat[1].coeffs, sizeof(want)));
  EXPECT_NE(0, memcmp(mat[1].coeffs, mat[4].coeffs, sizeof(want)));
  for (int tau : {39, 49, 60}) {
    uint8_t ct[64];
    for (int i = 0; i < 64; i++) ct[i] = static_cast<uint8_t>(i * tau);
    mld_poly c;
    // The hash length passed in depends on tau: 32, 48 or 64 bytes of ct.
    poly_challenge(tau, &c, ct, tau == 39 ? 32 : tau == 49 ? 48 : 64);
    int nonzero = 0;
    for (int32_t v : c.coeffs) {
      ASSERT_TRUE(v == 0 || v == 1 || v == -1);
      nonzero += v != 0;
    }
    // Exactly tau nonzero values means that no placed sign was overwritten or lost.
    EXPECT_EQ(tau, nonzero);
  }
}

}  // namespace

namespace {

// Run by quzlc_mldsa_override_portable: the load-time override removed AVX2,
// so every ML-DSA dispatch point takes the portable code.
TEST(MldsaBackendChoice, FollowsEnvironmentOverride) {
  if (getenv("ZUL_MLDSA_EXPECT_PORTABLE") == nullptr) GTEST_SKIP() << "run by the override test";
  EXPECT_FALSE(quzlc::mldsa::use_avx2());
}

}  // namespace
