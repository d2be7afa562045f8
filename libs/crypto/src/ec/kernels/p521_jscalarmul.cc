// P-521 constant-time scalar multiplication of any point: the scalar reduced
// mod n and the coordinates mod p at entry, a negation that keeps the
// scalar below 2^520, a table of 1..16 times the point, the scalar recoded
// with all 104 five-bit digits biased by 16 (plus a top bit), and 104
// windows of five doublings and one addition of a table entry chosen by a
// scan of all 16. The walk runs on the unsaturated 58-bit limbs of
// `p521_limbs.h` (sums and differences without carries, the reduction inside
// the product's columns), converted from and to the nine-word form at its
// ends; its results are the words the nine-word formulas give. The doubling
// and the addition are this file's own, out of line, in each form; the
// addition has no equal-input case (equal finite inputs give zeros), which
// the walk never meets for a point of order n.
#include <emmintrin.h>

#include "ec/kernels/p521_field.h"
#include "ec/kernels/p521_kernels.h"
#include "ec/kernels/p521_limbs.h"
#include "ec/kernels/stack_wipe.h"

namespace {

using namespace quzlc::p521f;
namespace L = quzlc::p521l;

// 2^521 - n.
constexpr uint64_t kP521Nc[5] = {0x449048e16ec79bf7ull, 0xc44a36477663b851ull,
                                 0x8033feb708f65a2full, 0xae79787c40d06994ull, 5};
// n.
constexpr uint64_t kP521N[9] = {0xbb6fb71e91386409ull, 0x3bb5c9b8899c47aeull,
                                0x7fcc0148f709a5d0ull, 0x51868783bf2f966bull,
                                0xfffffffffffffffaull, ~0ull, ~0ull, ~0ull, 511};

[[gnu::always_inline]] inline void p521_jscalarmul_mod_n521_9(uint64_t z[9],
                                                              const uint64_t x[9]) {
  // q = floor(x / 2^521) + 1; x' = (x mod 2^521) + q nc + (2^576 - 2^521)
  // carries out exactly when x - q n >= 0; otherwise q was one too many.
  const uint64_t q = (x[8] >> 9) + 1;
  uint64_t qn[6];
  u128 acc = 0;
  for (int i = 0; i < 5; i++) {
    acc += static_cast<u128>(q) * kP521Nc[i];
    qn[i] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  qn[5] = static_cast<uint64_t>(acc);
  uint64_t s[9];
  unsigned char cy = 0;
  for (int i = 0; i < 6; i++) cy = add_carry(cy, x[i], qn[i], &s[i]);
  cy = add_carry(cy, x[6], 0, &s[6]);
  cy = add_carry(cy, x[7], 0, &s[7]);
  cy = add_carry(cy, x[8] | ~511ull, 0, &s[8]);
  const uint64_t keep = 0 - static_cast<uint64_t>(cy);
  unsigned char b = 0;
  for (int i = 0; i < 5; i++) b = sub_borrow(b, s[i], kP521Nc[i] & ~keep, &z[i]);
  for (int i = 5; i < 9; i++) b = sub_borrow(b, s[i], 0, &z[i]);
  z[8] &= 511;
}

// y = p - y under a mask, 0 staying 0.
[[gnu::always_inline]] inline void p521_jscalarmul_cneg(uint64_t y[9], uint64_t mask) {
  uint64_t acc = 0;
  for (int i = 0; i < 9; i++) acc |= y[i];
  const uint64_t m = mask & (0 - ((acc | (0 - acc)) >> 63));
  for (int i = 0; i < 8; i++) y[i] ^= m;
  y[8] ^= m & 511;
}

// The walk's points are 27 tight limbs (x, y, z); a table entry carries
// its z^2 and z^3 as well (45 limbs and a spare one, a whole number of
// 16-byte lanes for the look-up), formed once per table, which saves a
// square and a product per addition.
P521L_INLINE void p521_jscalarmul_ldouble(uint64_t p3[27], const uint64_t p1[27]) {
  const uint64_t *x1 = p1, *y1 = p1 + 9, *z1 = p1 + 18;
  uint64_t zz[9], yy[9], xp[9], xm[9], m[9], c[9], mm[9], s[9], cc[9], e[9], y4[9], em[9],
      zy[9], t[9];
  // a = -3: x3 = 9 m^2 - 8 s, y3 = 3 m (12 s - 9 m^2) - 8 y^4, z3 = 2 y z
  // with m = x^2 - z^4 and s = x y^2.
  L::sqr(zz, z1);
  L::sqr(yy, y1);
  L::add(xp, x1, zz);
  L::sub(xm, x1, zz);
  L::mul(m, xp, xm);
  L::add(c, y1, z1);
  L::sqr(mm, m);
  L::mul(s, x1, yy);
  L::sqr(cc, c);
  L::linear(e, 12, s, 9, mm);
  L::add(zy, zz, yy);
  L::sqr(y4, yy);
  L::sub(t, cc, zy);
  L::mul(em, m, e);
  L::carry_weak(p3 + 18, t);
  L::linear(p3, 4, s, 1, e);
  L::linear(p3 + 9, 3, em, 8, y4);
}

// p3 = p1 + p2 for p2 with its z^2 and z^3 in limbs 27..44. Equal finite
// inputs give zeros; z1 = 0 (mod p) alone gives p2, z2 = 0 alone p1.
P521L_INLINE void p521_jscalarmul_ladd(uint64_t p3[27], const uint64_t p1[27],
                                       const uint64_t *p2) {
  const uint64_t *x1 = p1, *y1 = p1 + 9, *z1 = p1 + 18;
  const uint64_t *x2 = p2, *y2 = p2 + 9, *z2 = p2 + 18;
  uint64_t z1s[9], y2z1[9], u2[9], u1[9], s2[9], s1[9], h[9], r[9], hh[9], rr[9], u1hh[9],
      u2hh[9], sum[9], xt[9], hhh[9], zh[9], out[27], v[9], s1hhh[9], rv[9], yt[9];
  L::sqr(z1s, z1);
  L::mul(s1, y1, p2 + 36);
  L::mul(y2z1, y2, z1);
  L::mul(u2, x2, z1s);
  L::mul(u1, x1, p2 + 27);
  L::mul(s2, y2z1, z1s);
  L::sub(h, u2, u1);
  L::sub(r, s2, s1);
  L::sqr(hh, h);
  L::sqr(rr, r);
  L::mul(u1hh, u1, hh);
  L::mul(u2hh, u2, hh);
  // x3 = r^2 - u1 h^2 - u2 h^2, y3 = r (u1 h^2 - x3) - s1 h^3, z3 = h z1 z2.
  L::add(sum, u1hh, u2hh);
  L::sub(xt, rr, sum);
  L::carry_weak(out, xt);
  L::sub(hhh, u2hh, u1hh);
  L::mul(zh, h, z1);
  L::sub(v, u1hh, out);
  L::mul(s1hhh, hhh, s1);
  L::mul(out + 18, zh, z2);
  L::mul(rv, r, v);
  L::sub(yt, rv, s1hhh);
  L::carry_weak(out + 9, yt);
  const uint64_t z1z = L::zero_mask(z1), z2z = L::zero_mask(z2);
  const uint64_t take2 = z1z & ~z2z, take1 = ~z1z & z2z, keep = ~(take1 | take2);
  for (int i = 0; i < 27; i++) p3[i] = (out[i] & keep) | (p1[i] & take1) | (p2[i] & take2);
}

// An entry's z^2 and z^3 in limbs 27..44, limb 45 zero.
P521L_INLINE void p521_jscalarmul_lzpowers(uint64_t q[46]) {
  quzlc::p521l::sqr(q + 27, q + 18);
  quzlc::p521l::mul(q + 36, q + 27, q + 18);
  q[45] = 0;
}

// One doubling and one addition body per form, out of line; the plain
// addition forms z2^2 and z2^3 first and runs the table entries' addition.
#define P521_SCALARMUL_FORM(prefix, attr)                                                  \
  attr __attribute__((noinline)) void prefix##_ldouble_f(uint64_t p3[27],                    \
                                                       const uint64_t p1[27]) {            \
    p521_jscalarmul_ldouble(p3, p1);                                                       \
  }                                                                                        \
  attr __attribute__((noinline)) void prefix##_ladd_pre_f(uint64_t p3[27], const uint64_t p1[27], \
                                                        const uint64_t p2[46]) {           \
    p521_jscalarmul_ladd(p3, p1, p2);                                                      \
  }                                                                                        \
  attr __attribute__((noinline)) void prefix##_ladd_f(uint64_t p3[27], const uint64_t p1[27], \
                                                    const uint64_t p2[27]) {               \
    uint64_t q[46];                                                                        \
    for (int i = 0; i < 27; i++) q[i] = p2[i];                                             \
    p521_jscalarmul_lzpowers(q);                                                           \
    prefix##_ladd_pre_f(p3, p1, q);                                                          \
  }                                                                                        \
  attr __attribute__((noinline)) void prefix##_lzpowers_f(uint64_t q[46]) {                  \
    p521_jscalarmul_lzpowers(q);                                                           \
  }

