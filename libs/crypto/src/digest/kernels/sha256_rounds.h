// Scalar SHA-256 rounds over precomputed W + K values.
#pragma once
#include <stdint.h>

namespace quzlc::digest {

// Runs the 64 SHA-256 rounds of one block on a schedule whose round constants are already added,
// then adds the result to the state. The macros evaluate arguments more than once, so pass plain
// uint32_t variables.
#define SHA256_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
// Nested rotations add up: 14 + 5 + 6 = 25, 5 + 6 = 11, and 6.
#define SHA256_S1(e) SHA256_ROTR(SHA256_ROTR(SHA256_ROTR(e, 14) ^ (e), 5) ^ (e), 6)
#define SHA256_S0(a) SHA256_ROTR(SHA256_ROTR(SHA256_ROTR(a, 9) ^ (a), 11) ^ (a), 2)
#define SHA256_CH(e, f, g) ((((f) ^ (g)) & (e)) ^ (g))
#define SHA256_MAJ(a, b, c) ((((a) | (b)) & (c)) | ((a) & (b)))

__attribute__((always_inline)) static inline void sha256_rounds_wk(uint32_t state[8], const uint32_t wk[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
  for (int t = 0; t < 64; t++) {
    uint32_t t1 = h + SHA256_S1(e) + SHA256_CH(e, f, g) + wk[t];
    uint32_t t2 = SHA256_S0(a) + SHA256_MAJ(a, b, c);
    h = g;
    g = f;
    f = e;
    // Must precede d = c, as it needs the old d.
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

}  // namespace quzlc::digest
