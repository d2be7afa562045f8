// Constant-time multiplication of an arbitrary P-256 point by any 256-bit
// scalar: signed 4-bit windows over a table of 1..8 times the point, with
// its own local doubling and addition (whose formulas differ from the
// nistz256 point layer's). Two forms, `p256_montjscalarmul` (MULX/ADCX/
// ADOX field products, for callers that checked BMI2 and ADX) and
// `p256_montjscalarmul_alt` (MUL/ADC), with equal words. No branch and no
// memory address depends on the scalar or the point.
#include <emmintrin.h>

#include <cstring>

#include "ec/kernels/p256_field.h"
#include "ec/kernels/p256_kernels.h"
#include "ec/kernels/stack_wipe.h"

namespace {

namespace f = quzlc::p256f;
using f::u128;

constexpr uint64_t kMjOrder[4] = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull,
                                  0xffffffffffffffffull, 0xffffffff00000000ull};

// Five-word r below 2p to [0, p).
[[gnu::always_inline]] inline void mj_reduce5(uint64_t out[4], const uint64_t r[5]) {
  f::reduce_once(out, r, r[4]);
}

// c a + e (p - b) mod p for reduced a, b and small c, e: the five-word sum
// V, its top word t folded as t (2^256 - p) into the low four words (below
// 2^256 + 2^229 < 2p), one conditional subtraction.
[[gnu::always_inline]] inline void mj_linear(uint64_t out[4], uint64_t c, const uint64_t a[4],
                                             uint64_t e, const uint64_t b[4]) {
  uint64_t nb[4];
  unsigned char bo = f::sbb(0, f::kP[0], b[0], &nb[0]);
  bo = f::sbb(bo, f::kP[1], b[1], &nb[1]);
  bo = f::sbb(bo, f::kP[2], b[2], &nb[2]);
  f::sbb(bo, f::kP[3], b[3], &nb[3]);
  uint64_t v[5];
  u128 acc = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    acc += static_cast<u128>(c) * a[i] + static_cast<u128>(e) * nb[i];
    v[i] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  const uint64_t t = static_cast<uint64_t>(acc);
  // t (2^256 - p) = t (2^224 + 1) - t (2^192 + 2^96): t is below 2^5, so
  // both are words of t and t 2^32 placed, added then subtracted; the
  // value stays non-negative, its top word the carry less the borrow.
  const uint64_t th = t << 32;
  uint64_t r[5];
  unsigned char cy = f::adc(0, v[0], t, &r[0]);
  cy = f::adc(cy, v[1], 0, &r[1]);
  cy = f::adc(cy, v[2], 0, &r[2]);
  cy = f::adc(cy, v[3], th, &r[3]);
  unsigned char bo2 = f::sbb(0, r[1], th, &r[1]);
  bo2 = f::sbb(bo2, r[2], 0, &r[2]);
  bo2 = f::sbb(bo2, r[3], t, &r[3]);
  r[4] = static_cast<uint64_t>(cy) - bo2;
  mj_reduce5(out, r);
}

// a + b, reduced only below 2^256 (p subtracted once on a carry): an
// operand of a product only.
[[gnu::always_inline]] inline void mj_weak_add(uint64_t r[4], const uint64_t a[4],
                                               const uint64_t b[4]) {
  uint64_t s[4];
  unsigned char c = f::adc(0, a[0], b[0], &s[0]);
  c = f::adc(c, a[1], b[1], &s[1]);
  c = f::adc(c, a[2], b[2], &s[2]);
  c = f::adc(c, a[3], b[3], &s[3]);
  const uint64_t m = 0 - static_cast<uint64_t>(c);
  unsigned char bo = f::sbb(0, s[0], f::kP[0] & m, &r[0]);
  bo = f::sbb(bo, s[1], f::kP[1] & m, &r[1]);
  bo = f::sbb(bo, s[2], f::kP[2] & m, &r[2]);
  f::sbb(bo, s[3], f::kP[3] & m, &r[3]);
}

