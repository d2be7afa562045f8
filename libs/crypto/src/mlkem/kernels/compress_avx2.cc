// ML-KEM AVX2 kernels in the coefficient domain: Compress_d with packing and
// unpacking with Decompress_d for d = 4, 5, 10, 11. Straight-line code: the
// coefficients compressed in decapsulation's re-encryption are secret.
//
// Compression keeps to 16-bit lanes: round(2^d x / q) from high products with
// 20159 ~ 2^26 / q (a one-bit correction makes d = 10 and 11 exact).
// Decompression is one rounding high product: round(q y / 2^d) =
// RHP(y * 2^(15 - d), q). Packing and unpacking go through padded stack
// buffers, so nothing outside the caller's bytes is read or written.
#include "mlkem/kernels/avx2_common.h"

namespace quzlc::mlkem::avx2 {
namespace {

MLKEM_AVX2_INLINE __m256i ld(const int16_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }

template <int D>
MLKEM_AVX2_INLINE __m256i compress16(__m256i c) {
  const __m256i v = _mm256_set1_epi16(20159);
  if constexpr (D == 4 || D == 5) {
    const __m256i t = _mm256_mulhi_epi16(c, v);
    return _mm256_and_si256(_mm256_mulhrs_epi16(t, _mm256_set1_epi16(D == 4 ? 512 : 1024)),
                            _mm256_set1_epi16((1 << D) - 1));
  } else {
    const __m256i l = _mm256_mullo_epi16(c, _mm256_set1_epi16(static_cast<int16_t>(8 * 20159)));
    const __m256i off = _mm256_add_epi16(c, _mm256_set1_epi16(D == 10 ? 15 : 36));
    __m256i e = _mm256_andnot_si256(l, _mm256_sub_epi16(l, off));
    e = _mm256_srli_epi16(e, 15);
    __m256i t = _mm256_mulhi_epi16(_mm256_slli_epi16(c, 3), v);
    t = _mm256_sub_epi16(t, e);
    return _mm256_and_si256(_mm256_mulhrs_epi16(t, _mm256_set1_epi16(D == 10 ? 4096 : 8192)),
                            _mm256_set1_epi16((1 << D) - 1));
  }
}

template <int D>
MLKEM_AVX2_INLINE void compress(uint8_t *out, const int16_t *a) {
  alignas(32) uint8_t buf[32 * D + 16];
  for (int i = 0; i < 16; i++) pack16<D>(buf + 2 * D * i, compress16<D>(ld(a + 16 * i)));
  memcpy(out, buf, 32 * D);
}

template <int D>
MLKEM_AVX2_INLINE void decompress(int16_t *r, const uint8_t *a, const uint8_t *data) {
  alignas(32) uint8_t buf[32 * D + 16];
  memcpy(buf, a, 32 * D);
  memset(buf + 32 * D, 0, 16);
  const __m256i g = _mm256_load_si256(reinterpret_cast<const __m256i *>(data));
  const __m256i q = _mm256_set1_epi16(MLKEM_Q);
  for (int i = 0; i < 16; i++) {
    __m256i y = unpack16<D>(buf + 2 * D * i, g);
    y = _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 15 - D), q);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + 16 * i), y);
  }
}

}  // namespace
}  // namespace quzlc::mlkem::avx2

using namespace quzlc::mlkem::avx2;

extern "C" {

MLKEM_AVX2 void mlkem_poly_compress_d4_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *) { compress<4>(r, a); }
MLKEM_AVX2 void mlkem_poly_compress_d5_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *) { compress<5>(r, a); }
MLKEM_AVX2 void mlkem_poly_compress_d10_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *) {
  compress<10>(r, a);
}
MLKEM_AVX2 void mlkem_poly_compress_d11_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *) {
  compress<11>(r, a);
}
MLKEM_AVX2 void mlkem_poly_decompress_d4_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data) {
  decompress<4>(r, a, data);
}
MLKEM_AVX2 void mlkem_poly_decompress_d5_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data) {
  decompress<5>(r, a, data);
}
MLKEM_AVX2 void mlkem_poly_decompress_d10_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data) {
  decompress<10>(r, a, data);
}
MLKEM_AVX2 void mlkem_poly_decompress_d11_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data) {
  decompress<11>(r, a, data);
}

}  // extern "C"
