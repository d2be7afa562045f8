// Helpers shared by the AVX2 ChaCha20 kernels (the keystream kernel and the
// one-pass ChaCha20-Poly1305 kernel). Included only by kernel sources.
#pragma once

#include <immintrin.h>

// 4x4 transpose of 32-bit words within each 128-bit half.
__attribute__((target("avx2"))) inline void chacha_avx2_transpose4(__m256i &a, __m256i &b, __m256i &c,
                                                                    __m256i &d) {
  const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  const __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}
