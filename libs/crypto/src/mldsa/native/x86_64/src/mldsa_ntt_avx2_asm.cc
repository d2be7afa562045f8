// Forward NTT on AVX2. Pass 1 runs layers 1 and 2 on four column groups
// (eight vectors of coefficients 32i + 8c .. 32i + 8c + 7); pass 2 runs
// layers 3 to 8 on each block of 64 coefficients held in eight registers,
// transposing the block after layer 5 so that layers 6 to 8 pair whole
// registers with per-lane twiddles. The block is stored transposed: that
// is the backend's native order.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 void mldsa_ntt_avx2_asm(int32_t *a, const int32_t *qdata) {
  const __m256i q = _mm256_set1_epi32(qdata[MLD_QDATA_Q]);
  for (int c = 0; c < 4; c++) {
    __m256i v[8];
    for (int i = 0; i < 8; i++) v[i] = load(a + 32 * i + 8 * c);
    const Tw t1 = broadcast_tw(qdata, 1);
    for (int i = 0; i < 4; i++) fwd(v[i], v[i + 4], t1, q);
    const Tw t2 = broadcast_tw(qdata, 2), t3 = broadcast_tw(qdata, 3);
    fwd(v[0], v[2], t2, q);
    fwd(v[1], v[3], t2, q);
    fwd(v[4], v[6], t3, q);
    fwd(v[5], v[7], t3, q);
    for (int i = 0; i < 8; i++) store(a + 32 * i + 8 * c, v[i]);
  }
  for (int b = 0; b < 4; b++) {
    int32_t *blk = a + 64 * b;
    __m256i r[8];
    for (int i = 0; i < 8; i++) r[i] = load(blk + 8 * i);
    const Tw l3 = broadcast_tw(qdata, 4 + b);
    for (int i = 0; i < 4; i++) fwd(r[i], r[i + 4], l3, q);
    const Tw l4a = broadcast_tw(qdata, 8 + 8 * b), l4b = broadcast_tw(qdata, 12 + 8 * b);
    fwd(r[0], r[2], l4a, q);
    fwd(r[1], r[3], l4a, q);
    fwd(r[4], r[6], l4b, q);
    fwd(r[5], r[7], l4b, q);
    for (int p = 0; p < 4; p++) {
      const Tw l5 = broadcast_tw(qdata, 40 + 2 * (4 * b + p));
      fwd(r[2 * p], r[2 * p + 1], l5, q);
    }
    transpose8(r);  // r[k] now holds column k, lane i = row i
    const Tw l6 = slice_tw(qdata, 72 + 8 * b);
    for (int k = 0; k < 4; k++) fwd(r[k], r[k + 4], l6, q);
    const Tw l7a = slice_tw(qdata, 104 + 8 * b), l7b = slice_tw(qdata, 136 + 8 * b);
    fwd(r[0], r[2], l7a, q);
    fwd(r[1], r[3], l7a, q);
    fwd(r[4], r[6], l7b, q);
    fwd(r[5], r[7], l7b, q);
    for (int t = 0; t < 4; t++) {
      const Tw l8 = slice_tw(qdata, 168 + 32 * t + 8 * b);
      fwd(r[2 * t], r[2 * t + 1], l8, q);
    }
    for (int k = 0; k < 8; k++) store(blk + 8 * k, r[k]);
  }
}
