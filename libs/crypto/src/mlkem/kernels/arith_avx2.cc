// ML-KEM AVX2 kernels on native-order polynomials: the multiplication cache,
// base multiplication with accumulation (k = 2, 3, 4), canonical reduction
// and conversion to Montgomery form.
//
// Native block g (32 coefficients) holds 16 base-multiplication pairs: their
// first coefficients in one vector, their second in the next. Cache entries
// of odd groups hold -gamma times the second coefficient, so base
// multiplication subtracts their products.
#include "mlkem/kernels/avx2_common.h"

namespace quzlc::mlkem::avx2 {
namespace {

MLKEM_AVX2_INLINE __m256i ld(const int16_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
MLKEM_AVX2_INLINE void st(int16_t *p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i *>(p), v); }

// Mont(a, b) with a' = a * q^-1 mod 2^16 precomputed.
MLKEM_AVX2_INLINE __m256i montp(__m256i a, __m256i ap, __m256i b) {
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(_mm256_mullo_epi16(ap, b), vq()));
}

template <int K>
MLKEM_AVX2_INLINE void basemul(int16_t *r, const int16_t *a, const int16_t *b, const int16_t *bc) {
  const __m256i qinv = _mm256_set1_epi16(-3327);
  for (int g = 0; g < 8; g++) {
    __m256i r0 = _mm256_setzero_si256(), r1 = _mm256_setzero_si256();
    for (int n = 0; n < K; n++) {
      const int16_t *an = a + 256 * n + 32 * g, *bn = b + 256 * n + 32 * g;
      const __m256i a0 = ld(an), a1 = ld(an + 16), b0 = ld(bn), b1 = ld(bn + 16);
      const __m256i c = ld(bc + 128 * n + 16 * g);
      const __m256i a0p = _mm256_mullo_epi16(a0, qinv), a1p = _mm256_mullo_epi16(a1, qinv);
      const __m256i p00 = montp(a0, a0p, b0), p1c = montp(a1, a1p, c);
      const __m256i p01 = montp(a0, a0p, b1), p10 = montp(a1, a1p, b0);
      const __m256i first = (g & 1) ? _mm256_sub_epi16(p00, p1c) : _mm256_add_epi16(p00, p1c);
      const __m256i second = _mm256_add_epi16(p01, p10);
      if (n == 0) {
        r0 = first;
        r1 = second;
      } else {
        r0 = _mm256_add_epi16(r0, first);
        r1 = _mm256_add_epi16(r1, second);
      }
    }
    st(r + 32 * g, r0);
    st(r + 32 * g + 16, r1);
  }
}

}  // namespace
}  // namespace quzlc::mlkem::avx2

using namespace quzlc::mlkem::avx2;

extern "C" {

MLKEM_AVX2 void mlkem_poly_mulcache_compute_avx2_asm(int16_t *x, const int16_t *p, const int16_t *qdata) {
  for (int g = 0; g < 8; g++) {
    const __m256i z = ld(qdata + 496 + 16 * (g / 2)), zp = ld(qdata + 560 + 16 * (g / 2));
    st(x + 16 * g, mont(ld(p + 32 * g + 16), z, zp));
  }
}

MLKEM_AVX2 void mlkem_polyvec_basemul_acc_montgomery_cached_k2_avx2_asm(int16_t *r, const int16_t *a,
                                                                        const int16_t *b, const int16_t *bc) {
  basemul<2>(r, a, b, bc);
}
MLKEM_AVX2 void mlkem_polyvec_basemul_acc_montgomery_cached_k3_avx2_asm(int16_t *r, const int16_t *a,
                                                                        const int16_t *b, const int16_t *bc) {
  basemul<3>(r, a, b, bc);
}
MLKEM_AVX2 void mlkem_polyvec_basemul_acc_montgomery_cached_k4_avx2_asm(int16_t *r, const int16_t *a,
                                                                        const int16_t *b, const int16_t *bc) {
  basemul<4>(r, a, b, bc);
}

MLKEM_AVX2 void mlkem_reduce_avx2_asm(int16_t *p) {
  const __m256i q = vq();
  for (int i = 0; i < 16; i++) {
    __m256i v = _mm256_sub_epi16(barrett(ld(p + 16 * i)), q);
    v = _mm256_add_epi16(v, _mm256_and_si256(_mm256_srai_epi16(v, 15), q));
    st(p + 16 * i, v);
  }
}

MLKEM_AVX2 void mlkem_tomont_avx2_asm(int16_t *p) {
  const __m256i z = _mm256_set1_epi16(1353), zp = _mm256_set1_epi16(20553);
  for (int i = 0; i < 16; i++) st(p + 16 * i, mont(ld(p + 16 * i), z, zp));
}

}  // extern "C"
