// Differential tests against GMP on random operands at word widths that
// straddle every kernel's boundaries, with the outputs aliased to the inputs,
// on every kernel path (forced through the capability override).
#include <vector>

#include "bn_test_util.h"

using namespace bn_test;

namespace {

// Expected values are worked out in GMP from copies of the operands, and the library's result is
// then compared by value and in places by width. The expected value is computed before an in-place
// call, because that call overwrites its operand. KernelPathTest runs its tests once per kPaths
// entry: SetUp skips or installs the capability override, the body draws its moduli from the
// fixture's generator, and TearDown removes the override. The BnGmp tests stand outside the
// fixture, with their own context and seeded generator.
const int kWidths[] = {1, 2, 3, 4, 8, 15, 16, 17, 31, 32, 33, 64};

// Kernel paths: override text for the capability set-up (null: as probed).
struct KernelPath {
  // Becomes the last part of the test's name, so it must be unique in kPaths and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char *name;
  const char *override_text;
  bool needs_mulx;  // skip when the processor lacks BMI1/BMI2/ADX
  bool needs_avx2;
};
// The two masks differ in one bit, 0x80128 - 0x80108 = 0x20, so portable hides AVX2 and
// avx2_no_mulx leaves it visible. probed and mulx install the same null override, but mulx is
// reported as skipped where the instructions are lacking, while probed still runs.
const KernelPath kPaths[] = {
    {"probed", nullptr, false, false},
    {"portable", "~0:~0x80128", false, false},   // no BMI1, AVX2, BMI2, ADX
    {"avx2_no_mulx", "~0:~0x80108", false, true},  // AVX2 without MULX: RSAZ 1024
    {"mulx", nullptr, true, false},
};

bool HasMulx() { return quzlc::cpu_has_bmi1() && quzlc::cpu_has_bmi2() && quzlc::cpu_has_adx(); }

class KernelPathTest : public ::testing::TestWithParam<KernelPath> {
 protected:
  // The processor checks come before this test's override is installed, so its mask cannot affect
  // them. GTEST_SKIP returns at once and the test body is not run; TearDown then meets an empty
  // caps_, on which reset does nothing.
  void SetUp() override {
    const KernelPath &p = GetParam();
    if (p.needs_mulx && !HasMulx()) GTEST_SKIP() << "no BMI1/BMI2/ADX";
    if (p.needs_avx2 && !quzlc::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    caps_ = std::make_unique<CapsScope>(p.override_text);
  }
  void TearDown() override { caps_.reset(); }
  std::unique_ptr<CapsScope> caps_;
  UniqueCTX ctx_{BN_CTX_new()};
  // A new fixture object is built for each test and parameter, so a test starts from the same seed
  // on all four paths. RandomBelow is called without this generator.
  std::mt19937_64 rng_{0x5eed1234};
};

TEST(BnGmp, MulSqrAllWidthsAliased) {
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(1);
  for (int wa : kWidths) {
    for (int wb : kWidths) {
      for (int rep = 0; rep < 2; rep++) {
        UniqueBN a = RandomBN(rng, wa, true), b = RandomBN(rng, wb, true);
        Mpz za(a.get()), zb(b.get()), want;
        mpz_mul(want.v, za.v, zb.v);
        UniqueBN r = New();
        ASSERT_TRUE(BN_mul(r.get(), a.get(), b.get(), ctx.get()));
        EXPECT_TRUE(EqualsMpz(r.get(), want.v)) << wa << "x" << wb;
        // r = a, r = b
        UniqueBN a2(BN_dup(a.get())), b2(BN_dup(b.get()));
        // Each aliased call overwrites its own duplicate, which leaves a and b intact for the
        // other form.
        ASSERT_TRUE(BN_mul(a2.get(), a2.get(), b.get(), ctx.get()));
        EXPECT_TRUE(EqualsMpz(a2.get(), want.v)) << wa << "x" << wb << " r=a";
        ASSERT_TRUE(BN_mul(b2.get(), a.get(), b2.get(), ctx.get()));
        EXPECT_TRUE(EqualsMpz(b2.get(), want.v)) << wa << "x" << wb << " r=b";
      }
    }
    UniqueBN a = RandomBN(rng, wa, true);
    Mpz za(a.get()), want;
    mpz_mul(want.v, za.v, za.v);
    UniqueBN r(BN_dup(a.get()));
    ASSERT_TRUE(BN_sqr(r.get(), r.get(), ctx.get()));
    EXPECT_TRUE(EqualsMpz(r.get(), want.v)) << "sqr " << wa;
    UniqueBN m(BN_dup(a.get()));
    ASSERT_TRUE(BN_mul(m.get(), m.get(), m.get(), ctx.get()));
    EXPECT_TRUE(EqualsMpz(m.get(), want.v)) << "mul a,a,a " << wa;
    // bn_mul_consttime keeps the width wa + wb.
    UniqueBN pos(BN_dup(a.get()));
    pos->neg = 0;
    UniqueBN c = New();
    ASSERT_TRUE(bn_mul_consttime(c.get(), pos.get(), pos.get(), ctx.get()));
    // The width depends on the operand widths alone: a 15-word input must give 30 words, even if
    // the top word of the square is zero.
    EXPECT_EQ(2 * wa, c->width);
    mpz_abs(want.v, want.v);
    EXPECT_TRUE(EqualsMpz(c.get(), want.v));
  }
}

TEST(BnGmp, DivModAllWidthsAliased) {
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(2);
  for (int wn : kWidths) {
    for (int wd : kWidths) {
      // The numerator gets wd extra words when wd <= wn, so wn = 16 and wd = 3 divide 19 words by
      // 3. With wd > wn, as in 3 words by 16, the numerator stays shorter than the divisor, which
      // covers a zero quotient with the numerator as remainder.
      UniqueBN n = RandomBN(rng, wn + (wd > wn ? 0 : wd), true), d = RandomBN(rng, wd, true);
      Mpz zn(n.get()), zd(d.get()), q, r, m;
      // Truncating division, as in BN_div: the quotient rounds towards zero and the remainder
      // takes the numerator's sign, so -7 / 3 gives -2 and -1.
      mpz_tdiv_qr(q.v, r.v, zn.v, zd.v);
      UniqueBN bq = New(), br = New();
      ASSERT_TRUE(BN_div(bq.get(), br.get(), n.get(), d.get(), ctx.get()));
      EXPECT_TRUE(EqualsMpz(bq.get(), q.v)) << wn << "/" << wd;
      EXPECT_TRUE(EqualsMpz(br.get(), r.v)) << wn << "/" << wd;
      // quotient into the numerator, remainder into the divisor.
      UniqueBN n2(BN_dup(n.get())), d2(BN_dup(d.get()));
      ASSERT_TRUE(BN_div(n2.get(), d2.get(), n2.get(), d2.get(), ctx.get()));
      EXPECT_TRUE(EqualsMpz(n2.get(), q.v));
      EXPECT_TRUE(EqualsMpz(d2.get(), r.v));
      // Non-negative remainder.
      mpz_mod(m.v, zn.v, zd.v);
      UniqueBN nn(BN_dup(n.get()));
      // mpz_mod gives a value from 0 to |d| - 1 whatever the signs: -7 mod 3 is 2 here, not -1.
      ASSERT_TRUE(BN_nnmod(nn.get(), nn.get(), d.get(), ctx.get()));
      EXPECT_TRUE(EqualsMpz(nn.get(), m.v));
      // Constant-time division on magnitudes.
      UniqueBN an(BN_dup(n.get())), ad(BN_dup(d.get()));
      an->neg = ad->neg = 0;
      // Overwrites the signed GMP copies, so the signed checks have to come first; q and r are
      // then recomputed for the magnitudes.
      mpz_abs(zn.v, zn.v);
      mpz_abs(zd.v, zd.v);
      mpz_tdiv_qr(q.v, r.v, zn.v, zd.v);
      UniqueBN cq = New(), cr = New();
      ASSERT_TRUE(bn_div_consttime(cq.get(), cr.get(), an.get(), ad.get(),
                                   BN_num_bits(ad.get()), ctx.get()));
      // Widths follow the operands, not the values: for 19 words by 3 the quotient keeps 19 words
      // and the remainder 3, leading zeros included.
      EXPECT_EQ(an->width, cq->width);
      EXPECT_EQ(ad->width, cr->width);
      EXPECT_TRUE(EqualsMpz(cq.get(), q.v)) << wn << "/" << wd;
      EXPECT_TRUE(EqualsMpz(cr.get(), r.v)) << wn << "/" << wd;
    }
  }
}

TEST_P(KernelPathTest, MontgomeryMulAllWidthsAliased) {
  for (int w : kWidths) {
    UniqueBN m = RandomOddModulus(rng_, 64 * w);
    UniqueMont mont(BN_MONT_CTX_new_for_modulus(m.get(), ctx_.get()));
    ASSERT_TRUE(mont);
    Mpz zm(m.get()), rinv, t;
    // t becomes R = 2^(64w), for example 2^192 at w = 3. Its inverse modulo m exists because m is
    // odd, and rinv is the factor that a Montgomery multiplication leaves in its result.
    mpz_setbit(t.v, 64 * w);
    ASSERT_TRUE(mpz_invert(rinv.v, t.v, zm.v));
    for (int rep = 0; rep < 3; rep++) {
      UniqueBN a = RandomBelow(m.get()), b = RandomBelow(m.get());
      ASSERT_TRUE(bn_resize_words(a.get(), w));
      ASSERT_TRUE(bn_resize_words(b.get(), w));
      Mpz za(a.get()), zb(b.get()), want;
      mpz_mul(want.v, za.v, zb.v);
      mpz_mul(want.v, want.v, rinv.v);
      mpz_mod(want.v, want.v, zm.v);
      UniqueBN r = New();
      ASSERT_TRUE(BN_mod_mul_montgomery(r.get(), a.get(), b.get(), mont.get(), ctx_.get()));
      EXPECT_TRUE(EqualsMpz(r.get(), want.v)) << "w=" << w;
      // r = a = b (the squaring kernels).
      mpz_mul(want.v, za.v, za.v);
      mpz_mul(want.v, want.v, rinv.v);
      mpz_mod(want.v, want.v, zm.v);
      UniqueBN s(BN_dup(a.get()));
      ASSERT_TRUE(BN_mod_mul_montgomery(s.get(), s.get(), s.get(), mont.get(), ctx_.get()));
      EXPECT_TRUE(EqualsMpz(s.get(), want.v)) << "sqr w=" << w;
      // Equal values at different addresses (the multiplication kernels).
      UniqueBN a_copy(BN_dup(a.get()));
      UniqueBN s2 = New();
      ASSERT_TRUE(BN_mod_mul_montgomery(s2.get(), a.get(), a_copy.get(), mont.get(), ctx_.get()));
      EXPECT_TRUE(EqualsMpz(s2.get(), want.v)) << "mul a,a' w=" << w;
    }
    // Operands at n - 1 and the word kernels directly on almost-reduced
    // inputs (R - 1): the result is below R and congruent.
    if (w >= 2) {
      std::vector<BN_ULONG> ones(w, ~static_cast<BN_ULONG>(0)), out(w);
      // For x = R - 1 the Montgomery reduction yields (x * x + q * m) / R with q < R, which is
      // below R + m. One subtraction of m brings that under R but not always under m, so got is
      // reduced before the comparison.
      ASSERT_TRUE(bn_mul_mont(out.data(), ones.data(), ones.data(), m->d, mont->n0, w));
      Mpz zones, want, got;
      mpz_setbit(zones.v, 64 * w);
      mpz_sub_ui(zones.v, zones.v, 1);
      mpz_mul(want.v, zones.v, zones.v);
      mpz_mul(want.v, want.v, rinv.v);
      mpz_mod(want.v, want.v, zm.v);
      mpz_import(got.v, w, -1, 8, 0, 0, out.data());
      mpz_mod(got.v, got.v, zm.v);
      EXPECT_EQ(0, mpz_cmp(got.v, want.v)) << "almost reduced w=" << w;
    }
  }
}

TEST_P(KernelPathTest, ConsttimeExpAllWidthsAliased) {
  for (int w : kWidths) {
    UniqueBN m = RandomOddModulus(rng_, 64 * w);
    UniqueMont mont(BN_MONT_CTX_new_consttime(m.get(), ctx_.get()));
    ASSERT_TRUE(mont);
    // Exponent length is independent of the modulus: w = 1 meets exponents of up to five words,
    // and w = 64 those of one to five words and of 64. For w up to 4 the last entry repeats an
    // earlier length with new operands.
    for (int pw : {1, 2, 3, 4, 5, w}) {
      UniqueBN a = RandomBelow(m.get());
      UniqueBN p = RandomBN(rng_, pw);
      Mpz za(a.get()), zp(p.get()), zm(m.get()), want;
      mpz_powm(want.v, za.v, zp.v, zm.v);
      UniqueBN r = New();
      ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx_.get(),
                                            mont.get()));
      EXPECT_TRUE(EqualsMpz(r.get(), want.v)) << "w=" << w << " pw=" << pw;
      // Output aliased with the base, and no context given.
      UniqueBN a2(BN_dup(a.get()));
      ASSERT_TRUE(BN_mod_exp_mont_consttime(a2.get(), a2.get(), p.get(), m.get(), ctx_.get(),
                                            nullptr));
      EXPECT_TRUE(EqualsMpz(a2.get(), want.v)) << "aliased w=" << w << " pw=" << pw;
    }
  }
  // The 1024-bit shape that the AVX2 kernels take (16-word base and
  // exponent).
  for (int rep = 0; rep < 3; rep++) {
    UniqueBN m = RandomOddModulus(rng_, 1024);
    UniqueMont mont(BN_MONT_CTX_new_consttime(m.get(), ctx_.get()));
    UniqueBN a = RandomBelow(m.get());
    ASSERT_TRUE(bn_resize_words(a.get(), 16));
    UniqueBN p = RandomBN(rng_, 16);
    Mpz za(a.get()), zp(p.get()), zm(m.get()), want;
    mpz_powm(want.v, za.v, zp.v, zm.v);
    UniqueBN r(BN_dup(a.get()));
    ASSERT_TRUE(
        BN_mod_exp_mont_consttime(r.get(), r.get(), p.get(), m.get(), ctx_.get(), mont.get()));
    EXPECT_TRUE(EqualsMpz(r.get(), want.v)) << "1024 rep " << rep;
  }
}

