// Two constant-time exponentiations side by side with 1024-, 1536- or
// 2048-bit moduli on the 52-bit multiply-adds of AVX-512 IFMA (512-bit
// vectors holding both, 256-bit ones for a single product): numbers in
// 52-bit digits, almost Montgomery products with R = 2^(52 d), a 32-entry
// table of pairs read in full on every lookup.
//
// The products run on the IFMA instructions with the accumulator in
// registers (amm_x1_regs, amm_pair_regs); the same algorithm over a scalar
// model of the instructions (amm52<ScalarBackend>) lets the tests check the
// exponentiation on processors without IFMA and compare the two where the
// processor has it.
//
// GCC 12 takes the deliberately undefined pass-through operand inside the
// unmasked AVX-512 intrinsics for an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#include <string.h>

#include "bn/internal.h"
#include "bn/kernels/rsaz_ifma.h"

using namespace quzlc;

namespace {

constexpr uint64_t kMask52 = (static_cast<uint64_t>(1) << 52) - 1;

// One row of the product: acc[j] += low (or high) 52 bits of a[j] * b plus
// those of m[j] * y, for j < 4 vecs, on a scalar model of the multiply-add
// instructions.
struct ScalarBackend {
  template <bool kHigh>
  static void row(uint64_t *acc, const uint64_t *a, const uint64_t *m, uint64_t b, uint64_t y,
                  int vecs) {
    for (int j = 0; j < 4 * vecs; j++) {
      unsigned __int128 p1 = static_cast<unsigned __int128>(a[j] & kMask52) * (b & kMask52);
      unsigned __int128 p2 = static_cast<unsigned __int128>(m[j] & kMask52) * (y & kMask52);
      if (kHigh) {
        acc[j] += static_cast<uint64_t>(p1 >> 52) + static_cast<uint64_t>(p2 >> 52);
      } else {
        acc[j] += (static_cast<uint64_t>(p1) & kMask52) + (static_cast<uint64_t>(p2) & kMask52);
      }
    }
  }
  static void row_lo(uint64_t *acc, const uint64_t *a, const uint64_t *m, uint64_t b,
                     uint64_t y, int vecs) {
    row<false>(acc, a, m, b, y, vecs);
  }
  static void row_hi(uint64_t *acc, const uint64_t *a, const uint64_t *m, uint64_t b,
                     uint64_t y, int vecs) {
    row<true>(acc, a, m, b, y, vecs);
  }
  static void finish() {}
};

// res = a * b / 2^(52 d) mod m, almost reduced (below 2m for inputs below
// 2m), every digit below 2^52. `slot` is the buffer length (multiple of 4).
template <typename B>
void amm52(uint64_t *res, const uint64_t *a,
                                                 const uint64_t *b, const uint64_t *m,
                                                 uint64_t k0, int d, int slot) {
  // Accumulator indexed by digit position; row i adds at offsets i and i+1.
  uint64_t acc[2 * 40 + 8];
  memset(acc, 0, sizeof(uint64_t) * (2 * slot + 8));
  const int vecs = slot / 4;
  for (int i = 0; i < d; i++) {
    const uint64_t bi = b[i];
    const unsigned __int128 ab0 = static_cast<unsigned __int128>(a[0]) * bi;
    const uint64_t low = acc[i] + (static_cast<uint64_t>(ab0) & kMask52);
    const uint64_t y = (low * k0) & kMask52;
    B::row_lo(acc + i, a, m, bi, y, vecs);
    B::row_hi(acc + i + 1, a, m, bi, y, vecs);
    // Digit i is now a multiple of 2^52.
    acc[i + 1] += acc[i] >> 52;
  }
  B::finish();
  for (int k = d; k < 2 * d; k++) {
    acc[k + 1] += acc[k] >> 52;
    acc[k] &= kMask52;
  }
  memcpy(res, acc + d, d * sizeof(uint64_t));
  for (int k = d; k < slot; k++) res[k] = 0;
  ZIDUVUD_cleanse(acc, sizeof(uint64_t) * (2 * slot + 8));
}

void amm52_scalar(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                  uint64_t k0, int d, int slot) {
  amm52<ScalarBackend>(res, a, b, m, k0, d, slot);
}

// The products with the accumulator in registers: V = slot / 4 vectors of
// four digits each (digit j in lane j % 4 of vector j / 4). Per digit b_i of
// b: y from the accumulator's lowest digit, the low halves of a * b_i and
// m * y added lane by lane, the accumulator moved down one digit (the lowest
// digit, now a multiple of 2^52, leaves as a carry into the next), then the
// high halves added. Digits grow by at most 2^54 + 1 per step, far below
// 2^64 after 40 steps; the carry pass at the end brings every digit below
// 2^52. Two products (the x2 form) run interleaved in one loop, their
// chains independent. a and m are read from memory at each use, so nothing
// of them is copied to the stack.
#define IFMA_FN static inline __attribute__((always_inline, target("avx512f,avx512vl,avx512ifma,avx512dq,avx512bw,bmi2")))

// The accumulator's lowest digit is tracked exactly in a scalar, c: the
// next one is computed from lane 1 (read at the start of the step, off the
// chain through y) and the scalar products of digits 0 and 1, so the chain
// from one y to the next is a few scalar multiplies; the vectors' lane 0,
// which lacks the carry, is dropped by the next shift and replaced by c at
// the end.
template <int V>
IFMA_FN void amm_step(__m256i t[V], uint64_t &c, const uint64_t *a, const uint64_t *m, uint64_t bi, uint64_t k0) {
  using u128 = unsigned __int128;
  const uint64_t l1 = static_cast<uint64_t>(_mm_extract_epi64(_mm256_castsi256_si128(t[0]), 1));
  // Low halves need only the low 64 bits of a product; the high halves of
  // digit 0's products need the whole one.
  const u128 p0 = static_cast<u128>(a[0]) * bi;
  const uint64_t c0 = c + (static_cast<uint64_t>(p0) & kMask52);
  const uint64_t y = (c0 * k0) & kMask52;
  const u128 q0 = static_cast<u128>(m[0]) * y;
  // The lowest digit after the low halves: a multiple of 2^52.
  const uint64_t carry = (c0 + (static_cast<uint64_t>(q0) & kMask52)) >> 52;
  c = l1 + ((a[1] * bi) & kMask52) + ((m[1] * y) & kMask52) + carry + static_cast<uint64_t>(p0 >> 52) +
      static_cast<uint64_t>(q0 >> 52);
  const __m256i bv = _mm256_set1_epi64x(static_cast<long long>(bi));
  const __m256i yv = _mm256_set1_epi64x(static_cast<long long>(y));
  const __m256i *av = reinterpret_cast<const __m256i *>(a);
  const __m256i *mv = reinterpret_cast<const __m256i *>(m);
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    t[j] = _mm256_madd52lo_epu64(t[j], _mm256_loadu_si256(av + j), bv);
    t[j] = _mm256_madd52lo_epu64(t[j], _mm256_loadu_si256(mv + j), yv);
  }
#pragma GCC unroll 10
  for (int j = 0; j + 1 < V; j++) t[j] = _mm256_alignr_epi64(t[j + 1], t[j], 1);
  t[V - 1] = _mm256_alignr_epi64(_mm256_setzero_si256(), t[V - 1], 1);
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    t[j] = _mm256_madd52hi_epu64(t[j], _mm256_loadu_si256(av + j), bv);
    t[j] = _mm256_madd52hi_epu64(t[j], _mm256_loadu_si256(mv + j), yv);
  }
}

