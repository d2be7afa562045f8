// ML-KEM AVX2 kernels: forward and inverse transform, the reorder into the
// backend's native order, and 12-bit coding in that order.
//
// Forward transform: layers of distance 128..16 pair whole vectors in standard
// order, distance 8 pairs the 128-bit halves of neighbouring vectors, then
// each half is transposed into native order, where distances 4 and 2 pair
// whole vectors again (their twiddles differ per lane). No reduction anywhere,
// each butterfly (x, y) -> (x + t, x - t) with t = Mont(y, zeta): the values
// are those of the portable transform, permuted.
//
// Inverse transform: the same walk backwards, butterflies (x, y) ->
// (x + y, Mont(y - x, zeta)), with Barrett reductions only of the coefficients
// that collected three unreduced sums in a row.
#include "mlkem/kernels/avx2_common.h"

namespace quzlc::mlkem::avx2 {
namespace {

struct Tw {
  alignas(32) int16_t z[16];
  alignas(32) int16_t zp[16];
};

constexpr int16_t prime(int16_t z) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(z)) * 62209u));
}

MLKEM_AVX2_INLINE __m256i bz(int k) { return _mm256_set1_epi16(mlk_zetas[k]); }
MLKEM_AVX2_INLINE __m256i bzp(int k) { return _mm256_set1_epi16(prime(mlk_zetas[k])); }

// Forward butterfly on whole vectors.
MLKEM_AVX2_INLINE void fwd(__m256i &x, __m256i &y, __m256i z, __m256i zp) {
  const __m256i t = mont(y, z, zp);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}

// Inverse butterfly on whole vectors.
MLKEM_AVX2_INLINE void inv(__m256i &x, __m256i &y, __m256i z, __m256i zp) {
  const __m256i d = _mm256_sub_epi16(y, x);
  x = _mm256_add_epi16(x, y);
  y = mont(d, z, zp);
}

// Per-lane twiddle vector: lane k of native vector in half h.
MLKEM_AVX2_INLINE void lane_tw(__m256i &z, __m256i &zp, int first, int step, int sign) {
  alignas(32) int16_t a[16], b[16];
  for (int k = 0; k < 16; k++) {
    a[k] = mlk_zetas[first + sign * step * k];
    b[k] = prime(a[k]);
  }
  z = _mm256_load_si256(reinterpret_cast<const __m256i *>(a));
  zp = _mm256_load_si256(reinterpret_cast<const __m256i *>(b));
}

// Vector masks of standard lanes to reduce in the inverse transform.
MLKEM_AVX2_INLINE __m256i first_lanes(int n) {
  alignas(32) int16_t m[16];
  for (int k = 0; k < 16; k++) m[k] = static_cast<int16_t>(k < n ? -1 : 0);
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(m));
}

MLKEM_AVX2_INLINE __m256i reduce_masked(__m256i v, __m256i mask) {
  return _mm256_blendv_epi8(v, barrett(v), mask);
}

MLKEM_AVX2_INLINE void load(__m256i r[16], const int16_t *p) {
  for (int i = 0; i < 16; i++) r[i] = _mm256_load_si256(reinterpret_cast<const __m256i *>(p + 16 * i));
}
MLKEM_AVX2_INLINE void store(int16_t *p, const __m256i r[16]) {
  for (int i = 0; i < 16; i++) _mm256_store_si256(reinterpret_cast<__m256i *>(p + 16 * i), r[i]);
}

}  // namespace
}  // namespace quzlc::mlkem::avx2

using namespace quzlc::mlkem::avx2;

