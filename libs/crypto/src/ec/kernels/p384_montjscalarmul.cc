// Constant-time multiplication of an arbitrary P-384 point by any 384-bit
// scalar: signed 5-bit windows over a table of 1..16 times the point, with
// a local Jacobian addition and the doubling kernel. Two forms,
// `p384_montjscalarmul` (MULX products, for callers that checked BMI2 and
// ADX) and `p384_montjscalarmul_alt` (MUL), with equal words. No branch and
// no memory address depends on the scalar or the point.
#include <cstring>

#include "ec/kernels/p384_field.h"
#include "ec/kernels/p384_kernels.h"
#include "ec/kernels/stack_wipe.h"

namespace {

namespace f = quzlc::p384f;

constexpr uint64_t kMj384Order[6] = {
    0xecec196accc52973ull, 0x581a0db248b0a77aull, 0xc7634d81f4372ddfull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull};

// in1 + in2 (not for equal finite points: zeros then). The MULX form
// squares z1, z2 and h weakly (below 2^384, maybe >= p): each is only an
// operand of a product with a reduced value, so the outputs are the same.
template <bool kMulx>
[[gnu::always_inline]] inline void mj384_add_body(uint64_t out[18],
                                                  const uint64_t in1[18],
                                                  const uint64_t in2[18]) {
  const uint64_t *x1 = in1, *y1 = in1 + 6, *z1 = in1 + 12;
  const uint64_t *x2 = in2, *y2 = in2 + 6, *z2 = in2 + 12;
  uint64_t z1s[6], z2s[6], s1[6], s2[6], u1[6], u2[6], h[6], r[6], hh[6], rr[6],
      u1hh[6], u2hh[6], x3[6], hhh[6], zh[6], v[6], s1hhh[6], z3[6], y3[6];
  f::p384_montmul<kMulx, kMulx>(z1s, z1, z1);
  f::p384_montmul<kMulx, kMulx>(z2s, z2, z2);
  f::p384_montmul<kMulx>(s1, y1, z2);
  f::p384_montmul<kMulx>(s2, z1, y2);
  f::p384_montmul<kMulx>(u2, x2, z1s);
  f::p384_montmul<kMulx>(u1, x1, z2s);
  f::p384_montmul<kMulx>(s2, z1s, s2);
  f::p384_montmul<kMulx>(s1, z2s, s1);
  f::p384_sub(h, u2, u1);
  f::p384_sub(r, s2, s1);
  f::p384_montmul<kMulx, kMulx>(hh, h, h);
  f::p384_montmul<kMulx>(rr, r, r);
  f::p384_montmul<kMulx>(u1hh, u1, hh);
  f::p384_montmul<kMulx>(u2hh, u2, hh);
  f::p384_sub(x3, rr, u1hh);
  f::p384_sub(hhh, u2hh, u1hh);
  f::p384_montmul<kMulx>(zh, z1, h);
  f::p384_sub(x3, x3, u2hh);
  f::p384_sub(v, u1hh, x3);
  f::p384_montmul<kMulx>(s1hhh, s1, hhh);
  f::p384_montmul<kMulx>(z3, z2, zh);
  f::p384_montmul<kMulx>(v, r, v);
  f::p384_sub(y3, v, s1hhh);
  const uint64_t inf1 = f::p384_zero_mask(z1), inf2 = f::p384_zero_mask(z2);
  const uint64_t take2 = inf1 & ~inf2, take1 = inf2 & ~inf1,
                 keep = ~(take1 | take2);
  uint64_t res[18];
  for (int i = 0; i < 6; i++) {
    res[i] = (x3[i] & keep) | (in2[i] & take2) | (in1[i] & take1);
    res[6 + i] = (y3[i] & keep) | (in2[6 + i] & take2) | (in1[6 + i] & take1);
    res[12 + i] =
        (z3[i] & keep) | (in2[12 + i] & take2) | (in1[12 + i] & take1);
  }
  std::memcpy(out, res, 144);
}

// The local additions, one per form, out of line (inlined into the window
// loop they would only multiply the compile time).
__attribute__((target("bmi2,adx"), noinline)) void
mj384_add_x(uint64_t out[18], const uint64_t in1[18], const uint64_t in2[18]) {
  mj384_add_body<true>(out, in1, in2);
}
__attribute__((noinline)) void mj384_add_alt(uint64_t out[18],
                                             const uint64_t in1[18],
                                             const uint64_t in2[18]) {
  mj384_add_body<false>(out, in1, in2);
}

template <bool kMulx>
inline void mj384_add(uint64_t out[18], const uint64_t in1[18],
                      const uint64_t in2[18]) {
  if constexpr (kMulx) {
    mj384_add_x(out, in1, in2);
  } else {
    mj384_add_alt(out, in1, in2);
  }
}
template <bool kMulx>
inline void mj384_double(uint64_t out[18], const uint64_t in[18]) {
  if constexpr (kMulx) {
    p384_montjdouble(out, in);
  } else {
    p384_montjdouble_alt(out, in);
  }
}

// Entry idx (1..16) of the table, or zeros for 0; every entry is read.
[[gnu::always_inline]] inline void
mj384_select(uint64_t out[18], const uint64_t tab[16][18], uint64_t idx) {
  for (int i = 0; i < 18; i++)
    out[i] = 0;
  for (uint64_t k = 1; k <= 16; k++) {
    const uint64_t d = k ^ idx;
    const uint64_t m = ((d | (0 - d)) >> 63) - 1;
    for (int i = 0; i < 18; i++)
      out[i] |= tab[k - 1][i] & m;
  }
}

template <bool kMulx>
[[gnu::always_inline]] inline void mj384_scalarmul(uint64_t res[18],
                                                   const uint64_t scalar[6],
                                                   const uint64_t point[18]) {
  // k = scalar mod n (one conditional subtraction: 2^384 < 2n).
  uint64_t k[6], d[6];
  unsigned char b = 0;
  for (int i = 0; i < 6; i++)
    b = f::sbb(b, scalar[i], kMj384Order[i], &d[i]);
  const uint64_t keep = 0 - static_cast<uint64_t>(b);
  for (int i = 0; i < 6; i++)
    k[i] = (scalar[i] & keep) | (d[i] & ~keep);
  uint64_t tab[16][18];
  std::memcpy(tab[0], point, 144);
  // e = k + C, C = sum of 16 * 32^i over i = 0..75 (every digit 16).
  uint64_t cw[6];
  {
    constexpr auto build = [] {
      struct W {
        uint64_t w[6];
      } r{};
      for (int i = 0; i < 76; i++) {
        const int bit = 5 * i + 4;
        r.w[bit / 64] |= 1ull << (bit % 64);
      }
      return r;
    };
    constexpr auto C = build();
    for (int i = 0; i < 6; i++)
      cw[i] = C.w[i];
  }
  unsigned char c = 0;
  for (int i = 0; i < 6; i++)
    c = f::adc(c, k[i], cw[i], &k[i]);
  const uint64_t top = (k[5] >> 60) | (static_cast<uint64_t>(c) << 4);
  for (int i = 1; i < 16; i++) {
    const int n = i + 1;
    if (n % 2 == 0) {
      mj384_double<kMulx>(tab[i], tab[n / 2 - 1]);
    } else {
      mj384_add<kMulx>(tab[i], tab[i - 1], tab[0]);
    }
  }
  uint64_t acc[18], sel[18], ny[6];
  mj384_select(acc, tab, top);
  for (int j = 75; j >= 0; j--) {
    for (int r = 0; r < 5; r++)
      mj384_double<kMulx>(acc, acc);
    const int bit = 5 * j;
    uint64_t w = k[bit / 64] >> (bit % 64);
    if (bit % 64 > 59 && bit / 64 < 5)
      w |= k[bit / 64 + 1] << (64 - bit % 64);
    w &= 31;
    const uint64_t neg = 0 - ((w >> 4) ^ 1); // w < 16: negative digit
    const uint64_t mag = ((16 - w) & neg) | ((w - 16) & ~neg);
    mj384_select(sel, tab, mag);
    f::p384_neg(ny, sel + 6);
    for (int i = 0; i < 6; i++)
      sel[6 + i] = (ny[i] & neg) | (sel[6 + i] & ~neg);
    mj384_add<kMulx>(acc, acc, sel);
  }
  std::memcpy(res, acc, 144);
}

// The multiplication in a frame of its own, for the wipe after it: its
// frame and those of the point routines it calls stay under this bound.
constexpr size_t kMj384WipeBytes = 8192;
template <bool kMulx>
__attribute__((noinline)) void mj384_scalarmul_frame(uint64_t res[18], const uint64_t scalar[6],
                                                     const uint64_t point[18]);
template <>
__attribute__((noinline, target("bmi2,adx"))) void mj384_scalarmul_frame<true>(uint64_t res[18],
                                                                              const uint64_t scalar[6],
                                                                              const uint64_t point[18]) {
  mj384_scalarmul<true>(res, scalar, point);
}
template <>
__attribute__((noinline)) void mj384_scalarmul_frame<false>(uint64_t res[18], const uint64_t scalar[6],
                                                            const uint64_t point[18]) {
  mj384_scalarmul<false>(res, scalar, point);
}

} // namespace

extern "C" {

__attribute__((target("bmi2,adx"))) void
p384_montjscalarmul(uint64_t res[18], const uint64_t scalar[6],
                    const uint64_t point[18]) {
  mj384_scalarmul_frame<true>(res, scalar, point);
  quzlc::ec_kernels::wipe_stack_below<kMj384WipeBytes>();
}

void p384_montjscalarmul_alt(uint64_t res[18], const uint64_t scalar[6],
                             const uint64_t point[18]) {
  mj384_scalarmul_frame<false>(res, scalar, point);
  quzlc::ec_kernels::wipe_stack_below<kMj384WipeBytes>();
}

} // extern "C"

namespace quzlc::p384f {
void scalarmul_add_x(uint64_t out[18], const uint64_t in1[18],
                     const uint64_t in2[18]) {
  mj384_add_x(out, in1, in2);
}
void scalarmul_add_alt(uint64_t out[18], const uint64_t in1[18],
                       const uint64_t in2[18]) {
  mj384_add_alt(out, in1, in2);
}
} // namespace quzlc::p384f
