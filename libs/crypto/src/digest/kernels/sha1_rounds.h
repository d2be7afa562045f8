// Scalar SHA-1 rounds, shared by the portable kernel and by the kernels that
// compute the message schedule in vectors.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace quzlc::digest {

// The 80 rounds of one block; wk(t) gives W[t] + K[t] and is called for t in order.
template <class WK>
__attribute__((always_inline)) static inline void sha1_rounds(uint32_t state[5], WK wk) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#define SHA1R(F, t)                                                       \
  {                                                                       \
    uint32_t f = F;                                                       \
    uint32_t tmp = ((a << 5) | (a >> 27)) + f + e + wk(t);                \
    e = d;                                                                \
    d = c;                                                                \
    c = (b << 30) | (b >> 2);                                             \
    b = a;                                                                \
    a = tmp;                                                              \
  }
#pragma GCC unroll 20
  for (int t = 0; t < 20; t++) SHA1R((((c ^ d) & b) ^ d), t)
#pragma GCC unroll 20
  for (int t = 20; t < 40; t++) SHA1R((b ^ c ^ d), t)
#pragma GCC unroll 20
  for (int t = 40; t < 60; t++) SHA1R(((b & c) | ((b | c) & d)), t)
#pragma GCC unroll 20
  for (int t = 60; t < 80; t++) SHA1R((b ^ c ^ d), t)
#undef SHA1R
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// The rounds over precomputed W + K values: group g of four values starts at
// wk[g * 4 * stride].
__attribute__((always_inline)) static inline void sha1_rounds_wk(uint32_t state[5], const uint32_t *wk,
                                                                 int stride) {
  sha1_rounds(state, [wk, stride](int t)
                         __attribute__((always_inline)) { return wk[(t >> 2) * 4 * stride + (t & 3)]; });
}

}  // namespace quzlc::digest