// Carries every digit's bits above 52 into the next, top carry dropped (the
// value is below 2m < 2^(52 d)), lane 0 first replaced by c: the bits above
// 52 move up one lane at once (each digit then exceeds 2^52 - 1 by less
// than 2^12), then the one-bit carries left are resolved together: with G
// the lanes above 2^52 - 1 and P those equal to it, as bit strings over all
// lanes, the lanes receiving a carry are ((G << 1) + P) ^ P; those get +1,
// and every digit is cut to 52 bits. No branch on the values. Words from d
// to the slot's end stay zero.
template <int D, int V>
IFMA_FN void amm_store(uint64_t *res, __m256i t[V], uint64_t c) {
  static_assert(4 * V <= 64, "lanes fit one bit string");
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask52));
  t[0] = _mm256_mask_set1_epi64(t[0], 1, static_cast<long long>(c));
  __m256i carry[V];
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    carry[j] = _mm256_srli_epi64(t[j], 52);
    t[j] = _mm256_and_si256(t[j], mask);
  }
#pragma GCC unroll 10
  for (int j = V - 1; j >= 0; j--) {
    const __m256i below = j > 0 ? carry[j - 1] : _mm256_setzero_si256();
    t[j] = _mm256_add_epi64(t[j], _mm256_alignr_epi64(carry[j], below, 3));
  }
  uint64_t g = 0, p = 0;
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    g |= static_cast<uint64_t>(_mm256_cmpgt_epu64_mask(t[j], mask)) << (4 * j);
    p |= static_cast<uint64_t>(_mm256_cmpeq_epu64_mask(t[j], mask)) << (4 * j);
  }
  const uint64_t x = ((g << 1) + p) ^ p;
  const __m256i one = _mm256_set1_epi64x(1);
  __m256i *out = reinterpret_cast<__m256i *>(res);
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    const __mmask8 k = static_cast<__mmask8>((x >> (4 * j)) & 0xf);
    t[j] = _mm256_and_si256(_mm256_mask_add_epi64(t[j], k, t[j], one), mask);
    _mm256_storeu_si256(out + j, t[j]);
    t[j] = carry[j] = _mm256_setzero_si256();
  }
  (void)D;
}

