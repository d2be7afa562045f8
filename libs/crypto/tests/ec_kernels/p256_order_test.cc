// Arithmetic modulo the P-256 group order against GMP: the Montgomery
// product and repeated square in both forms (exact words, unreduced inputs
// included), aliasing, and the variable-time inverse's table.
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "constant_time.h"
#include "ec/kernels/p256_kernels.h"

namespace {

using W4 = std::array<uint64_t, 4>;

// Reads CPUID leaf 7, subleaf 0, and wants two EBX bits at once: 0x80100 is bit 8 (BMI2) plus bit
// 19 (ADX). Comparing with the full mask matters, since a plain nonzero test would accept a CPU
// that has one of the two.
bool p256o_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

// The group order n, least significant word first, as are all W4 values here.
const W4 kN = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull, 0xffffffffffffffffull,
               0xffffffff00000000ull};

void p256o_to(mpz_t out, const W4 &w) { mpz_import(out, 4, -1, 8, 0, 0, w.data()); }
W4 p256o_from(const mpz_t v) {
  // The zero fill is needed: mpz_export writes no more words than the value has, and none at all
  // for zero. The value must be below 2^256, or the export would run past the array.
  W4 w{};
  mpz_export(w.data(), nullptr, -1, 8, 0, 0, v);
  return w;
}

// Exact words: t = (a b + M n) / 2^256, minus n once when t >= n.
W4 p256o_want_mont(const W4 &a, const W4 &b) {
  mpz_t x, y, n, two, ninv, M, t;
  mpz_inits(x, y, n, two, ninv, M, t, nullptr);
  p256o_to(x, a);
  p256o_to(y, b);
  p256o_to(n, kN);
  mpz_ui_pow_ui(two, 2, 256);
  // The inverse exists because n is odd and the modulus is a power of two.
  mpz_invert(ninv, n, two);
  mpz_mul(t, x, y);
  // M = -t * n^-1 mod 2^256, so t + M n is 0 mod 2^256 and the shift by 256 below drops zero bits
  // only. mpz_mod turns the negated value into one in [0, 2^256).
  mpz_mul(M, t, ninv);
  mpz_neg(M, M);
  mpz_mod(M, M, two);
  mpz_addmul(t, M, n);
  mpz_tdiv_q_2exp(t, t, 256);
  // For any four-word a and b, t < 2^256 + n here, so one subtraction brings it under 2^256 and it
  // fits a W4. With unreduced inputs it may still be n or more; the kernels must give those same
  // words, not the least residue.
  if (mpz_cmp(t, n) >= 0) mpz_sub(t, t, n);
  W4 r = p256o_from(t);
  mpz_clears(x, y, n, two, ninv, M, t, nullptr);
  return r;
}

std::vector<W4> p256o_values() {
  // Zero, one, n, both neighbours of n and the largest four-word value come first; n, n + 1 and
  // all ones are unreduced on purpose.
  std::vector<W4> v = {{0, 0, 0, 0}, {1, 0, 0, 0}, kN, {kN[0] - 1, kN[1], kN[2], kN[3]},
                       {kN[0] + 1, kN[1], kN[2], kN[3]}, {~0ull, ~0ull, ~0ull, ~0ull},
                       // R mod n = 2^256 - n
                       {0x0c46353d039cdaafull, 0x4319055258e8617bull, 0, 0x00000000ffffffffull}};
  // The fixed seed gives the same values on each run, so a reported case index can be found again.
  std::mt19937_64 rng(47102);
  for (int i = 0; i < 200; i++) {
    W4 w = {rng(), rng(), rng(), rng()};
    // Sets the top 96 bits to ones, as in n. The low half of w[3] stays random and is zero in n,
    // so such a value is nearly certain to exceed n.
    if (i % 3 == 0) w[3] |= 0xffffffff00000000ull, w[2] = ~0ull;
    v.push_back(w);
  }
  return v;
}

// One implementation under test. The last argument of sqr is the number of successive squarings.
struct P256OrdForm {
  const char *name;
  void (*mul)(uint64_t *, const uint64_t *, const uint64_t *);
  void (*sqr)(uint64_t *, const uint64_t *, uint64_t);
};
std::vector<P256OrdForm> p256o_forms() {
  std::vector<P256OrdForm> f = {
      {"base", quzlc::p256f::ord_mul_mont_base, quzlc::p256f::ord_sqr_mont_base},
      {"entry", ecp_nistz256_ord_mul_mont, ecp_nistz256_ord_sqr_mont}};
  // The MULX forms are added behind the CPU check because an unsupported instruction would kill
  // the whole test program.
  if (p256o_has_mulx_adx()) {
    f.push_back({"mulx", quzlc::p256f::ord_mul_mont_x, quzlc::p256f::ord_sqr_mont_x});
  } else {
    printf("no BMI2/ADX: the MULX order forms are not run\n");
  }
  return f;
}

