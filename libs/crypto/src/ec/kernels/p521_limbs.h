// The P-521 field on nine unsaturated limbs for the constant-time scalar
// multiplication: limb i carries weight 2^(58 i), limbs 0..7 hold 58 bits
// and limb 8 57 bits once carried ("tight": every limb below 2^58 + 2^13).
// Since 2^521 = 1 (mod p), a product column of weight 2^(58 (k + 9)) folds
// onto column k with a factor of 2, so the product's reduction is part of
// the column sums; sums and differences need no carry at all (a multiple of
// p added limb by limb keeps every limb non-negative). The nine 64-bit words
// of the rest of the library go in and out through `from_words` and
// `to_words`. No branch and no index depends on the values.
//
// Bounds the callers keep: `mul` inputs below 2^61.5 a limb, `sqr` inputs
// below 2^61, the subtrahend of `sub` at most 4p's limbs (2^60 - 4, limb 8
// 2^59 - 4); `mul` and `sqr` return tight limbs.
#pragma once

#include <cstdint>

#define P521L_INLINE [[gnu::always_inline]] inline

namespace quzlc::p521l {

using u128 = unsigned __int128;

constexpr uint64_t kM58 = (1ull << 58) - 1;
constexpr uint64_t kM57 = (1ull << 57) - 1;
// 4p limb by limb.
constexpr uint64_t kP4Lo = 4 * kM58;
constexpr uint64_t kP4Hi = 4 * kM57;

// The column sums' carries: limbs 0..7 keep 58 bits, limb 8 57, limb 8's
// carry folds onto limb 0 (2^521 = 1) and limb 0's new carry onto limb 1.
P521L_INLINE void carry_columns(uint64_t z[9], u128 c[9]) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    c[i + 1] += c[i] >> 58;
    z[i] = static_cast<uint64_t>(c[i]) & kM58;
  }
  z[8] = static_cast<uint64_t>(c[8]) & kM57;
  const u128 t = (c[8] >> 57) + z[0];
  z[0] = static_cast<uint64_t>(t) & kM58;
  z[1] += static_cast<uint64_t>(t >> 58);
}

// z = a b (mod p), tight.
P521L_INLINE void mul(uint64_t z[9], const uint64_t a[9], const uint64_t b[9]) {
  uint64_t b2[9];
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) b2[i] = b[i] << 1;
  u128 c[9];
  #pragma GCC unroll 9
  for (int k = 0; k < 9; k++) {
    u128 s = 0;
    #pragma GCC unroll 9
    for (int j = 0; j < 9; j++) {
      if (j <= k)
        s += static_cast<u128>(a[j]) * b[k - j];
      else
        s += static_cast<u128>(a[j]) * b2[k + 9 - j];
    }
    c[k] = s;
  }
  carry_columns(z, c);
}

// z = a^2 (mod p), tight: each cross product once, doubled through 2a, and
// the folded columns' factor 2 through 2a and 4a.
P521L_INLINE void sqr(uint64_t z[9], const uint64_t a[9]) {
  uint64_t a2[9], a4[9];
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) {
    a2[i] = a[i] << 1;
    a4[i] = a[i] << 2;
  }
  u128 c[9];
  #pragma GCC unroll 9
  for (int k = 0; k < 9; k++) {
    u128 s = 0;
    #pragma GCC unroll 9
    for (int i = 0; i < 9; i++) {
      const int j = i <= k ? k - i : k + 9 - i;
      const bool folded = i > k;
      if (i < j)
        s += static_cast<u128>(a[i]) * (folded ? a4[j] : a2[j]);
      else if (i == j)
        s += static_cast<u128>(a[i]) * (folded ? a2[i] : a[i]);
    }
    c[k] = s;
  }
  carry_columns(z, c);
}

P521L_INLINE void add(uint64_t z[9], const uint64_t a[9], const uint64_t b[9]) {
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) z[i] = a[i] + b[i];
}

// a - b + 4p.
P521L_INLINE void sub(uint64_t z[9], const uint64_t a[9], const uint64_t b[9]) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i++) z[i] = a[i] + kP4Lo - b[i];
  z[8] = a[8] + kP4Hi - b[8];
}

// One carry step on every limb at once (limbs below 2^64 in, tight out).
P521L_INLINE void carry_weak(uint64_t z[9], const uint64_t a[9]) {
  uint64_t t[9];
  t[0] = (a[0] & kM58) + (a[8] >> 57);
  #pragma GCC unroll 7
  for (int i = 1; i < 8; i++) t[i] = (a[i] & kM58) + (a[i - 1] >> 58);
  t[8] = (a[8] & kM57) + (a[7] >> 58);
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) z[i] = t[i];
}

// k1 a - k2 b (mod p), tight, for tight a and b: k1 a + k2 4p - k2 b stays
// below 2^64 for k1 + 4 k2 <= 63.
P521L_INLINE void linear(uint64_t z[9], uint64_t k1, const uint64_t a[9], uint64_t k2,
                         const uint64_t b[9]) {
  uint64_t t[9];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i++) t[i] = k1 * a[i] + k2 * (kP4Lo - b[i]);
  t[8] = k1 * a[8] + k2 * (kP4Hi - b[8]);
  carry_weak(z, t);
}

// Limbs 0..7 down to 58 bits by one exact carry chain (no fold): limb 8
// takes the rest.
P521L_INLINE void carry_chain(uint64_t l[9]) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    l[i + 1] += l[i] >> 58;
    l[i] &= kM58;
  }
}

// All ones when a = 0 (mod p), for limbs below 2^63: after two carry chains
// with a fold between them the value is at most 2^521, so it is 0 (mod p)
// exactly when it is 0 or p.
P521L_INLINE uint64_t zero_mask(const uint64_t a[9]) {
  uint64_t l[9];
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) l[i] = a[i];
  carry_chain(l);
  l[0] += l[8] >> 57;
  l[8] &= kM57;
  carry_chain(l);
  uint64_t any = 0, ones = ~0ull;
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    any |= l[i];
    ones &= l[i] ^ ~kM58;
  }
  any |= l[8];
  ones &= l[8] ^ ~kM57;
  // ones is all ones exactly when every limb equals p's.
  const uint64_t is0 = ((any | (0 - any)) >> 63) ^ 1;
  const uint64_t notp = ~ones;
  const uint64_t isp = ((notp | (0 - notp)) >> 63) ^ 1;
  return 0 - (is0 | isp);
}

// Nine words below 2^521 into tight limbs.
P521L_INLINE void from_words(uint64_t l[9], const uint64_t w[9]) {
  l[0] = w[0] & kM58;
  #pragma GCC unroll 7
  for (int i = 1; i < 8; i++) {
    const int q = 58 * i / 64, r = 58 * i % 64;
    l[i] = ((w[q] >> r) | (w[q + 1] << (64 - r))) & kM58;
  }
  l[8] = ((w[7] >> 16) | (w[8] << 48)) & kM57;
}

// Limbs below 2^63 into nine words, not yet reduced (below 2^528): one
// exact carry chain, then the limbs' bits side by side.
P521L_INLINE void to_words_unreduced(uint64_t w[9], const uint64_t a[9]) {
  uint64_t l[9];
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) l[i] = a[i];
  carry_chain(l);
  // Word i holds limb i's bits from 6 i up and limb i + 1's low bits above.
  w[0] = l[0] | (l[1] << 58);
  #pragma GCC unroll 7
  for (int i = 1; i < 8; i++) w[i] = (l[i] >> (6 * i)) | (l[i + 1] << (58 - 6 * i));
  w[8] = l[8] >> 48;
}

} // namespace quzlc::p521l
