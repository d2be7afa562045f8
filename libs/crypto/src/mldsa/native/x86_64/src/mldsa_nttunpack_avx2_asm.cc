// Standard NTT order to the AVX2 backend's order (and back): each block of
// 64 coefficients, read as an 8 x 8 matrix, is transposed in place.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 void mldsa_nttunpack_avx2_asm(int32_t *a) {
  for (int b = 0; b < 4; b++) {
    __m256i r[8];
    for (int i = 0; i < 8; i++) r[i] = load(a + 64 * b + 8 * i);
    transpose8(r);
    for (int i = 0; i < 8; i++) store(a + 64 * b + 8 * i, r[i]);
  }
}