template <int D, int V>
__attribute__((target("avx512f,avx512vl,avx512ifma,avx512dq,avx512bw,bmi2"))) void amm_x1_regs(
    uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t k0) {
  __m256i t[V];
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) t[j] = _mm256_setzero_si256();
  uint64_t c = 0;
  for (int i = 0; i < D; i++) {
    __asm__("" : "+r"(a), "+r"(m));
    amm_step<V>(t, c, a, m, b[i], k0);
  }
  amm_store<D, V>(res, t, c);
  _mm256_zeroupper();
}

// The x2 form packs both products into 512-bit registers: register j holds
// digits 4j..4j+3 of the first number in lanes 0-3 and the same digits of
// the second in lanes 4-7 ("pair layout": word 8 (k / 4) + 4 h + k % 4 for
// digit k of half h), so one multiply-add serves both products and V =
// slot / 4 registers hold both accumulators. Each accumulator is split in
// two, the low halves' sums (lo) and the high halves' (hi), so that a step
// adds only two multiply-adds to each chain: lo takes a b_i and m y_i and
// then moves down one digit; hi moves down one digit and then takes the high
// halves (which belong one digit up). The digit shift inside each 256-bit
// half is a two-register lane permutation.
//
// The lowest digit of each half is tracked exactly in lanes 0 and 4 of c,
// also on the multiply-adds (only their low 52 bits matter for y, and the
// sums stay far below 2^64): c0 = c + lo(a_0 b_i), y = lo(c0 k0), the
// carry out of the digit (c0 + lo(m_0 y) is a multiple of 2^52, so it is
// (c0 + 2^52 - 1) >> 52, known before y), and the next digit from lane 1
// (5) of the accumulators before this step's products plus the products of
// digits 0 and 1 that reach it. The terms of a are added first, off the
// chain through y, so that from one c to the next there are three
// multiply-adds and an add. Nothing crosses to the general registers.
constexpr int kPairShiftDown[8] = {1, 2, 3, 8, 5, 6, 7, 12};
constexpr int kPairShiftUp[8] = {11, 0, 1, 2, 15, 4, 5, 6};

template <int D, int V>
__attribute__((target("avx512f,avx512vl,avx512ifma,avx512dq,avx512bw,bmi2"))) void amm_pair_regs(
    uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m, const uint64_t k0[2]) {
  __m512i lo[V], hi[V];
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) lo[j] = hi[j] = _mm512_setzero_si512();
  const __m512i down = _mm512_set_epi64(kPairShiftDown[7], kPairShiftDown[6], kPairShiftDown[5], kPairShiftDown[4],
                                        kPairShiftDown[3], kPairShiftDown[2], kPairShiftDown[1], kPairShiftDown[0]);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i *av = reinterpret_cast<const __m512i *>(a);
  const __m512i *mv = reinterpret_cast<const __m512i *>(m);
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  const __m512i k0v = _mm512_mask_blend_epi64(0xf0, _mm512_set1_epi64(static_cast<long long>(k0[0])),
                                              _mm512_set1_epi64(static_cast<long long>(k0[1])));
  const __m512i a0v = _mm512_loadu_si512(av), m0v = _mm512_loadu_si512(mv);
  const __m512i a1v = _mm512_bsrli_epi128(a0v, 8), m1v = _mm512_bsrli_epi128(m0v, 8);
  __m512i c = zero;
  for (int i = 0; i < D; i++) {
    // The operands are read from memory at each use (see amm_x1_regs).
    __asm__("" : "+r"(av), "+r"(mv));
    const int bw = 8 * (i / 4) + i % 4;
    const __m512i bv = _mm512_mask_set1_epi64(_mm512_set1_epi64(static_cast<long long>(b[bw])), 0xf0,
                                              static_cast<long long>(b[bw + 4]));
    const __m512i l1 = _mm512_bsrli_epi128(_mm512_add_epi64(lo[0], hi[0]), 8);
    const __m512i c0 = _mm512_madd52lo_epu64(c, a0v, bv);
    const __m512i y = _mm512_madd52lo_epu64(zero, c0, k0v);
    const __m512i carry = _mm512_srli_epi64(_mm512_add_epi64(c0, mask), 52);
    const __m512i w = _mm512_madd52lo_epu64(_mm512_madd52hi_epu64(l1, a0v, bv), a1v, bv);
    c = _mm512_add_epi64(_mm512_madd52lo_epu64(w, m1v, y), _mm512_madd52hi_epu64(carry, m0v, y));
    const __m512i yv = _mm512_permutex_epi64(y, 0);
#pragma GCC unroll 10
    for (int j = 0; j < V; j++) {
      lo[j] = _mm512_madd52lo_epu64(lo[j], _mm512_loadu_si512(av + j), bv);
      lo[j] = _mm512_madd52lo_epu64(lo[j], _mm512_loadu_si512(mv + j), yv);
    }
#pragma GCC unroll 10
    for (int j = 0; j < V; j++) {
      lo[j] = _mm512_permutex2var_epi64(lo[j], down, j + 1 < V ? lo[j + 1] : zero);
      hi[j] = _mm512_permutex2var_epi64(hi[j], down, j + 1 < V ? hi[j + 1] : zero);
    }
#pragma GCC unroll 10
    for (int j = 0; j < V; j++) {
      hi[j] = _mm512_madd52hi_epu64(hi[j], _mm512_loadu_si512(av + j), bv);
      hi[j] = _mm512_madd52hi_epu64(hi[j], _mm512_loadu_si512(mv + j), yv);
    }
  }
  // The carry pass of amm_store on both halves at once: lanes 0 and 4 are
  // replaced by c's, the bits above 52 move up one lane inside each
  // half, then the one-bit carries are resolved per half over bit strings
  // of lane masks. res may be a or b: every digit of both was read above.
  const __m512i up = _mm512_set_epi64(kPairShiftUp[7], kPairShiftUp[6], kPairShiftUp[5], kPairShiftUp[4],
                                      kPairShiftUp[3], kPairShiftUp[2], kPairShiftUp[1], kPairShiftUp[0]);
  __m512i t[V], carry[V];
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) t[j] = _mm512_add_epi64(lo[j], hi[j]);
  t[0] = _mm512_mask_blend_epi64(0x11, t[0], c);
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    carry[j] = _mm512_srli_epi64(t[j], 52);
    t[j] = _mm512_and_si512(t[j], mask);
  }
