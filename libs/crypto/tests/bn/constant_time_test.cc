// Constant-time checks: every routine that treats values as secret runs here
// on inputs marked secret; under valgrind (quzlc_bn_constant_time) any branch
// or memory index that depends on them fails the run. Each kernel path is
// forced through the capability override. Natively these tests check values.
#include <vector>

#include "bn_test_util.h"
#include "bn/kernels/rsaz_ifma.h"
#include "constant_time.h"

using namespace bn_test;

namespace {

void Secret(const BIGNUM *bn) { CONSTTIME_SECRET(bn->d, bn->width * sizeof(BN_ULONG)); }
void PublicBN(const BIGNUM *bn) { CONSTTIME_DECLASSIFY(bn->d, bn->width * sizeof(BN_ULONG)); }
template <typename T>
T Public(T v) {
  CONSTTIME_DECLASSIFY(&v, sizeof(v));
  return v;
}

struct Path {
  const char *name;
  const char *override_text;
  bool force_mulx;
};
// valgrind's processor identification hides ADX (it runs ADCX/ADOX all the
// same), so the MULX path is forced by setting its bits directly.
const Path kCtPaths[] = {{"probed", nullptr, false},
                         {"portable", "~0:~0x80128", false},
                         {"avx2", "~0:~0x80108", false},
                         {"mulx", nullptr, true}};

bool MulxRunnable() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  const unsigned want = (1u << 3) | (1u << 8) | (1u << 19);
  return (b & want) == want || quzlc_test::running_under_valgrind();
}

class BnConstantTime : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam().force_mulx && !MulxRunnable()) GTEST_SKIP() << "no BMI1/BMI2/ADX";
    caps_ = std::make_unique<CapsScope>(GetParam().override_text);
    if (GetParam().force_mulx) ZIDUVUD_ia32cap_P[2] |= (1u << 3) | (1u << 8) | (1u << 19);
  }
  void TearDown() override { caps_.reset(); }
  std::unique_ptr<CapsScope> caps_;
  UniqueCTX ctx_{BN_CTX_new()};
  std::mt19937_64 rng_{42};
};

TEST_P(BnConstantTime, ExpModularAllKernels) {
  // Widths through every kernel: row path (1), plain (3), four-way (12),
  // power5 (8, 16, 32) and the 1024-bit AVX2 shape.
  for (int w : {1, 3, 8, 12, 16, 32}) {
    UniqueBN m = RandomOddModulus(rng_, 64 * w);
    UniqueBN a = RandomBelow(m.get()), p = RandomBN(rng_, w);
    ASSERT_TRUE(bn_resize_words(a.get(), w));
    mpz_t za, zp, zm, want;
    mpz_inits(za, zp, zm, want, nullptr);
    ToMpz(za, a.get());
    ToMpz(zp, p.get());
    ToMpz(zm, m.get());
    mpz_powm(want, za, zp, zm);
    Secret(m.get());
    Secret(a.get());
    Secret(p.get());
    // The context for a secret modulus, then the exponentiation.
    UniqueMont mont(BN_MONT_CTX_new_consttime(m.get(), ctx_.get()));
    ASSERT_TRUE(mont);
    UniqueBN r = New();
    ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx_.get(),
                                          mont.get()));
    PublicBN(r.get());
    PublicBN(m.get());
    PublicBN(a.get());
    PublicBN(p.get());
    EXPECT_TRUE(EqualsMpz(r.get(), want)) << w;
    mpz_clears(za, zp, zm, want, nullptr);
  }
}

