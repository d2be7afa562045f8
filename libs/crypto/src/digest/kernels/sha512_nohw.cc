// Portable SHA-512 compression (FIPS 180-4 6.4.2) with a 16-word schedule ring.
#include "digest/kernels/kernels.h"
#include "digest/kernels/sha512_rounds.h"

using namespace quzlc::digest;

void sha512_block_data_order_nohw(uint64_t state_out[8], const uint8_t *data, size_t num) {
  uint64_t state[8];
  __builtin_memcpy(state, state_out, sizeof(state));
  uint64_t w[16];
  while (num--) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 16
    for (int t = 0; t < 80; t++) {
      uint64_t wt;
      if (t < 16) {
        wt = w[t] = load_be64(data + 8 * t);
      } else {
        wt = w[t & 15] = SHA512_s1(w[(t - 2) & 15]) + w[(t - 7) & 15] + SHA512_s0(w[(t - 15) & 15]) + w[t & 15];
      }
      // Constants sit in doubled pairs.
      uint64_t t1 = h + SHA512_S1(e) + SHA512_CH(e, f, g) + K512[(t >> 1) * 4 + (t & 1)] + wt;
      uint64_t t2 = SHA512_S0(a) + SHA512_MAJ(a, b, c);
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
    data += 128;
  }
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  wipe_scratch(w, sizeof(w));
}
