// The P-521 scalar multiplication's 58-bit limb arithmetic against GMP: the
// product and square at the limb bounds their callers keep (and tight
// outputs), in both builds; the linear form; the conversions from and to
// nine words; the zero test on every representation of 0 mod p the walk can
// hold (0, p, 2p, 4p) and their neighbours.
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <vector>

#include "constant_time.h"
#include "ec/kernels/p521_kernels.h"

namespace {

using P521Limbs = std::array<uint64_t, 9>;

constexpr uint64_t kP521lM58 = (1ull << 58) - 1, kP521lM57 = (1ull << 57) - 1;
// The bounds of p521_limbs.h: product inputs below 2^61.5, square inputs
// below 2^61, tight limbs below 2^58 + 2^13.
constexpr uint64_t kP521lMulMax = 0x2d413cccfe779921ull;  // floor(2^61.5)
constexpr uint64_t kP521lSqrMax = (1ull << 61) - 1;
constexpr uint64_t kP521lTight = (1ull << 58) + (1ull << 13);

bool p521l_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

struct P521lGmp {
  mpz_t p, t;
  P521lGmp() {
    mpz_inits(p, t, nullptr);
    mpz_ui_pow_ui(p, 2, 521);
    mpz_sub_ui(p, p, 1);
  }
  ~P521lGmp() { mpz_clears(p, t, nullptr); }
  // The value of nine limbs (weights 2^(58 i)), as it is.
  void value(mpz_t out, const P521Limbs &l) {
    mpz_set_ui(out, 0);
    for (int i = 8; i >= 0; i--) {
      mpz_mul_2exp(out, out, 58);
      mpz_add_ui(out, out, l[i]);
    }
  }
  std::vector<uint64_t> words_mod_p(const mpz_t v) {
    mpz_mod(t, v, p);
    std::vector<uint64_t> w(9, 0);
    mpz_export(w.data(), nullptr, -1, 8, 0, 0, t);
    return w;
  }
};

void p521l_expect_tight(const P521Limbs &l, const char *what) {
  for (int i = 0; i < 9; i++) EXPECT_LT(l[i], kP521lTight) << what << " limb " << i;
}

// Limb vectors up to `max` a limb: all-max, all-zero, p, patterns and
// random values (also with limbs drawn near the bound).
std::vector<P521Limbs> p521l_inputs(uint64_t max, std::mt19937_64 &rng) {
  std::vector<P521Limbs> v;
  P521Limbs l;
  l.fill(max);
  v.push_back(l);
  l.fill(0);
  v.push_back(l);
  l.fill(kP521lM58);
  l[8] = kP521lM57;
  v.push_back(l);  // p
  l[0] = 1;
  for (int i = 1; i < 9; i++) l[i] = 0;
  v.push_back(l);
  for (int i = 0; i < 9; i++) l[i] = i % 2 ? max : 0;
  v.push_back(l);
  for (int n = 0; n < 200; n++) {
    for (auto &x : l) x = n % 3 == 0 ? max - (rng() & 0xffff) : rng() % (max + 1);
    v.push_back(l);
  }
  return v;
}

TEST(P521Limbs, ProductAndSquareMatchGmpAtTheBounds) {
  P521lGmp g;
  std::mt19937_64 rng(58);
  std::vector<bool> forms = {false};
  if (p521l_has_mulx_adx())
    forms.push_back(true);
  else
    printf("no BMI2/ADX: the MULX limb build is not run\n");
  const auto ms = p521l_inputs(kP521lMulMax, rng);
  const auto ss = p521l_inputs(kP521lSqrMax, rng);
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  for (bool mulx : forms) {
    for (size_t i = 0; i < ms.size(); i++) {
      const P521Limbs &a = ms[i], &b = ms[(i * 7 + 3) % ms.size()];
      P521Limbs z;
      quzlc::p521f::limbs_mul(z.data(), a.data(), b.data(), mulx);
      p521l_expect_tight(z, "mul");
      g.value(x, a);
      g.value(y, b);
      mpz_mul(x, x, y);
      const auto want = g.words_mod_p(x);
      g.value(y, z);
      ASSERT_EQ(g.words_mod_p(y), want) << "mul " << mulx << " case " << i;
      // In place on either operand.
      P521Limbs c = a;
      quzlc::p521f::limbs_mul(c.data(), c.data(), b.data(), mulx);
      EXPECT_EQ(c, z);
      c = b;
      quzlc::p521f::limbs_mul(c.data(), a.data(), c.data(), mulx);
      EXPECT_EQ(c, z);
    }
    for (size_t i = 0; i < ss.size(); i++) {
      const P521Limbs &a = ss[i];
      P521Limbs z, m;
      quzlc::p521f::limbs_sqr(z.data(), a.data(), mulx);
      p521l_expect_tight(z, "sqr");
      g.value(x, a);
      mpz_mul(x, x, x);
      g.value(y, z);
      ASSERT_EQ(g.words_mod_p(y), g.words_mod_p(x)) << "sqr " << mulx << " case " << i;
      // The square is the product's value; in place too.
      quzlc::p521f::limbs_mul(m.data(), a.data(), a.data(), mulx);
      g.value(x, m);
      EXPECT_EQ(g.words_mod_p(x), g.words_mod_p(y));
      P521Limbs c = a;
      quzlc::p521f::limbs_sqr(c.data(), c.data(), mulx);
      EXPECT_EQ(c, z);
    }
  }
  mpz_clears(x, y, nullptr);
}

TEST(P521Limbs, LinearFormAndConversions) {
  P521lGmp g;
  std::mt19937_64 rng(57);
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  // Tight inputs, the doubling's (k1, k2) pairs and the largest allowed.
  const auto tight = p521l_inputs(kP521lTight - 1, rng);
  const uint64_t ks[][2] = {{12, 9}, {4, 1}, {3, 8}, {63, 0}, {3, 15}, {0, 15}};
  for (size_t i = 0; i < tight.size(); i++) {
    const P521Limbs &a = tight[i], &b = tight[(i * 5 + 1) % tight.size()];
    for (const auto &k : ks) {
      P521Limbs z;
      quzlc::p521f::limbs_linear(z.data(), k[0], a.data(), k[1], b.data());
      p521l_expect_tight(z, "linear");
      g.value(x, a);
      mpz_mul_ui(x, x, k[0]);
      g.value(y, b);
      mpz_mul_ui(y, y, k[1]);
      mpz_sub(x, x, y);
      g.value(y, z);
      ASSERT_EQ(g.words_mod_p(y), g.words_mod_p(x)) << i << " " << k[0] << " " << k[1];
    }
  }
  // Limbs below 2^63 to reduced words; reduced words to limbs and back.
  for (const auto &l : p521l_inputs((1ull << 63) - 1, rng)) {
    uint64_t w[9];
    quzlc::p521f::limbs_to_words(w, l.data());
    g.value(x, l);
    ASSERT_EQ(std::vector<uint64_t>(w, w + 9), g.words_mod_p(x));
    P521Limbs back;
    quzlc::p521f::limbs_from_words(back.data(), w);
    p521l_expect_tight(back, "from_words");
    EXPECT_LT(back[8], 1ull << 57);
    g.value(y, back);
    EXPECT_EQ(mpz_cmp(y, g.t), 0);  // the same value, not only mod p
  }
  mpz_clears(x, y, nullptr);
}

TEST(P521Limbs, ZeroMaskOnEveryFormOfZero) {
  P521lGmp g;
  mpz_t x;
  mpz_init(x);
  std::vector<P521Limbs> cases;
  for (uint64_t m : {0ull, 1ull, 2ull, 4ull, 8ull, 16ull, 31ull}) {
    P521Limbs l;
    for (int i = 0; i < 8; i++) l[i] = m * kP521lM58;
    l[8] = m * kP521lM57;
    cases.push_back(l);  // m p, limb by limb
    P521Limbs n = l;
    n[0] += 1;
    cases.push_back(n);  // m p + 1
    if (m > 0) {
      n = l;
      n[3] -= 1;
      cases.push_back(n);  // m p - 2^174
    }
  }
  // p carried differently: 2^58 in limb 0 and limb 1 one less.
  P521Limbs l;
  for (int i = 0; i < 8; i++) l[i] = kP521lM58;
  l[8] = kP521lM57;
  l[0] += 1ull << 58;
  l[1] -= 1;
  cases.push_back(l);
  // 2^521 (= 1) and 2^521 - 2 (= p - 1).
  l.fill(0);
  l[8] = 1ull << 57;
  cases.push_back(l);
  for (int i = 0; i < 8; i++) l[i] = kP521lM58;
  l[0] -= 1;
  l[8] = kP521lM57;
  cases.push_back(l);
  std::mt19937_64 rng(59);
  for (int i = 0; i < 50; i++) {
    for (auto &v : l) v = rng() >> 1;
    cases.push_back(l);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    g.value(x, cases[i]);
    mpz_mod(x, x, g.p);
    const uint64_t want = mpz_sgn(x) == 0 ? ~0ull : 0;
    EXPECT_EQ(quzlc::p521f::limbs_zero_mask(cases[i].data()), want) << "case " << i;
  }
  mpz_clear(x);
}

// The limb kernels on secret inputs: no branch or address may depend on
// them (valgrind).
TEST(P521LimbsConstantTime, SecretInputs) {
  std::mt19937_64 rng(60);
  P521Limbs a, b, z;
  for (auto &v : a) v = rng() >> 3;
  for (auto &v : b) v = rng() >> 6;
  a[4] = 0;
  uint64_t w[9];
  CONSTTIME_SECRET(a.data(), sizeof(a));
  CONSTTIME_SECRET(b.data(), sizeof(b));
  for (bool mulx : {false, true}) {
    if (mulx && !p521l_has_mulx_adx()) continue;
    quzlc::p521f::limbs_mul(z.data(), a.data(), b.data(), mulx);
    quzlc::p521f::limbs_sqr(z.data(), z.data(), mulx);
  }
  quzlc::p521f::limbs_linear(z.data(), 12, z.data(), 9, b.data());
  uint64_t m = quzlc::p521f::limbs_zero_mask(a.data());
  quzlc::p521f::limbs_to_words(w, a.data());
  quzlc::p521f::limbs_from_words(z.data(), w);
  CONSTTIME_DECLASSIFY(&m, sizeof(m));
  CONSTTIME_DECLASSIFY(z.data(), sizeof(z));
  CONSTTIME_DECLASSIFY(w, sizeof(w));
  CONSTTIME_DECLASSIFY(a.data(), sizeof(a));
  CONSTTIME_DECLASSIFY(b.data(), sizeof(b));
  EXPECT_EQ(m, 0u);
}

}  // namespace