template <bool kMulx>
[[gnu::always_inline]] inline void mj_double_body(uint64_t out[12], const uint64_t in[12]) {
  const uint64_t *x = in, *y = in + 4, *z = in + 8;
  uint64_t zz[4], yy[4], xm[4], xp[4], m[4], s[4], mm[4], e[4], y4[4], em[4];
  uint64_t x3[4], y3[4], z3[4];
  f::sqr_mont<kMulx>(zz, z);
  f::sqr_mont<kMulx>(yy, y);
  f::sub(xm, x, zz);
  mj_weak_add(xp, x, zz);
  f::mul_mont<kMulx>(m, xm, xp);
  f::mul_mont<kMulx>(s, x, yy);
  f::sqr_mont<kMulx>(mm, m);
  // z3 = 2 y z as a product and a doubling: cheaper than (y + z)^2 - zz - yy
  // and, fully reduced, the same words.
  f::mul_mont<kMulx>(z3, y, z);
  mj_linear(e, 12, s, 9, mm);
  f::sqr_mont<kMulx>(y4, yy);
  f::add(z3, z3, z3);
  f::mul_mont<kMulx>(em, e, m);
  mj_linear(x3, 4, s, 1, e);
  mj_linear(y3, 3, em, 8, y4);
  std::memcpy(out, x3, 32);
  std::memcpy(out + 4, y3, 32);
  std::memcpy(out + 8, z3, 32);
}

[[gnu::always_inline]] inline uint64_t mj_zero_mask(const uint64_t w[4]) {
  const uint64_t acc = w[0] | w[1] | w[2] | w[3];
  return ((acc | (0 - acc)) >> 63) - 1;
}

// kPre: in2 carries z2^2 and z2^3 in words 12..19 (a table entry of the
// scalar multiplication, whose powers are formed once per table), which
// saves a square and a product; fully reduced, the same words.
template <bool kMulx, bool kPre>
[[gnu::always_inline]] inline void mj_add_body(uint64_t out[12], const uint64_t in1[12],
                                               const uint64_t *in2) {
  const uint64_t *x1 = in1, *y1 = in1 + 4, *z1 = in1 + 8;
  const uint64_t *x2 = in2, *y2 = in2 + 4, *z2 = in2 + 8;
  uint64_t z1s[4], z2s[4], s1[4], s2[4], u1[4], u2[4], h[4], r[4], hh[4], rr[4], u1hh[4],
      u2hh[4], x3[4], hhh[4], zh[4], v[4], s1hhh[4], z3[4], y3[4];
  f::sqr_mont<kMulx>(z1s, z1);
  if constexpr (kPre) {
    std::memcpy(z2s, in2 + 12, 32);
    f::mul_mont<kMulx>(s1, y1, in2 + 16);
  } else {
    f::sqr_mont<kMulx>(z2s, z2);
    f::mul_mont<kMulx>(s1, y1, z2);
  }
  f::mul_mont<kMulx>(s2, z1, y2);
  f::mul_mont<kMulx>(u2, x2, z1s);
  f::mul_mont<kMulx>(u1, x1, z2s);
  f::mul_mont<kMulx>(s2, z1s, s2);
  if constexpr (!kPre) f::mul_mont<kMulx>(s1, z2s, s1);
  f::sub(h, u2, u1);
  f::sub(r, s2, s1);
  f::sqr_mont<kMulx>(hh, h);
  f::sqr_mont<kMulx>(rr, r);
  f::mul_mont<kMulx>(u1hh, u1, hh);
  f::mul_mont<kMulx>(hhh, h, hh);
  // u2 h^2 = u1 h^2 + h^3: every value is fully reduced, so the sum gives
  // the product's words for one product less.
  f::add(u2hh, u1hh, hhh);
  f::sub(x3, rr, u1hh);
  f::mul_mont<kMulx>(zh, z1, h);
  f::sub(x3, x3, u2hh);
  f::sub(v, u1hh, x3);
  f::mul_mont<kMulx>(s1hhh, s1, hhh);
  f::mul_mont<kMulx>(z3, z2, zh);
  f::mul_mont<kMulx>(v, r, v);
  f::sub(y3, v, s1hhh);
  const uint64_t inf1 = mj_zero_mask(z1), inf2 = mj_zero_mask(z2);
  const uint64_t take2 = inf1 & ~inf2, take1 = inf2 & ~inf1;
  uint64_t res[12];
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    res[i] = (x3[i] & ~(take1 | take2)) | (in2[i] & take2) | (in1[i] & take1);
    res[4 + i] = (y3[i] & ~(take1 | take2)) | (in2[4 + i] & take2) | (in1[4 + i] & take1);
    res[8 + i] = (z3[i] & ~(take1 | take2)) | (in2[8 + i] & take2) | (in1[8 + i] & take1);
  }
  std::memcpy(out, res, 96);
}

