// SHA-1 with the schedules of two blocks side by side in 256-bit vectors
// (lower half: first block, upper half: second block) and scalar rounds
// compiled with BMI1/BMI2 (ANDN, RORX).
#include <immintrin.h>

#include "digest/kernels/kernels.h"
#include "digest/kernels/sha1_rounds.h"

#define SHA1_AVX2_FN static inline __attribute__((always_inline, target("avx2,bmi,bmi2")))

SHA1_AVX2_FN __m256i sha1y_rol(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// Schedules blocks p0 and p1 (which may be the same block) into wk: 20 rows of
// 8 words, the first four for p0 and the last four for p1.
SHA1_AVX2_FN void sha1y_schedule2(const uint8_t *p0, const uint8_t *p1, uint32_t wk[160]) {
  const __m256i bswap = _mm256_load_si256(reinterpret_cast<const __m256i *>(K_XX_XX + 32));
  __m256i w[20];
  #pragma GCC unroll 40
  for (int i = 0; i < 4; i++) {
    __m256i v = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + 16 * i)));
    v = _mm256_inserti128_si256(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + 16 * i)), 1);
    w[i] = _mm256_shuffle_epi8(v, bswap);
  }
  #pragma GCC unroll 40
  for (int i = 4; i < 8; i++) {
    __m256i t = _mm256_xor_si256(_mm256_xor_si256(w[i - 4], _mm256_alignr_epi8(w[i - 3], w[i - 4], 8)),
                                 _mm256_xor_si256(w[i - 2], _mm256_srli_si256(w[i - 1], 4)));
    w[i] = _mm256_xor_si256(sha1y_rol(t, 1), sha1y_rol(_mm256_slli_si256(t, 12), 2));
  }
  #pragma GCC unroll 40
  for (int i = 8; i < 20; i++) {
    __m256i t = _mm256_xor_si256(_mm256_xor_si256(_mm256_alignr_epi8(w[i - 1], w[i - 2], 8), w[i - 4]),
                                 _mm256_xor_si256(w[i - 7], w[i - 8]));
    w[i] = sha1y_rol(t, 2);
  }
  #pragma GCC unroll 40
  for (int i = 0; i < 20; i++) {
    const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i *>(K_XX_XX + 8 * (i / 5)));
    _mm256_store_si256(reinterpret_cast<__m256i *>(wk + 8 * i), _mm256_add_epi32(w[i], k));
  }
}

extern "C" __attribute__((target("avx2,bmi,bmi2"))) void sha1_block_data_order_avx2(uint32_t state_out[5],
                                                                                    const uint8_t *data,
                                                                                    size_t num) {
  uint32_t state[5];
  __builtin_memcpy(state, state_out, sizeof(state));
  alignas(128) uint32_t wk[160];
  while (num > 0) {
    // With a single block left the upper half repeats it, so nothing past the
    // input is read; that half is then never consumed.
    const uint8_t *second = num >= 2 ? data + 64 : data;
    sha1y_schedule2(data, second, wk);
    quzlc::digest::sha1_rounds_wk(state, wk, 2);
    if (num == 1) break;
    quzlc::digest::sha1_rounds_wk(state, wk + 4, 2);
    data += 128;
    num -= 2;
  }
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  quzlc::digest::wipe_scratch(wk, sizeof(wk));
  quzlc::digest::clear_ymm_registers();
}
