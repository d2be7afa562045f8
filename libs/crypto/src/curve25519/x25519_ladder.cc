// X25519 Montgomery ladder on 4 x 64-bit words. Field elements stay loosely
// reduced (any 256-bit value congruent modulo p = 2^255 - 19) through the
// whole ladder; the one inversion is the divstep one. The body is written
// once and instantiated twice: under target("bmi2,adx") the compiler emits
// MULX and the carry chains of the wider instruction set, the other copy
// sticks to the base instruction set. Both compute the same words step for
// step.
//
// Constant time: the only branches are the bit-index loop and the
// inversion's pass counter; selections are masked.
#include <quzlc/mem.h>

#include <cstdint>
#include <cstring>

#include "curve25519/divstep.h"
#include "curve25519/internal.h"

#define LADDER_INLINE [[gnu::always_inline]] inline

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

struct W4 {
  uint64_t w[4];
};
struct W5 {
  uint64_t w[5];
};

// Full 512-bit product.
LADDER_INLINE void mul_4x4(uint64_t r[8], const W4 &a, const W4 &b) {
  for (int i = 0; i < 8; i++) r[i] = 0;
  for (int i = 0; i < 4; i++) {
    u128 c = 0;
    for (int j = 0; j < 4; j++) {
      c += static_cast<u128>(a.w[i]) * b.w[j] + r[i + j];
      r[i + j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    r[i + 4] = static_cast<uint64_t>(c);
  }
}

LADDER_INLINE void sqr_4(uint64_t r[8], const W4 &a) {
  // Off-diagonal products once, doubled, plus the squares.
  uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; i++) {
    u128 c = 0;
    for (int j = i + 1; j < 4; j++) {
      c += static_cast<u128>(a.w[i]) * a.w[j] + t[i + j];
      t[i + j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    t[i + 4] = static_cast<uint64_t>(c);
  }
  uint64_t top = 0;
  for (int i = 0; i < 8; i++) {
    const uint64_t nt = t[i] >> 63;
    t[i] = (t[i] << 1) | top;
    top = nt;
  }
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    const u128 sq = static_cast<u128>(a.w[i]) * a.w[i];
    c += static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(sq);
    r[2 * i] = static_cast<uint64_t>(c);
    c >>= 64;
    c += static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(sq >> 64);
    r[2 * i + 1] = static_cast<uint64_t>(c);
    c >>= 64;
  }
}

// lo + 38 hi (2^256 = 38 mod p): a 5-word value below 39 * 2^256.
LADDER_INLINE W5 fold38(const uint64_t r[8]) {
  W5 o;
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c += static_cast<u128>(r[i + 4]) * 38 + r[i];
    o.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  o.w[4] = static_cast<uint64_t>(c);
  return o;
}

// r mod 2^255 + 19 q with q = r >> 255: below 2^255 + 2^11 for the 5-word
// values met here (their fifth word stays far below 2^50).
LADDER_INLINE W4 fold255(const W5 &r) {
  const uint64_t q = (r.w[4] << 1) | (r.w[3] >> 63);
  W4 o;
  u128 c = static_cast<u128>(q) * 19 + r.w[0];
  o.w[0] = static_cast<uint64_t>(c);
  c >>= 64;
  c += r.w[1];
  o.w[1] = static_cast<uint64_t>(c);
  c >>= 64;
  c += r.w[2];
  o.w[2] = static_cast<uint64_t>(c);
  c >>= 64;
  c += r.w[3] & 0x7fffffffffffffffull;
  o.w[3] = static_cast<uint64_t>(c);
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
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c += static_cast<u128>(a.w[i]) + b.w[i];
    o.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  c = static_cast<u128>(o.w[0]) + 38 * static_cast<uint64_t>(c);
  o.w[0] = static_cast<uint64_t>(c);
  c >>= 64;
  for (int i = 1; i < 4; i++) {
    c += o.w[i];
    o.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  return o;
}

// Loose difference: a borrow subtracts a further 38 (adds 2p in all).
LADDER_INLINE W4 sub(const W4 &a, const W4 &b) {
  W4 o;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; i++) {
    const u128 d = static_cast<u128>(a.w[i]) - b.w[i] - borrow;
    o.w[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  const uint64_t m = 38 & (0 - borrow);
  borrow = 0;
  u128 d = static_cast<u128>(o.w[0]) - m;
  o.w[0] = static_cast<uint64_t>(d);
  borrow = static_cast<uint64_t>(d >> 64) & 1;
  for (int i = 1; i < 4; i++) {
    d = static_cast<u128>(o.w[i]) - borrow;
    o.w[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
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
    u128 c = 0;
    for (int j = 0; j < 5; j++) {
      c += static_cast<u128>(da.w[j]) + cb.w[j];
      sum.w[j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    // da - cb + 1000 p, with 1000 p = 500 * 2^256 - 19000.
    static constexpr uint64_t k1000p[5] = {0ull - 19000, ~0ull, ~0ull, ~0ull, 499};
    i128 sc = 0;
    for (int j = 0; j < 5; j++) {
      sc += static_cast<i128>(da.w[j]) - static_cast<i128>(cb.w[j]) +
            static_cast<i128>(k1000p[j]);
      diff.w[j] = static_cast<uint64_t>(sc);
      sc >>= 64;
    }
    dbl(xn, zn, d, s);
    xm = sqr(fold255(sum));
    zm = mul(x1, sqr(fold255(diff)));
  }

  const uint64_t last = 0 - swap;
  xn = select(xn, xm, last);
  zn = select(zn, zm, last);
  for (int i = 0; i < 3; i++) dbl(xn, zn, sub(xn, zn), add(xn, zn));

  W4 zi;
  quzlc::divstep::inverse_p25519(zi.w, zn.w);
  const W4 r = mul(xn, zi);
  quzlc::divstep::reduce_p25519(res, r.w);
}

}  // namespace

extern "C" {

__attribute__((target("bmi2,adx"))) void curve25519_x25519(uint64_t res[4],
                                                            const uint64_t scalar[4],
                                                            const uint64_t point[4]) {
  ladder_body(res, scalar, point);
}

void curve25519_x25519_alt(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]) {
  ladder_body(res, scalar, point);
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