TEST_P(BnConstantTime, MontgomeryKernelsDirect) {
  for (int w : {2, 5, 8, 12, 16, 24}) {
    UniqueBN m = RandomOddModulus(rng_, 64 * w);
    UniqueMont mont(BN_MONT_CTX_new_for_modulus(m.get(), ctx_.get()));
    UniqueBN a = RandomBelow(m.get()), b = RandomBelow(m.get());
    ASSERT_TRUE(bn_resize_words(a.get(), w));
    ASSERT_TRUE(bn_resize_words(b.get(), w));
    std::vector<BN_ULONG> r(w), table(32 * w);
    Secret(a.get());
    Secret(b.get());
    Secret(m.get());
    bn_mul_mont(r.data(), a->d, b->d, m->d, mont->n0, w);  // multiplication kernels
    bn_mul_mont(r.data(), a->d, a->d, m->d, mont->n0, w);  // squaring kernels
    for (int i = 0; i < 32; i++) bn_scatter5(i % 2 ? a->d : b->d, w, table.data(), i);
    int power = 21;
    CONSTTIME_SECRET(&power, sizeof(power));
    bn_gather5(r.data(), w, table.data(), power);
    bn_mul_mont_gather5(r.data(), a->d, table.data(), m->d, mont->n0, w, power);
    if (w % 8 == 0) bn_power5(r.data(), r.data(), table.data(), m->d, mont->n0, w, power);
    // Word-level reduction and helpers.
    std::vector<BN_ULONG> t(2 * w), tmp(w);
    for (int i = 0; i < w; i++) t[i] = a->d[i];
    ASSERT_TRUE(bn_from_montgomery_in_place(r.data(), w, t.data(), 2 * w, mont.get()));
    bn_mod_add_words(r.data(), a->d, b->d, m->d, tmp.data(), w);
    bn_mod_sub_words(r.data(), a->d, b->d, m->d, tmp.data(), w);
    CONSTTIME_DECLASSIFY(r.data(), w * sizeof(BN_ULONG));
    PublicBN(a.get());
    PublicBN(b.get());
    PublicBN(m.get());
  }
}

