// Inverse NTT on AVX2 (times 2^32), native order in, coefficient order out:
// the forward transform's two passes mirrored. The butterfly takes the
// difference upper minus lower, so the forward twiddles of the mirrored
// groups serve unchanged; the final scaling by 2^64/256 is a last
// Montgomery product of every coefficient, as in the portable code, which
// makes the two bit-identical.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2 void mldsa_invntt_avx2_asm(int32_t *a, const int32_t *qdata) {
  const __m256i q = _mm256_set1_epi32(qdata[MLD_QDATA_Q]);
  for (int b = 0; b < 4; b++) {
    int32_t *blk = a + 64 * b;
    __m256i r[8];
    for (int k = 0; k < 8; k++) r[k] = load(blk + 8 * k);  // column k
    for (int t = 0; t < 4; t++) {
      const Tw l8 = slice_tw_reversed(qdata, 168 + 32 * (3 - t) + 8 * (3 - b));
      inv(r[2 * t], r[2 * t + 1], l8, q);
    }
    const Tw l7a = slice_tw_reversed(qdata, 136 + 8 * (3 - b));
    const Tw l7b = slice_tw_reversed(qdata, 104 + 8 * (3 - b));
    inv(r[0], r[2], l7a, q);
    inv(r[1], r[3], l7a, q);
    inv(r[4], r[6], l7b, q);
    inv(r[5], r[7], l7b, q);
    const Tw l6 = slice_tw_reversed(qdata, 72 + 8 * (3 - b));
    for (int k = 0; k < 4; k++) inv(r[k], r[k + 4], l6, q);
    transpose8(r);  // r[i] now holds coefficients 8i .. 8i + 7 of the block
    for (int p = 0; p < 4; p++) {
      const Tw l5 = broadcast_tw(qdata, 40 + 2 * (15 - (4 * b + p)));
      inv(r[2 * p], r[2 * p + 1], l5, q);
    }
    const Tw l4a = broadcast_tw(qdata, 8 + 4 * (7 - 2 * b)), l4b = broadcast_tw(qdata, 8 + 4 * (6 - 2 * b));
    inv(r[0], r[2], l4a, q);
    inv(r[1], r[3], l4a, q);
    inv(r[4], r[6], l4b, q);
    inv(r[5], r[7], l4b, q);
    const Tw l3 = broadcast_tw(qdata, 7 - b);
    for (int i = 0; i < 4; i++) inv(r[i], r[i + 4], l3, q);
    for (int i = 0; i < 8; i++) store(blk + 8 * i, r[i]);
  }
  const Tw scale = {_mm256_set1_epi32(qdata[MLD_QDATA_SCALE]), _mm256_set1_epi32(qdata[MLD_QDATA_SCALE_QINV])};
  for (int c = 0; c < 4; c++) {
    __m256i v[8];
    for (int i = 0; i < 8; i++) v[i] = load(a + 32 * i + 8 * c);
    const Tw t3 = broadcast_tw(qdata, 3), t2 = broadcast_tw(qdata, 2);
    inv(v[0], v[2], t3, q);
    inv(v[1], v[3], t3, q);
    inv(v[4], v[6], t2, q);
    inv(v[5], v[7], t2, q);
    const Tw t1 = broadcast_tw(qdata, 1);
    for (int i = 0; i < 4; i++) inv(v[i], v[i + 4], t1, q);
    for (int i = 0; i < 8; i++) store(a + 32 * i + 8 * c, montmul(v[i], scale.z, scale.zq, q));
  }
}
