// Keccak-f[1600] on four states at once: each 256-bit vector holds one lane
// of all four states (element k from state k).
#include <immintrin.h>

#include "digest/kernels/kernels.h"

// Permutes four independent states with one instruction stream. The lanes are transposed from four
// consecutive states into vectors, taken through 24 rounds, and transposed back into the same
// memory. Forced inlining and the unrolled loops turn lane indexes and rotation counts into
// constants, so the branches in k4_rol can disappear. The caller has to have confirmed AVX2.
#define KECCAK4_FN static inline __attribute__((always_inline, target("avx2")))

namespace {
// Left rotation for lane x + 5 * y, indexed by the source lane; lane 6 rotates by 44.
constexpr int kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
}

KECCAK4_FN __m256i k4_rol(__m256i x, int n, __m256i rho8, __m256i rho56) {
  if (n == 0) return x;
  // A rotation by whole bytes is one shuffle instead of two shifts and an OR. Only lanes 19 (by 8)
  // and 23 (by 56) qualify.
  if (n == 8) return _mm256_shuffle_epi8(x, rho8);
  if (n == 56) return _mm256_shuffle_epi8(x, rho56);
  return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
}

extern "C" __attribute__((target("avx2"))) void sha3_keccak4_f1600_alt(uint64_t A[100], const uint64_t rc[24],
                                                                      const uint8_t rho8_bytes[32],
                                                                      const uint8_t rho56_bytes[32]) {
  const __m256i rho8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rho8_bytes));
  const __m256i rho56 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rho56_bytes));
  __m256i s[25], b[25], c[5], d[5];
  // Transpose: four consecutive lanes of each state, unpacked and permuted.
  for (int i = 0; i < 24; i += 4) {
    __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(A + i));
    __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(A + 25 + i));
    __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(A + 50 + i));
    __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(A + 75 + i));
    __m256i t0 = _mm256_unpacklo_epi64(r0, r1);  // i0 i0' | i2 i2'
    __m256i t1 = _mm256_unpackhi_epi64(r0, r1);  // i1 i1' | i3 i3'
    __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
    __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
    // 0x20 joins the low halves of its operands and 0x31 the high halves.
    s[i + 0] = _mm256_permute2x128_si256(t0, t2, 0x20);
    s[i + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    s[i + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    s[i + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
  }
  // Lane 24 is loaded by itself: a four-lane load there would run into the next state, and past
  // the array for the last one.
  uint64_t l24[4];
  for (int k = 0; k < 4; k++) __builtin_memcpy(&l24[k], A + 25 * k + 24, 8);
  s[24] = _mm256_set_epi64x(static_cast<long long>(l24[3]), static_cast<long long>(l24[2]),
                            static_cast<long long>(l24[1]), static_cast<long long>(l24[0]));
  for (int round = 0; round < 24; round++) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++)
      c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(s[x], s[x + 5]), _mm256_xor_si256(s[x + 10], s[x + 15])),
                              s[x + 20]);
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++)
      d[x] = _mm256_xor_si256(c[(x + 4) % 5], k4_rol(c[(x + 1) % 5], 1, rho8, rho56));
#pragma GCC unroll 25
    for (int i = 0; i < 25; i++) {
      const int x = i % 5, y = i / 5;
      // Lane (x, y) moves to (y, 2x + 3y).
      const int j = y + 5 * ((2 * x + 3 * y) % 5);
      b[j] = k4_rol(_mm256_xor_si256(s[i], d[x]), kRho[i], rho8, rho56);
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; i++) {
      const int x = i % 5, y = i / 5;
      // Reads from b because each row needs its old lanes while s is being overwritten. The andnot
      // inverts its first operand.
      s[i] = _mm256_xor_si256(b[i], _mm256_andnot_si256(b[5 * y + (x + 1) % 5], b[5 * y + (x + 2) % 5]));
    }
    s[0] = _mm256_xor_si256(s[0], _mm256_set1_epi64x(static_cast<long long>(rc[round])));
  }
  // The same transpose in reverse, returning each state to its own 25 lanes.
  for (int i = 0; i < 24; i += 4) {
    __m256i t0 = _mm256_unpacklo_epi64(s[i], s[i + 1]);  // s0:i i+1 | s2:i i+1
    __m256i t1 = _mm256_unpackhi_epi64(s[i], s[i + 1]);  // s1 | s3
    __m256i t2 = _mm256_unpacklo_epi64(s[i + 2], s[i + 3]);
    __m256i t3 = _mm256_unpackhi_epi64(s[i + 2], s[i + 3]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(A + i), _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(A + 25 + i), _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(A + 50 + i), _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(A + 75 + i), _mm256_permute2x128_si256(t1, t3, 0x31));
  }
  // The aligned store below faults without this alignment.
  alignas(32) uint64_t last[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(last), s[24]);
  for (int k = 0; k < 4; k++) __builtin_memcpy(A + 25 * k + 24, &last[k], 8);
  quzlc::digest::wipe_scratch(last, sizeof(last));
  // Has to come last, since it clears the registers that held the states.
  quzlc::digest::clear_ymm_registers();
}
