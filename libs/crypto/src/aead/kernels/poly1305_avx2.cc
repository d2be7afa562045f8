// Poly1305 in 256-bit vectors: four blocks per 64-bit-lane vector, in five
// 26-bit limbs, with lane sums equal to the sequential result. No branch or address depends on the key or the data.
#include <immintrin.h>

#include "aead/chacha_internal.h"

#define QZ_TARGET __attribute__((target("avx2")))

namespace {

struct Limbs {
  __m256i v[5];
};

// a * b mod 2^130 - 5 (b given with its multiples by 5 in s), carried so
// that every limb is back to 26 bits plus a small excess.
[[gnu::always_inline]] QZ_TARGET inline void mul(Limbs &a, const __m256i *b, const __m256i *s) {
  const __m256i a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
#define M(x, y) _mm256_mul_epu32(x, y)
#define A(x, y) _mm256_add_epi64(x, y)
  __m256i d0 = A(A(A(A(M(a0, b[0]), M(a1, s[4])), M(a2, s[3])), M(a3, s[2])), M(a4, s[1]));
  __m256i d1 = A(A(A(A(M(a0, b[1]), M(a1, b[0])), M(a2, s[4])), M(a3, s[3])), M(a4, s[2]));
  __m256i d2 = A(A(A(A(M(a0, b[2]), M(a1, b[1])), M(a2, b[0])), M(a3, s[4])), M(a4, s[3]));
  __m256i d3 = A(A(A(A(M(a0, b[3]), M(a1, b[2])), M(a2, b[1])), M(a3, b[0])), M(a4, s[4]));
  __m256i d4 = A(A(A(A(M(a0, b[4]), M(a1, b[3])), M(a2, b[2])), M(a3, b[1])), M(a4, b[0]));
#undef M
  const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
  // Two interleaved carry chains: 0->1->2 and 3->4->0->1.
  __m256i c = _mm256_srli_epi64(d3, 26);
  d3 = _mm256_and_si256(d3, mask);
  d4 = A(d4, c);
  c = _mm256_srli_epi64(d0, 26);
  d0 = _mm256_and_si256(d0, mask);
  d1 = A(d1, c);
  c = _mm256_srli_epi64(d4, 26);
  d4 = _mm256_and_si256(d4, mask);
  d0 = A(d0, A(c, _mm256_slli_epi64(c, 2)));  // c * 5
  c = _mm256_srli_epi64(d1, 26);
  d1 = _mm256_and_si256(d1, mask);
  d2 = A(d2, c);
  c = _mm256_srli_epi64(d2, 26);
  d2 = _mm256_and_si256(d2, mask);
  d3 = A(d3, c);
  c = _mm256_srli_epi64(d0, 26);
  d0 = _mm256_and_si256(d0, mask);
  d1 = A(d1, c);
  c = _mm256_srli_epi64(d3, 26);
  d3 = _mm256_and_si256(d3, mask);
  d4 = A(d4, c);
#undef A
  a.v[0] = d0;
  a.v[1] = d1;
  a.v[2] = d2;
  a.v[3] = d3;
  a.v[4] = d4;
}

// Adds four message blocks (with 2^128 each); lanes hold blocks 0, 2, 1, 3.
[[gnu::always_inline]] QZ_TARGET inline void add_blocks(Limbs &a, const uint8_t *in) {
  const __m256i x0 = _mm256_loadu_si256((const __m256i *)in);
  const __m256i x1 = _mm256_loadu_si256((const __m256i *)(in + 32));
  const __m256i lo = _mm256_unpacklo_epi64(x0, x1), hi = _mm256_unpackhi_epi64(x0, x1);
  const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
  a.v[0] = _mm256_add_epi64(a.v[0], _mm256_and_si256(lo, mask));
  a.v[1] = _mm256_add_epi64(a.v[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
  a.v[2] = _mm256_add_epi64(
      a.v[2],
      _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                       mask));
  a.v[3] = _mm256_add_epi64(a.v[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
  a.v[4] = _mm256_add_epi64(
      a.v[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24)));
}

QZ_TARGET inline uint64_t lane_sum(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_extract_epi64(s, 1);
}

}  // namespace

extern "C" {

QZ_TARGET void poly1305_blocks_avx2(uint32_t h[5], const uint32_t rpow[8][5], const uint8_t *in,
                                    size_t len) {
  // Lanes hold blocks 0, 2, 1, 3 of a 64-byte chunk. Two accumulators take
  // alternate chunks (multiplied by r^8 per step) so that their long
  // dependency chains overlap; the last chunk of each is multiplied by the
  // powers that put every block at its place in the sequence.
  // Only r .. r^4 come in: (r^8, r^6, r^7, r^5) is one vector product of
  // (r^4, r^2, r^3, r) with r^4, cheaper than four more scalar products and
  // their conversions for every message.
  __m256i r4[5], s4[5], f4[5], g4[5];
  const __m256i five = _mm256_set1_epi64x(5);
  for (int i = 0; i < 5; i++) {
    r4[i] = _mm256_set1_epi64x(rpow[3][i]);
    f4[i] = _mm256_set_epi64x(rpow[0][i], rpow[2][i], rpow[1][i], rpow[3][i]);
    s4[i] = _mm256_mul_epu32(r4[i], five);
    g4[i] = _mm256_mul_epu32(f4[i], five);
  }
  size_t chunks = len / 64;
  Limbs a, b;
  for (int i = 0; i < 5; i++) {
    a.v[i] = _mm256_set_epi64x(0, 0, 0, h[i]);
    b.v[i] = _mm256_setzero_si256();
  }
  if (chunks == 1) {
    add_blocks(a, in);
    mul(a, f4, g4);
  } else {
    __m256i r8[5], s8[5], f8[5], g8[5];
    Limbs p;
    for (int i = 0; i < 5; i++) p.v[i] = f4[i];
    mul(p, r4, s4);
    for (int i = 0; i < 5; i++) {
      f8[i] = p.v[i];
      r8[i] = _mm256_permute4x64_epi64(f8[i], 0x00);
      s8[i] = _mm256_mul_epu32(r8[i], five);
      g8[i] = _mm256_mul_epu32(f8[i], five);
    }
    if (chunks % 2 == 1) {
      add_blocks(a, in);
      mul(a, r4, s4);
      in += 64;
      chunks--;
    }
    for (; chunks > 2; chunks -= 2, in += 128) {
      add_blocks(a, in);
      add_blocks(b, in + 64);
      mul(a, r8, s8);
      mul(b, r8, s8);
    }
    add_blocks(a, in);
    add_blocks(b, in + 64);
    mul(a, f8, g8);
    mul(b, f4, g4);
    for (int i = 0; i < 5; i++) a.v[i] = _mm256_add_epi64(a.v[i], b.v[i]);
  }
  uint64_t t[5];
  for (int i = 0; i < 5; i++) t[i] = lane_sum(a.v[i]);
  uint64_t c;
  c = t[0] >> 26; t[0] &= 0x3ffffff; t[1] += c;
  c = t[1] >> 26; t[1] &= 0x3ffffff; t[2] += c;
  c = t[2] >> 26; t[2] &= 0x3ffffff; t[3] += c;
  c = t[3] >> 26; t[3] &= 0x3ffffff; t[4] += c;
  c = t[4] >> 26; t[4] &= 0x3ffffff; t[0] += c * 5;
  c = t[0] >> 26; t[0] &= 0x3ffffff; t[1] += c;
  for (int i = 0; i < 5; i++) h[i] = (uint32_t)t[i];
  _mm256_zeroall();
}

}  // extern "C"