#pragma GCC unroll 10
  for (int j = V - 1; j >= 0; j--) {
    t[j] = _mm512_add_epi64(t[j], _mm512_permutex2var_epi64(carry[j], up, j > 0 ? carry[j - 1] : zero));
  }
  static_assert(4 * V <= 64, "lanes fit one bit string");
  uint64_t g1 = 0, p1 = 0, g2 = 0, p2 = 0;
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    const uint64_t g = _mm512_cmpgt_epu64_mask(t[j], mask), p = _mm512_cmpeq_epu64_mask(t[j], mask);
    g1 |= (g & 0xf) << (4 * j);
    g2 |= (g >> 4) << (4 * j);
    p1 |= (p & 0xf) << (4 * j);
    p2 |= (p >> 4) << (4 * j);
  }
  const uint64_t x1 = ((g1 << 1) + p1) ^ p1, x2 = ((g2 << 1) + p2) ^ p2;
  const __m512i one = _mm512_set1_epi64(1);
  __m512i *out = reinterpret_cast<__m512i *>(res);
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    const __mmask8 k = static_cast<__mmask8>(((x1 >> (4 * j)) & 0xf) | (((x2 >> (4 * j)) & 0xf) << 4));
    t[j] = _mm512_and_si512(_mm512_mask_add_epi64(t[j], k, t[j], one), mask);
    _mm512_storeu_si512(out + j, t[j]);
    t[j] = carry[j] = lo[j] = hi[j] = _mm512_setzero_si512();
  }
  _mm256_zeroupper();
}

// Pair buffers (2 slot words) between the two layouts: the first half's
// slot words then the second's, and the pair layout above.
void pair_pack(uint64_t *out, const uint64_t *in, int slot) {
  for (int k = 0; k < slot; k++) {
    out[8 * (k / 4) + k % 4] = in[k];
    out[8 * (k / 4) + 4 + k % 4] = in[slot + k];
  }
}

void pair_unpack(uint64_t *out, const uint64_t *in, int slot) {
  for (int k = 0; k < slot; k++) {
    out[k] = in[8 * (k / 4) + k % 4];
    out[slot + k] = in[8 * (k / 4) + 4 + k % 4];
  }
}

void pair_pack_in_place(uint64_t *buf, int slot) {
  uint64_t tmp[80];
  memcpy(tmp, buf, 2 * slot * sizeof(uint64_t));
  pair_pack(buf, tmp, slot);
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
}

void pair_unpack_in_place(uint64_t *buf, int slot) {
  uint64_t tmp[80];
  memcpy(tmp, buf, 2 * slot * sizeof(uint64_t));
  pair_unpack(buf, tmp, slot);
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
}