#define P521_MULX_ATTR __attribute__((target("bmi2,adx")))
#define P521_NO_ATTR
P521_SCALARMUL_FORM(p521_jscalarmul, P521_MULX_ATTR)
P521_SCALARMUL_FORM(p521_jscalarmul_alt, P521_NO_ATTR)

// Bias: 16 in each of the 104 five-bit groups of bits 0..519.
constexpr uint64_t p521_jscalarmul_bias_word(int w) {
  uint64_t v = 0;
  for (int i = 0; i < 104; i++) {
    const int bit = 5 * i + 4;
    if (bit / 64 == w) v |= 1ull << (bit % 64);
  }
  return v;
}

// y = 4p - y under a mask, for tight y (4p = 0 mod p).
P521L_INLINE void p521_jscalarmul_lcneg(uint64_t y[9], uint64_t mask) {
  for (int i = 0; i < 9; i++) {
    const uint64_t n = (i < 8 ? L::kP4Lo : L::kP4Hi) - y[i];
    y[i] = (n & mask) | (y[i] & ~mask);
  }
}

struct P521Form {
  void (*dbl)(uint64_t *, const uint64_t *);
  void (*add_pre)(uint64_t *, const uint64_t *, const uint64_t *);
  void (*zpowers)(uint64_t *);
};

