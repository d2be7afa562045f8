// Decompose with gamma2 = (q - 1)/32: high parts to a1, low parts over a.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 void mldsa_poly_decompose_32_avx2_asm(int32_t *a1, int32_t *a) {
  for (int i = 0; i < MLD_N; i += 8) {
    __m256i a0;
    const __m256i hi = decompose8<32>(load(a + i), &a0);
    store(a1 + i, hi);
    store(a + i, a0);
  }
}
