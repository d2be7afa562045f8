// Adds q to every negative coefficient.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 void mldsa_poly_caddq_avx2_asm(int32_t *a) {
  const __m256i q = _mm256_set1_epi32(MLD_Q);
  for (int i = 0; i < MLD_N; i += 8) {
    const __m256i x = load(a + i);
    // The arithmetic shift yields all ones for negative lanes and zero otherwise: -1 becomes
    // 8380416, 0 stays 0.
    store(a + i, _mm256_add_epi32(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), q)));
  }
}
