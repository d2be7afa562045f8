// Constant-time table look-ups for P-256: entry index - 1 of a 16-entry
// Jacobian table (96 bytes an entry) or a 64-entry affine table (64 bytes),
// all zeros for index 0 or beyond the table. Every entry is read in table
// order whatever the index; the entry is kept by a lane-wise comparison
// mask. SSE2 (one entry a pass, OR) and AVX2 (two or three a pass, XOR)
// forms, the AVX2 one chosen at each call when word 2 has bit 5. Tables
// start on a 64-byte boundary (both forms load aligned).
#include <immintrin.h>

#include "core/cpucap.h"
#include "ec/kernels/p256_kernels.h"

namespace quzlc::p256f {

void select_w5_sse2(uint64_t val[12], const uint64_t *table, int index) {
  const __m128i idx = _mm_set1_epi32(index);
  const __m128i one = _mm_set1_epi32(1);
  __m128i ctr = one;
  __m128i acc[6];
  for (auto &a : acc) a = _mm_setzero_si128();
  const __m128i *t = reinterpret_cast<const __m128i *>(table);
#pragma GCC unroll 2
  for (int i = 0; i < 16; i++) {
    const __m128i mask = _mm_cmpeq_epi32(ctr, idx);
    ctr = _mm_add_epi32(ctr, one);
#pragma GCC unroll 6
    for (int j = 0; j < 6; j++) {
      acc[j] = _mm_or_si128(acc[j], _mm_and_si128(_mm_load_si128(t + 6 * i + j), mask));
    }
  }
  __m128i *out = reinterpret_cast<__m128i *>(val);
  for (int j = 0; j < 6; j++) _mm_storeu_si128(out + j, acc[j]);
}

void select_w7_sse2(uint64_t val[8], const uint64_t *table, int index) {
  const __m128i idx = _mm_set1_epi32(index);
  const __m128i one = _mm_set1_epi32(1);
  __m128i ctr = one;
  __m128i acc[4];
  for (auto &a : acc) a = _mm_setzero_si128();
  const __m128i *t = reinterpret_cast<const __m128i *>(table);
#pragma GCC unroll 2
  for (int i = 0; i < 64; i++) {
    _mm_prefetch(reinterpret_cast<const char *>(t + 4 * (i + 4)), _MM_HINT_T0);
    const __m128i mask = _mm_cmpeq_epi32(ctr, idx);
    ctr = _mm_add_epi32(ctr, one);
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      acc[j] = _mm_or_si128(acc[j], _mm_and_si128(_mm_load_si128(t + 4 * i + j), mask));
    }
  }
  __m128i *out = reinterpret_cast<__m128i *>(val);
  for (int j = 0; j < 4; j++) _mm_storeu_si128(out + j, acc[j]);
}

__attribute__((target("avx2"))) void select_w5_avx2(uint64_t val[12], const uint64_t *table,
                                                     int index) {
  _mm256_zeroupper();
  const __m256i idx = _mm256_set1_epi32(index);
  const __m256i two = _mm256_set1_epi32(2);
  __m256i c0 = _mm256_set1_epi32(1), c1 = _mm256_set1_epi32(2);
  __m256i acc[3];
  for (auto &a : acc) a = _mm256_setzero_si256();
  const __m256i *t = reinterpret_cast<const __m256i *>(table);
  for (int i = 0; i < 8; i++) {  // two entries (2 x 3 registers) a pass
    const __m256i m0 = _mm256_cmpeq_epi32(c0, idx), m1 = _mm256_cmpeq_epi32(c1, idx);
    c0 = _mm256_add_epi32(c0, two);
    c1 = _mm256_add_epi32(c1, two);
#pragma GCC unroll 3
    for (int j = 0; j < 3; j++) {
      acc[j] = _mm256_xor_si256(acc[j], _mm256_and_si256(_mm256_load_si256(t + 6 * i + j), m0));
      acc[j] = _mm256_xor_si256(acc[j],
                                _mm256_and_si256(_mm256_load_si256(t + 6 * i + 3 + j), m1));
    }
  }
  __m256i *out = reinterpret_cast<__m256i *>(val);
  for (int j = 0; j < 3; j++) _mm256_storeu_si256(out + j, acc[j]);
  _mm256_zeroupper();
}

__attribute__((target("avx2"))) void select_w7_avx2(uint64_t val[8], const uint64_t *table,
                                                     int index) {
  _mm256_zeroupper();
  const __m256i idx = _mm256_set1_epi32(index);
  const __m256i three = _mm256_set1_epi32(3);
  __m256i c0 = _mm256_set1_epi32(1), c1 = _mm256_set1_epi32(2), c2 = _mm256_set1_epi32(3);
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  const __m256i *t = reinterpret_cast<const __m256i *>(table);
  for (int i = 0; i < 21; i++) {  // three entries a pass
    const __m256i m0 = _mm256_cmpeq_epi32(c0, idx), m1 = _mm256_cmpeq_epi32(c1, idx),
                  m2 = _mm256_cmpeq_epi32(c2, idx);
    c0 = _mm256_add_epi32(c0, three);
    c1 = _mm256_add_epi32(c1, three);
    c2 = _mm256_add_epi32(c2, three);
    const __m256i *e = t + 6 * i;
    a0 = _mm256_xor_si256(a0, _mm256_and_si256(_mm256_load_si256(e + 0), m0));
    a1 = _mm256_xor_si256(a1, _mm256_and_si256(_mm256_load_si256(e + 1), m0));
    a0 = _mm256_xor_si256(a0, _mm256_and_si256(_mm256_load_si256(e + 2), m1));
    a1 = _mm256_xor_si256(a1, _mm256_and_si256(_mm256_load_si256(e + 3), m1));
    a0 = _mm256_xor_si256(a0, _mm256_and_si256(_mm256_load_si256(e + 4), m2));
    a1 = _mm256_xor_si256(a1, _mm256_and_si256(_mm256_load_si256(e + 5), m2));
  }
  // The 64th entry: c0 is 64 now.
  const __m256i m0 = _mm256_cmpeq_epi32(c0, idx);
  a0 = _mm256_xor_si256(a0, _mm256_and_si256(_mm256_load_si256(t + 126), m0));
  a1 = _mm256_xor_si256(a1, _mm256_and_si256(_mm256_load_si256(t + 127), m0));
  __m256i *out = reinterpret_cast<__m256i *>(val);
  _mm256_storeu_si256(out, a0);
  _mm256_storeu_si256(out + 1, a1);
  _mm256_zeroupper();
}

}  // namespace quzlc::p256f

extern "C" {

void ecp_nistz256_select_w5(uint64_t val[12], const uint64_t in_t[16 * 12], int index) {
  if (quzlc::cpu_has_avx2()) {
    quzlc::p256f::select_w5_avx2(val, in_t, index);
  } else {
    quzlc::p256f::select_w5_sse2(val, in_t, index);
  }
}

void ecp_nistz256_select_w7(uint64_t val[8], const uint64_t in_t[64 * 8], int index) {
  if (quzlc::cpu_has_avx2()) {
    quzlc::p256f::select_w7_avx2(val, in_t, index);
  } else {
    quzlc::p256f::select_w7_sse2(val, in_t, index);
  }
}

}  // extern "C"
