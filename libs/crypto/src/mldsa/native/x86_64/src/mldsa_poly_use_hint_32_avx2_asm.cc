// UseHint with gamma2 = (q - 1)/32: the high part moved by the hint towards
// the side of the low part, modulo 16.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 void mldsa_poly_use_hint_32_avx2_asm(int32_t *b, const int32_t *h) {
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < MLD_N; i += 8) {
    __m256i a0;
    const __m256i a1 = decompose8<32>(load(b + i), &a0);
    const __m256i hint = load(h + i);
    // +h when a0 > 0, -h otherwise.
    const __m256i pos = _mm256_cmpgt_epi32(a0, zero);
    const __m256i delta = _mm256_sub_epi32(_mm256_and_si256(pos, hint), _mm256_andnot_si256(pos, hint));
    store(b + i, _mm256_and_si256(_mm256_add_epi32(a1, delta), _mm256_set1_epi32(15)));
  }
}
