// Scalar SHA-256 and SHA-512 rounds, shared by the portable kernels and by the
// kernels that compute the message schedule in vectors. Both hashes run the
// same round over different word sizes, rotation amounts and constants.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "digest/kernels/kernels.h"

namespace quzlc::digest {

#define SHA2_INLINE __attribute__((always_inline)) static inline

struct Sha256 {
  using Word = uint32_t;
  static constexpr int kRounds = 64;
  static constexpr size_t kBlockBytes = 64;
  SHA2_INLINE Word ror(Word x, int n) { return (x >> n) | (x << (32 - n)); }
  SHA2_INLINE Word S0(Word a) { return ror(ror(ror(a, 9) ^ a, 11) ^ a, 2); }
  SHA2_INLINE Word S1(Word e) { return ror(ror(ror(e, 14) ^ e, 5) ^ e, 6); }
  // The same two functions with the rotations side by side: one more
  // register, but two instructions less on the path from a and e.
  SHA2_INLINE Word S0_wide(Word a) { return ror(a, 2) ^ ror(a, 13) ^ ror(a, 22); }
  SHA2_INLINE Word S1_wide(Word e) { return ror(e, 6) ^ ror(e, 11) ^ ror(e, 25); }
  // The schedule's functions nested the same way: ror(x, 7) ^ ror(x, 18) is
  // ror(ror(x, 11) ^ x, 7), one copy of x less.
  SHA2_INLINE Word s0(Word x) { return ror(ror(x, 11) ^ x, 7) ^ (x >> 3); }
  SHA2_INLINE Word s1(Word x) { return ror(ror(x, 2) ^ x, 17) ^ (x >> 10); }
  SHA2_INLINE Word load(const uint8_t *p) { return load_be32(p); }
  // The constants sit in doubled groups of four.
  SHA2_INLINE Word k(int t) { return K256[(t >> 2) * 8 + (t & 3)]; }
};

struct Sha512 {
  using Word = uint64_t;
  static constexpr int kRounds = 80;
  static constexpr size_t kBlockBytes = 128;
  SHA2_INLINE Word ror(Word x, int n) { return (x >> n) | (x << (64 - n)); }
  SHA2_INLINE Word S0(Word a) { return ror(ror(ror(a, 5) ^ a, 6) ^ a, 28); }
  SHA2_INLINE Word S1(Word e) { return ror(ror(ror(e, 23) ^ e, 4) ^ e, 14); }
  SHA2_INLINE Word S0_wide(Word a) { return ror(a, 28) ^ ror(a, 34) ^ ror(a, 39); }
  SHA2_INLINE Word S1_wide(Word e) { return ror(e, 14) ^ ror(e, 18) ^ ror(e, 41); }
  SHA2_INLINE Word s0(Word x) { return ror(ror(x, 7) ^ x, 1) ^ (x >> 7); }
  SHA2_INLINE Word s1(Word x) { return ror(ror(x, 42) ^ x, 19) ^ (x >> 6); }
  SHA2_INLINE Word load(const uint8_t *p) { return load_be64(p); }
  // The constants sit in doubled pairs.
  SHA2_INLINE Word k(int t) { return K512[(t >> 1) * 4 + (t & 1)]; }
};

// The rounds of one block; wk(t) gives W[t] + K[t] and is called for t in order.
// Adds the working variables into the chaining state at the end of a block.
template <class Word>
SHA2_INLINE void sha2_add_state(Word state[8], Word a, Word b, Word c, Word d, Word e, Word f, Word g, Word h) {
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

template <class H, class WK>
SHA2_INLINE void sha2_rounds(typename H::Word state[8], WK wk) {
  using Word = typename H::Word;
  Word a = state[0], b = state[1], c = state[2], d = state[3];
  Word e = state[4], f = state[5], g = state[6], h = state[7];
  // Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, and this round's b ^ c is the
  // last round's a ^ b: one operation less per round than the usual form.
  Word bc = b ^ c;
#pragma GCC unroll 80
  for (int t = 0; t < H::kRounds; t++) {
    // h + W + K and Ch are off the path from e; Sigma1 is added last.
    const Word t1 = ((h + wk(t)) + (((f ^ g) & e) ^ g)) + H::S1(e);
    const Word ab = a ^ b;
    const Word t2 = H::S0(a) + ((ab & bc) ^ b);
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
  sha2_add_state(state, a, b, c, d, e, f, g, h);
}

// The rounds over a precomputed W + K array.
template <class H>
SHA2_INLINE void sha2_rounds_wk(typename H::Word state[8], const typename H::Word *wk) {
  sha2_rounds<H>(state, [wk](int t) __attribute__((always_inline)) { return wk[t]; });
}

// The portable compression: the schedule is kept in a ring of sixteen words
// and computed as the rounds go.
template <class H>
SHA2_INLINE void sha2_blocks_portable(typename H::Word state_out[8], const uint8_t *data, size_t num) {
  using Word = typename H::Word;
  Word w[16];
  run_blocks<Word, 8, H::kBlockBytes>(state_out, data, num, [&w](Word state[8], const uint8_t *block)
                                                                __attribute__((always_inline)) {
    sha2_rounds<H>(state, [&w, block](int t) __attribute__((always_inline)) {
      Word wt;
      if (t < 16) {
        wt = w[t] = H::load(block + sizeof(Word) * t);
      } else {
        wt = w[t & 15] = H::s1(w[(t - 2) & 15]) + w[(t - 7) & 15] + H::s0(w[(t - 15) & 15]) + w[t & 15];
      }
      return wt + H::k(t);
    });
  });
  wipe_scratch(w, sizeof(w));
}

#undef SHA2_INLINE

}  // namespace quzlc::digest
