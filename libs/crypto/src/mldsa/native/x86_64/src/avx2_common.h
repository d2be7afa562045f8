// Helpers of the ML-DSA AVX2 kernels: every function here is compiled for
// the kernels' target and inlined into them.
#pragma once

#include <immintrin.h>

#include "mldsa/internal.h"

// The dispatch tests AVX2 alone, so the kernels may use nothing beyond it;
// only the rejection samplers add the population count, which every AVX2
// processor has.
#define MLD_AVX2 __attribute__((target("avx2")))
#define MLD_AVX2_POPCNT __attribute__((target("avx2,popcnt")))
#define MLD_AVX2_INLINE static inline __attribute__((target("avx2"), always_inline))

namespace quzlc::mldsa::avx2 {

// Odd lanes moved to the even positions (for the 32 x 32 -> 64-bit multiply).
MLD_AVX2_INLINE __m256i odd(__m256i a) { return _mm256_shuffle_epi32(a, 0xF5); }

// Montgomery product of every lane of a with the twiddle z, zq = z * q^-1 mod
// 2^32: the high half of a*z minus the high half of (a*zq mod 2^32)*q, which
// equals (a*z - f*q) / 2^32 exactly (the low halves cancel).
MLD_AVX2_INLINE __m256i montmul(__m256i a, __m256i z, __m256i zq, __m256i q) {
  const __m256i f = _mm256_mullo_epi32(a, zq);
  const __m256i he = _mm256_mul_epi32(a, z);
  const __m256i ho = _mm256_mul_epi32(odd(a), odd(z));
  const __m256i fe = _mm256_mul_epi32(f, q);
  const __m256i fo = _mm256_mul_epi32(odd(f), q);
  const __m256i de = _mm256_sub_epi32(he, fe);
  const __m256i dop = _mm256_sub_epi32(ho, fo);
  return _mm256_blend_epi32(odd(de), dop, 0xAA);
}

// Montgomery reduction of 64-bit sums held as even-lane (lanes 0, 2, 4, 6)
// and odd-lane (lanes 1, 3, 5, 7) accumulators.
MLD_AVX2_INLINE __m256i reduce64(__m256i acc_even, __m256i acc_odd, __m256i q, __m256i qinv) {
  const __m256i te = _mm256_mul_epu32(acc_even, qinv);
  const __m256i to = _mm256_mul_epu32(acc_odd, qinv);
  const __m256i re = _mm256_sub_epi64(acc_even, _mm256_mul_epi32(te, q));
  const __m256i ro = _mm256_sub_epi64(acc_odd, _mm256_mul_epi32(to, q));
  return _mm256_blend_epi32(odd(re), ro, 0xAA);
}

// Transposes the 8 x 8 matrix whose rows are r[0..7].
MLD_AVX2_INLINE void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Twiddle k of the kernels' table, broadcast, with its q^-1 partner.
struct Tw {
  __m256i z, zq;
};
MLD_AVX2_INLINE Tw broadcast_tw(const int32_t *qdata, int k) {
  return {_mm256_set1_epi32(qdata[MLD_QDATA_ZETAS + k]), _mm256_set1_epi32(qdata[MLD_QDATA_ZETAS_QINV + k])};
}
// Eight twiddles starting at entry k, lane i holding entry k + i.
MLD_AVX2_INLINE Tw slice_tw(const int32_t *qdata, int k) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(qdata + MLD_QDATA_ZETAS + k)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(qdata + MLD_QDATA_ZETAS_QINV + k))};
}
// The same slice with its lanes in backward order (lane i holding k + 7 - i).
MLD_AVX2_INLINE Tw slice_tw_reversed(const int32_t *qdata, int k) {
  const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const Tw t = slice_tw(qdata, k);
  return {_mm256_permutevar8x32_epi32(t.z, rev), _mm256_permutevar8x32_epi32(t.zq, rev)};
}

// Forward butterfly: (x, y) -> (x + y*z, x - y*z).
MLD_AVX2_INLINE void fwd(__m256i &x, __m256i &y, const Tw &t, __m256i q) {
  const __m256i p = montmul(y, t.z, t.zq, q);
  y = _mm256_sub_epi32(x, p);
  x = _mm256_add_epi32(x, p);
}
// Inverse butterfly: (x, y) -> (x + y, (y - x)*z).
MLD_AVX2_INLINE void inv(__m256i &x, __m256i &y, const Tw &t, __m256i q) {
  const __m256i s = _mm256_add_epi32(x, y);
  y = montmul(_mm256_sub_epi32(y, x), t.z, t.zq, q);
  x = s;
}

MLD_AVX2_INLINE __m256i load(const int32_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
MLD_AVX2_INLINE void store(int32_t *p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i *>(p), v); }

// Decompose of eight coefficients in [0, q): high parts returned, low parts
// in *a0. Same arithmetic as the portable code.
template <int GAMMA2_DIV>
MLD_AVX2_INLINE __m256i decompose8(__m256i a, __m256i *a0) {
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(127)), 7);
  int32_t two_gamma2;
  if (GAMMA2_DIV == 32) {
    a1 = _mm256_mullo_epi32(a1, _mm256_set1_epi32(1025));
    a1 = _mm256_srai_epi32(_mm256_add_epi32(a1, _mm256_set1_epi32(1 << 21)), 22);
    a1 = _mm256_and_si256(a1, _mm256_set1_epi32(15));
    two_gamma2 = 2 * ((MLD_Q - 1) / 32);
  } else {
    a1 = _mm256_mullo_epi32(a1, _mm256_set1_epi32(11275));
    a1 = _mm256_srai_epi32(_mm256_add_epi32(a1, _mm256_set1_epi32(1 << 23)), 24);
    // 44 becomes 0.
    const __m256i over = _mm256_cmpgt_epi32(a1, _mm256_set1_epi32(43));
    a1 = _mm256_andnot_si256(over, a1);
    two_gamma2 = 2 * ((MLD_Q - 1) / 88);
  }
  __m256i r0 = _mm256_sub_epi32(a, _mm256_mullo_epi32(a1, _mm256_set1_epi32(two_gamma2)));
  const __m256i big = _mm256_cmpgt_epi32(r0, _mm256_set1_epi32((MLD_Q - 1) / 2));
  r0 = _mm256_sub_epi32(r0, _mm256_and_si256(big, _mm256_set1_epi32(MLD_Q)));
  *a0 = r0;
  return a1;
}

}  // namespace quzlc::mldsa::avx2
