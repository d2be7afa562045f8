// The P-384 field's inline arithmetic on six 64-bit words, shared by the
// field entry points and the point kernels: the Montgomery product (R =
// 2^384) in a MULX and a MUL form with equal words, sum, difference,
// negation, and the point formulas' weak sum and linear forms. No branch and
// no index depends on the values.
#pragma once

#include <cstdint>

#include "ec/kernels/p256_field.h"

namespace quzlc::p384f {

using quzlc::p256f::adc;
using quzlc::p256f::sbb;
using quzlc::p256f::u128;

constexpr uint64_t kP384[6] = {0x00000000ffffffffull, 0xffffffff00000000ull,
                               0xfffffffffffffffeull, 0xffffffffffffffffull,
                               0xffffffffffffffffull, 0xffffffffffffffffull};
constexpr uint64_t kP384N0 = 0x100000001ull; // -p^-1 mod 2^64
// 2^384 - p.
constexpr uint64_t kP384C[6] = {
    0xffffffff00000001ull, 0x00000000ffffffffull, 1, 0, 0, 0};
// R^2 mod p = 2^768 mod p.
constexpr uint64_t kP384RR[6] = {0xfffffffe00000001ull,
                                 0x0000000200000000ull,
                                 0xfffffffe00000000ull,
                                 0x0000000200000000ull,
                                 1,
                                 0};

// (top, t) - p when that does not borrow, else t.
[[gnu::always_inline]] inline void
p384_reduce_once(uint64_t z[6], const uint64_t t[6], uint64_t top) {
  uint64_t d[6], hi;
  unsigned char b = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    b = sbb(b, t[i], kP384[i], &d[i]);
  b = sbb(b, top, 0, &hi);
  const uint64_t keep = 0 - static_cast<uint64_t>(b);
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    z[i] = (t[i] & keep) | (d[i] & ~keep);
}

// The 12-word product: MULX rows with the carry-flag-free multiply, or MUL.
template <bool kMulx>
[[gnu::always_inline]] inline void
p384_mul_6x6(uint64_t T[12], const uint64_t x[6], const uint64_t y[6]) {
  #pragma GCC unroll 16
  for (int i = 0; i < 12; i++)
    T[i] = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++) {
    uint64_t carry = 0;
    #pragma GCC unroll 16
    for (int j = 0; j < 6; j++) {
      uint64_t lo, hi;
      if constexpr (kMulx) {
        __asm__("mulxq %[b], %[lo], %[hi]"
                : [lo] "=r"(lo), [hi] "=r"(hi)
                : "d"(x[j]), [b] "rm"(y[i]));
      } else {
        const u128 p = static_cast<u128>(x[j]) * y[i];
        lo = static_cast<uint64_t>(p);
        hi = static_cast<uint64_t>(p >> 64);
      }
      unsigned char c = adc(0, T[i + j], lo, &T[i + j]);
      c = adc(c, hi, 0, &hi);
      c = adc(0, T[i + j], carry, &T[i + j]);
      carry = hi + c;
    }
    T[i + 6] = carry;
  }
}

// Six reduction steps on the 12-word T (below 2^384 p + 2^768 / ...): the
// Montgomery quotient digit of each step from the lowest word, then the
// final conditional subtraction.
template <bool kWeak = false>
[[gnu::always_inline]] inline void p384_redc12(uint64_t z[6],
                                               const uint64_t T[12]) {
  uint64_t w[13];
  #pragma GCC unroll 16
  for (int i = 0; i < 12; i++)
    w[i] = T[i];
  w[12] = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++) {
    const uint64_t m = w[i] * kP384N0;
    uint64_t carry = 0;
    #pragma GCC unroll 16
    for (int j = 0; j < 6; j++) {
      const u128 t = static_cast<u128>(m) * kP384[j] + w[i + j] + carry;
      w[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    #pragma GCC unroll 16
    for (int j = i + 6; j < 13; j++)
      carry = adc(0, w[j], carry, &w[j]);
  }
  if constexpr (kWeak) {
    // Only a carry out of 384 bits is corrected: below 2^384, maybe >= p.
    const uint64_t m = 0 - w[12];
    unsigned char c = 0;
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++)
      c = adc(c, w[6 + i], kP384C[i] & m, &z[i]);
  } else {
    p384_reduce_once(z, w + 6, w[12]);
  }
}