// The x2 product in the pair layout.
void amm_ifma_pair(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m, const uint64_t k0[2],
                   int d) {
  switch (d) {
    case 20: amm_pair_regs<20, 5>(res, a, b, m, k0); break;
    case 30: amm_pair_regs<30, 8>(res, a, b, m, k0); break;
    default: amm_pair_regs<40, 10>(res, a, b, m, k0); break;
  }
}

void amm_ifma_x1(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t k0, int d) {
  switch (d) {
    case 20: amm_x1_regs<20, 5>(res, a, b, m, k0); break;
    case 30: amm_x1_regs<30, 8>(res, a, b, m, k0); break;
    default: amm_x1_regs<40, 10>(res, a, b, m, k0); break;
  }
}

// The x2 product on halves one after the other (the exported form):
// through the pair layout.
void amm_ifma_x2(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m, const uint64_t k0[2],
                 int d, int slot) {
  alignas(64) uint64_t pa[80], pb[80], pm[80], pr[80];
  pair_pack(pa, a, slot);
  pair_pack(pb, b, slot);
  pair_pack(pm, m, slot);
  amm_ifma_pair(pr, pa, pb, pm, k0, d);
  pair_unpack(res, pr, slot);
  // The moduli are secret too (an RSA key's primes).
  ZIDUVUD_cleanse(pa, sizeof(pa));
  ZIDUVUD_cleanse(pb, sizeof(pb));
  ZIDUVUD_cleanse(pm, sizeof(pm));
  ZIDUVUD_cleanse(pr, sizeof(pr));
}

void extract_pair(uint64_t *out, const uint64_t *table, int idx1, int idx2, int slot);

// The table lookup on vectors: every entry is read in full, each word
// merged under a lane mask from comparing the entry number with the two
// indices (o | (entry & mask) in one logic instruction; no masked loads,
// whose memory side could depend on the mask).
template <int V>
__attribute__((target("avx512f,avx512vl,avx512ifma,avx512dq,avx512bw,bmi2"))) void extract_regs(
    uint64_t *out, const uint64_t *table, int idx1, int idx2) {
  constexpr int S = 4 * V;
  __m256i o1[V], o2[V];
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) o1[j] = o2[j] = _mm256_setzero_si256();
  const __m256i i1 = _mm256_set1_epi64x(idx1), i2 = _mm256_set1_epi64x(idx2);
  __m256i e = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi64x(1);
  for (int n = 0; n < 32; n++) {
    const __m256i *entry = reinterpret_cast<const __m256i *>(table + 2 * S * n);
    const __m256i k1 = _mm256_cmpeq_epi64(e, i1), k2 = _mm256_cmpeq_epi64(e, i2);
#pragma GCC unroll 10
    for (int j = 0; j < V; j++) {
      o1[j] = _mm256_ternarylogic_epi64(o1[j], k1, _mm256_loadu_si256(entry + j), 0xf8);
      o2[j] = _mm256_ternarylogic_epi64(o2[j], k2, _mm256_loadu_si256(entry + V + j), 0xf8);
    }
    e = _mm256_add_epi64(e, one);
  }
  __m256i *o = reinterpret_cast<__m256i *>(out);
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    _mm256_storeu_si256(o + j, o1[j]);
    _mm256_storeu_si256(o + V + j, o2[j]);
  }
  _mm256_zeroupper();
}

// The lookup in the pair layout: one compare of the entry number against
// (idx1 x 4, idx2 x 4) gives the lane mask of both halves; merged as in
// extract_regs.
template <int V>
__attribute__((target("avx512f,avx512vl,avx512ifma,avx512dq,avx512bw,bmi2"))) void extract_pair_regs(
    uint64_t *out, const uint64_t *table, int idx1, int idx2) {
  __m512i o[V];
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) o[j] = _mm512_setzero_si512();
  const __m512i idx = _mm512_mask_blend_epi64(0xf0, _mm512_set1_epi64(idx1), _mm512_set1_epi64(idx2));
  __m512i e = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  for (int n = 0; n < 32; n++) {
    const __m512i *entry = reinterpret_cast<const __m512i *>(table + 8 * V * n);
    const __m512i k = _mm512_movm_epi64(_mm512_cmpeq_epi64_mask(e, idx));
#pragma GCC unroll 10
    for (int j = 0; j < V; j++) o[j] = _mm512_ternarylogic_epi64(o[j], k, _mm512_loadu_si512(entry + j), 0xf8);
    e = _mm512_add_epi64(e, one);
  }
  __m512i *dst = reinterpret_cast<__m512i *>(out);