[[gnu::always_inline]] inline void p521_jscalarmul_walk(uint64_t res[27],
                                                        const uint64_t scalar[9],
                                                        const uint64_t point[27],
                                                        const P521Form &f) {
  uint64_t s[9], w[27];
  alignas(16) uint64_t tp[16][46];
  p521_jscalarmul_mod_n521_9(s, scalar);
  for (int c = 0; c < 3; c++) reduce_any(w + 9 * c, point + 9 * c);
  // Bit 520 set: s = n - s and the point negated.
  const uint64_t top = 0 - ((s[8] >> 8) & 1);
  uint64_t ns[9];
  unsigned char b = 0;
  for (int i = 0; i < 9; i++) b = sub_borrow(b, kP521N[i], s[i], &ns[i]);
  for (int i = 0; i < 9; i++) s[i] = (ns[i] & top) | (s[i] & ~top);
  p521_jscalarmul_cneg(w + 9, top);
  for (int c = 0; c < 3; c++) quzlc::p521l::from_words(tp[0] + 9 * c, w + 9 * c);
  f.zpowers(tp[0]);
  // Entry i - 1 is i times the point; each with its z^2 and z^3.
  for (int i = 2; i <= 16; i++) {
    if (i % 2 == 0)
      f.dbl(tp[i - 1], tp[i / 2 - 1]);
    else
      f.add_pre(tp[i - 1], tp[i - 2], tp[0]);
    f.zpowers(tp[i - 1]);
  }
  // s + bias (below 2^521).
  unsigned char cy = 0;
  for (int i = 0; i < 9; i++) cy = add_carry(cy, s[i], p521_jscalarmul_bias_word(i), &s[i]);
  alignas(16) uint64_t sel[46];
  uint64_t acc[27];
  const uint64_t first = 0 - ((s[8] >> 8) & 1);
  for (int i = 0; i < 27; i++) acc[i] = tp[0][i] & first;
  for (int d = 103; d >= 0; d--) {
    for (int k = 0; k < 5; k++) f.dbl(acc, acc);
    const int bit = 5 * d, wi = bit / 64, sh = bit % 64;
    uint64_t digit = s[wi] >> sh;
    if (sh > 59 && wi < 8) digit |= s[wi + 1] << (64 - sh);
    digit &= 31;
    // digit - 16: sign and magnitude 0..16.
    const uint64_t negative = 0 - (((digit - 16) >> 63) & 1);
    const uint64_t mag = ((digit - 16) ^ negative) - negative;
    // Every entry read, in SSE2 registers; the mask from a compare.
    {
      const __m128i want = _mm_set1_epi32(static_cast<int>(mag));
      __m128i lanes[23];
      for (int i = 0; i < 23; i++) lanes[i] = _mm_setzero_si128();
      for (int e = 0; e < 16; e++) {
        const __m128i m = _mm_cmpeq_epi32(want, _mm_set1_epi32(e + 1));
        const __m128i *src = reinterpret_cast<const __m128i *>(tp[e]);
        #pragma GCC unroll 23
        for (int i = 0; i < 23; i++)
          lanes[i] = _mm_or_si128(lanes[i], _mm_and_si128(m, _mm_load_si128(src + i)));
      }
      for (int i = 0; i < 23; i++) _mm_store_si128(reinterpret_cast<__m128i *>(sel) + i, lanes[i]);
    }
    p521_jscalarmul_lcneg(sel + 9, negative);
    f.add_pre(acc, acc, sel);
  }
  for (int c = 0; c < 3; c++) {
    quzlc::p521l::to_words_unreduced(w + 9 * c, acc + 9 * c);
    reduce_any(res + 9 * c, w + 9 * c);
  }
}

