// SHA-512 with the message schedule two words at a time in 128-bit AVX
// vectors, computed beside the scalar rounds: the W + K pair for rounds
// t+16 and t+17 is computed while rounds t and t+1 run and goes into the
// sixteen-word ring slot those rounds have just emptied.
#include <immintrin.h>

#include "digest/kernels/kernels.h"
#include "digest/kernels/sha2_rounds.h"

#define SHA512_AVX_FN static inline __attribute__((always_inline, target("avx")))

SHA512_AVX_FN __m128i sha512v_ror(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

// W[t], W[t+1] from x[0] = W[t-16..t-15], ..., x[7] = W[t-2..t-1].
SHA512_AVX_FN __m128i sha512v_next(const __m128i x[8]) {
  const __m128i w15 = _mm_alignr_epi8(x[1], x[0], 8);
  const __m128i w7 = _mm_alignr_epi8(x[5], x[4], 8);
  const __m128i s0 =
      _mm_xor_si128(_mm_xor_si128(sha512v_ror(w15, 1), sha512v_ror(w15, 8)), _mm_srli_epi64(w15, 7));
  const __m128i s1 =
      _mm_xor_si128(_mm_xor_si128(sha512v_ror(x[7], 19), sha512v_ror(x[7], 61)), _mm_srli_epi64(x[7], 6));
  return _mm_add_epi64(_mm_add_epi64(x[0], s0), _mm_add_epi64(w7, s1));
}

SHA512_AVX_FN void sha512v_block(uint64_t state[8], const uint8_t *data, uint64_t wk[16]) {
  using H = quzlc::digest::Sha512;
  const __m128i bswap = _mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 160));
  __m128i x[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 4 * i));
    _mm_store_si128(reinterpret_cast<__m128i *>(wk + 2 * i), _mm_add_epi64(x[i], k));
  }
  __m128i next = _mm_setzero_si128();
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint64_t bc = b ^ c;
#pragma GCC unroll 80
  for (int t = 0; t < 80; t++) {
    // At each even round up to 62, start the pair for rounds t+16 and t+17;
    // store it once round t+1 has read its word from the slot it replaces.
    if (t < 64 && (t & 1) == 0) {
      const __m128i w = sha512v_next(x);
      for (int j = 0; j < 7; j++) x[j] = x[j + 1];
      x[7] = w;
      next = _mm_add_epi64(w, _mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 2 * (t + 16))));
    }
    const uint64_t wt = wk[t & 15];
    if (t < 64 && (t & 1) == 1) _mm_store_si128(reinterpret_cast<__m128i *>(wk + ((t - 1) & 15)), next);
    // h + W + K and Ch are off the path from e; Sigma1 is added last.
    const uint64_t t1 = ((h + wt) + (((f ^ g) & e) ^ g)) + H::S1_wide(e);
    // Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the previous
    // round's a ^ b.
    const uint64_t ab = a ^ b;
    const uint64_t t2 = H::S0_wide(a) + ((ab & bc) ^ b);
    bc = ab;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

extern "C" __attribute__((target("avx"))) void sha512_block_data_order_avx(uint64_t state_out[8],
                                                                          const uint8_t *data, size_t num) {
  uint64_t state[8];
  __builtin_memcpy(state, state_out, sizeof(state));
  alignas(64) uint64_t wk[16];
  for (; num != 0; num--, data += 128) sha512v_block(state, data, wk);
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  quzlc::digest::wipe_scratch(wk, sizeof(wk));
  quzlc::digest::clear_ymm_registers();
}