extern "C" {

MLKEM_AVX2 void mlkem_ntt_avx2_asm(int16_t *p, const int16_t *qdata) {
  __m256i r[16];
  load(r, p);
  // Distance 128: zeta_1 from the table.
  {
    const __m256i zp = _mm256_set1_epi16(qdata[32]), z = _mm256_set1_epi16(qdata[36]);
    for (int v = 0; v < 8; v++) fwd(r[v], r[v + 8], z, zp);
  }
  // Distances 64, 32, 16: whole vectors, one twiddle per block.
  for (int h = 0; h < 2; h++)
    for (int v = 0; v < 4; v++) fwd(r[8 * h + v], r[8 * h + v + 4], bz(2 + h), bzp(2 + h));
  for (int b = 0; b < 4; b++)
    for (int v = 0; v < 2; v++) fwd(r[4 * b + v], r[4 * b + v + 2], bz(4 + b), bzp(4 + b));
  for (int b = 0; b < 8; b++) fwd(r[2 * b], r[2 * b + 1], bz(8 + b), bzp(8 + b));
  // Distance 8: the two 128-bit halves of each vector.
  for (int pr = 0; pr < 8; pr++) {
    __m256i x = _mm256_permute2x128_si256(r[2 * pr], r[2 * pr + 1], 0x20);
    __m256i y = _mm256_permute2x128_si256(r[2 * pr], r[2 * pr + 1], 0x31);
    const __m256i z = _mm256_setr_m128i(_mm_set1_epi16(mlk_zetas[16 + 2 * pr]), _mm_set1_epi16(mlk_zetas[17 + 2 * pr]));
    const __m256i zp = _mm256_setr_m128i(_mm_set1_epi16(prime(mlk_zetas[16 + 2 * pr])),
                                         _mm_set1_epi16(prime(mlk_zetas[17 + 2 * pr])));
    fwd(x, y, z, zp);
    r[2 * pr] = _mm256_permute2x128_si256(x, y, 0x20);
    r[2 * pr + 1] = _mm256_permute2x128_si256(x, y, 0x31);
  }
  // Native order; distances 4 and 2 pair vectors, twiddles per lane (table).
  for (int h = 0; h < 2; h++) {
    __m256i *n = r + 8 * h;
    half_to_native(n);
    const int16_t *t = qdata + 48 + 224 * h;
    const __m256i zp6 = _mm256_load_si256(reinterpret_cast<const __m256i *>(t + 128));
    const __m256i z6 = _mm256_load_si256(reinterpret_cast<const __m256i *>(t + 144));
    for (int j = 0; j < 4; j++) fwd(n[j], n[j + 4], z6, zp6);
    const __m256i zpe = _mm256_load_si256(reinterpret_cast<const __m256i *>(t + 160));
    const __m256i ze = _mm256_load_si256(reinterpret_cast<const __m256i *>(t + 176));
    const __m256i zpo = _mm256_load_si256(reinterpret_cast<const __m256i *>(t + 192));
    const __m256i zo = _mm256_load_si256(reinterpret_cast<const __m256i *>(t + 208));
    fwd(n[0], n[2], ze, zpe);
    fwd(n[1], n[3], ze, zpe);
    fwd(n[4], n[6], zo, zpo);
    fwd(n[5], n[7], zo, zpo);
  }
  store(p, r);
}

MLKEM_AVX2 void mlkem_invntt_avx2_asm(int16_t *p, const int16_t *qdata) {
  (void)qdata;
  __m256i r[16];
  load(r, p);
  {
    const __m256i f = _mm256_set1_epi16(1441), fp = _mm256_set1_epi16(-10079);
    for (int i = 0; i < 16; i++) r[i] = mont(r[i], f, fp);
  }
  for (int h = 0; h < 2; h++) {
    __m256i *n = r + 8 * h;
    __m256i ze, zpe, zo, zpo, z6, zp6;
    // Distance 2: block 32h + 2k + e uses zeta_{127 - block}.
    lane_tw(ze, zpe, 127 - 32 * h, 2, -1);
    lane_tw(zo, zpo, 126 - 32 * h, 2, -1);
    inv(n[0], n[2], ze, zpe);
    inv(n[1], n[3], ze, zpe);
    inv(n[4], n[6], zo, zpo);
    inv(n[5], n[7], zo, zpo);
    // Distance 4: block 16h + k uses zeta_{63 - block}.
    lane_tw(z6, zp6, 63 - 16 * h, 1, -1);
    for (int j = 0; j < 4; j++) inv(n[j], n[j + 4], z6, zp6);
    half_to_standard(n);
  }
  // Distance 8: block v (standard vector) uses zeta_{31 - v}.
  for (int pr = 0; pr < 8; pr++) {
    __m256i x = _mm256_permute2x128_si256(r[2 * pr], r[2 * pr + 1], 0x20);
    __m256i y = _mm256_permute2x128_si256(r[2 * pr], r[2 * pr + 1], 0x31);
    const int16_t za = mlk_zetas[31 - 2 * pr], zb = mlk_zetas[30 - 2 * pr];
    const __m256i z = _mm256_setr_m128i(_mm_set1_epi16(za), _mm_set1_epi16(zb));
    const __m256i zp = _mm256_setr_m128i(_mm_set1_epi16(prime(za)), _mm_set1_epi16(prime(zb)));
    inv(x, y, z, zp);
    r[2 * pr] = _mm256_permute2x128_si256(x, y, 0x20);
    r[2 * pr + 1] = _mm256_permute2x128_si256(x, y, 0x31);
  }
  const __m256i m2 = first_lanes(2), m4 = first_lanes(4), m8 = first_lanes(8);
  for (int v = 0; v < 16; v++) r[v] = reduce_masked(r[v], m2);
  // Distance 16.
  for (int b = 0; b < 8; b++) inv(r[2 * b], r[2 * b + 1], bz(15 - b), bzp(15 - b));
  for (int v = 0; v < 16; v += 2) r[v] = reduce_masked(r[v], m4);
  // Distance 32.
  for (int b = 0; b < 4; b++)
    for (int v = 0; v < 2; v++) inv(r[4 * b + v], r[4 * b + v + 2], bz(7 - b), bzp(7 - b));
  for (int v = 0; v < 16; v += 4) r[v] = reduce_masked(r[v], m8);
  // Distance 64.
  for (int h = 0; h < 2; h++)
    for (int v = 0; v < 4; v++) inv(r[8 * h + v], r[8 * h + v + 4], bz(3 - h), bzp(3 - h));
  r[0] = barrett(r[0]);
  r[8] = barrett(r[8]);
  // Distance 128.
  for (int v = 0; v < 8; v++) inv(r[v], r[v + 8], bz(1), bzp(1));
  store(p, r);
}

MLKEM_AVX2 void mlkem_nttunpack_avx2_asm(int16_t *p) {
  __m256i r[16];
  load(r, p);
  half_to_native(r);
  half_to_native(r + 8);
  store(p, r);
}

MLKEM_AVX2 void mlkem_nttfrombytes_avx2_asm(int16_t *p, const uint8_t *a) {
  alignas(32) uint8_t buf[384 + 32];
  memcpy(buf, a, 384);
  memset(buf + 384, 0, 32);
  alignas(32) static const uint8_t kGather[32] = {0, 1, 2, 3, 1, 2, 3, 4, 3, 4, 5, 6, 4, 5, 6, 7,
                                                  6, 7, 8, 9, 7, 8, 9, 10, 9, 10, 11, 12, 10, 11, 12, 13};
  const __m256i g = _mm256_load_si256(reinterpret_cast<const __m256i *>(kGather));
  __m256i r[16];
  for (int i = 0; i < 16; i++) r[i] = unpack16<12>(buf + 24 * i, g);
  half_to_native(r);
  half_to_native(r + 8);
  store(p, r);
}

MLKEM_AVX2 void mlkem_ntttobytes_avx2_asm(uint8_t *out, const int16_t *p) {
  alignas(32) uint8_t buf[384 + 32];
  __m256i r[16];
  load(r, p);
  half_to_standard(r);
  half_to_standard(r + 8);
  for (int i = 0; i < 16; i++) pack16<12>(buf + 24 * i, r[i]);
  memcpy(out, buf, 384);
}

}  // extern "C"
