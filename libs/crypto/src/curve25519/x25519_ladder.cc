// X25519 Montgomery ladder on 4 x 64-bit words. Field elements stay loosely
// reduced (any 256-bit value congruent modulo p = 2^255 - 19) through the
// whole ladder; the one inversion is the divstep one (inverse_p25519.cc).
// The body is written once and instantiated twice: under target("bmi2,adx") the compiler emits
// MULX and the carry chains of the wider instruction set, the other copy
// sticks to the base instruction set. Both compute the same words step for
// step.
//
// Constant time: the only branches are the bit-index loop and the
// inversion's pass counter; selections are masked.
#include <quzlc/mem.h>

#include <x86intrin.h>

#include <cstdint>
#include <cstring>

#include "curve25519/divstep.h"
#include "curve25519/internal.h"

#define LADDER_INLINE [[gnu::always_inline]] inline

namespace {

using u128 = unsigned __int128;

struct W4 {
  uint64_t w[4];
};
struct W5 {
  uint64_t w[5];
};

// Add-with-carry and subtract-with-borrow steps: plain ADC/SBB in the base
// form; the compiler may use the wider carry instructions in the other.
LADDER_INLINE unsigned char adc(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  unsigned long long o;
  c = _addcarry_u64(c, a, b, &o);
  *out = o;
  return c;
}
LADDER_INLINE unsigned char sbb(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  unsigned long long o;
  c = _subborrow_u64(c, a, b, &o);
  *out = o;
  return c;
}
LADDER_INLINE void mul64(uint64_t a, uint64_t b, uint64_t &lo, uint64_t &hi) {
  const u128 p = static_cast<u128>(a) * b;
  lo = static_cast<uint64_t>(p);
  hi = static_cast<uint64_t>(p >> 64);
}

// Full 512-bit product, row by row: each row's low halves on one carry
// chain and its high halves on another.
LADDER_INLINE void mul_4x4(uint64_t r[8], const W4 &a, const W4 &b) {
  uint64_t lo[4], hi[4];
  for (int j = 0; j < 4; j++) mul64(a.w[0], b.w[j], lo[j], hi[j]);
  r[0] = lo[0];
  unsigned char c = adc(0, lo[1], hi[0], &r[1]);
  c = adc(c, lo[2], hi[1], &r[2]);
  c = adc(c, lo[3], hi[2], &r[3]);
  r[4] = hi[3] + c;
  for (int i = 1; i < 4; i++) {
    for (int j = 0; j < 4; j++) mul64(a.w[i], b.w[j], lo[j], hi[j]);
    unsigned char c1 = adc(0, r[i], lo[0], &r[i]);
    c1 = adc(c1, r[i + 1], lo[1], &r[i + 1]);
    c1 = adc(c1, r[i + 2], lo[2], &r[i + 2]);
    c1 = adc(c1, r[i + 3], lo[3], &r[i + 3]);
    r[i + 4] = c1;
    unsigned char c2 = adc(0, r[i + 1], hi[0], &r[i + 1]);
    c2 = adc(c2, r[i + 2], hi[1], &r[i + 2]);
    c2 = adc(c2, r[i + 3], hi[2], &r[i + 3]);
    adc(c2, r[i + 4], hi[3], &r[i + 4]);
  }
}

// Square: the six cross products once, doubled, plus the four squares.
LADDER_INLINE void sqr_4(uint64_t r[8], const W4 &a) {
  uint64_t l01, h01, l02, h02, l03, h03, l12, h12, l13, h13, l23, h23;
  mul64(a.w[0], a.w[1], l01, h01);
  mul64(a.w[0], a.w[2], l02, h02);
  mul64(a.w[0], a.w[3], l03, h03);
  mul64(a.w[1], a.w[2], l12, h12);
  mul64(a.w[1], a.w[3], l13, h13);
  mul64(a.w[2], a.w[3], l23, h23);
  uint64_t t[8];
  t[0] = 0;
  t[1] = l01;
  unsigned char c = adc(0, h01, l02, &t[2]);
  c = adc(c, h02, l03, &t[3]);
  c = adc(c, h03, l13, &t[4]);
  c = adc(c, h13, l23, &t[5]);
  t[6] = h23 + c;
  c = adc(0, t[3], l12, &t[3]);
  c = adc(c, t[4], h12, &t[4]);
  c = adc(c, t[5], 0, &t[5]);
  t[6] += c;
  t[7] = t[6] >> 63;
  for (int i = 6; i > 1; i--) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[1] <<= 1;
  uint64_t sl[4], sh[4];
  for (int i = 0; i < 4; i++) mul64(a.w[i], a.w[i], sl[i], sh[i]);
  c = adc(0, t[0], sl[0], &r[0]);
  c = adc(c, t[1], sh[0], &r[1]);
  c = adc(c, t[2], sl[1], &r[2]);
  c = adc(c, t[3], sh[1], &r[3]);
  c = adc(c, t[4], sl[2], &r[4]);
  c = adc(c, t[5], sh[2], &r[5]);
  c = adc(c, t[6], sl[3], &r[6]);
  adc(c, t[7], sh[3], &r[7]);
}

// lo + 38 hi (2^256 = 38 mod p): a 5-word value below 39 * 2^256.
LADDER_INLINE W5 fold38(const uint64_t r[8]) {
  uint64_t lo[4], hi[4];
  for (int i = 0; i < 4; i++) mul64(r[i + 4], 38, lo[i], hi[i]);
  W5 o;
  unsigned char c = adc(0, r[0], lo[0], &o.w[0]);
  c = adc(c, r[1], lo[1], &o.w[1]);
  c = adc(c, r[2], lo[2], &o.w[2]);
  c = adc(c, r[3], lo[3], &o.w[3]);
  o.w[4] = hi[3] + c;
  c = adc(0, o.w[1], hi[0], &o.w[1]);
  c = adc(c, o.w[2], hi[1], &o.w[2]);
  c = adc(c, o.w[3], hi[2], &o.w[3]);
  o.w[4] += c;
  return o;
}

// r mod 2^255 + 19 q with q = r >> 255: below 2^255 + 2^11 for the 5-word
// values met here (their fifth word stays far below 2^50).
LADDER_INLINE W4 fold255(const W5 &r) {
  const uint64_t q = (r.w[4] << 1) | (r.w[3] >> 63);
  W4 o;
  unsigned char c = adc(0, r.w[0], 19 * q, &o.w[0]);
  c = adc(c, r.w[1], 0, &o.w[1]);
  c = adc(c, r.w[2], 0, &o.w[2]);
  adc(c, r.w[3] & 0x7fffffffffffffffull, 0, &o.w[3]);
  return o;
}

LADDER_INLINE W4 mul(const W4 &a, const W4 &b) {
  uint64_t r[8];
  mul_4x4(r, a, b);
  return fold255(fold38(r));
}
LADDER_INLINE W4 sqr(const W4 &a) {
  uint64_t r[8];
  sqr_4(r, a);
  return fold255(fold38(r));
}

// Loose sum: a carry out of 256 bits adds 38.
LADDER_INLINE W4 add(const W4 &a, const W4 &b) {
  W4 o;
  unsigned char c = adc(0, a.w[0], b.w[0], &o.w[0]);
  c = adc(c, a.w[1], b.w[1], &o.w[1]);
  c = adc(c, a.w[2], b.w[2], &o.w[2]);
  c = adc(c, a.w[3], b.w[3], &o.w[3]);
  const uint64_t m = 38 & (0 - static_cast<uint64_t>(c));
  c = adc(0, o.w[0], m, &o.w[0]);
  c = adc(c, o.w[1], 0, &o.w[1]);
  c = adc(c, o.w[2], 0, &o.w[2]);
  adc(c, o.w[3], 0, &o.w[3]);
  return o;
}

// Loose difference: a borrow subtracts a further 38 (adds 2p in all).
LADDER_INLINE W4 sub(const W4 &a, const W4 &b) {
  W4 o;
  unsigned char c = sbb(0, a.w[0], b.w[0], &o.w[0]);
  c = sbb(c, a.w[1], b.w[1], &o.w[1]);
  c = sbb(c, a.w[2], b.w[2], &o.w[2]);
  c = sbb(c, a.w[3], b.w[3], &o.w[3]);
  const uint64_t m = 38 & (0 - static_cast<uint64_t>(c));
  c = sbb(0, o.w[0], m, &o.w[0]);
  c = sbb(c, o.w[1], 0, &o.w[1]);
  c = sbb(c, o.w[2], 0, &o.w[2]);
  sbb(c, o.w[3], 0, &o.w[3]);
  return o;
}

// a + 121666 b, folded at bit 255.
LADDER_INLINE W4 madd121666(const W4 &a, const W4 &b) {
  W5 r;
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c += static_cast<u128>(b.w[i]) * 121666 + a.w[i];
    r.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  r.w[4] = static_cast<uint64_t>(c);
  return fold255(r);
}

LADDER_INLINE W4 select(const W4 &a, const W4 &b, uint64_t mask) {
  W4 o;
  for (int i = 0; i < 4; i++) o.w[i] = (a.w[i] & ~mask) | (b.w[i] & mask);
  return o;
}

// (x : z) = 2 (x : z) from its difference d and sum s.
LADDER_INLINE void dbl(W4 &x, W4 &z, const W4 &d, const W4 &s) {
  const W4 aa = sqr(s), bb = sqr(d);
  const W4 e = sub(aa, bb);
  x = mul(aa, bb);
  z = mul(e, madd121666(bb, e));
}

template <bool kMulx>
LADDER_INLINE void ladder_body(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]) {
  uint64_t k[4];
  W4 x1;
  for (int i = 0; i < 4; i++) k[i] = scalar[i], x1.w[i] = point[i];
  x1.w[3] &= 0x7fffffffffffffffull;

  const W4 one{{1, 0, 0, 0}};
  W4 xm = x1, zm = one, xn, zn;
  dbl(xn, zn, sub(x1, one), add(x1, one));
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
    uint64_t r[8];
    mul_4x4(r, dm, sn);
    const W5 da = fold38(r);
    mul_4x4(r, dn, sm);
    const W5 cb = fold38(r);
    W5 sum, diff;
    unsigned char c = adc(0, da.w[0], cb.w[0], &sum.w[0]);
    for (int j = 1; j < 5; j++) c = adc(c, da.w[j], cb.w[j], &sum.w[j]);
    // da - cb + 1000 p, with 1000 p = 500 * 2^256 - 19000.
    static constexpr uint64_t k1000p[5] = {0ull - 19000, ~0ull, ~0ull, ~0ull, 499};
    c = adc(0, da.w[0], k1000p[0], &diff.w[0]);
    for (int j = 1; j < 5; j++) c = adc(c, da.w[j], k1000p[j], &diff.w[j]);
    c = sbb(0, diff.w[0], cb.w[0], &diff.w[0]);
    for (int j = 1; j < 5; j++) c = sbb(c, diff.w[j], cb.w[j], &diff.w[j]);
    dbl(xn, zn, d, s);
    xm = sqr(fold255(sum));
    zm = mul(x1, sqr(fold255(diff)));
  }

  const uint64_t last = 0 - swap;
  xn = select(xn, xm, last);
  zn = select(zn, zm, last);
  for (int i = 0; i < 3; i++) dbl(xn, zn, sub(xn, zn), add(xn, zn));

  W4 zi;
  if (kMulx) {
    quzlc::c25519::inverse_p25519_mulx(zi.w, zn.w);
  } else {
    quzlc::c25519::inverse_p25519_alt(zi.w, zn.w);
  }
  const W4 r = mul(xn, zi);
  quzlc::divstep::reduce_p25519(res, r.w);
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