TEST(P256Order, MulAndRepeatedSqrMatchGmpInEveryForm) {
  const auto vals = p256o_values();
  for (const auto &f : p256o_forms()) {
    for (size_t i = 0; i < vals.size(); i++) {
      // There are 207 values and 5 has no common factor with 207, so b also takes each value once:
      // i = 0 pairs 0 with 1, i = 2 pairs n with value 11.
      const W4 &a = vals[i], &b = vals[(i * 5 + 1) % vals.size()];
      W4 r;
      f.mul(r.data(), a.data(), b.data());
      ASSERT_EQ(r, p256o_want_mont(a, b)) << f.name << " case " << i;
      W4 x = a;
      f.mul(x.data(), x.data(), x.data());
      EXPECT_EQ(x, p256o_want_mont(a, a)) << f.name;
      for (uint64_t rep : {1, 2, 5, 64}) {
        W4 want = a;
        // The expected result is built one reduced squaring at a time. For rep = 2 that is a^2
        // R^-1, then a^4 R^-3, with R = 2^256.
        for (uint64_t k = 0; k < rep; k++) want = p256o_want_mont(want, want);
        f.sqr(r.data(), a.data(), rep);
        ASSERT_EQ(r, want) << f.name << " rep " << rep << " case " << i;
        x = a;
        f.sqr(x.data(), x.data(), rep);
        EXPECT_EQ(x, want);
      }
    }
  }
}

TEST(P256Order, MontgomeryOne) {
  const W4 one_m = {0x0c46353d039cdaafull, 0x4319055258e8617bull, 0, 0x00000000ffffffffull};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50; i++) {
    // Shifting the top word keeps a below 2^255 and so below n. The product a R R^-1 is then a
    // itself, word for word, with no n to take off.
    W4 a = {rng(), rng(), rng(), rng() >> 1}, r;
    ecp_nistz256_ord_mul_mont(r.data(), a.data(), one_m.data());
    EXPECT_EQ(r, a);
  }
}

TEST(P256Order, RepZeroIsRefused) {
  W4 a = {1, 2, 3, 4}, r;
  // The death test runs the call in a child process. The empty pattern matches any output, so just
  // the abnormal exit is checked.
  EXPECT_DEATH(ecp_nistz256_ord_sqr_mont(r.data(), a.data(), 0), "");
}

TEST(P256Order, BeeuTable) {
  const W4 one = {1, 0, 0, 0};
  const W4 nm1 = {kN[0] - 1, kN[1], kN[2], kN[3]};
  const W4 np1 = {kN[0] + 1, kN[1], kN[2], kN[3]};
  // A refused inverse must leave out as it was, which shows as the sentinel still being there.
  const W4 sentinel = {7, 7, 7, 7};
  struct Case {
    W4 a, n;
    int ok;
    W4 want;
  };
  const W4 comp = {15 * 17, 0, 0, 0};  // odd composite modulus 255
  // Each row is input, modulus, return value and expected out. With 255 = 3 * 5 * 17, the inputs 5
  // and 34 = 2 * 17 share a factor and are refused, while 2 * 128 = 256 = 1 mod 255. n + 1 shows
  // that an unreduced input works as its residue 1.
  std::vector<Case> cases = {{one, kN, 1, one},
                             {nm1, kN, 1, nm1},
                             {{0, 0, 0, 0}, kN, 0, sentinel},
                             {kN, kN, 0, sentinel},
                             {np1, kN, 1, one},
                             {{5, 0, 0, 0}, comp, 0, sentinel},
                             {{34, 0, 0, 0}, comp, 0, sentinel},
                             {{2, 0, 0, 0}, comp, 1, {128, 0, 0, 0}}};
  for (const auto &c : cases) {
    W4 out = sentinel;
    EXPECT_EQ(beeu_mod_inverse_vartime(out.data(), c.a.data(), c.n.data()), c.ok);
    EXPECT_EQ(out, c.want);
  }
  // Random values against GMP, and out aliasing a and n.
  std::mt19937_64 rng(6);
  mpz_t x, n, inv;
  mpz_inits(x, n, inv, nullptr);
  p256o_to(n, kN);
  for (int i = 0; i < 200; i++) {
    W4 a = {rng(), rng(), rng(), rng()}, out;
    if (i % 4 == 0) a[0] &= ~0xffffffull;  // many trailing zeros
    ASSERT_EQ(1, beeu_mod_inverse_vartime(out.data(), a.data(), kN.data()));
    p256o_to(x, a);
    mpz_invert(inv, x, n);
    EXPECT_EQ(out, p256o_from(inv));
    W4 al = a;
    beeu_mod_inverse_vartime(al.data(), al.data(), kN.data());
    EXPECT_EQ(al, out);
    // The modulus is copied because this call overwrites it with the inverse.
    W4 nn = kN;
    beeu_mod_inverse_vartime(nn.data(), a.data(), nn.data());
    EXPECT_EQ(nn, out);
  }
  mpz_clears(x, n, inv, nullptr);
}

TEST(P256OrderConstantTime, MulAndSqr) {
  W4 a = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull, 0x75556666ull};
  W4 b = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 0x2545f491ull};
  // The inputs stay marked through all calls below. Each result is declassified before r is used
  // again.
  CONSTTIME_SECRET(a.data(), 32);
  CONSTTIME_SECRET(b.data(), 32);
  W4 r;
  quzlc::p256f::ord_mul_mont_base(r.data(), a.data(), b.data());
  CONSTTIME_DECLASSIFY(r.data(), 32);
  quzlc::p256f::ord_sqr_mont_base(r.data(), a.data(), 3);
  CONSTTIME_DECLASSIFY(r.data(), 32);
  if (p256o_has_mulx_adx()) {
    quzlc::p256f::ord_mul_mont_x(r.data(), a.data(), b.data());
    CONSTTIME_DECLASSIFY(r.data(), 32);
    quzlc::p256f::ord_sqr_mont_x(r.data(), a.data(), 3);
    CONSTTIME_DECLASSIFY(r.data(), 32);
  }
}

}  // namespace