// The eight-word block kernels at block counts one to sixteen (odd and even
// counts of the carry groups), on operands that make every carry chain run
// full length: moduli just below R, operands n - 1 and R - 1.
TEST_P(KernelPathTest, BlockKernelsExtremeOperands) {
  // Divided by eight, these widths are 1, 2, 3, 5, 6 and 16 blocks.
  for (int w : {8, 16, 24, 40, 48, 128}) {
    struct Operands {
      const char *what;
      UniqueBN m;
    };
    UniqueBN near_r = New();  // R - 3: every bit set but bit 1
    // Bit 64w alone is R, subtracting one gives all ones, and clearing bit 1 takes away 2, which
    // leaves R - 3. Bit 0 stays set, so the modulus is odd, as Montgomery arithmetic requires.
    ASSERT_TRUE(BN_set_bit(near_r.get(), 64 * w));
    ASSERT_TRUE(BN_sub_word(near_r.get(), 1));
    ASSERT_TRUE(BN_clear_bit(near_r.get(), 1));
    Operands cases[] = {{"random", RandomOddModulus(rng_, 64 * w)}, {"near R", std::move(near_r)}};
    for (auto &c : cases) {
      UniqueMont mont(BN_MONT_CTX_new_consttime(c.m.get(), ctx_.get()));
      ASSERT_TRUE(mont);
      Mpz zm(c.m.get()), rinv, t;
      mpz_setbit(t.v, 64 * w);
      ASSERT_TRUE(mpz_invert(rinv.v, t.v, zm.v));
      // Subtracting 1 from an odd m clears only bit 0, so n1 still fills w words and n1->d can be
      // read that far below. As n1 is -1 modulo m, its square is 1 and the expected product is
      // R^-1 itself.
      UniqueBN n1(BN_dup(c.m.get()));
      ASSERT_TRUE(BN_sub_word(n1.get(), 1));
      std::vector<BN_ULONG> ones(w, ~static_cast<BN_ULONG>(0)), out(w);
      const BN_ULONG *xs[] = {n1->d, ones.data()};
      for (const BN_ULONG *x : xs) {
        Mpz zx, want, got;
        mpz_import(zx.v, w, -1, 8, 0, 0, x);
        mpz_mul(want.v, zx.v, zx.v);
        mpz_mul(want.v, want.v, rinv.v);
        mpz_mod(want.v, want.v, zm.v);
        // The duplicate gives the first call two different pointers to equal values, while the
        // second call passes x twice; both must match the one want.
        std::vector<BN_ULONG> copy(x, x + w);
        ASSERT_TRUE(bn_mul_mont(out.data(), x, copy.data(), c.m->d, mont->n0, w));  // product
        mpz_import(got.v, w, -1, 8, 0, 0, out.data());
        mpz_mod(got.v, got.v, zm.v);
        EXPECT_EQ(0, mpz_cmp(got.v, want.v)) << c.what << " mul w=" << w;
        ASSERT_TRUE(bn_mul_mont(out.data(), x, x, c.m->d, mont->n0, w));  // square
        mpz_import(got.v, w, -1, 8, 0, 0, out.data());
        mpz_mod(got.v, got.v, zm.v);
        EXPECT_EQ(0, mpz_cmp(got.v, want.v)) << c.what << " sqr w=" << w;
      }
      // The exponentiation with base and exponent n - 1.
      if (w <= 48) {
        Mpz za(n1.get()), zp(n1.get()), want;
        // The base is -1 modulo m and the exponent m - 1 is even, so the expected result is 1.
        // With m = 7, 6^6 = 46656 = 7 * 6665 + 1.
        mpz_powm(want.v, za.v, zp.v, zm.v);
        UniqueBN r = New();
        ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), n1.get(), n1.get(), c.m.get(),
                                              ctx_.get(), mont.get()));
        EXPECT_TRUE(EqualsMpz(r.get(), want.v)) << c.what << " exp w=" << w;
      }
    }
  }
}

