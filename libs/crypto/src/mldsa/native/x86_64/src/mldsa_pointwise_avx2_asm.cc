// c[i] = Montgomery reduction of c[i] * b[i], eight coefficients a step.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

// Overwrites c with the product, each step loading its eight lanes before storing them. Both
// arrays must be 32-byte aligned.
extern "C" MLD_AVX2 void mldsa_pointwise_avx2_asm(int32_t *c, const int32_t *b, const int32_t *qdata) {
  const __m256i q = _mm256_set1_epi32(qdata[MLD_QDATA_Q]);
  const __m256i qinv = _mm256_set1_epi32(qdata[MLD_QDATA_QINV]);
  for (int i = 0; i < MLD_N; i += 8) {
    const __m256i x = load(c + i), y = load(b + i);
    const __m256i pe = _mm256_mul_epi32(x, y);
    // The multiply reads even lanes only, so odd lanes are moved down first.
    const __m256i po = _mm256_mul_epi32(odd(x), odd(y));
    store(c + i, reduce64(pe, po, q, qinv));
  }
}
