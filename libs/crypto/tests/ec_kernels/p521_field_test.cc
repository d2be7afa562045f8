// P-521 field kernels against GMP: exact words of the product and square in
// both forms (aliasing included), sum, difference and negation with their
// edge values, the byte conversions, and the inversion's edge table over
// any nine-word input.
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "constant_time.h"
#include "ec/kernels/p521_kernels.h"

namespace {

using W9 = std::array<uint64_t, 9>;

// Asks CPUID leaf 7 for BMI2 (EBX bit 8) and ADX (EBX bit 19) together; either one alone is not
// enough.
bool p521k_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

// p = 2^521 - 1: eight full words hold 512 bits and the ninth holds the other nine, hence 511.
const W9 kP521 = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 511};
const W9 kP521Zero{}, kP521One = {1};

W9 p521k_minus(uint64_t k) {  // p - k
  W9 w = kP521;
  // No borrow can leave word 0, since it is all ones in p, so the other words stay as they are for
  // any k.
  w[0] -= k;
  return w;
}

// Holds p for the GMP side, set up on the first use of p521k_p and kept until the program ends.
struct P521Gmp {
  mpz_t p;
  P521Gmp() {
    mpz_init(p);
    mpz_ui_pow_ui(p, 2, 521);
    mpz_sub_ui(p, p, 1);
  }
};
const mpz_t &p521k_p() {
  static P521Gmp g;
  return g.p;
}
void p521k_to(mpz_t o, const W9 &w) { mpz_import(o, 9, -1, 8, 0, 0, w.data()); }
W9 p521k_from(const mpz_t v) {
  // Zeros first, because mpz_export fills just the words the value needs. The value must fit nine
  // words.
  W9 w{};
  mpz_export(w.data(), nullptr, -1, 8, 0, 0, v);
  return w;
}

// The plain product mod p, with no Montgomery factor, unlike a Montgomery kernel's result. The
// answer is the least residue, so a kernel that returned p in place of 0 would fail.
W9 p521k_want_mul(const W9 &a, const W9 &b) {
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  p521k_to(x, a);
  p521k_to(y, b);
  mpz_mul(x, x, y);
  mpz_mod(x, x, p521k_p());
  W9 r = p521k_from(x);
  mpz_clears(x, y, nullptr);
  return r;
}

// Reduced elements: edges, then random ones (some with all-ones words).
std::vector<W9> p521k_reduced() {
  std::vector<W9> v = {kP521Zero, kP521One, p521k_minus(1), p521k_minus(2),
                       {0, 0, 0, 0, 0, 0, 0, 0, 256},  // 2^520
                       {2},
                       {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0}};
  std::mt19937_64 rng(47117);
  for (int i = 0; i < 200; i++) {
    W9 w;
    for (auto &x : w) x = rng();
    // Keeps nine bits of the top word, so the value is at most p; the next line changes the one
    // value equal to p.
    w[8] &= 511;
    if (w == kP521) w[0] = 0;
    if (i % 4 == 0) w[7] = w[6] = w[5] = ~0ull;
    // All 521 bits of p are ones, so a cleared bit 0 keeps the value below p even with the top
    // word at its maximum.
    if (i % 4 == 1) w[8] = 511, w[0] &= ~1ull;
    v.push_back(w);
  }
  return v;
}

struct P521Form {
  const char *name;
  void (*mul)(uint64_t *, const uint64_t *, const uint64_t *);
  void (*sqr)(uint64_t *, const uint64_t *);
};
std::vector<P521Form> p521k_forms() {
  std::vector<P521Form> f = {{"alt", bignum_mul_p521_alt, bignum_sqr_p521_alt}};
  if (p521k_has_mulx_adx())
    f.push_back({"mulx", bignum_mul_p521, bignum_sqr_p521});
  else
    printf("no BMI2/ADX: the MULX P-521 forms are not run\n");
  return f;
}