TEST_P(BnConstantTime, Rsaz1024Avx2) {
  if (!quzlc::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  UniqueBN m = RandomOddModulus(rng_, 1024);
  UniqueMont mont(BN_MONT_CTX_new_for_modulus(m.get(), ctx_.get()));
  UniqueBN a = RandomBelow(m.get()), p = RandomBN(rng_, 16);
  ASSERT_TRUE(bn_resize_words(a.get(), 16));
  alignas(64) BN_ULONG storage[8 * 87];
  BN_ULONG r[16];
  Secret(a.get());
  Secret(p.get());
  Secret(m.get());
  RSAZ_1024_mod_exp_avx2(r, a->d, p->d, m->d, mont->RR.d, mont->n0[0], storage);
  CONSTTIME_DECLASSIFY(r, sizeof(r));
  PublicBN(a.get());
  PublicBN(p.get());
  PublicBN(m.get());
  UniqueBN want = New();
  ASSERT_TRUE(BN_mod_exp_mont(want.get(), a.get(), p.get(), m.get(), ctx_.get(), nullptr));
  UniqueBN got = New();
  ASSERT_TRUE(bn_set_words(got.get(), r, 16));
  EXPECT_EQ(0, BN_cmp(got.get(), want.get()));
}

INSTANTIATE_TEST_SUITE_P(Paths, BnConstantTime, ::testing::ValuesIn(kCtPaths),
                         [](const ::testing::TestParamInfo<Path> &info) {
                           return std::string(info.param.name);
                         });

// The IFMA algorithm (digit conversions, table, extraction, windows, final
// subtraction) on the scalar model of its multiply-adds.
TEST(BnConstantTimeKernels, Ifma52ScalarModel) {
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(5);
  UniqueBN m1 = RandomOddModulus(rng, 1024), m2 = RandomOddModulus(rng, 1024);
  UniqueMont mont1(BN_MONT_CTX_new_for_modulus(m1.get(), ctx.get()));
  UniqueMont mont2(BN_MONT_CTX_new_for_modulus(m2.get(), ctx.get()));
  UniqueBN a1 = RandomBelow(m1.get()), a2 = RandomBelow(m2.get());
  ASSERT_TRUE(bn_resize_words(a1.get(), 16));
  ASSERT_TRUE(bn_resize_words(a2.get(), 16));
  UniqueBN p1 = RandomBN(rng, 16), p2 = RandomBN(rng, 16);
  uint64_t r1[16], r2[16];
  for (const BIGNUM *s : {a1.get(), a2.get(), p1.get(), p2.get(), m1.get(), m2.get()}) Secret(s);
  ASSERT_TRUE(quzlc::rsaz_mod_exp_x2_model(r1, a1->d, p1->d, m1->d, mont1->RR.d, mont1->n0[0],
                                           r2, a2->d, p2->d, m2->d, mont2->RR.d, mont2->n0[0],
                                           1024));
  CONSTTIME_DECLASSIFY(r1, sizeof(r1));
  CONSTTIME_DECLASSIFY(r2, sizeof(r2));
  for (const BIGNUM *s : {a1.get(), a2.get(), p1.get(), p2.get(), m1.get(), m2.get()}) PublicBN(s);
  UniqueBN want = New(), got = New();
  ASSERT_TRUE(BN_mod_exp_mont(want.get(), a1.get(), p1.get(), m1.get(), ctx.get(), nullptr));
  ASSERT_TRUE(bn_set_words(got.get(), r1, 16));
  EXPECT_EQ(0, BN_cmp(got.get(), want.get()));
  // The IFMA kernels' own lookup is AVX-512 code, which valgrind cannot run
  // (it hides AVX-512 from CPUID): where it runs natively, the check is
  // that it reads the whole table and gives the right halves; its timing is
  // checked by IfmaTiming.*.
  if (const std::string miss = quzlc_test::missing_ifma(); !miss.empty()) {
    GTEST_SKIP() << "IFMA table lookup: " << miss;
  }
  std::vector<BN_ULONG> table(32 * 2 * 20), out(2 * 20);
  for (size_t i = 0; i < table.size(); i++) table[i] = i;
  int i1 = 7, i2 = 30;
  CONSTTIME_SECRET(&i1, sizeof(i1));
  CONSTTIME_SECRET(&i2, sizeof(i2));
  extract_multiplier_2x20_win5(out.data(), table.data(), i1, i2);
  CONSTTIME_DECLASSIFY(out.data(), out.size() * sizeof(BN_ULONG));
  EXPECT_EQ(7u * 40, out[0]);
  EXPECT_EQ(30u * 40 + 20, out[20]);
}

TEST(BnConstantTimeKernels, WordAndNumberRoutines) {
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(6);
  // Products through comba4/8, schoolbook, Karatsuba and its unbalanced form;
  // squares through comba, schoolbook and Karatsuba.
  for (auto [wa, wb] : std::vector<std::pair<int, int>>{{4, 4}, {8, 8}, {3, 5}, {16, 16}, {17, 16}, {32, 33}}) {
    UniqueBN a = RandomBN(rng, wa), b = RandomBN(rng, wb), r = New();
    Secret(a.get());
    Secret(b.get());
    ASSERT_TRUE(bn_mul_consttime(r.get(), a.get(), b.get(), ctx.get()));
    ASSERT_TRUE(bn_sqr_consttime(r.get(), a.get(), ctx.get()));
    ASSERT_TRUE(bn_uadd_consttime(r.get(), a.get(), b.get()));
    ASSERT_TRUE(bn_abs_sub_consttime(r.get(), a.get(), b.get(), ctx.get()));
    PublicBN(r.get());
    int cmp = Public(bn_cmp_words_consttime(a->d, a->width, b->d, b->width));
    int eq = Public(BN_equal_consttime(a.get(), b.get()));
    int zero = Public(BN_is_zero(a.get()));
    (void)cmp;
    (void)eq;
    (void)zero;
    PublicBN(a.get());
    PublicBN(b.get());
  }
  // Division, remainders and reduced modular operations.
  UniqueBN n = RandomBN(rng, 8), d = RandomBN(rng, 3), q = New(), rem = New();
  UniqueBN m = RandomOddModulus(rng, 256);
  UniqueBN x = RandomBelow(m.get()), y = RandomBelow(m.get()), r = New();
  for (const BIGNUM *s : {n.get(), d.get(), m.get(), x.get(), y.get()}) Secret(s);
  ASSERT_TRUE(bn_div_consttime(q.get(), rem.get(), n.get(), d.get(), 64 * 2 + 1, ctx.get()));
  uint16_t u16 = bn_mod_u16_consttime(n.get(), 65521);
  ASSERT_TRUE(bn_mod_add_consttime(r.get(), x.get(), y.get(), m.get(), ctx.get()));
  ASSERT_TRUE(bn_mod_sub_consttime(r.get(), x.get(), y.get(), m.get(), ctx.get()));
  ASSERT_TRUE(bn_mod_lshift_consttime(r.get(), x.get(), 5, m.get(), ctx.get()));
  ASSERT_TRUE(bn_rshift_secret_shift(r.get(), n.get(), static_cast<unsigned>(d->d[0] & 511), ctx.get()));
  // Byte forms.
  uint8_t bytes[64];
  ASSERT_TRUE(BN_bn2bin_padded(bytes, sizeof(bytes), n.get()));
  UniqueBN back(BN_bin2bn(bytes, sizeof(bytes), nullptr));
  ASSERT_TRUE(BN_bn2le_padded(bytes, sizeof(bytes), n.get()));
  UniqueBN back_le(BN_le2bn(bytes, sizeof(bytes), nullptr));
  // Montgomery context for a secret modulus, conversions, one.
  UniqueMont mont(BN_MONT_CTX_new_consttime(m.get(), ctx.get()));
  ASSERT_TRUE(mont);
  ASSERT_TRUE(BN_to_montgomery(r.get(), x.get(), mont.get(), ctx.get()));
  ASSERT_TRUE(BN_from_montgomery(r.get(), r.get(), mont.get(), ctx.get()));
  ASSERT_TRUE(bn_one_to_montgomery(r.get(), mont.get(), ctx.get()));
  // Inverse of a public exponent modulo a secret even number, GCD, LCM.
  UniqueBN e = Hex("10001"), inv = New(), phi = New();
  ASSERT_TRUE(bn_usub_consttime(phi.get(), m.get(), BN_value_one()));  // even, secret
  int no_inverse = 0;
  int ok = bn_mod_inverse_consttime(inv.get(), &no_inverse, e.get(), phi.get(), ctx.get());
  ERR_clear_error();
  UniqueBN g = New(), l = New();
  ASSERT_TRUE(BN_gcd(g.get(), x.get(), y.get(), ctx.get()));
  int rel = 0;
  ASSERT_TRUE(bn_is_relatively_prime(&rel, x.get(), y.get(), ctx.get()));
  ASSERT_TRUE(bn_lcm_consttime(l.get(), x.get(), y.get(), ctx.get()));
  // Fermat inverse modulo a secret prime-sized modulus (value checks only
  // natively: the modulus is random, not prime).
  ASSERT_TRUE(bn_mod_inverse_secret_prime(r.get(), x.get(), m.get(), ctx.get(), mont.get()));
  // Random draw in a secret range.
  int uniform;
  UniqueBN bound(BN_dup(m.get()));  // the bound is public
  PublicBN(bound.get());
  ASSERT_TRUE(bn_rand_secret_range(r.get(), &uniform, 1, bound.get()));
  // Fixed-width routines for the curve code (base secret, exponent public).
  UniqueBN m4 = RandomOddModulus(rng, 256);
  UniqueMont mont4(BN_MONT_CTX_new_for_modulus(m4.get(), ctx.get()));
  BN_ULONG a4[4] = {1, 2, 3, 4}, r4[4];
  CONSTTIME_SECRET(a4, sizeof(a4));
  bn_mod_mul_montgomery_small(r4, a4, a4, 4, mont4.get());
  bn_to_montgomery_small(r4, a4, 4, mont4.get());
  bn_from_montgomery_small(r4, 4, a4, 4, mont4.get());
  bn_mod_inverse0_prime_mont_small(r4, a4, 4, mont4.get());
  CONSTTIME_DECLASSIFY(r4, sizeof(r4));
  for (const BIGNUM *s : {n.get(), d.get(), m.get(), x.get(), y.get(), q.get(), rem.get(),
                          r.get(), back.get(), back_le.get(), inv.get(), g.get(), l.get(),
                          phi.get()}) {
    PublicBN(s);
  }
  u16 = Public(u16);
  ok = Public(ok);
  rel = Public(rel);
  uniform = Public(uniform);
  no_inverse = Public(no_inverse);
  EXPECT_EQ(0, BN_cmp(back.get(), n.get()));
  EXPECT_EQ(0, BN_cmp(back_le.get(), n.get()));
  EXPECT_EQ(BN_mod_word(n.get(), 65521), u16);
}

}  // namespace