// Words in and out around the limbs' addition (for the tests): inputs
// below p.
void p521_jscalarmul_words_add(uint64_t p3[27], const uint64_t p1[27], const uint64_t p2[27],
                               void (*add)(uint64_t *, const uint64_t *, const uint64_t *)) {
  uint64_t a[27], c[27], out[27], w[9];
  for (int i = 0; i < 3; i++) {
    quzlc::p521l::from_words(a + 9 * i, p1 + 9 * i);
    quzlc::p521l::from_words(c + 9 * i, p2 + 9 * i);
  }
  add(out, a, c);
  for (int i = 0; i < 3; i++) {
    quzlc::p521l::to_words_unreduced(w, out + 9 * i);
    reduce_any(p3 + 9 * i, w);
  }
}

// The walk in a frame of its own, for the wipe after it: its frame and
// those of the point routines it calls stay under this bound.
constexpr size_t kP521WipeBytes = 12288;
__attribute__((noinline, target("bmi2,adx"))) void p521_jscalarmul_frame_x(uint64_t res[27], const uint64_t scalar[9],
                                                                          const uint64_t point[27],
                                                                          const P521Form &f) {
  p521_jscalarmul_walk(res, scalar, point, f);
}
__attribute__((noinline)) void p521_jscalarmul_frame_alt(uint64_t res[27], const uint64_t scalar[9],
                                                         const uint64_t point[27], const P521Form &f) {
  p521_jscalarmul_walk(res, scalar, point, f);
}

} // namespace

extern "C" {

__attribute__((target("bmi2,adx"))) void p521_jscalarmul(uint64_t res[27],
                                                         const uint64_t scalar[9],
                                                         const uint64_t point[27]) {
  static constexpr P521Form kForm = {p521_jscalarmul_ldouble_f, p521_jscalarmul_ladd_pre_f,
                                     p521_jscalarmul_lzpowers_f};
  p521_jscalarmul_frame_x(res, scalar, point, kForm);
  quzlc::ec_kernels::wipe_stack_below<kP521WipeBytes>();
}
void p521_jscalarmul_alt(uint64_t res[27], const uint64_t scalar[9], const uint64_t point[27]) {
  static constexpr P521Form kForm = {p521_jscalarmul_alt_ldouble_f,
                                     p521_jscalarmul_alt_ladd_pre_f,
                                     p521_jscalarmul_alt_lzpowers_f};
  p521_jscalarmul_frame_alt(res, scalar, point, kForm);
  quzlc::ec_kernels::wipe_stack_below<kP521WipeBytes>();
}

} // extern "C"

namespace quzlc::p521f {
void scalarmul_jadd(uint64_t p3[27], const uint64_t p1[27], const uint64_t p2[27]) {
  p521_jscalarmul_words_add(p3, p1, p2, p521_jscalarmul_ladd_f);
}
void scalarmul_jadd_alt(uint64_t p3[27], const uint64_t p1[27], const uint64_t p2[27]) {
  p521_jscalarmul_words_add(p3, p1, p2, p521_jscalarmul_alt_ladd_f);
}
void scalarmul_mod_n(uint64_t z[9], const uint64_t x[9]) { p521_jscalarmul_mod_n521_9(z, x); }
void scalarmul_mod_p(uint64_t z[9], const uint64_t x[9]) { reduce_any(z, x); }

__attribute__((target("bmi2,adx"))) static void p521_jscalarmul_limbs_mul_x(
    uint64_t z[9], const uint64_t a[9], const uint64_t b[9]) {
  L::mul(z, a, b);
}
__attribute__((target("bmi2,adx"))) static void p521_jscalarmul_limbs_sqr_x(uint64_t z[9],
                                                                            const uint64_t a[9]) {
  L::sqr(z, a);
}
void limbs_mul(uint64_t z[9], const uint64_t a[9], const uint64_t b[9], bool mulx) {
  if (mulx)
    p521_jscalarmul_limbs_mul_x(z, a, b);
  else
    L::mul(z, a, b);
}
void limbs_sqr(uint64_t z[9], const uint64_t a[9], bool mulx) {
  if (mulx)
    p521_jscalarmul_limbs_sqr_x(z, a);
  else
    L::sqr(z, a);
}
void limbs_linear(uint64_t z[9], uint64_t k1, const uint64_t a[9], uint64_t k2,
                  const uint64_t b[9]) {
  L::linear(z, k1, a, k2, b);
}
void limbs_from_words(uint64_t l[9], const uint64_t w[9]) { L::from_words(l, w); }
void limbs_to_words(uint64_t w[9], const uint64_t l[9]) {
  uint64_t t[9];
  L::to_words_unreduced(t, l);
  reduce_any(w, t);
}
uint64_t limbs_zero_mask(const uint64_t l[9]) { return L::zero_mask(l); }
} // namespace quzlc::p521f