// The local routines, one pair per form, kept out of line: inlined into
// the 63-window loop they made the file take some 40 CPU-seconds to compile
// for no measurable gain.
__attribute__((target("bmi2,adx"), noinline)) void mj_double_x(uint64_t out[12],
                                                                const uint64_t in[12]) {
  mj_double_body<true>(out, in);
}
__attribute__((noinline)) void mj_double_alt(uint64_t out[12], const uint64_t in[12]) {
  mj_double_body<false>(out, in);
}
__attribute__((target("bmi2,adx"), noinline)) void mj_add_x(uint64_t out[12],
                                                             const uint64_t in1[12],
                                                             const uint64_t in2[12]) {
  mj_add_body<true, false>(out, in1, in2);
}
__attribute__((target("bmi2,adx"), noinline)) void mj_add_pre_x(uint64_t out[12],
                                                                 const uint64_t in1[12],
                                                                 const uint64_t in2[20]) {
  mj_add_body<true, true>(out, in1, in2);
}
__attribute__((noinline)) void mj_add_pre_alt(uint64_t out[12], const uint64_t in1[12],
                                              const uint64_t in2[20]) {
  mj_add_body<false, true>(out, in1, in2);
}
__attribute__((noinline)) void mj_add_alt(uint64_t out[12], const uint64_t in1[12],
                                          const uint64_t in2[12]) {
  mj_add_body<false, false>(out, in1, in2);
}

template <bool kMulx>
inline void mj_double(uint64_t out[12], const uint64_t in[12]) {
  if constexpr (kMulx) {
    mj_double_x(out, in);
  } else {
    mj_double_alt(out, in);
  }
}
template <bool kMulx>
inline void mj_add(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[12]) {
  if constexpr (kMulx) {
    mj_add_x(out, in1, in2);
  } else {
    mj_add_alt(out, in1, in2);
  }
}

template <bool kMulx>
inline void mj_add_pre(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[20]) {
  if constexpr (kMulx) {
    mj_add_pre_x(out, in1, in2);
  } else {
    mj_add_pre_alt(out, in1, in2);
  }
}

// Entry idx (1..8) of the table, or zeros for 0; every entry is read, in
// SSE2 registers (baseline on x86-64): a compare of idx with each entry's
// number gives the mask.
template <int W>
[[gnu::always_inline]] inline void mj_select(uint64_t out[W], const uint64_t (*tab)[W],
                                             uint64_t idx) {
  static_assert(W % 2 == 0);
  const __m128i want = _mm_set1_epi32(static_cast<int>(idx));
  __m128i acc[W / 2];
  for (int i = 0; i < W / 2; i++) acc[i] = _mm_setzero_si128();
  #pragma GCC unroll 8
  for (int k = 0; k < 8; k++) {
    const __m128i m = _mm_cmpeq_epi32(want, _mm_set1_epi32(k + 1));
    const __m128i *e = reinterpret_cast<const __m128i *>(tab[k]);
    #pragma GCC unroll 10
    for (int i = 0; i < W / 2; i++)
      acc[i] = _mm_or_si128(acc[i], _mm_and_si128(m, _mm_loadu_si128(e + i)));
  }
  for (int i = 0; i < W / 2; i++) _mm_storeu_si128(reinterpret_cast<__m128i *>(out) + i, acc[i]);
}

