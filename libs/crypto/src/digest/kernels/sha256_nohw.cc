// Portable SHA-256 compression (FIPS 180-4 6.2.2) with a 16-word schedule ring.
#include "digest/kernels/kernels.h"
#include "digest/kernels/sha256_rounds.h"

using namespace quzlc::digest;

#define s0(x) (SHA256_ROTR(x, 7) ^ SHA256_ROTR(x, 18) ^ ((x) >> 3))
#define s1(x) (SHA256_ROTR(x, 17) ^ SHA256_ROTR(x, 19) ^ ((x) >> 10))

void sha256_block_data_order_nohw(uint32_t state_out[8], const uint8_t *data, size_t num) {
  uint32_t state[8];
  __builtin_memcpy(state, state_out, sizeof(state));
  uint32_t w[16];
  while (num--) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 16
    for (int t = 0; t < 64; t++) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t] = load_be32(data + 4 * t);
      } else {
        wt = w[t & 15] = s1(w[(t - 2) & 15]) + w[(t - 7) & 15] + s0(w[(t - 15) & 15]) + w[t & 15];
      }
      // Constants sit in doubled groups of four.
      uint32_t t1 = h + SHA256_S1(e) + SHA256_CH(e, f, g) + K256[(t >> 2) * 8 + (t & 3)] + wt;
      uint32_t t2 = SHA256_S0(a) + SHA256_MAJ(a, b, c);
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
    data += 64;
  }
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  wipe_scratch(w, sizeof(w));
}
