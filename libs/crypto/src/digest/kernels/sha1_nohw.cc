// Portable SHA-1 compression (FIPS 180-4 6.1.2) with a 16-word schedule ring.
#include "digest/kernels/kernels.h"

using namespace quzlc::digest;

#define SHA1_F0(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F2(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))
#define SHA1_F3(b, c, d) ((b) ^ (c) ^ (d))

void sha1_block_data_order_nohw(uint32_t state_out[5], const uint8_t *data, size_t num) {
  uint32_t state[5];
  __builtin_memcpy(state, state_out, sizeof(state));
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  uint32_t w[16];
  while (num--) {
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
#define SHA1_STEP(F, K, t)                                                                    \
  {                                                                                           \
    uint32_t wt;                                                                              \
    if ((t) < 16) {                                                                           \
      wt = w[(t)] = load_be32(data + 4 * (t));                                                \
    } else {                                                                                  \
      wt = rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1); \
      w[(t) & 15] = wt;                                                                       \
    }                                                                                         \
    uint32_t tmp = rotl32(a, 5) + F(b, c, d) + e + wt + (K);                                  \
    e = d;                                                                                    \
    d = c;                                                                                    \
    c = rotl32(b, 30);                                                                        \
    b = a;                                                                                    \
    a = tmp;                                                                                  \
  }
#pragma GCC unroll 80
    for (int t = 0; t < 20; t++) SHA1_STEP(SHA1_F0, 0x5a827999u, t)
#pragma GCC unroll 80
    for (int t = 20; t < 40; t++) SHA1_STEP(SHA1_F1, 0x6ed9eba1u, t)
#pragma GCC unroll 80
    for (int t = 40; t < 60; t++) SHA1_STEP(SHA1_F2, 0x8f1bbcdcu, t)
#pragma GCC unroll 80
    for (int t = 60; t < 80; t++) SHA1_STEP(SHA1_F3, 0xca62c1d6u, t)
#undef SHA1_STEP
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
    data += 64;
  }
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  wipe_scratch(w, sizeof(w));
}