#pragma GCC unroll 10
  for (int j = 0; j < V; j++) {
    _mm512_storeu_si512(dst + j, o[j]);
    o[j] = _mm512_setzero_si512();
  }
  _mm256_zeroupper();
}

void extract_ifma_pair(uint64_t *out, const uint64_t *table, int idx1, int idx2, int slot) {
  switch (slot) {
    case 20: extract_pair_regs<5>(out, table, idx1, idx2); break;
    case 32: extract_pair_regs<8>(out, table, idx1, idx2); break;
    default: extract_pair_regs<10>(out, table, idx1, idx2); break;
  }
}

// Overwrites the stack the products' frames used (any register spill):
// called right after the exponentiation from the same caller, its frame
// lies over theirs.
__attribute__((noinline)) void wipe_kernel_frames() {
  alignas(64) uint8_t area[2048];
  memset(area, 0, sizeof(area));
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

// The exponentiation's pair buffers (bases, moduli, table, Y, X) are in the
// backend's layout between pack and unpack; x1 and the conversions to and
// from 52-bit digits see halves one after the other.
struct IfmaAmm {
  static void pack(uint64_t *pair, int slot) { pair_pack_in_place(pair, slot); }
  static void unpack(uint64_t *pair, int slot) { pair_unpack_in_place(pair, slot); }
  static void extract(uint64_t *out, const uint64_t *table, int idx1, int idx2, int slot) {
    extract_ifma_pair(out, table, idx1, idx2, slot);
  }
  static void x1(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                 uint64_t k0, int d, int slot) {
    (void)slot;
    amm_ifma_x1(res, a, b, m, k0, d);
  }
  static void x2(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                 const uint64_t k0[2], int d, int slot) {
    (void)slot;
    amm_ifma_pair(res, a, b, m, k0, d);
  }
};
struct ScalarAmm {
  static void pack(uint64_t *, int) {}
  static void unpack(uint64_t *, int) {}
  static void extract(uint64_t *out, const uint64_t *table, int idx1, int idx2, int slot) {
    extract_pair(out, table, idx1, idx2, slot);
  }
  static void x1(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                 uint64_t k0, int d, int slot) {
    amm52_scalar(res, a, b, m, k0, d, slot);
  }
  static void x2(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                 const uint64_t k0[2], int d, int slot) {
    x1(res, a, b, m, k0[0], d, slot);
    x1(res + slot, a + slot, b + slot, m + slot, k0[1], d, slot);
  }
};

// Both products of a pair, each with its own modulus and k0.
template <typename A>
void amm52_x2(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
              const uint64_t k0[2], int d, int slot) {
  A::x2(res, a, b, m, k0, d, slot);
}

void extract_pair(uint64_t *out, const uint64_t *table, int idx1, int idx2, int slot) {
  memset(out, 0, 2 * slot * sizeof(uint64_t));
  for (int e = 0; e < 32; e++) {
    const uint64_t m1 = value_barrier(constant_time_eq_int(e, idx1));
    const uint64_t m2 = value_barrier(constant_time_eq_int(e, idx2));
    const uint64_t *entry = table + 2 * slot * e;
    for (int j = 0; j < slot; j++) {
      out[j] |= entry[j] & m1;
      out[slot + j] |= entry[slot + j] & m2;
    }
  }
}

// Little-endian words (bits long) to 52-bit digits, zero-filled to out_len.
void to_words52(uint64_t *out, int out_len, const uint64_t *in, int bits) {
  QUZLC_CHECK(in != nullptr && out_len >= (bits + 51) / 52);
  memset(out, 0, out_len * sizeof(uint64_t));
  const int digits = (bits + 51) / 52;
  const int words = bits / 64;
  for (int k = 0; k < digits; k++) {
    int bit = 52 * k;
    int w = bit / 64, s = bit % 64;
    uint64_t v = w < words ? in[w] >> s : 0;
    if (s > 64 - 52 && w + 1 < words) v |= in[w + 1] << (64 - s);
    out[k] = v & kMask52;
  }
}

void from_words52(uint64_t *out, int bits, const uint64_t *in) {
  QUZLC_CHECK(out != nullptr);
  const int words = (bits + 63) / 64;
  memset(out, 0, words * sizeof(uint64_t));
  const int digits = (bits + 51) / 52;
  for (int k = 0; k < digits; k++) {
    int bit = 52 * k;
    int w = bit / 64, s = bit % 64;
    if (w < words) out[w] |= in[k] << s;
    if (s > 64 - 52 && w + 1 < words) out[w + 1] |= in[k] >> (64 - s);
  }
}

struct Shape {
  int d, slot;
};

bool shape_for(int bits, Shape *out) {
  switch (bits) {
    case 1024:
      *out = {20, 20};
      return true;
    case 1536:
      *out = {30, 32};
      return true;
    case 2048:
      *out = {40, 40};
      return true;
    default:
      return false;
  }
}

template <typename B>
int mod_exp_x2(uint64_t *res1, const uint64_t *base1, const uint64_t *exp1, const uint64_t *m1,
               const uint64_t *rr1, uint64_t k0_1, uint64_t *res2, const uint64_t *base2,
               const uint64_t *exp2, const uint64_t *m2, const uint64_t *rr2, uint64_t k0_2,
               int bits) {
  Shape sh;
  if (!shape_for(bits, &sh)) return 0;
  const int d = sh.d, s = sh.slot;
  const uint64_t k0[2] = {k0_1, k0_2};
  // Area 1: bases, moduli, RRs (pairs side by side) and 2^k.
  void *area1 = ZIDUVUD_malloc(7 * 2 * s * sizeof(uint64_t) + 64);
  if (area1 == nullptr) return 0;
  uint64_t *a1 = reinterpret_cast<uint64_t *>((reinterpret_cast<uintptr_t>(area1) + 63) & ~uintptr_t{63});
  uint64_t *base = a1, *mod = a1 + 2 * s, *rr = a1 + 4 * s, *two_k = a1 + 6 * s;
  to_words52(base, s, base1, bits);
  to_words52(base + s, s, base2, bits);
  to_words52(mod, s, m1, bits);
  to_words52(mod + s, s, m2, bits);
  to_words52(rr, s, rr1, bits);
  to_words52(rr + s, s, rr2, bits);
  memset(two_k, 0, s * sizeof(uint64_t));
  const int k = 4 * (52 * d - bits);
  two_k[k / 52] = static_cast<uint64_t>(1) << (k % 52);
  // RR (2^(2 bits) mod m) to R^2 mod m.
  for (int h = 0; h < 2; h++) {
    B::x1(rr + h * s, rr + h * s, rr + h * s, mod + h * s, k0[h], d, s);
    B::x1(rr + h * s, rr + h * s, two_k, mod + h * s, k0[h], d, s);
  }
  B::pack(base, s);
  B::pack(mod, s);
  B::pack(rr, s);
  // Area 2: table of 32 pairs, Y, X and two exponents with one extra word.
  const int exp_words = bits / 64 + 1;
  const size_t area2_len = (32 * 2 * s + 2 * s + 2 * s + 2 * exp_words) * sizeof(uint64_t) + 64;
  void *area2 = ZIDUVUD_malloc(area2_len);
  if (area2 == nullptr) {
    ZIDUVUD_free(area1);
    return 0;
  }
  memset(area2, 0, area2_len);
  uint64_t *table = reinterpret_cast<uint64_t *>((reinterpret_cast<uintptr_t>(area2) + 63) & ~uintptr_t{63});
  uint64_t *Y = table + 32 * 2 * s, *X = Y + 2 * s, *e1 = X + 2 * s, *e2 = e1 + exp_words;
  memcpy(e1, exp1, (bits / 64) * sizeof(uint64_t));
  memcpy(e2, exp2, (bits / 64) * sizeof(uint64_t));
  // Pair of ones.
  X[0] = 1;
  X[s] = 1;
  B::pack(X, s);
  amm52_x2<B>(table, X, rr, mod, k0, d, s);                 // entry 0: one
  amm52_x2<B>(table + 2 * s, base, rr, mod, k0, d, s);      // entry 1: base
  for (int i = 2; i < 32; i++) {
    uint64_t *e = table + 2 * s * i;
    if (i % 2 == 0) {
      const uint64_t *h = table + 2 * s * (i / 2);
      amm52_x2<B>(e, h, h, mod, k0, d, s);
    } else {
      amm52_x2<B>(e, table + 2 * s * (i - 1), table + 2 * s, mod, k0, d, s);
    }
  }
  const int rem = bits % 5;
  QUZLC_CHECK(rem == 4 || rem == 1 || rem == 3);
  auto window = [&](const uint64_t *e, int pos, int width) -> int {
    int w = pos / 64, sh2 = pos % 64;
    uint64_t v = e[w] >> sh2;
    if (sh2 > 64 - width) v |= e[w + 1] << (64 - sh2);
    return static_cast<int>(v & ((1u << width) - 1));
  };
  B::extract(Y, table, window(e1, bits - rem, rem), window(e2, bits - rem, rem), s);
  for (int pos = bits - rem - 5; pos >= 0; pos -= 5) {
    B::extract(X, table, window(e1, pos, 5), window(e2, pos, 5), s);
    for (int q = 0; q < 5; q++) amm52_x2<B>(Y, Y, Y, mod, k0, d, s);
    amm52_x2<B>(Y, Y, X, mod, k0, d, s);
  }
  // Leave Montgomery form.
  memset(X, 0, 2 * s * sizeof(uint64_t));
  X[0] = 1;
  X[s] = 1;
  B::pack(X, s);
  amm52_x2<B>(rr, Y, X, mod, k0, d, s);
  B::unpack(rr, s);
  ZIDUVUD_cleanse(area2, area2_len);
  ZIDUVUD_free(area2);
  from_words52(res1, bits, rr);
  from_words52(res2, bits, rr + s);
  const int words = bits / 64;
  for (int h = 0; h < 2; h++) {
    uint64_t *res = h == 0 ? res1 : res2;
    const uint64_t *mm = h == 0 ? m1 : m2;
    uint64_t tmp[32];
    BN_ULONG borrow = bn_sub_words(tmp, res, mm, words);
    bn_select_words(res, 0u - borrow, res, tmp, words);
    ZIDUVUD_cleanse(tmp, sizeof(tmp));
  }
  ZIDUVUD_cleanse(a1, 7 * 2 * s * sizeof(uint64_t));
  ZIDUVUD_free(area1);
  return 1;
}

}  // namespace

