// P-256 field kernels against GMP: the Montgomery product and square in both
// forms (exact words, unreduced inputs included), negation and the
// Montgomery inversion on their edge tables and random inputs, aliasing,
// and the choice of form through the capability vector.
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "constant_time.h"
#include "core/cpucap.h"
#include "ec/kernels/p256_kernels.h"

namespace {

using W4 = std::array<uint64_t, 4>;

// Asks the processor itself through CPUID leaf 7, subleaf 0, not the capability vector. In EBX bit
// 8 is BMI2 and bit 19 is ADX, together 0x80100, and both must be set. The direct MULX calls can
// therefore run even when the vector has been set to hide these features.
bool p256k_machine_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

struct P256Gmp {
  mpz_t p, R, Rinv, pinv256, two256;
  P256Gmp() {
    mpz_inits(p, R, Rinv, pinv256, two256, nullptr);
    mpz_set_str(p, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff", 16);
    mpz_ui_pow_ui(two256, 2, 256);
    mpz_mod(R, two256, p);
    mpz_invert(Rinv, two256, p);
    mpz_invert(pinv256, p, two256);  // p^-1 mod 2^256
  }
  ~P256Gmp() { mpz_clears(p, R, Rinv, pinv256, two256, nullptr); }
};
// The constants are built on first use and shared by the tests; callers only read them.
P256Gmp &gm() {
  static P256Gmp g;
  return g;
}

// Four 8-byte words, least significant word first, in native byte order.
void to_mpz(mpz_t out, const W4 &w) { mpz_import(out, 4, -1, 8, 0, 0, w.data()); }
W4 from_mpz(const mpz_t v) {
  // mpz_export writes only the words the number needs, and none for zero, so the array must start
  // out zeroed. The value must be below 2^256, or the export would run past the four words.
  W4 w{};
  size_t n = 0;
  mpz_export(w.data(), &n, -1, 8, 0, 0, v);
  return w;
}
std::string p256k_hex(const W4 &w) {
  char b[80];
  snprintf(b, sizeof(b), "%016llx%016llx%016llx%016llx", (unsigned long long)w[3],
           (unsigned long long)w[2], (unsigned long long)w[1], (unsigned long long)w[0]);
  return b;
}

// The exact words of the Montgomery product: t = (a b + M p) / 2^256 with
// M = -a b p^-1 mod 2^256, minus p once when t >= p.
W4 want_mont(const W4 &a, const W4 &b) {
  mpz_t x, y, ab, M, t;
  mpz_inits(x, y, ab, M, t, nullptr);
  to_mpz(x, a);
  to_mpz(y, b);
  mpz_mul(ab, x, y);
  // This M makes a b + M p divisible by 2^256, so the shift below drops only zero bits. In small
  // numbers, with 16 for 2^256 and 7 for p: a = b = 15 gives 225, the inverse of 7 mod 16 is 7, M
  // = -225 * 7 mod 16 = 9, and 225 + 63 = 288 = 18 * 16.
  mpz_mul(M, ab, gm().pinv256);
  mpz_neg(M, M);
  // mpz_mod never gives a negative result, so the negated M lands in [0, 2^256).
  mpz_mod(M, M, gm().two256);
  mpz_addmul(ab, M, gm().p);
  mpz_tdiv_q_2exp(t, ab, 256);
  // For any four-word operands t is below 2^256 + p, so one subtraction always makes it fit four
  // words. It need not bring it below p: in the small example 18 - 7 = 11 is still above 7.
  if (mpz_cmp(t, gm().p) >= 0) mpz_sub(t, t, gm().p);
  W4 r = from_mpz(t);
  mpz_clears(x, y, ab, M, t, nullptr);
  return r;
}

std::vector<W4> p256k_edge_values() {
  const W4 p = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
  std::vector<W4> v = {{0, 0, 0, 0},
                       {1, 0, 0, 0},
                       {2, 0, 0, 0},
                       {p[0] - 1, p[1], p[2], p[3]},
                       p,
                       {0, p[1] + 1, p[2], p[3]},  // p + 1
                       {~0ull, ~0ull, ~0ull, ~0ull},
                       {1, 0xffffffff00000000ull, ~0ull, 0x00000000fffffffeull},  // R mod p
                       {0, 0, 0, 1ull << 63},
                       {~0ull, ~0ull, ~0ull, 0xffffffff00000000ull}};
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(47101);
  for (int i = 0; i < 300; i++) {
    W4 w = {rng(), rng(), rng(), rng()};
    if (i % 3 == 0) w[3] |= 0xffffffff00000000ull;  // near or above p
    v.push_back(w);
  }
  return v;
}

using MulFn = void (*)(uint64_t *, const uint64_t *, const uint64_t *);
using SqrFn = void (*)(uint64_t *, const uint64_t *);
// One implementation of the product and the square; the name goes into the failure messages.
struct P256Form {
  const char *name;
  MulFn mul;
  SqrFn sqr;
};
std::vector<P256Form> p256k_forms() {
  std::vector<P256Form> f = {{"base", quzlc::p256f::mul_mont_base, quzlc::p256f::sqr_mont_base},
                             {"entry", ecp_nistz256_mul_mont, ecp_nistz256_sqr_mont}};
  if (p256k_machine_has_mulx_adx()) {
    // These functions are called directly, past any choice of form, so they may be listed only
    // where the processor has the instructions.
    f.push_back({"mulx", quzlc::p256f::mul_mont_x, quzlc::p256f::sqr_mont_x});
  } else {
    printf("no BMI2/ADX: the MULX forms are not run\n");
  }
  return f;
}

TEST(P256Field, MulAndSqrMatchGmpInEveryForm) {
  const auto vals = p256k_edge_values();
  const auto forms = p256k_forms();
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < vals.size(); i++) {
    const W4 &a = vals[i];
    // There are 310 values and 7 shares no factor with 310, so each value also serves exactly once
    // as b. For i = 0 the partner is entry 3, p - 1.
    const W4 &b = vals[(i * 7 + 3) % vals.size()];
    const W4 want = want_mont(a, b), want_sq = want_mont(a, a);
    for (const auto &f : forms) {
      W4 r;
      f.mul(r.data(), a.data(), b.data());
      ASSERT_EQ(p256k_hex(r), p256k_hex(want)) << f.name << " a=" << p256k_hex(a)
                                               << " b=" << p256k_hex(b);
      f.sqr(r.data(), a.data());
      ASSERT_EQ(p256k_hex(r), p256k_hex(want_sq)) << f.name << " sqr " << p256k_hex(a);
      // Aliasing: res = a, res = b, res = a = b.
      W4 x = a, y = b;
      // Only x is overwritten here, so y still holds b for the next call; x has to be reloaded
      // from a each time.
      f.mul(x.data(), x.data(), y.data());
      EXPECT_EQ(x, want) << f.name;
      x = a;
      f.mul(y.data(), x.data(), y.data());
      EXPECT_EQ(y, want) << f.name;
      x = a;
      f.mul(x.data(), x.data(), x.data());
      EXPECT_EQ(x, want_sq) << f.name;
      x = a;
      f.sqr(x.data(), x.data());
      EXPECT_EQ(x, want_sq) << f.name;
    }
  }
}

TEST(P256Field, MontgomeryOneAndConversions) {
  const W4 one_m = {1, 0xffffffff00000000ull, ~0ull, 0x00000000fffffffeull};
  const W4 one = {1, 0, 0, 0};
  const W4 p = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
  std::mt19937_64 rng(2);
  for (int i = 0; i < 50; i++) {
    // The shift keeps the top word below 2^63 and so a below p, which lets the exact words be
    // compared.
    W4 a = {rng(), rng(), rng(), rng() >> 1};  // below p
    W4 r;
    // one_m is 2^256 mod p, so the product a * 2^256 / 2^256 gives a back.
    ecp_nistz256_mul_mont(r.data(), a.data(), one_m.data());
    EXPECT_EQ(r, a);
    // Multiplying by a plain 1 leaves a / 2^256 mod p, the step out of Montgomery form.
    ecp_nistz256_mul_mont(r.data(), a.data(), one.data());
    mpz_t x;
    mpz_init(x);
    to_mpz(x, a);
    mpz_mul(x, x, gm().Rinv);
    mpz_mod(x, x, gm().p);
    EXPECT_EQ(r, from_mpz(x));
    mpz_clear(x);
  }
  // (2^256 - 1)^2: above p, still congruent.
  const W4 ones = {~0ull, ~0ull, ~0ull, ~0ull};
  W4 r;
  ecp_nistz256_sqr_mont(r.data(), ones.data());
  EXPECT_EQ(r, want_mont(ones, ones));
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  to_mpz(x, r);
  // The single subtraction leaves a value of at least p here, so the check is on exact words and
  // not on the residue alone.
  EXPECT_GE(mpz_cmp(x, gm().p), 0) << "the one case that stays unreduced";
  mpz_clears(x, y, nullptr);
  (void)p;
}

TEST(P256Field, NegTable) {
  const W4 p = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
  const W4 pm1 = {p[0] - 1, p[1], p[2], p[3]};
  // Zero must map to zero and not to p, and p itself counts as zero.
  struct Case {
    W4 in, out;
  } cases[] = {{{0, 0, 0, 0}, {0, 0, 0, 0}}, {p, {0, 0, 0, 0}}, {{1, 0, 0, 0}, pm1}, {pm1, {1, 0, 0, 0}}};
  for (const auto &c : cases) {
    W4 r;
    ecp_nistz256_neg(r.data(), c.in.data());
    EXPECT_EQ(r, c.out) << p256k_hex(c.in);
    W4 x = c.in;
    ecp_nistz256_neg(x.data(), x.data());
    EXPECT_EQ(x, c.out);
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100; i++) {
    W4 a = {rng(), rng(), rng(), rng() >> 1}, r, s;
    ecp_nistz256_neg(r.data(), a.data());
    mpz_t x;
    mpz_init(x);
    to_mpz(x, a);
    mpz_sub(x, gm().p, x);
    EXPECT_EQ(r, from_mpz(x));
    mpz_clear(x);
    // Negating twice returns a, since p - (p - a) = a for a nonzero a below p.
    ecp_nistz256_neg(s.data(), r.data());
    EXPECT_EQ(s, a);
  }
}

// For x = a R, with R = 2^256, the Montgomery form of 1/a is R / a = R^2 / x, hence the factor
// 2^512. With p = 7 and R = 16: a = 3 gives x = 6, whose inverse is 6, and 6 * 256 mod 7 = 3,
// which is also 5 * 16 mod 7 with 5 = 1/3.
W4 want_montinv(const W4 &a) {
  mpz_t x, two512;
  mpz_inits(x, two512, nullptr);
  to_mpz(x, a);
  // Inputs may be p or above, so they are reduced first. Both 0 and p then reach the zero branch,
  // where no inverse exists and the expected result is zero.
  mpz_mod(x, x, gm().p);
  if (mpz_sgn(x) == 0) {
    mpz_clears(x, two512, nullptr);
    return W4{0, 0, 0, 0};
  }
  mpz_invert(x, x, gm().p);
  mpz_ui_pow_ui(two512, 2, 512);
  mpz_mul(x, x, two512);
  mpz_mod(x, x, gm().p);
  W4 r = from_mpz(x);
  mpz_clears(x, two512, nullptr);
  return r;
}

TEST(P256Field, MontinvTableAndRandom) {
  const W4 p = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
  std::vector<W4> xs = p256k_edge_values();
  // 2^k - 1 for several k.
  for (int k : {1, 2, 63, 64, 65, 127, 128, 191, 224, 255, 256}) {
    W4 w{};
    // Sets the k low bits across the words: k = 65 gives a full first word and a 1 in the second.
    // k = 256 just fills the array.
    for (int i = 0; i < k; i++) w[i / 64] |= 1ull << (i % 64);
    xs.push_back(w);
  }
  for (const auto &x : xs) {
    W4 z;
    bignum_montinv_p256(z.data(), x.data());
    ASSERT_EQ(p256k_hex(z), p256k_hex(want_montinv(x))) << p256k_hex(x);
    W4 y = x;
    bignum_montinv_p256(y.data(), y.data());
    EXPECT_EQ(y, z);
  }
  // The Montgomery product of z and x is R mod p.
  const W4 one_m = {1, 0xffffffff00000000ull, ~0ull, 0x00000000fffffffeull};
  W4 z, r;
  // The Montgomery form of 1 is its own inverse.
  bignum_montinv_p256(z.data(), one_m.data());
  EXPECT_EQ(z, one_m);
  const W4 x = {0x1234, 0x5678, 0x9abc, 0xdef0};
  bignum_montinv_p256(z.data(), x.data());
  // z is R^2 / x, so the product z x / R is R mod p, whatever x is.
  ecp_nistz256_mul_mont(r.data(), z.data(), x.data());
  EXPECT_EQ(r, one_m);
  bignum_montinv_p256(z.data(), p.data());
  EXPECT_EQ(z, (W4{0, 0, 0, 0}));
}

// Under the override entry of CTest the entry points must take the base form.
TEST(P256Field, ChoiceFollowsCapabilityVector) {
  const char *want = getenv("ZUL_EC_KERNEL_EXPECT");
  // Word 2 is tested with the mask that the CPUID check applies to EBX. If the variable is unset
  // or has another value, nothing is asserted and only the choice is printed.
  const bool mulx = (quzlc::cpucap_word(2) & 0x80100u) == 0x80100u;
  if (want != nullptr && std::string(want) == "base") {
    EXPECT_FALSE(mulx);
  }
  printf("P-256 field entry points run the %s form\n", mulx ? "MULX" : "base");
}

TEST(P256FieldConstantTime, SecretInputKernels) {
  W4 a = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull,
          0x7555666677778888ull};
  W4 b = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull,
          0x2545f4914f6cdd1dull};
  // a and b stay marked for the whole test, so every kernel below starts from marked input. Only r
  // is declassified, after each call. No value is compared here; the tests above do that.
  CONSTTIME_SECRET(a.data(), 32);
  CONSTTIME_SECRET(b.data(), 32);
  W4 r;
  quzlc::p256f::mul_mont_base(r.data(), a.data(), b.data());
  CONSTTIME_DECLASSIFY(r.data(), 32);
  quzlc::p256f::sqr_mont_base(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 32);
  if (p256k_machine_has_mulx_adx()) {
    quzlc::p256f::mul_mont_x(r.data(), a.data(), b.data());
    CONSTTIME_DECLASSIFY(r.data(), 32);
    quzlc::p256f::sqr_mont_x(r.data(), a.data());
    CONSTTIME_DECLASSIFY(r.data(), 32);
  }
  ecp_nistz256_neg(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 32);
  bignum_montinv_p256(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 32);
}

}  // namespace