template <bool kMulx>
[[gnu::always_inline]] inline void mj_scalarmul(uint64_t res[12], const uint64_t scalar[4],
                                                const uint64_t point[12]) {
  uint64_t k[4], d[4];
  // k = scalar mod n (one conditional subtraction: 2^256 < 2n).
  unsigned char b = f::sbb(0, scalar[0], kMjOrder[0], &d[0]);
  b = f::sbb(b, scalar[1], kMjOrder[1], &d[1]);
  b = f::sbb(b, scalar[2], kMjOrder[2], &d[2]);
  b = f::sbb(b, scalar[3], kMjOrder[3], &d[3]);
  uint64_t keep = 0 - static_cast<uint64_t>(b);
  for (int i = 0; i < 4; i++) k[i] = (scalar[i] & keep) | (d[i] & ~keep);
  // Bit 255 set: k = n - k and the point negated.
  const uint64_t top = 0 - (k[3] >> 63);
  b = f::sbb(0, kMjOrder[0], k[0], &d[0]);
  b = f::sbb(b, kMjOrder[1], k[1], &d[1]);
  b = f::sbb(b, kMjOrder[2], k[2], &d[2]);
  f::sbb(b, kMjOrder[3], k[3], &d[3]);
  for (int i = 0; i < 4; i++) k[i] = (d[i] & top) | (k[i] & ~top);
  uint64_t tab[8][12];
  std::memcpy(tab[0], point, 96);
  uint64_t ny[4];
  f::neg(ny, point + 4);
  for (int i = 0; i < 4; i++) tab[0][4 + i] = (ny[i] & top) | (point[4 + i] & ~top);
  // Recode: K = k + 0x88..88, bit 255 flipped; digits - 8.
  unsigned char c = 0;
  for (int i = 0; i < 4; i++) c = f::adc(c, k[i], 0x8888888888888888ull, &k[i]);
  k[3] ^= 1ull << 63;
  mj_double<kMulx>(tab[1], tab[0]);
  mj_add<kMulx>(tab[2], tab[1], tab[0]);
  mj_double<kMulx>(tab[3], tab[1]);
  mj_add<kMulx>(tab[4], tab[3], tab[0]);
  mj_double<kMulx>(tab[5], tab[2]);
  mj_add<kMulx>(tab[6], tab[5], tab[0]);
  mj_double<kMulx>(tab[7], tab[3]);
  // Each entry with its z^2 and z^3 for the additions.
  uint64_t tabp[8][20];
  for (int e = 0; e < 8; e++) {
    std::memcpy(tabp[e], tab[e], 96);
    f::sqr_mont<kMulx>(tabp[e] + 12, tab[e] + 8);
    f::mul_mont<kMulx>(tabp[e] + 16, tabp[e] + 12, tab[e] + 8);
  }
  uint64_t acc[12], sel[20];
  mj_select<12>(acc, tab, k[3] >> 60);
  for (int j = 248; j >= 0; j -= 4) {
    mj_double<kMulx>(acc, acc);
    mj_double<kMulx>(acc, acc);
    mj_double<kMulx>(acc, acc);
    mj_double<kMulx>(acc, acc);
    const uint64_t digit = (k[j / 64] >> (j % 64)) & 15;
    const uint64_t neg = 0 - (digit >> 3 ^ 1);          // digit < 8: d < 0
    const uint64_t mag = ((8 - digit) & neg) | ((digit - 8) & ~neg);
    mj_select<20>(sel, tabp, mag);
    f::neg(ny, sel + 4);  // p - y, or 0 for y = 0
    for (int i = 0; i < 4; i++) sel[4 + i] = (ny[i] & neg) | (sel[4 + i] & ~neg);
    mj_add_pre<kMulx>(acc, acc, sel);
  }
  std::memcpy(res, acc, 96);
}

// The multiplication in a frame of its own, for the wipe after it: its
// frame and those of the point routines it calls stay under this bound.
constexpr size_t kMjWipeBytes = 6144;
template <bool kMulx>
__attribute__((noinline)) void mj_scalarmul_frame(uint64_t res[12], const uint64_t scalar[4],
                                                  const uint64_t point[12]);
template <>
__attribute__((noinline, target("bmi2,adx"))) void mj_scalarmul_frame<true>(uint64_t res[12],
                                                                           const uint64_t scalar[4],
                                                                           const uint64_t point[12]) {
  mj_scalarmul<true>(res, scalar, point);
}
template <>
__attribute__((noinline)) void mj_scalarmul_frame<false>(uint64_t res[12], const uint64_t scalar[4],
                                                         const uint64_t point[12]) {
  mj_scalarmul<false>(res, scalar, point);
}

}  // namespace

extern "C" {

__attribute__((target("bmi2,adx"))) void p256_montjscalarmul(uint64_t res[12],
                                                              const uint64_t scalar[4],
                                                              const uint64_t point[12]) {
  mj_scalarmul_frame<true>(res, scalar, point);
  quzlc::ec_kernels::wipe_stack_below<kMjWipeBytes>();
}

void p256_montjscalarmul_alt(uint64_t res[12], const uint64_t scalar[4],
                             const uint64_t point[12]) {
  mj_scalarmul_frame<false>(res, scalar, point);
  quzlc::ec_kernels::wipe_stack_below<kMjWipeBytes>();
}

}  // extern "C"