namespace quzlc {

void rsaz_amm52_model(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                      uint64_t k0, int d, int slot) {
  amm52_scalar(res, a, b, m, k0, d, slot);
}

void rsaz_pair_pack(uint64_t *out, const uint64_t *in, int slot) { pair_pack(out, in, slot); }
void rsaz_pair_unpack(uint64_t *out, const uint64_t *in, int slot) { pair_unpack(out, in, slot); }
void rsaz_pair_lookup(uint64_t *out, const uint64_t *table, int idx1, int idx2, int slot) {
  extract_ifma_pair(out, table, idx1, idx2, slot);
}

int rsaz_mod_exp_x2_model(uint64_t *res1, const uint64_t *base1, const uint64_t *exp1,
                          const uint64_t *m1, const uint64_t *rr1, uint64_t k0_1,
                          uint64_t *res2, const uint64_t *base2, const uint64_t *exp2,
                          const uint64_t *m2, const uint64_t *rr2, uint64_t k0_2, int bits) {
  return mod_exp_x2<ScalarAmm>(res1, base1, exp1, m1, rr1, k0_1, res2, base2, exp2, m2, rr2,
                                   k0_2, bits);
}

}  // namespace quzlc

extern "C" {

void rsaz_amm52x20_x1_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                                          const BN_ULONG *m, BN_ULONG k0) {
  amm_ifma_x1(res, a, b, m, k0, 20);
}
void rsaz_amm52x30_x1_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                                          const BN_ULONG *m, BN_ULONG k0) {
  amm_ifma_x1(res, a, b, m, k0, 30);
}
void rsaz_amm52x40_x1_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                                          const BN_ULONG *m, BN_ULONG k0) {
  amm_ifma_x1(res, a, b, m, k0, 40);
}
void rsaz_amm52x20_x2_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, const BN_ULONG k0[2]) {
  amm_ifma_x2(res, a, b, m, k0, 20, 20);
}
void rsaz_amm52x30_x2_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, const BN_ULONG k0[2]) {
  amm_ifma_x2(res, a, b, m, k0, 30, 32);
}
void rsaz_amm52x40_x2_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, const BN_ULONG k0[2]) {
  amm_ifma_x2(res, a, b, m, k0, 40, 40);
}
void extract_multiplier_2x20_win5(BN_ULONG *red_Y, const BN_ULONG *red_table, int idx1, int idx2) {
  extract_regs<5>(red_Y, red_table, idx1, idx2);
}
void extract_multiplier_2x30_win5(BN_ULONG *red_Y, const BN_ULONG *red_table, int idx1, int idx2) {
  extract_regs<8>(red_Y, red_table, idx1, idx2);
}
void extract_multiplier_2x40_win5(BN_ULONG *red_Y, const BN_ULONG *red_table, int idx1, int idx2) {
  extract_regs<10>(red_Y, red_table, idx1, idx2);
}

int RSAZ_mod_exp_avx512_x2(uint64_t *res1, const uint64_t *base1, const uint64_t *exp1,
                           const uint64_t *m1, const uint64_t *rr1, uint64_t k0_1,
                           uint64_t *res2, const uint64_t *base2, const uint64_t *exp2,
                           const uint64_t *m2, const uint64_t *rr2, uint64_t k0_2, int bits) {
  const int ok = mod_exp_x2<IfmaAmm>(res1, base1, exp1, m1, rr1, k0_1, res2, base2, exp2, m2, rr2,
                                     k0_2, bits);
  wipe_kernel_frames();
  return ok;
}

}  // extern "C"
