// ML-KEM AVX2 rejection sampler (the parse step of SampleNTT): eight 12-bit
// candidates per 12-byte group, compared with q at once; the acceptance mask
// picks a shuffle from the table that moves the accepted ones to the front.
// It branches and indexes by the mask, which is fine: the matrix is public.
#include "core/internal.h"
#include "mlkem/kernels/avx2_common.h"

extern "C" {

MLKEM_AVX2 uint64_t mlkem_rej_uniform_avx2_asm(int16_t *r, const uint8_t *buf, uint64_t buflen,
                                               const uint8_t *table) {
  QUZLC_CHECK(buflen % 12 == 0);
  alignas(32) int16_t scratch[264];
  const __m128i q = _mm_set1_epi16(MLKEM_Q);
  const __m128i mask12 = _mm_set1_epi16(0x0FFF);
  const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  unsigned count = 0;
  for (uint64_t pos = 0; pos < buflen && count < 256; pos += 12) {
    uint8_t group[16] = {0};
    memcpy(group, buf + pos, 12);
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group)), spread);
    v = _mm_blend_epi16(_mm_and_si128(v, mask12), _mm_srli_epi16(v, 4), 0xAA);
    const uint32_t bytes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi16(q, v)));
    const uint32_t m = _pext_u32(bytes, 0x5555);
    const __m128i sh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 16 * m));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(scratch + count), _mm_shuffle_epi8(v, sh));
    count += static_cast<unsigned>(_mm_popcnt_u32(m));
  }
  if (count > 256) count = 256;
  memcpy(r, scratch, count * sizeof(int16_t));
  return count;
}

}  // extern "C"
