// P-384 field kernels against GMP: exact words of the Montgomery product,
// square and conversions in both forms (unreduced inputs included), sum,
// difference, negation, the zero test, and the inversion's edge table.
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "constant_time.h"
#include "ec/kernels/p384_kernels.h"

namespace {

using W6 = std::array<uint64_t, 6>;

// True when EBX of CPUID leaf 7 has both bit 8 (BMI2) and bit 19 (ADX); the forms without the _alt
// suffix are run only then.
bool p384k_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

// p = 2^384 - 2^128 - 2^96 + 2^32 - 1, least significant word first.
const W6 kP = {0x00000000ffffffffull, 0xffffffff00000000ull, 0xfffffffffffffffeull,
               ~0ull, ~0ull, ~0ull};

// Constants for the GMP side, worked out once: p, 2^384 and p^-1 mod 2^384, which exists because p
// is odd. The single instance is a function static that lives until the program ends, so its
// numbers are not cleared.
struct P384Gmp {
  mpz_t p, two384, pinv;
  P384Gmp() {
    mpz_inits(p, two384, pinv, nullptr);
    mpz_import(p, 6, -1, 8, 0, 0, kP.data());
    mpz_ui_pow_ui(two384, 2, 384);
    mpz_invert(pinv, p, two384);
  }
};
P384Gmp &g384() {
  static P384Gmp g;
  return g;
}
void p384k_to(mpz_t o, const W6 &w) { mpz_import(o, 6, -1, 8, 0, 0, w.data()); }
W6 p384k_from(const mpz_t v) {
  // Must start as zeros, since mpz_export leaves the words above the value's top word untouched
  // and writes none for a value of 0.
  W6 w{};
  mpz_export(w.data(), nullptr, -1, 8, 0, 0, v);
  return w;
}

// Computes (a b + M p) / 2^384 with M chosen so that the division is exact, then subtracts p at
// most once. Example: for a = p and b nonzero, M = 2^384 - b, the sum is 2^384 p, the quotient is
// p, and the result is 0.
W6 p384k_want_mont(const W6 &a, const W6 &b) {
  mpz_t x, y, M, t;
  mpz_inits(x, y, M, t, nullptr);
  p384k_to(x, a);
  p384k_to(y, b);
  mpz_mul(t, x, y);
  mpz_mul(M, t, g384().pinv);
  mpz_neg(M, M);
  mpz_mod(M, M, g384().two384);
  mpz_addmul(t, M, g384().p);
  mpz_tdiv_q_2exp(t, t, 384);
  // Any six-word inputs give t < 2^384 + p, so the result fits six words after this step, though
  // it can still be p or more for unreduced inputs.
  if (mpz_cmp(t, g384().p) >= 0) mpz_sub(t, t, g384().p);
  W6 r = p384k_from(t);
  mpz_clears(x, y, M, t, nullptr);
  return r;
}

std::vector<W6> p384k_values() {
  std::vector<W6> v = {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, kP,
                       {kP[0] - 1, kP[1], kP[2], kP[3], kP[4], kP[5]},
                       {kP[0] + 1, kP[1], kP[2], kP[3], kP[4], kP[5]},
                       {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull}};
  std::mt19937_64 rng(47113);
  for (int i = 0; i < 200; i++) {
    W6 w;
    for (auto &x : w) x = rng();
    // Makes the upper three words equal to those of p, so that a comparison with p has to be
    // settled by the lower three.
    if (i % 3 == 0) w[5] = w[4] = w[3] = ~0ull;
    v.push_back(w);
  }
  return v;
}

TEST(P384Field, MontgomeryKernelsMatchGmpInBothForms) {
  const auto vals = p384k_values();
  const W6 one = {1, 0, 0, 0, 0, 0};
  mpz_t rr;
  mpz_init(rr);
  mpz_ui_pow_ui(rr, 2, 768);
  mpz_mod(rr, rr, g384().p);
  // RR = 2^768 mod p. A Montgomery product with it gives a * 2^384 mod p, the conversion into
  // Montgomery form; a product with plain 1 gives a * 2^-384, the way back. Both conversions can
  // thus be checked with p384k_want_mont.
  const W6 RR = p384k_from(rr);
  mpz_clear(rr);
  struct Form {
    const char *name;
    void (*mul)(uint64_t *, const uint64_t *, const uint64_t *);
    void (*sqr)(uint64_t *, const uint64_t *);
    void (*tomont)(uint64_t *, const uint64_t *);
    void (*deamont)(uint64_t *, const uint64_t *);
  };
  std::vector<Form> forms = {{"alt", bignum_montmul_p384_alt, bignum_montsqr_p384_alt,
                              bignum_tomont_p384_alt, bignum_deamont_p384_alt}};
  if (p384k_has_mulx_adx()) {
    forms.push_back({"mulx", bignum_montmul_p384, bignum_montsqr_p384, bignum_tomont_p384,
                     bignum_deamont_p384});
  } else {
    printf("no BMI2/ADX: the MULX P-384 forms are not run\n");
  }
  for (const auto &f : forms) {
    for (size_t i = 0; i < vals.size(); i++) {
      // 206 values and a step of 3, which share no factor, so each value also serves once as b.
      const W6 &a = vals[i], &b = vals[(i * 3 + 1) % vals.size()];
      W6 r;
      f.mul(r.data(), a.data(), b.data());
      ASSERT_EQ(r, p384k_want_mont(a, b)) << f.name << " " << i;
      f.sqr(r.data(), a.data());
      ASSERT_EQ(r, p384k_want_mont(a, a)) << f.name << " " << i;
      W6 x = a;
      f.mul(x.data(), x.data(), x.data());
      EXPECT_EQ(x, p384k_want_mont(a, a));
      // x was overwritten by the aliased product, so it is loaded again before the square in
      // place.
      x = a;
      f.sqr(x.data(), x.data());
      EXPECT_EQ(x, p384k_want_mont(a, a));
      f.tomont(r.data(), a.data());
      EXPECT_EQ(r, p384k_want_mont(a, RR)) << f.name;
      f.deamont(r.data(), a.data());
      EXPECT_EQ(r, p384k_want_mont(a, one)) << f.name;
    }
    W6 r;
    // p itself is a valid six-word input and must convert to 0 in both directions, not come back
    // as p.
    f.deamont(r.data(), kP.data());
    EXPECT_EQ(r, (W6{0, 0, 0, 0, 0, 0}));
    f.tomont(r.data(), kP.data());
    EXPECT_EQ(r, (W6{0, 0, 0, 0, 0, 0}));
  }
}

TEST(P384Field, AddSubNegAndZeroTest) {
  const W6 pm1 = {kP[0] - 1, kP[1], kP[2], kP[3], kP[4], kP[5]};
  const W6 pm2 = {kP[0] - 2, kP[1], kP[2], kP[3], kP[4], kP[5]};
  const W6 zero{}, one = {1, 0, 0, 0, 0, 0};
  W6 r;
  // The edges of a single correction: p - 1 + 1 must wrap to 0, and 2p - 2, which exceeds 2^384
  // and so carries out of the sixth word, must give p - 2.
  bignum_add_p384(r.data(), pm1.data(), one.data());
  EXPECT_EQ(r, zero);
  bignum_add_p384(r.data(), pm1.data(), pm1.data());
  EXPECT_EQ(r, pm2);
  bignum_sub_p384(r.data(), zero.data(), one.data());
  EXPECT_EQ(r, pm1);
  // The negation of 0 must be 0 and not p, and p as an unreduced input must give 0 as well.
  bignum_neg_p384(r.data(), zero.data());
  EXPECT_EQ(r, zero);
  bignum_neg_p384(r.data(), kP.data());
  EXPECT_EQ(r, zero);
  bignum_neg_p384(r.data(), one.data());
  EXPECT_EQ(r, pm1);
  // The zero test looks at the words and not at the residue, so p counts as nonzero although it is
  // 0 in the field.
  EXPECT_EQ(bignum_nonzero_6(kP.data()), 1u);
  EXPECT_EQ(bignum_nonzero_6(zero.data()), 0u);
  std::mt19937_64 rng(9);
  mpz_t x, y, t;
  mpz_inits(x, y, t, nullptr);
  for (int i = 0; i < 200; i++) {
    W6 a, b;
    for (auto &w : a) w = rng();
    for (auto &w : b) w = rng();
    a[5] >>= 1, b[5] >>= 1;  // below p
    p384k_to(x, a);
    p384k_to(y, b);
    bignum_add_p384(r.data(), a.data(), b.data());
    mpz_add(t, x, y);
    mpz_mod(t, t, g384().p);
    EXPECT_EQ(r, p384k_from(t));
    bignum_sub_p384(r.data(), a.data(), b.data());
    mpz_sub(t, x, y);
    // mpz_mod returns a value in [0, p) even when the difference is negative, which matches the
    // kernel's added p.
    mpz_mod(t, t, g384().p);
    EXPECT_EQ(r, p384k_from(t));
    W6 c = a;
    bignum_sub_p384(c.data(), c.data(), c.data());
    EXPECT_EQ(c, zero);
  }
  mpz_clears(x, y, t, nullptr);
}

TEST(P384Field, MontinvTable) {
  std::vector<W6> xs = p384k_values();
  for (int k : {1, 64, 128, 255, 383, 384}) {
    W6 w{};
    // Builds 2^k - 1 bit by bit: k = 64 fills word 0 exactly and k = 128 words 0 and 1, which puts
    // the edge of the ones on a word boundary.
    for (int i = 0; i < k; i++) w[i / 64] |= 1ull << (i % 64);
    xs.push_back(w);
  }
  mpz_t x, two768;
  mpz_inits(x, two768, nullptr);
  mpz_ui_pow_ui(two768, 2, 768);
  for (const auto &a : xs) {
    W6 z, want{};
    // The expected value is a^-1 * 2^768 mod p. With that factor, the input x * 2^384 gives x^-1 *
    // 2^384, so Montgomery form goes in and comes out.
    bignum_montinv_p384(z.data(), a.data());
    p384k_to(x, a);
    mpz_mod(x, x, g384().p);
    // A multiple of p has no inverse and mpz_invert would leave no usable result, so want stays
    // zero for it. That covers the inputs 0 and p; p + 1 reduces to 1 and is inverted.
    if (mpz_sgn(x) != 0) {
      mpz_invert(x, x, g384().p);
      mpz_mul(x, x, two768);
      mpz_mod(x, x, g384().p);
      want = p384k_from(x);
    }
    ASSERT_EQ(z, want);
    W6 y = a;
    bignum_montinv_p384(y.data(), y.data());
    EXPECT_EQ(y, want);
  }
  mpz_clears(x, two768, nullptr);
}

TEST(P384FieldConstantTime, SecretInputKernels) {
  W6 a = {1, 2, 3, 4, 5, 6}, b = {7, 8, 9, 10, 11, 12}, r;
  // The multiplications wrap modulo 2^64 and spread the small numbers over whole words; the shifts
  // below then keep both values under 2^383, and so below p.
  for (int i = 0; i < 6; i++) a[i] *= 0x9e3779b97f4a7c15ull, b[i] *= 0xbf58476d1ce4e5b9ull;
  a[5] >>= 1;
  b[5] >>= 1;
  // 48 bytes are the six words. a and b remain secret to the end of the test, and r is
  // declassified after each kernel.
  CONSTTIME_SECRET(a.data(), 48);
  CONSTTIME_SECRET(b.data(), 48);
  bignum_montmul_p384_alt(r.data(), a.data(), b.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
  bignum_montsqr_p384_alt(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
  bignum_tomont_p384_alt(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
  bignum_deamont_p384_alt(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
  if (p384k_has_mulx_adx()) {
    bignum_montmul_p384(r.data(), a.data(), b.data());
    CONSTTIME_DECLASSIFY(r.data(), 48);
    bignum_montsqr_p384(r.data(), a.data());
    CONSTTIME_DECLASSIFY(r.data(), 48);
    bignum_tomont_p384(r.data(), a.data());
    CONSTTIME_DECLASSIFY(r.data(), 48);
    bignum_deamont_p384(r.data(), a.data());
    CONSTTIME_DECLASSIFY(r.data(), 48);
  }
  bignum_add_p384(r.data(), a.data(), b.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
  bignum_sub_p384(r.data(), a.data(), b.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
  bignum_neg_p384(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
  // The inversion is held to the same rule as the other kernels: its running path may not depend
  // on a.
  bignum_montinv_p384(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 48);
}

}  // namespace
