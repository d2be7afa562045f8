// w[i] = Montgomery reduction of the 64-bit sum over l < 5 of u_l[i] * v_l[i].
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

// Sums five 64-bit products per coefficient and reduces once at the end, so the sum must stay
// below 2^31 * q in magnitude for the result to fit 32 bits. Both inputs hold five polynomials
// back to back, 32-byte aligned.
extern "C" MLD_AVX2 void mldsa_pointwise_acc_l5_avx2_asm(int32_t *w, const int32_t *u, const int32_t *v,
                                                       const int32_t *qdata) {
  const __m256i q = _mm256_set1_epi32(qdata[MLD_QDATA_Q]);
  const __m256i qinv = _mm256_set1_epi32(qdata[MLD_QDATA_QINV]);
  for (int i = 0; i < MLD_N; i += 8) {
    __m256i ae = _mm256_setzero_si256(), ao = _mm256_setzero_si256();
#pragma GCC unroll 5
    for (int l = 0; l < 5; l++) {
      const __m256i x = load(u + MLD_N * l + i), y = load(v + MLD_N * l + i);
      ae = _mm256_add_epi64(ae, _mm256_mul_epi32(x, y));
      ao = _mm256_add_epi64(ao, _mm256_mul_epi32(odd(x), odd(y)));
    }
    store(w + i, reduce64(ae, ao, q, qinv));
  }
}