TEST_P(KernelPathTest, PublicExpMatchesGmp) {
  for (int w : {1, 2, 8, 17, 32}) {
    UniqueBN m = RandomOddModulus(rng_, 64 * w);
    UniqueBN a = RandomBelow(m.get());
    UniqueBN p = RandomBN(rng_, w);
    Mpz za(a.get()), zp(p.get()), zm(m.get()), want;
    mpz_powm(want.v, za.v, zp.v, zm.v);
    UniqueBN r = New();
    ASSERT_TRUE(BN_mod_exp_mont(r.get(), a.get(), p.get(), m.get(), ctx_.get(), nullptr));
    EXPECT_TRUE(EqualsMpz(r.get(), want.v));
    // Even modulus: the reciprocal method.
    UniqueBN even(BN_dup(m.get()));
    // m is odd, so m + 1 is even, and a < m is still reduced for it. Montgomery arithmetic needs
    // an odd modulus, so this case goes through BN_mod_exp, which is given no Montgomery context.
    ASSERT_TRUE(BN_add_word(even.get(), 1));
    Mpz ze(even.get());
    mpz_powm(want.v, za.v, zp.v, ze.v);
    ASSERT_TRUE(BN_mod_exp(r.get(), a.get(), p.get(), even.get(), ctx_.get()));
    EXPECT_TRUE(EqualsMpz(r.get(), want.v)) << "even w=" << w;
  }
}

