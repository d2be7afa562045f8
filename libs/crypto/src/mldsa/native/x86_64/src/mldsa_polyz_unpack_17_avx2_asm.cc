// z with gamma1 = 2^17: eight 18-bit fields from 18 bytes a step, read as two
// overlapping 16-byte loads (offsets 0 and 2), so that nothing past the 576
// bytes is read.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 void mldsa_polyz_unpack_17_avx2_asm(int32_t *z, const uint8_t *buf) {
  const __m256i shuf = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1,  //
                                        7, 8, 9, -1, 9, 10, 11, -1, 11, 12, 13, -1, 13, 14, 15, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32(0x3FFFF);
  const __m256i gamma1 = _mm256_set1_epi32(1 << 17);
#pragma GCC unroll 32
  for (int i = 0; i < 32; i++) {
    const uint8_t *p = buf + 18 * i;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), shuf);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask);
    store(z + 8 * i, _mm256_sub_epi32(gamma1, v));
  }
}
