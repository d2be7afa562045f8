// GHASH arithmetic with the carry-less multiply, shared by the PCLMULQDQ and
// AVX kernels and the fused AES-GCM kernel. Values are in register form (the
// 16 bytes of SP 800-38D byte-reversed); table powers are in shifted form
// (H x^-1), so a plain product reduced modulo P is X.H.
#pragma once

#include <immintrin.h>

#include "cipher/internal.h"

namespace quzlc::ghash {

#define GHASH_FN_TARGET(t) static inline __attribute__((always_inline, target(t)))
#define GHASH_FN GHASH_FN_TARGET("pclmul,ssse3")

GHASH_FN __m128i bswap(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}
GHASH_FN __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
GHASH_FN void store(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// Unreduced 256-bit sum of Karatsuba products.
struct Acc {
  __m128i lo, hi, mid;
};

// Starts (or adds to) the sum with x * v; fold_sel picks the 64-bit fold of v
// from the low (0x00) or high (0x10) half of `folds`.
template <int FoldSel>
GHASH_FN void karatsuba(Acc &a, __m128i x, __m128i v, __m128i folds, bool first) {
  const __m128i lo = _mm_clmulepi64_si128(x, v, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, v, 0x11);
  const __m128i xf = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e));
  const __m128i mid = _mm_clmulepi64_si128(xf, folds, FoldSel);
  if (first) {
    a.lo = lo;
    a.hi = hi;
    a.mid = mid;
  } else {
    a.lo = _mm_xor_si128(a.lo, lo);
    a.hi = _mm_xor_si128(a.hi, hi);
    a.mid = _mm_xor_si128(a.mid, mid);
  }
}

// Starts (or adds to) the sum with x * v by four products (no folds needed;
// the two middle products are independent of each other).
GHASH_FN void schoolbook(Acc &a, __m128i x, __m128i v, bool first) {
  const __m128i lo = _mm_clmulepi64_si128(x, v, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, v, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(x, v, 0x01), _mm_clmulepi64_si128(x, v, 0x10));
  if (first) {
    a.lo = lo;
    a.hi = hi;
    a.mid = mid;
  } else {
    a.lo = _mm_xor_si128(a.lo, lo);
    a.hi = _mm_xor_si128(a.hi, hi);
    a.mid = _mm_xor_si128(a.mid, mid);
  }
}

// Combines the middle term of a schoolbook sum into (hi, lo).
GHASH_FN void finish_schoolbook(Acc &a) {
  a.lo = _mm_xor_si128(a.lo, _mm_slli_si128(a.mid, 8));
  a.hi = _mm_xor_si128(a.hi, _mm_srli_si128(a.mid, 8));
}

// Combines the Karatsuba middle term into (hi, lo).
GHASH_FN void finish(Acc &a) {
  const __m128i mid = _mm_xor_si128(a.mid, _mm_xor_si128(a.lo, a.hi));
  a.lo = _mm_xor_si128(a.lo, _mm_slli_si128(mid, 8));
  a.hi = _mm_xor_si128(a.hi, _mm_srli_si128(mid, 8));
}

// Shift method: the bits of Lo are folded back with x^128 = x^7 + x^2 + x + 1.
GHASH_FN __m128i reduce_shift(__m128i hi, __m128i lo) {
  const __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 57), _mm_slli_epi64(lo, 62)),
                                  _mm_slli_epi64(lo, 63));
  lo = _mm_xor_si128(lo, _mm_slli_si128(t, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(t, 8));
  __m128i r = _mm_xor_si128(hi, lo);
  r = _mm_xor_si128(r, _mm_srli_epi64(lo, 1));
  r = _mm_xor_si128(r, _mm_srli_epi64(lo, 2));
  return _mm_xor_si128(r, _mm_srli_epi64(lo, 7));
}

// Constant-product method: twice, swap the halves of Lo and add its low word
// times 0xC200000000000000.
GHASH_FN __m128i reduce_cp(__m128i hi, __m128i lo) {
  const __m128i poly = _mm_set_epi64x((long long)0xc200000000000000ULL, 0);
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  return _mm_xor_si128(lo, hi);
}

GHASH_FN __m128i fold64(__m128i v) { return _mm_xor_si128(v, _mm_shuffle_epi32(v, 0x4e)); }

// x * v reduced (v in shifted form), one multiply.
GHASH_FN __m128i mul(__m128i x, __m128i v) {
  Acc a;
  karatsuba<0x00>(a, x, v, fold64(v), true);
  finish(a);
  return reduce_shift(a.hi, a.lo);
}

// H (two words, high first) in shifted form, as a register value.
GHASH_FN __m128i shifted_h(const uint64_t H[2]) {
  const uint64_t carry = 0 - (H[0] >> 63);
  const uint64_t hi = ((H[0] << 1) | (H[1] >> 63)) ^ (carry & 0xc200000000000000ULL);
  const uint64_t lo = (H[1] << 1) ^ (carry & 1);
  return _mm_set_epi64x((long long)hi, (long long)lo);
}

// Both folds packed: fold(a) in the low half, fold(b) in the high half.
GHASH_FN __m128i folds(__m128i a, __m128i b) {
  return _mm_unpacklo_epi64(fold64(a), fold64(b));
}

}  // namespace quzlc::ghash