// Names come out as Paths/KernelPathTest.PublicExpMatchesGmp/portable, so a filter can select one
// path.
INSTANTIATE_TEST_SUITE_P(Paths, KernelPathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<KernelPath> &info) {
                           return std::string(info.param.name);
                         });

// The AVX-512 IFMA path runs both halves of an x2 exponentiation; the test
// hook selects it whatever the capability vector says.
TEST(BnGmp, Ifma52ExpX2MatchesGmp) {
  // Has to run before the hook is set: executing these instructions on a processor that lacks them
  // would fault.
  if (const std::string miss = quzlc_test::missing_ifma(); !miss.empty()) GTEST_SKIP() << miss;
  quzlc::bn_force_ifma_for_testing(true);
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(9);
  // Word counts for 1024, 1536 and 2048 bits. Both halves share one size, while moduli, bases and
  // exponents are drawn separately.
  for (int n : {16, 24, 32}) {
    UniqueBN m1 = RandomOddModulus(rng, 64 * n), m2 = RandomOddModulus(rng, 64 * n);
    UniqueMont mont1(BN_MONT_CTX_new_consttime(m1.get(), ctx.get()));
    UniqueMont mont2(BN_MONT_CTX_new_consttime(m2.get(), ctx.get()));
    UniqueBN a1 = RandomBelow(m1.get()), a2 = RandomBelow(m2.get());
    ASSERT_TRUE(bn_resize_words(a1.get(), n));
    ASSERT_TRUE(bn_resize_words(a2.get(), n));
    UniqueBN p1 = RandomBN(rng, n), p2 = RandomBN(rng, n);
    Mpz w1, w2, za1(a1.get()), za2(a2.get()), zp1(p1.get()), zp2(p2.get()), zm1(m1.get()),
        zm2(m2.get());
    mpz_powm(w1.v, za1.v, zp1.v, zm1.v);
    mpz_powm(w2.v, za2.v, zp2.v, zm2.v);
    UniqueBN r1 = New(), r2 = New();
    ASSERT_TRUE(BN_mod_exp_mont_consttime_x2(r1.get(), a1.get(), p1.get(), m1.get(),
                                             mont1.get(), r2.get(), a2.get(), p2.get(),
                                             m2.get(), mont2.get(), ctx.get()));
    EXPECT_TRUE(EqualsMpz(r1.get(), w1.v)) << n;
    EXPECT_TRUE(EqualsMpz(r2.get(), w2.v)) << n;
  }
  quzlc::bn_force_ifma_for_testing(false);
}

