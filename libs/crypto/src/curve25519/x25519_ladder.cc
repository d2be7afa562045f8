// X25519 Montgomery ladder on 4 x 64-bit words. Field elements stay loosely
// reduced (any 256-bit value congruent modulo p = 2^255 - 19) through the
// whole ladder; the one inversion is the divstep one (inverse_p25519.cc).
// The body is written once and instantiated twice: the MULX form (under
// target("bmi2,adx")) multiplies with the MULX/ADCX/ADOX products of
// field64.h, the other copy sticks to the base instruction set. Both compute
// the same words step for step.
//
// Constant time: the only branches are the bit-index loop and the
// inversion's pass counter; selections are masked.
#include <quzlc/mem.h>

#include <x86intrin.h>

#include <cstdint>
#include <cstring>

#include "curve25519/divstep.h"
#include "curve25519/field64.h"
#include "curve25519/internal.h"

namespace {

using namespace quzlc::f25519;

// (x : z) = 2 (x : z) from its difference d and sum s.
template <bool M>
F64_INLINE void dbl(W4 &x, W4 &z, const W4 &d, const W4 &s) {
  const W4 aa = fsqr<M>(s), bb = fsqr<M>(d);
  const W4 e = sub(aa, bb);
  x = fmul<M>(aa, bb);
  z = fmul<M>(e, madd121666(bb, e));
}

template <bool kMulx>
F64_INLINE void ladder_body(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]) {
  uint64_t k[4];
  W4 x1;
  for (int i = 0; i < 4; i++) k[i] = scalar[i], x1.w[i] = point[i];
  x1.w[3] &= 0x7fffffffffffffffull;

  const W4 one{{1, 0, 0, 0}};
  W4 xm = x1, zm = one, xn, zn;
  dbl<kMulx>(xn, zn, sub(x1, one), add(x1, one));
  uint64_t swap = 1;

  for (int i = 253; i >= 3; i--) {
    const W4 dm = sub(xm, zm), sm = add(xm, zm);
    const W4 dn = sub(xn, zn), sn = add(xn, zn);
    const uint64_t b = (k[i >> 6] >> (i & 63)) & 1;
    // Double the point held in (xn : zn) when b equals swap, else the other.
    const uint64_t other = 0 - (b ^ swap);
    const W4 d = select(dn, dm, other), s = select(sn, sm, other);
    swap = b;
    // Differential addition into (xm : zm).
    const W5 da = fmul38<kMulx>(dm, sn);
    const W5 cb = fmul38<kMulx>(dn, sm);
    W5 sum, diff;
    unsigned char c = adc(0, da.w[0], cb.w[0], &sum.w[0]);
    for (int j = 1; j < 5; j++) c = adc(c, da.w[j], cb.w[j], &sum.w[j]);
    // da - cb + 1000 p, with 1000 p = 500 * 2^256 - 19000.
    static constexpr uint64_t k1000p[5] = {0ull - 19000, ~0ull, ~0ull, ~0ull, 499};
    c = adc(0, da.w[0], k1000p[0], &diff.w[0]);
    for (int j = 1; j < 5; j++) c = adc(c, da.w[j], k1000p[j], &diff.w[j]);
    c = sbb(0, diff.w[0], cb.w[0], &diff.w[0]);
    for (int j = 1; j < 5; j++) c = sbb(c, diff.w[j], cb.w[j], &diff.w[j]);
    dbl<kMulx>(xn, zn, d, s);
    xm = fsqr<kMulx>(fold255(sum));
    zm = fmul<kMulx>(x1, fsqr<kMulx>(fold255(diff)));
  }

  const uint64_t last = 0 - swap;
  xn = select(xn, xm, last);
  zn = select(zn, zm, last);
  for (int i = 0; i < 3; i++) dbl<kMulx>(xn, zn, sub(xn, zn), add(xn, zn));

  W4 zi;
  if (kMulx) {
    quzlc::c25519::inverse_p25519_mulx(zi.w, zn.w);
  } else {
    quzlc::c25519::inverse_p25519_alt(zi.w, zn.w);
  }
  const W4 r = fmul<kMulx>(xn, zi);
  quzlc::divstep::reduce_p25519(res, r.w);
  // The copy of the scalar, read word by word at a variable index, lives
  // in memory: the callers wipe their copies, and this one goes too
  // (X25519Stack.PrivateScalarLeavesNoCopyOnTheStack).
  ZIDUVUD_cleanse(k, sizeof(k));
}

}  // namespace

extern "C" {

__attribute__((target("bmi2,adx"))) void curve25519_x25519(uint64_t res[4],
                                                            const uint64_t scalar[4],
                                                            const uint64_t point[4]) {
  ladder_body<true>(res, scalar, point);
}

void curve25519_x25519_alt(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]) {
  ladder_body<false>(res, scalar, point);
}

// The byte forms: the memory image of four little-endian words is the
// 32-byte encoding; copies keep the word loads free of alignment demands.
void curve25519_x25519_byte(uint8_t res[32], const uint8_t scalar[32], const uint8_t point[32]) {
  uint64_t r[4], s[4], p[4];
  std::memcpy(s, scalar, 32);
  std::memcpy(p, point, 32);
  curve25519_x25519(r, s, p);
  std::memcpy(res, r, 32);
  ZIDUVUD_cleanse(s, sizeof(s));
}

void curve25519_x25519_byte_alt(uint8_t res[32], const uint8_t scalar[32],
                                const uint8_t point[32]) {
  uint64_t r[4], s[4], p[4];
  std::memcpy(s, scalar, 32);
  std::memcpy(p, point, 32);
  curve25519_x25519_alt(r, s, p);
  std::memcpy(res, r, 32);
  ZIDUVUD_cleanse(s, sizeof(s));
}

}  // extern "C"