template <bool kMulx, bool kWeak = false>
[[gnu::always_inline]] inline void
p384_montmul(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]) {
  uint64_t T[12];
  p384_mul_6x6<kMulx>(T, x, y);
  p384_redc12<kWeak>(z, T);
}

[[gnu::always_inline]] inline void p384_add(uint64_t z[6], const uint64_t x[6],
                                            const uint64_t y[6]) {
  uint64_t s[6];
  unsigned char c = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    c = adc(c, x[i], y[i], &s[i]);
  p384_reduce_once(z, s, c);
}

[[gnu::always_inline]] inline void p384_sub(uint64_t z[6], const uint64_t x[6],
                                            const uint64_t y[6]) {
  uint64_t d[6];
  unsigned char b = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    b = sbb(b, x[i], y[i], &d[i]);
  const uint64_t m = 0 - static_cast<uint64_t>(b);
  b = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    b = sbb(b, d[i], kP384C[i] & m, &z[i]);
}

// p - x for x in (0, p], 0 for x = 0.
[[gnu::always_inline]] inline void p384_neg(uint64_t z[6],
                                            const uint64_t x[6]) {
  uint64_t acc = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    acc |= x[i];
  const uint64_t m = 0 - ((acc | (0 - acc)) >> 63);
  unsigned char b = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    b = sbb(b, kP384[i] & m, x[i], &z[i]);
}

// All ones when the six words are zero, else zero.
[[gnu::always_inline]] inline uint64_t p384_zero_mask(const uint64_t w[6]) {
  uint64_t acc = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    acc |= w[i];
  return ((acc | (0 - acc)) >> 63) - 1;
}

// a + b, with p subtracted once only on a carry out of 384 bits: congruent,
// below 2^384, maybe not below p (an operand of a product only).
[[gnu::always_inline]] inline void
p384_weak_add(uint64_t z[6], const uint64_t a[6], const uint64_t b[6]) {
  uint64_t s[6];
  unsigned char c = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    c = adc(c, a[i], b[i], &s[i]);
  const uint64_t m = 0 - static_cast<uint64_t>(c);
  c = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    c = adc(c, s[i], kP384C[i] & m, &z[i]);
}

// c a + e (p - b) mod p for reduced a, b and small c, e (c a + e p below
// 2^389): the seven-word V, q = floor(V / 2^384) + 1, V - q p formed as
// low + q (2^384 - p) - 2^384, and p added back when that is negative.
[[gnu::always_inline]] inline void p384_linear(uint64_t out[6], uint64_t c,
                                               const uint64_t a[6], uint64_t e,
                                               const uint64_t b[6]) {
  uint64_t nb[6];
  unsigned char bo = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    bo = sbb(bo, kP384[i], b[i], &nb[i]);
  uint64_t v[6];
  u128 acc = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++) {
    acc += static_cast<u128>(c) * a[i] + static_cast<u128>(e) * nb[i];
    v[i] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  const uint64_t q = static_cast<uint64_t>(acc) + 1;
  uint64_t s[6];
  u128 t = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++) {
    t += static_cast<u128>(q) * kP384C[i] + v[i];
    s[i] = static_cast<uint64_t>(t);
    t >>= 64;
  }
  // No carry out of 384 bits: V - q p < 0, add p back (subtract 2^384 - p).
  const uint64_t negm = static_cast<uint64_t>(t) - 1;
  unsigned char b2 = 0;
  #pragma GCC unroll 16
  for (int i = 0; i < 6; i++)
    b2 = sbb(b2, s[i], kP384C[i] & negm, &out[i]);
}

} // namespace quzlc::p384f
