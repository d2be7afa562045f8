// RejBoundedPoly with eta = 4 over 272 bytes: eight nibbles (four bytes, low
// nibble first) a step, accepted when below 9, compacted through the table
// and stored at r[count] while count <= 248; the scalar tail finishes. Which
// nibbles are rejected is the only thing the branches and the table index
// depend on.
#include "mldsa/native/x86_64/src/avx2_common.h"

using namespace quzlc::mldsa::avx2;
using quzlc::mldsa::declassify;

extern "C" MLD_AVX2_POPCNT uint32_t mldsa_rej_uniform_eta4_avx2_asm(int32_t *r, const uint8_t *buf, const uint8_t *table) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i nib = _mm256_set1_epi32(15);
  const __m256i bound = _mm256_set1_epi32(9);
  uint32_t count = 0;
  unsigned pos = 0;
  while (count <= MLD_N - 8 && pos + 4 <= 272) {
    uint32_t word;
    __builtin_memcpy(&word, buf + pos, 4);
    pos += 4;
    const __m256i t = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts), nib);
    const unsigned good = declassify(static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bound, t)))));
    const __m256i val = _mm256_sub_epi32(_mm256_set1_epi32(4), t);
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + 8 * good)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + count), _mm256_permutevar8x32_epi32(val, idx));
    count += static_cast<uint32_t>(_mm_popcnt_u32(good));
  }
  // Scalar tail: low nibble first; the high nibble is not used once the
  // polynomial is full.
  while (count < MLD_N && pos < 272) {
    const uint32_t byte = buf[pos++];
    uint32_t t = byte & 15;
    if (declassify(t < 9)) r[count++] = 4 - static_cast<int32_t>(t);
    t = byte >> 4;
    if (declassify(t < 9) && count < MLD_N) r[count++] = 4 - static_cast<int32_t>(t);
  }
  return count;
}
