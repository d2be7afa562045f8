// Shared inline pieces of the ML-KEM AVX2 kernels. Every function here and in
// the kernel files carries the target attribute: the library itself is built
// for the base instruction set, and these run only after the capability test
// of their callers.
#pragma once

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "mlkem/internal.h"

#define MLKEM_AVX2 __attribute__((target("avx2,bmi2,popcnt")))
#define MLKEM_AVX2_INLINE __attribute__((target("avx2,bmi2,popcnt"), always_inline)) inline

namespace quzlc::mlkem::avx2 {

MLKEM_AVX2_INLINE __m256i vq() { return _mm256_set1_epi16(MLKEM_Q); }

// Mont(x, z) for a constant z given with z' = z * q^-1 mod 2^16:
// high16(x*z) - high16(low16(x*z') * q); equal to the exact reduction.
MLKEM_AVX2_INLINE __m256i mont(__m256i x, __m256i z, __m256i zp) {
  const __m256i hi = _mm256_mulhi_epi16(x, z);
  const __m256i lo = _mm256_mullo_epi16(x, zp);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(lo, vq()));
}

// Floor Barrett reduction: a - floor(a * 20159 / 2^26) * q, in 0..q.
MLKEM_AVX2_INLINE __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
  t = _mm256_srai_epi16(t, 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, vq()));
}

// Transposes the 8x8 matrices of 16-bit values held in each 128-bit lane of
// r[0..7] (row i in r[i]); afterwards r[j] holds column j.
MLKEM_AVX2_INLINE void transpose8x8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; i++) {
    t[2 * i] = _mm256_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  u[0] = _mm256_unpacklo_epi32(t[0], t[2]);
  u[1] = _mm256_unpackhi_epi32(t[0], t[2]);
  u[2] = _mm256_unpacklo_epi32(t[1], t[3]);
  u[3] = _mm256_unpackhi_epi32(t[1], t[3]);
  u[4] = _mm256_unpacklo_epi32(t[4], t[6]);
  u[5] = _mm256_unpackhi_epi32(t[4], t[6]);
  u[6] = _mm256_unpacklo_epi32(t[5], t[7]);
  u[7] = _mm256_unpackhi_epi32(t[5], t[7]);
  for (int i = 0; i < 4; i++) {
    r[2 * i] = _mm256_unpacklo_epi64(u[i], u[i + 4]);
    r[2 * i + 1] = _mm256_unpackhi_epi64(u[i], u[i + 4]);
  }
}

// One half of a polynomial (eight vectors) from standard to native order:
// native vector j holds standard positions j, 8 + j, ..., 120 + j.
MLKEM_AVX2_INLINE void half_to_native(__m256i r[8]) {
  __m256i s[8];
  for (int a = 0; a < 4; a++) {
    s[2 * a] = _mm256_permute2x128_si256(r[a], r[4 + a], 0x20);
    s[2 * a + 1] = _mm256_permute2x128_si256(r[a], r[4 + a], 0x31);
  }
  transpose8x8(s);
  for (int i = 0; i < 8; i++) r[i] = s[i];
}

// The inverse of half_to_native.
MLKEM_AVX2_INLINE void half_to_standard(__m256i r[8]) {
  __m256i s[8];
  for (int i = 0; i < 8; i++) s[i] = r[i];
  transpose8x8(s);
  for (int a = 0; a < 4; a++) {
    r[a] = _mm256_permute2x128_si256(s[2 * a], s[2 * a + 1], 0x20);
    r[4 + a] = _mm256_permute2x128_si256(s[2 * a], s[2 * a + 1], 0x31);
  }
}

// Sixteen d-bit fields (d = 4, 5, 10, 11, 12) from the 2d bytes at in; reads
// up to 16 bytes from in + d, so callers pass padded copies. Field j of each
// 8-field group starts at bit d*j; `gather` holds, per 32-bit lane j, the
// indices of the four bytes from the one holding field j's first bit.
template <int D>
MLKEM_AVX2_INLINE __m256i unpack16(const uint8_t *in, __m256i gather) {
  const __m256i shifts = _mm256_setr_epi32((D * 0) % 8, (D * 1) % 8, (D * 2) % 8, (D * 3) % 8, (D * 4) % 8,
                                           (D * 5) % 8, (D * 6) % 8, (D * 7) % 8);
  const __m256i mask = _mm256_set1_epi32((1 << D) - 1);
  __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
  __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + D)));
  a = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(a, gather), shifts), mask);
  b = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(b, gather), shifts), mask);
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
}

// Packs sixteen d-bit values (0 .. 2^d - 1) into 2d bytes at out; writes up to
// 16 bytes past that (callers pack into a padded buffer, in order).
template <int D>
MLKEM_AVX2_INLINE void pack16(uint8_t *out, __m256i v) {
  constexpr int s = 32 - 2 * D;
  constexpr int w = 4 * D;
  __m256i x = _mm256_madd_epi16(v, _mm256_set1_epi32(1 | (1 << (16 + D))));
  x = _mm256_sllv_epi32(x, _mm256_setr_epi32(s, 0, s, 0, s, 0, s, 0));
  x = _mm256_srli_epi64(x, s);
  const __m256i a = _mm256_sllv_epi64(x, _mm256_setr_epi64x(0, w, 0, w));
  const __m256i hi = _mm256_srlv_epi64(x, _mm256_setr_epi64x(64, 64 - w, 64, 64 - w));
  const __m256i lo = _mm256_blend_epi32(a, _mm256_setzero_si256(), 0xCC);
  const __m256i r = _mm256_or_si256(_mm256_or_si256(lo, _mm256_bsrli_epi128(a, 8)), hi);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(r));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + D), _mm256_extracti128_si256(r, 1));
}

}  // namespace quzlc::mlkem::avx2