TEST(P521Field, ProductAndSquareMatchGmpInBothForms) {
  const auto vals = p521k_reduced();
  for (const auto &f : p521k_forms()) {
    for (size_t i = 0; i < vals.size(); i++) {
      // 207 values and a step of 7 without a common factor, so each value is used once as b; i = 0
      // pairs 0 with p - 2.
      const W9 &a = vals[i], &b = vals[(i * 7 + 3) % vals.size()];
      W9 r;
      f.mul(r.data(), a.data(), b.data());
      ASSERT_EQ(r, p521k_want_mul(a, b)) << f.name << " " << i;
      f.sqr(r.data(), a.data());
      ASSERT_EQ(r, p521k_want_mul(a, a)) << f.name << " " << i;
      W9 x = a;
      f.mul(x.data(), x.data(), b.data());  // z = x
      EXPECT_EQ(x, p521k_want_mul(a, b)) << f.name;
      // The other operand is aliased now, so x has to start from b.
      x = b;
      f.mul(x.data(), a.data(), x.data());  // z = y
      EXPECT_EQ(x, p521k_want_mul(a, b)) << f.name;
      x = a;
      f.mul(x.data(), x.data(), x.data());  // z = x = y
      EXPECT_EQ(x, p521k_want_mul(a, a)) << f.name;
      x = a;
      f.sqr(x.data(), x.data());
      EXPECT_EQ(x, p521k_want_mul(a, a)) << f.name;
    }
    // 2^520 * 2 = 2^521 = 1; (p - 1)^2 = 1.
    const W9 two520 = {0, 0, 0, 0, 0, 0, 0, 0, 256}, two = {2};
    W9 r;
    f.mul(r.data(), two520.data(), two.data());
    EXPECT_EQ(r, kP521One) << f.name;
    const W9 pm1 = p521k_minus(1);
    f.sqr(r.data(), pm1.data());
    EXPECT_EQ(r, kP521One) << f.name;
  }
}

TEST(P521Field, AddSubNeg) {
  const W9 pm1 = p521k_minus(1), pm2 = p521k_minus(2);
  W9 r;
  // Sums at the edge: p - 1 + 1 = p must come out as 0, and 2p - 2 as p - 2.
  bignum_add_p521(r.data(), pm1.data(), kP521One.data());
  EXPECT_EQ(r, kP521Zero);
  bignum_add_p521(r.data(), pm1.data(), pm1.data());
  EXPECT_EQ(r, pm2);
  bignum_sub_p521(r.data(), kP521Zero.data(), kP521One.data());
  EXPECT_EQ(r, pm1);
  // Minus 0 must be 0 rather than p; the unreduced input p must also give 0.
  bignum_neg_p521(r.data(), kP521Zero.data());
  EXPECT_EQ(r, kP521Zero);
  bignum_neg_p521(r.data(), kP521.data());
  EXPECT_EQ(r, kP521Zero);
  bignum_neg_p521(r.data(), kP521One.data());
  EXPECT_EQ(r, pm1);
  const auto vals = p521k_reduced();
  mpz_t x, y, t;
  mpz_inits(x, y, t, nullptr);
  for (size_t i = 0; i < vals.size(); i++) {
    const W9 &a = vals[i], &b = vals[(i * 5 + 1) % vals.size()];
    p521k_to(x, a);
    p521k_to(y, b);
    bignum_add_p521(r.data(), a.data(), b.data());
    mpz_add(t, x, y);
    mpz_mod(t, t, p521k_p());
    EXPECT_EQ(r, p521k_from(t)) << i;
    bignum_sub_p521(r.data(), a.data(), b.data());
    mpz_sub(t, x, y);
    mpz_mod(t, t, p521k_p());
    EXPECT_EQ(r, p521k_from(t)) << i;
    bignum_neg_p521(r.data(), a.data());
    mpz_neg(t, x);
    // mpz_mod brings the negative number into [0, p), so -0 is 0 and -1 is p - 1.
    mpz_mod(t, t, p521k_p());
    EXPECT_EQ(r, p521k_from(t)) << i;
    W9 c = a;
    bignum_sub_p521(c.data(), c.data(), c.data());
    EXPECT_EQ(c, kP521Zero);
    c = a;
    bignum_add_p521(c.data(), c.data(), c.data());
    mpz_add(t, x, x);
    mpz_mod(t, t, p521k_p());
    EXPECT_EQ(c, p521k_from(t));
  }
  mpz_clears(x, y, t, nullptr);
}

TEST(P521Field, ByteConversions) {
  uint8_t in[72];
  // 66 bytes are 528 bits, so all-ones input leaves 16 bits in the top word: 65535 is expected,
  // not 511, as the load does not reduce mod p.
  for (int i = 0; i < 66; i++) in[i] = 0xff;
  W9 w;
  // Old contents in w must vanish, above all in the top word, of which the input supplies just two
  // bytes.
  w.fill(0x5555);
  bignum_fromlebytes_p521(w.data(), in);
  EXPECT_EQ(w, (W9{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 65535}));
  // A different value in neighbouring bytes shows a swapped order. Byte i belongs in word i / 8 at
  // bit 8 * (i % 8): byte 65 lands in word 8 at bit 8.
  for (int i = 0; i < 66; i++) in[i] = static_cast<uint8_t>(i * 7 + 1);
  bignum_fromlebytes_p521(w.data(), in);
  for (int i = 0; i < 66; i++)
    EXPECT_EQ(static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8))), in[i]);
  EXPECT_EQ(w[8] >> 16, 0u);
  uint8_t out[72];
  // Six guard bytes follow the 66 that are written; a store of a whole ninth word would change
  // them.
  std::fill(out, out + 72, 0xa5);
  bignum_tolebytes_p521(out, w.data());
  EXPECT_EQ(0, memcmp(out, in, 66));
  for (int i = 66; i < 72; i++) EXPECT_EQ(out[i], 0xa5) << i;
}

