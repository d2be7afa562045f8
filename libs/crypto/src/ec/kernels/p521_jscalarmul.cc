// P-521 constant-time scalar multiplication of any point: the scalar reduced
// mod n and the coordinates mod p at entry, a negation that keeps the
// scalar below 2^520, a table of 1..16 times the point, the scalar recoded
// with all 104 five-bit digits biased by 16 (plus a top bit), and 104
// windows of five doublings and one addition of a table entry chosen by a
// scan of all 16. The doubling and the addition are this file's own, out of
// line, in each form; the addition has no equal-input case (equal finite
// inputs give zeros), which the walk never meets for a point of order n.
#include <emmintrin.h>

#include "ec/kernels/p521_field.h"
#include "ec/kernels/p521_kernels.h"

namespace {

using namespace quzlc::p521f;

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

[[gnu::always_inline]] inline uint64_t p521_jscalarmul_nonzero_mask(const uint64_t x[9]) {
  uint64_t acc = 0;
  for (int i = 0; i < 9; i++) acc |= x[i];
  return 0 - ((acc | (0 - acc)) >> 63);
}

// p2 carries z2^2 and z2^3 in words 27..44 (for a window table entry formed
// once per table, which saves a square and a product per addition); the
// same words as forming them here.
template <bool kRows>
[[gnu::always_inline]] inline void p521_jscalarmul_jadd_impl(uint64_t p3[27],
                                                             const uint64_t p1[27],
                                                             const uint64_t *p2) {
  const uint64_t *x1 = p1, *y1 = p1 + 9, *z1 = p1 + 18;
  const uint64_t *x2 = p2, *y2 = p2 + 9, *z2 = p2 + 18;
  uint64_t z1s[9], z2s[9], y2z1[9], u2[9], u1[9], s2[9], s1[9], h[9], r[9], hh[9],
      rr[9], u1hh[9], u2hh[9], xt[9], hhh[9], zh[9], out[27], v[9], s1hhh[9], rv[9];
  sqr<kRows>(z1s, z1);
  for (int i = 0; i < 9; i++) z2s[i] = p2[27 + i];
  mul<kRows>(s1, y1, p2 + 36);
  mul<kRows>(y2z1, y2, z1);
  mul<kRows>(u2, x2, z1s);
  mul<kRows>(u1, x1, z2s);
  mul<kRows>(s2, y2z1, z1s);
  sub(h, u2, u1);
  sub(r, s2, s1);
  sqr<kRows>(hh, h);
  sqr<kRows>(rr, r);
  mul<kRows>(u1hh, u1, hh);
  mul<kRows>(u2hh, u2, hh);
  sub(xt, rr, u1hh);
  sub(hhh, u2hh, u1hh);
  mul<kRows>(zh, h, z1);
  sub(out, xt, u2hh);
  sub(v, u1hh, out);
  mul<kRows>(s1hhh, hhh, s1);
  mul<kRows>(out + 18, zh, z2);
  mul<kRows>(rv, r, v);
  sub(out + 9, rv, s1hhh);
  // z1 = 0 alone: p2; z2 = 0 alone: p1; else the sum.
  const uint64_t nz1 = p521_jscalarmul_nonzero_mask(z1), nz2 = p521_jscalarmul_nonzero_mask(z2);
  const uint64_t take2 = ~nz1 & nz2, take1 = nz1 & ~nz2, keep = ~(take1 | take2);
  for (int i = 0; i < 27; i++) p3[i] = (out[i] & keep) | (p1[i] & take1) | (p2[i] & take2);
}

// One addition body per form: the plain addition forms z2^2 and z2^3
// first and runs the table entries' addition (the same operations as
// before, in one body less to compile).
#define P521_SCALARMUL_FORM(prefix, kRows, attr)                                           \
  attr __attribute__((noinline)) void prefix##_jdouble(uint64_t p3[27],                    \
                                                       const uint64_t p1[27]) {            \
    jdouble<kRows, true>(p3, p1);                                                          \
  }                                                                                        \
  attr __attribute__((noinline)) void prefix##_jadd_pre(uint64_t p3[27], const uint64_t p1[27], \
                                                        const uint64_t p2[46]) {           \
    p521_jscalarmul_jadd_impl<kRows>(p3, p1, p2);                                          \
  }                                                                                        \
  attr __attribute__((noinline)) void prefix##_jadd(uint64_t p3[27], const uint64_t p1[27], \
                                                    const uint64_t p2[27]) {               \
    uint64_t q[46];                                                                        \
    for (int i = 0; i < 27; i++) q[i] = p2[i];                                             \
    sqr<kRows>(q + 27, p2 + 18);                                                           \
    mul<kRows>(q + 36, q + 27, p2 + 18);                                                   \
    q[45] = 0;                                                                             \
    prefix##_jadd_pre(p3, p1, q);                                                          \
  }