// Without the AVX-512 path the x2 form is two separate exponentiations; the
// second runs even when the first fails.
TEST(BnGmp, ExpX2FallbackRunsBoth) {
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(10);
  UniqueBN m1 = RandomOddModulus(rng, 1536), m2 = RandomOddModulus(rng, 2048);
  UniqueBN a2 = RandomBelow(m2.get()), p = RandomBN(rng, 24), p2 = RandomBN(rng, 32);
  UniqueBN bad(BN_dup(m1.get()));  // not reduced: the first call fails
  UniqueBN r1 = New(), r2 = New();
  // The combined result is false when one half fails, so r2 is checked by value to show that the
  // second half was still computed.
  EXPECT_FALSE(BN_mod_exp_mont_consttime_x2(r1.get(), bad.get(), p.get(), m1.get(), nullptr,
                                            r2.get(), a2.get(), p2.get(), m2.get(), nullptr,
                                            ctx.get()));
  Mpz za2(a2.get()), zp2(p2.get()), zm2(m2.get()), want;
  mpz_powm(want.v, za2.v, zp2.v, zm2.v);
  EXPECT_TRUE(EqualsMpz(r2.get(), want.v));
  // The expected failure can leave entries in the error queue; clearing them keeps later tests
  // from seeing them.
  ERR_clear_error();
}

}  // namespace

