// SHA-512 two blocks at a time: one 256-bit message schedule serves both
// blocks (the low 128-bit lane holds the first block's word pair, the high
// lane the second's), computed beside the first block's rounds; the second
// block's W + K words are kept and its rounds then run with no vector work
// at all. BMI2's RORX does the rounds' rotations (three operands, no flags).
// An odd last block goes through the one-block routine of the same build.
#define SHA512_VEC_TARGET "avx2,bmi2"
#include "digest/kernels/sha512_vec128.inc"

#define SHA512_AVX2_FN static inline __attribute__((always_inline, target("avx2,bmi2")))

SHA512_AVX2_FN __m256i sha512y_ror(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

// The next word pair of each block from its last sixteen words; the lanes
// never mix (alignr works within each 128-bit lane).
SHA512_AVX2_FN __m256i sha512y_next(const __m256i x[8]) {
  const __m256i w15 = _mm256_alignr_epi8(x[1], x[0], 8);
  const __m256i w7 = _mm256_alignr_epi8(x[5], x[4], 8);
  const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(sha512y_ror(w15, 1), sha512y_ror(w15, 8)),
                                      _mm256_srli_epi64(w15, 7));
  const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(sha512y_ror(x[7], 19), sha512y_ror(x[7], 61)),
                                      _mm256_srli_epi64(x[7], 6));
  return _mm256_add_epi64(_mm256_add_epi64(x[0], s0), _mm256_add_epi64(w7, s1));
}

SHA512_AVX2_FN void sha512y_two_blocks(uint64_t state[8], const uint8_t *data, uint64_t wk[16],
                                       uint64_t wk2[80]) {
  using H = quzlc::digest::Sha512;
  const __m256i bswap = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 160)));
  __m256i x[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(data + 128 + 16 * i),
                                            reinterpret_cast<const __m128i *>(data + 16 * i));
    x[i] = _mm256_shuffle_epi8(raw, bswap);
    const __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 4 * i)));
    const __m256i wkv = _mm256_add_epi64(x[i], k);
    _mm_store_si128(reinterpret_cast<__m128i *>(wk + 2 * i), _mm256_castsi256_si128(wkv));
    _mm_store_si128(reinterpret_cast<__m128i *>(wk2 + 2 * i), _mm256_extracti128_si256(wkv, 1));
  }
  __m128i next = _mm_setzero_si128();
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint64_t bc = b ^ c;
  // The first block, with the schedule of both beside its rounds.
#pragma GCC unroll 80
  for (int t = 0; t < 80; t++) {
    if (t < 64 && (t & 1) == 0) {
      const __m256i w = sha512y_next(x);
      for (int j = 0; j < 7; j++) x[j] = x[j + 1];
      x[7] = w;
      const __m256i k =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 2 * (t + 16))));
      const __m256i wkv = _mm256_add_epi64(w, k);
      next = _mm256_castsi256_si128(wkv);
      _mm_store_si128(reinterpret_cast<__m128i *>(wk2 + t + 16), _mm256_extracti128_si256(wkv, 1));
    }
    const uint64_t wt = wk[t & 15];
    if (t < 64 && (t & 1) == 1) _mm_store_si128(reinterpret_cast<__m128i *>(wk + ((t - 1) & 15)), next);
    SHA512_VEC_ROUND(wt);
  }
  quzlc::digest::sha2_add_state(state, a, b, c, d, e, f, g, h);
  // The second block from its kept W + K words.
  a = state[0], b = state[1], c = state[2], d = state[3];
  e = state[4], f = state[5], g = state[6], h = state[7];
  bc = b ^ c;
#pragma GCC unroll 80
  for (int t = 0; t < 80; t++) SHA512_VEC_ROUND(wk2[t]);
  quzlc::digest::sha2_add_state(state, a, b, c, d, e, f, g, h);
}


extern "C" __attribute__((target("avx2,bmi2"))) void sha512_block_data_order_avx2(uint64_t state_out[8],
                                                                                const uint8_t *data, size_t num) {
  uint64_t state[8];
  __builtin_memcpy(state, state_out, sizeof(state));
  alignas(64) uint64_t wk[16];
  alignas(64) uint64_t wk2[80];
  for (; num >= 2; num -= 2, data += 256) sha512y_two_blocks(state, data, wk, wk2);
  if (num != 0) sha512v_block(state, data, wk);
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  quzlc::digest::wipe_scratch(wk, sizeof(wk));
  quzlc::digest::wipe_scratch(wk2, sizeof(wk2));
  quzlc::digest::clear_ymm_registers();
}
