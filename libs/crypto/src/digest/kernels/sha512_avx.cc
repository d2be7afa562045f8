// SHA-512 with the message schedule two words at a time in 128-bit AVX
// vectors, stored as W + K; scalar rounds.
#include <immintrin.h>

#include "digest/kernels/kernels.h"
#include "digest/kernels/sha2_rounds.h"

#define SHA512_AVX_FN static inline __attribute__((always_inline, target("avx")))

SHA512_AVX_FN __m128i sha512v_ror(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

// W + K for the 80 rounds of one block.
SHA512_AVX_FN void sha512v_schedule(const uint8_t *data, uint64_t wk[80]) {
  const __m128i bswap = _mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 160));
  __m128i x[8];
  #pragma GCC unroll 40
  for (int i = 0; i < 8; i++) {
    x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 4 * i));
    _mm_store_si128(reinterpret_cast<__m128i *>(wk + 2 * i), _mm_add_epi64(x[i], k));
  }
  #pragma GCC unroll 40
  for (int i = 8; i < 40; i++) {
    // x[0] = W[t-16..t-15], ..., x[7] = W[t-2..t-1].
    const __m128i w15 = _mm_alignr_epi8(x[1], x[0], 8);
    const __m128i w7 = _mm_alignr_epi8(x[5], x[4], 8);
    const __m128i s0 = _mm_xor_si128(_mm_xor_si128(sha512v_ror(w15, 1), sha512v_ror(w15, 8)),
                                     _mm_srli_epi64(w15, 7));
    const __m128i s1 = _mm_xor_si128(_mm_xor_si128(sha512v_ror(x[7], 19), sha512v_ror(x[7], 61)),
                                     _mm_srli_epi64(x[7], 6));
    const __m128i w = _mm_add_epi64(_mm_add_epi64(x[0], s0), _mm_add_epi64(w7, s1));
    for (int j = 0; j < 7; j++) x[j] = x[j + 1];
    x[7] = w;
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 4 * i));
    _mm_store_si128(reinterpret_cast<__m128i *>(wk + 2 * i), _mm_add_epi64(w, k));
  }
}

extern "C" __attribute__((target("avx"))) void sha512_block_data_order_avx(uint64_t state_out[8],
                                                                          const uint8_t *data, size_t num) {
  uint64_t state[8];
  __builtin_memcpy(state, state_out, sizeof(state));
  alignas(64) uint64_t wk[80];
  for (; num != 0; num--, data += 128) {
    sha512v_schedule(data, wk);
    quzlc::digest::sha2_rounds_wk<quzlc::digest::Sha512>(state, wk);
  }
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  quzlc::digest::wipe_scratch(wk, sizeof(wk));
  quzlc::digest::clear_ymm_registers();
}
