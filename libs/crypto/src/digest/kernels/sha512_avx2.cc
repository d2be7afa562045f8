// SHA-512 two blocks at a time: one 256-bit message schedule serves both
// blocks (the low 128-bit lane holds the first block's word pair, the high
// lane the second's), computed beside the first block's rounds; both
// blocks' W + K words go to one frame (one 256-bit store per pair of
// rounds) and the second block's rounds then run with no vector work at
// all. An odd last block has its schedule in 128-bit vectors.
//
// The rounds are one assembly block each (SHA512_ASM_ROUND): the round is
// bound by the integer units (the schedule runs on the vector units beside
// it), and the compiler's own code for it spent four to five more
// instructions a round on copies and reloads of the working variables.
// Here a round is 22 operations on the integer units and two register
// copies, which the processor's renaming removes: Sigma0 and Sigma1 as three
// RORX each, Ch as (e & f) + (~e & g) with ANDN, Maj(a, b, c) as
// ((a ^ b) & (b ^ c)) ^ b with b ^ c kept from the round before, W + K added
// straight from memory, and Sigma0(a) added into a only at the start of the
// next round (`s0`), off the path from one round's a to the next. The
// working variables are not copied between rounds: the assembly writes the
// new a into h's register and the new e into d's, and the rotation of the
// names is left to the compiler's renaming of the unrolled rounds.
//
// Measured on AMD Zen 3 (cycles a round, best of many 16 KiB runs): the
// rounds alone 6.6, with the schedule 6.9 (OpenSSL's AVX2 routine 6.9);
// the same rounds fully unrolled over 80 rounds ran a fifth slower (the
// code no longer fits the decoded-op cache). Tried and slower here: LEA
// for the additions, the schedule steps as assembly blocks of their own,
// the next pair's schedule spread over both blocks' rounds (the compiler
// then spills the schedule ring), the additions of Ch and Sigma1 in
// another order.
#define SHA512_VEC_TARGET "avx2,bmi2"

// One round over the W + K word `slot` (a memory operand). Uses the working
// variables a..h and bc (b ^ c) of the enclosing scope; afterwards the
// names are rotated as the round defines.
#define SHA512_ASM_ROUND(slot)                                                                         \
  do {                                                                                                 \
    uint64_t t1, t2;                                                                                   \
    __asm__("add %[wk], %[h]\n\t"                                                                      \
            "mov %[f], %[t1]\n\t"                                                                      \
            "and %[e], %[t1]\n\t"                                                                      \
            "rorx $14, %[e], %[t2]\n\t"                                                                \
            "add %[s0], %[a]\n\t"                                                                      \
            "add %[t1], %[h]\n\t"                                                                      \
            "andn %[g], %[e], %[t1]\n\t"                                                               \
            "rorx $18, %[e], %[s0]\n\t"                                                                \
            "add %[t1], %[h]\n\t"                                                                      \
            "xor %[s0], %[t2]\n\t"                                                                     \
            "rorx $41, %[e], %[s0]\n\t"                                                                \
            "xor %[s0], %[t2]\n\t"                                                                     \
            "mov %[a], %[t1]\n\t"                                                                      \
            "rorx $28, %[a], %[s0]\n\t"                                                                \
            "add %[t2], %[h]\n\t"                                                                      \
            "xor %[b], %[t1]\n\t"                                                                      \
            "rorx $34, %[a], %[t2]\n\t"                                                                \
            "add %[h], %[d]\n\t"                                                                       \
            "and %[t1], %[bc]\n\t"                                                                     \
            "xor %[t2], %[s0]\n\t"                                                                     \
            "rorx $39, %[a], %[t2]\n\t"                                                                \
            "xor %[b], %[bc]\n\t"                                                                      \
            "xor %[t2], %[s0]\n\t"                                                                     \
            "add %[bc], %[h]"                                                                          \
            : [a] "+r"(a), [h] "+r"(h), [d] "+r"(d), [bc] "+r"(bc), [s0] "+r"(s0), [t1] "=&r"(t1),     \
              [t2] "=&r"(t2)                                                                           \
            : [b] "r"(b), [e] "r"(e), [f] "r"(f), [g] "r"(g), [wk] "m"(slot)                           \
            : "cc");                                                                                   \
    bc = t1;                                                                                           \
    const uint64_t new_a = h, new_e = d;                                                               \
    h = g;                                                                                             \
    g = f;                                                                                             \
    f = e;                                                                                             \
    e = new_e;                                                                                         \
    d = c;                                                                                             \
    c = b;                                                                                             \
    b = a;                                                                                             \
    a = new_a;                                                                                         \
  } while (0)
#include "digest/kernels/sha512_vec128.inc"

#define SHA512_AVX2_FN static inline __attribute__((always_inline, target("avx2,bmi2")))