TEST(P521Field, InverseTable) {
  std::vector<W9> xs = p521k_reduced();
  // p + 2 = 2^521 + 1, so bit 521 (512 in the top word) and bit 0 are set. It reduces to 2.
  const W9 pp2 = {1, 0, 0, 0, 0, 0, 0, 0, 512};  // p + 2
  xs.push_back(kP521);
  xs.push_back(pp2);
  xs.push_back({~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull});
  xs.push_back({~1ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 1023});  // 2p
  // Runs of k ones, 2^k - 1, around word boundaries and the size of the field: k = 521 is p
  // itself, 522 is 2p + 1, and 576 fills all nine words.
  for (int k : {1, 63, 64, 128, 255, 256, 384, 520, 521, 522, 575, 576}) {
    W9 w{};
    for (int i = 0; i < k; i++) w[i / 64] |= 1ull << (i % 64);
    xs.push_back(w);
  }
  std::mt19937_64 rng(1239);
  for (int i = 0; i < 20; i++) {  // unreduced nine-word values
    W9 w;
    for (auto &x : w) x = rng();
    xs.push_back(w);
  }
  mpz_t x, m;
  mpz_inits(x, m, nullptr);
  // Multiples of p up to 2^576: each inverts to 0.
  for (unsigned long k : {3ul, 1000ul, 0xffffffffffffful}) {
    // The product has to stay under 2^576, because p521k_from writes into a nine-word array.
    mpz_mul_ui(m, p521k_p(), k);
    xs.push_back(p521k_from(m));
  }
  for (size_t i = 0; i < xs.size(); i++) {
    const W9 &a = xs[i];
    W9 z, want{};
    bignum_inv_p521(z.data(), a.data());
    p521k_to(x, a);
    mpz_mod(x, x, p521k_p());
    // For a multiple of p there is no inverse to ask GMP for, and want keeps its zeros, which is
    // what the kernel must return.
    if (mpz_sgn(x) != 0) {
      mpz_invert(x, x, p521k_p());
      want = p521k_from(x);
    }
    ASSERT_EQ(z, want) << i;
    W9 y = a;
    bignum_inv_p521(y.data(), y.data());
    EXPECT_EQ(y, want) << "in place " << i;
  }
  // The named values: 1/2 = 2^520, also from p + 2; 1/(p - 1) = p - 1.
  W9 z;
  bignum_inv_p521(z.data(), W9{2}.data());
  EXPECT_EQ(z, (W9{0, 0, 0, 0, 0, 0, 0, 0, 256}));
  bignum_inv_p521(z.data(), pp2.data());
  EXPECT_EQ(z, (W9{0, 0, 0, 0, 0, 0, 0, 0, 256}));
  // p - 1 is -1 in the field, so it is its own inverse.
  const W9 pm1 = p521k_minus(1);
  bignum_inv_p521(z.data(), pm1.data());
  EXPECT_EQ(z, pm1);
  mpz_clears(x, m, nullptr);
}

TEST(P521FieldConstantTime, SecretInputKernels) {
  W9 a, b, r;
  for (int i = 0; i < 9; i++)
    a[i] = (i + 1) * 0x9e3779b97f4a7c15ull, b[i] = (i + 7) * 0xbf58476d1ce4e5b9ull;
  // Cuts both values down to 521 bits, the range the field kernels are tested on above.
  a[8] &= 511;
  b[8] &= 511;
  CONSTTIME_SECRET(a.data(), 72);
  CONSTTIME_SECRET(b.data(), 72);
  // Runs the forms this CPU supports, with a and b secret throughout and r declassified between
  // calls.
  for (const auto &f : p521k_forms()) {
    f.mul(r.data(), a.data(), b.data());
    CONSTTIME_DECLASSIFY(r.data(), 72);
    f.sqr(r.data(), a.data());
    CONSTTIME_DECLASSIFY(r.data(), 72);
  }
  bignum_add_p521(r.data(), a.data(), b.data());
  CONSTTIME_DECLASSIFY(r.data(), 72);
  bignum_sub_p521(r.data(), a.data(), b.data());
  CONSTTIME_DECLASSIFY(r.data(), 72);
  bignum_neg_p521(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 72);
  bignum_inv_p521(r.data(), a.data());
  CONSTTIME_DECLASSIFY(r.data(), 72);
  // The bytes written from a stay secret and feed the load, so both conversions work on secret
  // data; the mark is taken off at the end, from r.
  uint8_t bytes[66];
  bignum_tolebytes_p521(bytes, a.data());
  bignum_fromlebytes_p521(r.data(), bytes);
  CONSTTIME_DECLASSIFY(r.data(), 72);
}

}  // namespace
