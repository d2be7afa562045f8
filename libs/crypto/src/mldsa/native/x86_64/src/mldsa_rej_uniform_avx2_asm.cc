// RejNTTPoly over 840 bytes: eight 23-bit candidates from 24 bytes a step,
// compared with q, the accepted ones compacted to the front through the
// table and stored at r[count]. Vector stores happen only while count <= 248,
// so nothing past r[255] is written; up to eight entries from the returned
// count on may hold leftover lanes.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;

extern "C" MLD_AVX2_POPCNT uint32_t mldsa_rej_uniform_avx2_asm(int32_t *r, const uint8_t *buf, const uint8_t *table) {
  const __m256i shuf = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                        4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i mask = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(MLD_Q);
  uint32_t count = 0;
  unsigned pos = 0;
  while (count <= MLD_N - 8 && pos <= 808) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + pos));
    pos += 24;
    v = _mm256_permute4x64_epi64(v, 0x94);  // 64-bit words 0, 1 | 1, 2
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, shuf), mask);
    const unsigned good = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + 8 * good)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + count), _mm256_permutevar8x32_epi32(v, idx));
    count += static_cast<uint32_t>(_mm_popcnt_u32(good));
  }
  while (count < MLD_N && pos <= 837) {
    const uint32_t t = buf[pos] | (uint32_t{buf[pos + 1]} << 8) | (static_cast<uint32_t>(buf[pos + 2] & 0x7F) << 16);
    pos += 3;
    if (t < MLD_Q) r[count++] = static_cast<int32_t>(t);
  }
  return count;
}