SHA512_AVX2_FN __m256i sha512y_ror(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

// The next word pair of each block from its last sixteen words; the lanes
// never mix (alignr works within each 128-bit lane). The rotation by 8 is
// a byte shuffle.
SHA512_AVX2_FN __m256i sha512y_next(const __m256i x[8], __m256i ror8) {
  const __m256i w15 = _mm256_alignr_epi8(x[1], x[0], 8);
  const __m256i w7 = _mm256_alignr_epi8(x[5], x[4], 8);
  const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(sha512y_ror(w15, 1), _mm256_shuffle_epi8(w15, ror8)),
                                      _mm256_srli_epi64(w15, 7));
  const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(sha512y_ror(x[7], 19), sha512y_ror(x[7], 61)),
                                      _mm256_srli_epi64(x[7], 6));
  return _mm256_add_epi64(_mm256_add_epi64(x[0], s0), _mm256_add_epi64(w7, s1));
}

// W + K of both blocks: pair p of rounds 2p, 2p+1 at wk[4p] (the first
// block's two words, then the second's), one 256-bit store per pair.
SHA512_AVX2_FN void sha512y_two_blocks(uint64_t state[8], const uint8_t *data, uint64_t wk[160]) {
  const __m256i bswap = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 160)));
  // Keccak's rotation of each lane by 56 to the left is this rotation by 8 to the right.
  const __m256i ror8 = _mm256_load_si256(reinterpret_cast<const __m256i *>(keccak_rho56));
  __m256i x[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(data + 128 + 16 * i),
                                            reinterpret_cast<const __m128i *>(data + 16 * i));
    x[i] = _mm256_shuffle_epi8(raw, bswap);
    const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i *>(K512 + 4 * i));
    _mm256_store_si256(reinterpret_cast<__m256i *>(wk + 4 * i), _mm256_add_epi64(x[i], k));
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint64_t bc = b ^ c, s0 = 0;
  // The first block, with the schedule of both beside its rounds 0-63,
  // sixteen rounds a pass: the working variables' names come back to their
  // places every eight rounds and the ring of schedule registers every
  // sixteen, and the loop keeps the code within the processor's decoded-op
  // cache (the 240 rounds of a full unrolling do not fit, and decoding
  // them again and again cost about a fifth of the speed).
#pragma GCC unroll 1
  for (int base = 0; base < 64; base += 16) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; j++) {
      if ((j & 1) == 0) {
        const __m256i w = sha512y_next(x, ror8);
        _Pragma("GCC unroll 7") for (int i = 0; i < 7; i++) x[i] = x[i + 1];
        x[7] = w;
        const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i *>(K512 + 2 * (base + j + 16)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(wk + 2 * (base + j + 16)), _mm256_add_epi64(w, k));
      }
      SHA512_ASM_ROUND(wk[2 * (base + j) - (j & 1)]);
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < 16; j++) SHA512_ASM_ROUND(wk[2 * (64 + j) - (j & 1)]);
  a += s0;
  quzlc::digest::sha2_add_state(state, a, b, c, d, e, f, g, h);
  // The second block from its kept W + K words.
  a = state[0], b = state[1], c = state[2], d = state[3];
  e = state[4], f = state[5], g = state[6], h = state[7];
  bc = b ^ c;
  s0 = 0;
#pragma GCC unroll 1
  for (int base = 0; base < 80; base += 16) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; j++) SHA512_ASM_ROUND(wk[2 * (base + j) - (j & 1) + 2]);
  }
  a += s0;
  quzlc::digest::sha2_add_state(state, a, b, c, d, e, f, g, h);
}

// One block, its schedule in 128-bit vectors beside its rounds, in the
// same passes of sixteen rounds.
SHA512_AVX2_FN void sha512y_one_block(uint64_t state[8], const uint8_t *data, uint64_t wk[16]) {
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
  uint64_t bc = b ^ c, s0 = 0;
#pragma GCC unroll 1
  for (int base = 0; base < 64; base += 16) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; j++) {
      if ((j & 1) == 0) {
        const __m128i w = sha512v_next(x);
        _Pragma("GCC unroll 7") for (int i = 0; i < 7; i++) x[i] = x[i + 1];
        x[7] = w;
        next = _mm_add_epi64(w, _mm_load_si128(reinterpret_cast<const __m128i *>(K512 + 2 * (base + j + 16))));
      }
      SHA512_ASM_ROUND(wk[j]);
      if ((j & 1) == 1) _mm_store_si128(reinterpret_cast<__m128i *>(wk + j - 1), next);
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < 16; j++) SHA512_ASM_ROUND(wk[j]);
  a += s0;
  quzlc::digest::sha2_add_state(state, a, b, c, d, e, f, g, h);
}

extern "C" __attribute__((target("avx2,bmi2"))) void sha512_block_data_order_avx2(uint64_t state_out[8],
                                                                                const uint8_t *data, size_t num) {
  uint64_t state[8];
  __builtin_memcpy(state, state_out, sizeof(state));
  alignas(64) uint64_t wk[160];
  for (; num >= 2; num -= 2, data += 256) sha512y_two_blocks(state, data, wk);
  if (num != 0) sha512y_one_block(state, data, wk);
  __builtin_memcpy(state_out, state, sizeof(state));
  quzlc::digest::wipe_scratch(state, sizeof(state));
  quzlc::digest::wipe_scratch(wk, sizeof(wk));
  quzlc::digest::clear_ymm_registers();
}