#define P521_MULX_ATTR __attribute__((target("bmi2,adx")))
#define P521_NO_ATTR
P521_SCALARMUL_FORM(p521_jscalarmul, true, P521_MULX_ATTR)
P521_SCALARMUL_FORM(p521_jscalarmul_alt, false, P521_NO_ATTR)

// Bias: 16 in each of the 104 five-bit groups of bits 0..519.
constexpr uint64_t p521_jscalarmul_bias_word(int w) {
  uint64_t v = 0;
  for (int i = 0; i < 104; i++) {
    const int bit = 5 * i + 4;
    if (bit / 64 == w) v |= 1ull << (bit % 64);
  }
  return v;
}

using P521Double = void (*)(uint64_t *, const uint64_t *);
using P521Add = void (*)(uint64_t *, const uint64_t *, const uint64_t *);

template <bool kRows>
[[gnu::always_inline]] inline void p521_jscalarmul_walk(uint64_t res[27],
                                                        const uint64_t scalar[9],
                                                        const uint64_t point[27],
                                                        P521Double dbl, P521Add add,
                                                        P521Add add_pre) {
  uint64_t s[9], t[16][27];
  p521_jscalarmul_mod_n521_9(s, scalar);
  for (int c = 0; c < 3; c++) reduce_any(t[0] + 9 * c, point + 9 * c);
  // Bit 520 set: s = n - s and the point negated.
  const uint64_t top = 0 - ((s[8] >> 8) & 1);
  uint64_t ns[9];
  unsigned char b = 0;
  for (int i = 0; i < 9; i++) b = sub_borrow(b, kP521N[i], s[i], &ns[i]);
  for (int i = 0; i < 9; i++) s[i] = (ns[i] & top) | (s[i] & ~top);
  p521_jscalarmul_cneg(t[0] + 9, top);
  for (int i = 2; i <= 16; i++) {
    if (i % 2 == 0)
      dbl(t[i - 1], t[i / 2 - 1]);
    else
      add(t[i - 1], t[i - 2], t[0]);
  }
  // s + bias (below 2^521).
  unsigned char cy = 0;
  for (int i = 0; i < 9; i++) cy = add_carry(cy, s[i], p521_jscalarmul_bias_word(i), &s[i]);
  // Each entry with its z^2 and z^3 (one spare word, so an entry is a whole
  // number of 16-byte lanes for the look-up).
  alignas(16) uint64_t tp[16][46];
  for (int e = 0; e < 16; e++) {
    for (int i = 0; i < 27; i++) tp[e][i] = t[e][i];
    sqr<kRows>(tp[e] + 27, t[e] + 18);
    mul<kRows>(tp[e] + 36, tp[e] + 27, t[e] + 18);
    tp[e][45] = 0;
  }
  alignas(16) uint64_t sel[46];
  uint64_t acc[27];
  const uint64_t first = 0 - ((s[8] >> 8) & 1);
  for (int i = 0; i < 27; i++) acc[i] = t[0][i] & first;
  for (int d = 103; d >= 0; d--) {
    for (int k = 0; k < 5; k++) dbl(acc, acc);
    const int bit = 5 * d, w = bit / 64, sh = bit % 64;
    uint64_t digit = s[w] >> sh;
    if (sh > 59 && w < 8) digit |= s[w + 1] << (64 - sh);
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
    p521_jscalarmul_cneg(sel + 9, negative);
    add_pre(acc, acc, sel);
  }
  for (int i = 0; i < 27; i++) res[i] = acc[i];
}

} // namespace

extern "C" {

__attribute__((target("bmi2,adx"))) void p521_jscalarmul(uint64_t res[27],
                                                         const uint64_t scalar[9],
                                                         const uint64_t point[27]) {
  p521_jscalarmul_walk<true>(res, scalar, point, p521_jscalarmul_jdouble, p521_jscalarmul_jadd,
                             p521_jscalarmul_jadd_pre);
}
void p521_jscalarmul_alt(uint64_t res[27], const uint64_t scalar[9], const uint64_t point[27]) {
  p521_jscalarmul_walk<false>(res, scalar, point, p521_jscalarmul_alt_jdouble,
                              p521_jscalarmul_alt_jadd, p521_jscalarmul_alt_jadd_pre);
}

} // extern "C"

namespace quzlc::p521f {
void scalarmul_jadd(uint64_t p3[27], const uint64_t p1[27], const uint64_t p2[27]) {
  p521_jscalarmul_jadd(p3, p1, p2);
}
void scalarmul_jadd_alt(uint64_t p3[27], const uint64_t p1[27], const uint64_t p2[27]) {
  p521_jscalarmul_alt_jadd(p3, p1, p2);
}
void scalarmul_mod_n(uint64_t z[9], const uint64_t x[9]) { p521_jscalarmul_mod_n521_9(z, x); }
void scalarmul_mod_p(uint64_t z[9], const uint64_t x[9]) { reduce_any(z, x); }
} // namespace quzlc::p521f
