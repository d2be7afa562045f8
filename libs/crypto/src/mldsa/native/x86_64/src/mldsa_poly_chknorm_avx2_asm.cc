// 1 when some |a[i]| >= bound, else 0. Reads all 256 coefficients (any
// address) with no early exit.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 uint32_t mldsa_poly_chknorm_avx2_asm(const int32_t *a, int32_t bound) {
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i acc = _mm256_setzero_si256();
  for (int i = 0; i < MLD_N; i += 8) {
    const __m256i x = _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)));
    acc = _mm256_or_si256(acc, _mm256_cmpgt_epi32(x, limit));
  }
  return static_cast<uint32_t>(_mm256_testz_si256(acc, acc) ^ 1);
}
