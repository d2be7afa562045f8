// ChaCha20 kernels and the Poly1305 core shared inside the AEAD area (not
// installed). Every kernel XORs the keystream of the blocks counter[0],
// counter[0] + 1, ... (32-bit arithmetic, nonce words 1..3 unchanged) into
// in_len >= 1 bytes; out equals in or does not overlap it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <quzlc/aead.h>

extern "C" {
QUZLC_EXPORT void ChaCha20_ctr32_nohw(uint8_t *out, const uint8_t *in, size_t in_len,
                                      const uint32_t key[8], const uint32_t counter[4]);
QUZLC_EXPORT void ChaCha20_ctr32_ssse3(uint8_t *out, const uint8_t *in, size_t in_len,
                                       const uint32_t key[8], const uint32_t counter[4]);
QUZLC_EXPORT void ChaCha20_ctr32_ssse3_4x(uint8_t *out, const uint8_t *in, size_t in_len,
                                          const uint32_t key[8], const uint32_t counter[4]);
// Poly1305 over len bytes (a multiple of 64, at least 64) in 26-bit limbs:
// h is the accumulator, rpow[i] holds r^(i+1) for i < 4 (the kernel makes
// the higher powers it needs; the other rows are not read).
QUZLC_EXPORT void poly1305_blocks_avx2(uint32_t h[5], const uint32_t rpow[8][5],
                                       const uint8_t *in, size_t len);
QUZLC_EXPORT void ChaCha20_ctr32_avx2(uint8_t *out, const uint8_t *in, size_t in_len,
                                      const uint32_t key[8], const uint32_t counter[4]);
}

namespace quzlc {

constexpr uint32_t kChaChaSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline uint32_t chacha_load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;  // little-endian host
}

inline uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

#define QUZLC_CHACHA_QR(x, a, b, c, d)      \
  x[a] += x[b];                             \
  x[d] = ::quzlc::rotl32(x[d] ^ x[a], 16);  \
  x[c] += x[d];                             \
  x[b] = ::quzlc::rotl32(x[b] ^ x[c], 12);  \
  x[a] += x[b];                             \
  x[d] = ::quzlc::rotl32(x[d] ^ x[a], 8);   \
  x[c] += x[d];                             \
  x[b] = ::quzlc::rotl32(x[b] ^ x[c], 7);

// Twenty rounds over a 16-word state, in place (no final addition).
inline void chacha_core(uint32_t x[16]) {
  for (int i = 0; i < 10; i++) {
    QUZLC_CHACHA_QR(x, 0, 4, 8, 12)
    QUZLC_CHACHA_QR(x, 1, 5, 9, 13)
    QUZLC_CHACHA_QR(x, 2, 6, 10, 14)
    QUZLC_CHACHA_QR(x, 3, 7, 11, 15)
    QUZLC_CHACHA_QR(x, 0, 5, 10, 15)
    QUZLC_CHACHA_QR(x, 1, 6, 11, 12)
    QUZLC_CHACHA_QR(x, 2, 7, 8, 13)
    QUZLC_CHACHA_QR(x, 3, 4, 9, 14)
  }
}

// One keystream block for the given state words 4..15 (key, counter, nonce).
// `in` and `x` are the caller's scratch (they hold the key), for it to wipe.
inline void chacha_block(uint8_t out[64], const uint32_t key[8], const uint32_t counter[4], uint32_t in[16],
                         uint32_t x[16]) {
  memcpy(in, kChaChaSigma, 16);
  memcpy(in + 4, key, 32);
  memcpy(in + 12, counter, 16);
  memcpy(x, in, 16 * sizeof(uint32_t));
  chacha_core(x);
  for (int i = 0; i < 16; i++) {
    const uint32_t v = x[i] + in[i];
    memcpy(out + 4 * i, &v, 4);
  }
}

}  // namespace quzlc