#include "bn/kernels/rsaz_ifma.h"

namespace {

// The IFMA exponentiation's algorithm (digit form, table, windows, final
// steps) on the scalar model of the 52-bit multiply-adds, on any processor.
TEST(BnGmp, Ifma52AlgorithmOnScalarModelMatchesGmp) {
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(11);
  for (int n : {16, 24, 32}) {
    UniqueBN m1 = RandomOddModulus(rng, 64 * n), m2 = RandomOddModulus(rng, 64 * n);
    UniqueMont mont1(BN_MONT_CTX_new_consttime(m1.get(), ctx.get()));
    UniqueMont mont2(BN_MONT_CTX_new_consttime(m2.get(), ctx.get()));
    UniqueBN a1 = RandomBelow(m1.get()), a2 = RandomBelow(m2.get());
    // The model gets bare word pointers and one bit size, 64n, so each base must really have n
    // words behind ->d.
    ASSERT_TRUE(bn_resize_words(a1.get(), n));
    ASSERT_TRUE(bn_resize_words(a2.get(), n));
    UniqueBN p1 = RandomBN(rng, n), p2 = RandomBN(rng, n);
    std::vector<uint64_t> r1(n), r2(n);
    ASSERT_TRUE(quzlc::rsaz_mod_exp_x2_model(r1.data(), a1->d, p1->d, m1->d, mont1->RR.d,
                                             mont1->n0[0], r2.data(), a2->d, p2->d, m2->d,
                                             mont2->RR.d, mont2->n0[0], 64 * n));
    Mpz w1, w2, za1(a1.get()), za2(a2.get()), zp1(p1.get()), zp2(p2.get()), zm1(m1.get()),
        zm2(m2.get()), g1, g2;
    mpz_powm(w1.v, za1.v, zp1.v, zm1.v);
    mpz_powm(w2.v, za2.v, zp2.v, zm2.v);
    mpz_import(g1.v, n, -1, 8, 0, 0, r1.data());
    mpz_import(g2.v, n, -1, 8, 0, 0, r2.data());
    // Compared without a reduction, unlike the raw kernel products above, so the model has to
    // return a value already below the modulus.
    EXPECT_EQ(0, mpz_cmp(g1.v, w1.v)) << n;
    EXPECT_EQ(0, mpz_cmp(g2.v, w2.v)) << n;
  }
}

}  // namespace
