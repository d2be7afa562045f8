// Building blocks of the AES-NI kernels, inlined into each kernel (code of a
// processor target can only be inlined into code of the same or a wider one).
#pragma once

#include <immintrin.h>

#include "cipher/internal.h"
#include "core/clear_regs.h"

// Every AES-NI kernel needs the AES instructions and SSSE3's byte shuffle
// (every processor with AES-NI has SSSE3).
#define AESNI_TARGET __attribute__((target("aes,ssse3")))
#define AESNI_FN static inline __attribute__((always_inline, target("aes,ssse3")))
#define AESNI_MEMBER inline __attribute__((always_inline, target("aes,ssse3")))

namespace quzlc::aesni {

AESNI_FN __m128i loadu(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
AESNI_FN void storeu(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// The round keys of a record, and nr = the number of rounds (record field + 1).
struct Keys {
  __m128i rk[15];
  int nr;

  AESNI_MEMBER explicit Keys(const AES_KEY *key) {
    nr = (int)key->rounds + 1;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(key->round_keys);
    for (int i = 0; i <= nr; i++) rk[i] = loadu(p + 16 * i);
  }
  // Round keys copied to the stack are wiped when the kernel returns.
  AESNI_MEMBER ~Keys() {
#pragma GCC unroll 16
    for (auto &k : rk) k = _mm_setzero_si128();
    __asm__ __volatile__("" : : "r"(rk) : "memory");
  }
  Keys(const Keys &) = delete;
  Keys &operator=(const Keys &) = delete;
  AESNI_MEMBER __m128i encrypt(__m128i b) const {
    b = _mm_xor_si128(b, rk[0]);
    #pragma GCC unroll 16
    for (int r = 1; r < nr; r++) b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[nr]);
  }
  AESNI_MEMBER __m128i decrypt(__m128i b) const {
    b = _mm_xor_si128(b, rk[0]);
    #pragma GCC unroll 16
    for (int r = 1; r < nr; r++) b = _mm_aesdec_si128(b, rk[r]);
    return _mm_aesdeclast_si128(b, rk[nr]);
  }
};

AESNI_FN __m128i encrypt1(__m128i b, const AES_KEY *key) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(key->round_keys);
  const int nr = (int)key->rounds + 1;
  b = _mm_xor_si128(b, loadu(p));
  #pragma GCC unroll 16
  for (int r = 1; r < nr; r++) b = _mm_aesenc_si128(b, loadu(p + 16 * r));
  return _mm_aesenclast_si128(b, loadu(p + 16 * nr));
}

AESNI_FN __m128i decrypt1(__m128i b, const AES_KEY *key) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(key->round_keys);
  const int nr = (int)key->rounds + 1;
  b = _mm_xor_si128(b, loadu(p));
  #pragma GCC unroll 16
  for (int r = 1; r < nr; r++) b = _mm_aesdec_si128(b, loadu(p + 16 * r));
  return _mm_aesdeclast_si128(b, loadu(p + 16 * nr));
}

// N blocks through the rounds together: each round key is applied to all N
// before the next, so N rounds are in flight.
template <int N>
AESNI_FN void encrypt_n(__m128i *b, const Keys &k) {
  #pragma GCC unroll 16
  for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(b[i], k.rk[0]);
  #pragma GCC unroll 16
  for (int r = 1; r < k.nr; r++) {
    const __m128i rk = k.rk[r];
    #pragma GCC unroll 16
    for (int i = 0; i < N; i++) b[i] = _mm_aesenc_si128(b[i], rk);
  }
  #pragma GCC unroll 16
  for (int i = 0; i < N; i++) b[i] = _mm_aesenclast_si128(b[i], k.rk[k.nr]);
}

template <int N>
AESNI_FN void decrypt_n(__m128i *b, const Keys &k) {
  #pragma GCC unroll 16
  for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(b[i], k.rk[0]);
  #pragma GCC unroll 16
  for (int r = 1; r < k.nr; r++) {
    const __m128i rk = k.rk[r];
    #pragma GCC unroll 16
    for (int i = 0; i < N; i++) b[i] = _mm_aesdec_si128(b[i], rk);
  }
  #pragma GCC unroll 16
  for (int i = 0; i < N; i++) b[i] = _mm_aesdeclast_si128(b[i], k.rk[k.nr]);
}

// Reverses the 16 bytes: the counter block becomes a little-endian 128-bit
// number whose lane 0 is the 32-bit counter.
AESNI_FN __m128i bswap128(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// Counter mode over whole blocks with a 32-bit big-endian counter in bytes
// 12..15 (wrapping without carry); eight blocks in flight, the input XOR
// folded into the last round.
AESNI_FN void ctr32_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const Keys &k,
                           const uint8_t ivec[16]) {
  __m128i c = bswap128(loadu(ivec));
  __m128i x[8];
  while (blocks >= 8) {
    #pragma GCC unroll 16
    for (int i = 0; i < 8; i++)
      x[i] = _mm_xor_si128(bswap128(_mm_add_epi32(c, _mm_setr_epi32(i, 0, 0, 0))), k.rk[0]);
    c = _mm_add_epi32(c, _mm_setr_epi32(8, 0, 0, 0));
    #pragma GCC unroll 16
    for (int r = 1; r < k.nr; r++) {
      const __m128i rk = k.rk[r];
      #pragma GCC unroll 16
      for (int i = 0; i < 8; i++) x[i] = _mm_aesenc_si128(x[i], rk);
    }
    #pragma GCC unroll 16
    for (int i = 0; i < 8; i++)
      storeu(out + 16 * i, _mm_aesenclast_si128(x[i], _mm_xor_si128(k.rk[k.nr], loadu(in + 16 * i))));
    in += 128;
    out += 128;
    blocks -= 8;
  }
  if (blocks == 0) return;
  #pragma GCC unroll 16
  for (int i = 0; i < 8; i++) x[i] = bswap128(_mm_add_epi32(c, _mm_setr_epi32(i, 0, 0, 0)));
  if (blocks <= 4) encrypt_n<4>(x, k);
  else encrypt_n<8>(x, k);
  #pragma GCC unroll 16
  for (size_t i = 0; i < blocks; i++) storeu(out + 16 * i, _mm_xor_si128(x[i], loadu(in + 16 * i)));
  #pragma GCC unroll 16
  for (int i = 0; i < 8; i++) x[i] = _mm_setzero_si128();
}

}  // namespace quzlc::aesni
