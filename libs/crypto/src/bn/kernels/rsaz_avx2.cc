// 1024-bit constant-time exponentiation on AVX2: numbers in a redundant
// radix-2^29 form of 40 digits (36 significant), almost Montgomery products
// with R' = 2^1044 on four-lane 32x32->64-bit vector multiplies, and a
// 32-entry window table read in full on every lookup.
#include <immintrin.h>
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

namespace {

constexpr int kDigits = 40;
constexpr int kSig = 36;
constexpr uint64_t kMask29 = (1u << 29) - 1;

// acc[0..n) carries: digit k keeps 29 bits, the rest moves up.
inline void carry_pass(uint64_t *acc, int from, int to) {
  for (int k = from; k < to; k++) {
    acc[k + 1] += acc[k] >> 29;
    acc[k] &= kMask29;
  }
}

__attribute__((target("avx2"))) void amm_avx2(uint64_t *r, const uint64_t *a,
                                              const uint64_t *b, const uint64_t *m,
                                              uint64_t k0) {
  // 36 rows add into a 2 * 36 + 4 digit accumulator; each row adds a * b_i
  // and m * y_i at offset i, where y_i clears the 29 low bits of digit i.
  alignas(32) uint64_t acc[2 * kSig + 8] = {0};
  __m256i av[9], mv[9];
  for (int j = 0; j < 9; j++) {
    av[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 4 * j));
    mv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + 4 * j));
  }
  k0 &= kMask29;
  for (int i = 0; i < kSig; i++) {
    const __m256i bi = _mm256_set1_epi64x(static_cast<long long>(b[i]));
    // Digit i first (scalar) to find y.
    uint64_t lo = acc[i] + a[0] * b[i];
    const uint64_t y = (lo * k0) & kMask29;
    const __m256i yv = _mm256_set1_epi64x(static_cast<long long>(y));
    for (int j = 0; j < 9; j++) {
      __m256i *p = reinterpret_cast<__m256i *>(acc + i + 4 * j);
      __m256i t = _mm256_loadu_si256(p);
      t = _mm256_add_epi64(t, _mm256_mul_epu32(av[j], bi));
      t = _mm256_add_epi64(t, _mm256_mul_epu32(mv[j], yv));
      _mm256_storeu_si256(p, t);
    }
    // Digit i is now a multiple of 2^29: move it up.
    acc[i + 1] += acc[i] >> 29;
    // Halfway, bring the running digits back below 2^29 so that no 64-bit
    // lane can overflow in the second half.
    if (i == kSig / 2) carry_pass(acc, i + 1, i + kSig + 1);
  }
  carry_pass(acc, kSig, 2 * kSig);
  memcpy(r, acc + kSig, kSig * sizeof(uint64_t));
  memset(r + kSig, 0, (kDigits - kSig) * sizeof(uint64_t));
  ZIDUVUD_cleanse(acc, sizeof(acc));
}

}  // namespace

extern "C" {

void rsaz_1024_norm2red_avx2(void *red_v, const void *norm_v) {
  uint64_t *red = static_cast<uint64_t *>(red_v);
  const uint64_t *norm = static_cast<const uint64_t *>(norm_v);
  for (int k = 0; k < kSig; k++) {
    int bit = 29 * k;
    int w = bit / 64, s = bit % 64;
    uint64_t v = norm[w] >> s;
    if (s > 64 - 29 && w + 1 < 16) v |= norm[w + 1] << (64 - s);
    red[k] = v & kMask29;
  }
  for (int k = kSig; k < kDigits; k++) red[k] = 0;
}

void rsaz_1024_red2norm_avx2(void *norm_v, const void *red_v) {
  uint64_t *norm = static_cast<uint64_t *>(norm_v);
  const uint64_t *red = static_cast<const uint64_t *>(red_v);
  unsigned __int128 acc = 0;
  int k = 0;
  for (int w = 0; w < 16; w++) {
    // Every digit whose lowest bit lies in this word.
    while (k < kSig && 29 * k < 64 * (w + 1)) {
      acc += static_cast<unsigned __int128>(red[k]) << (29 * k - 64 * w);
      k++;
    }
    norm[w] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
}

void rsaz_1024_mul_avx2(void *ret, const void *a, const void *b, const void *n, BN_ULONG k) {
  amm_avx2(static_cast<uint64_t *>(ret), static_cast<const uint64_t *>(a),
           static_cast<const uint64_t *>(b), static_cast<const uint64_t *>(n), k);
}

void rsaz_1024_sqr_avx2(void *ret, const void *a, const void *n, BN_ULONG k, int cnt) {
  uint64_t *r = static_cast<uint64_t *>(ret);
  const uint64_t *in = static_cast<const uint64_t *>(a);
  for (int i = 0; i < cnt; i++) {
    amm_avx2(r, in, in, static_cast<const uint64_t *>(n), k);
    in = r;
  }
}

__attribute__((target("avx2"))) void rsaz_1024_scatter5_avx2(void *tbl, const void *val, int i) {
  uint8_t *table = static_cast<uint8_t *>(tbl);
  const uint64_t *v = static_cast<const uint64_t *>(val);
  for (int k = 0; k < 9; k++) {
    uint32_t packed[4];
    for (int j = 0; j < 4; j++) packed[j] = static_cast<uint32_t>(v[4 * k + j]);
    memcpy(table + 512 * k + 16 * i, packed, 16);
  }
}

__attribute__((target("avx2"))) void rsaz_1024_gather5_avx2(void *val, const void *tbl, int i) {
  uint64_t *out = static_cast<uint64_t *>(val);
  const uint8_t *table = static_cast<const uint8_t *>(tbl);
  const __m256i want = _mm256_set1_epi32(i);
  __m256i idx = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const __m256i two = _mm256_set1_epi32(2);
  __m256i masks[16];
  for (int b = 0; b < 16; b++) {
    masks[b] = _mm256_cmpeq_epi32(idx, want);
    idx = _mm256_add_epi32(idx, two);
  }
  for (int k = 0; k < 9; k++) {
    __m256i acc = _mm256_setzero_si256();
    for (int b = 0; b < 16; b++) {
      __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i *>(table + 512 * k + 32 * b));
      acc = _mm256_or_si256(acc, _mm256_and_si256(t, masks[b]));
    }
    __m128i folded =
        _mm_or_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    __m256i wide = _mm256_cvtepu32_epi64(folded);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * k), wide);
  }
  for (int d = kSig; d < kDigits; d++) out[d] = 0;
  _mm256_zeroupper();
}

void RSAZ_1024_mod_exp_avx2(BN_ULONG result_norm[16], const BN_ULONG base_norm[16],
                            const BN_ULONG exponent[16], const BN_ULONG m_norm[16],
                            const BN_ULONG RR[16], BN_ULONG k0, BN_ULONG storage_words[8 * 87]) {
  uint8_t *storage = reinterpret_cast<uint8_t *>(storage_words);
  QUZLC_CHECK((reinterpret_cast<uintptr_t>(storage) & 63) == 0);
  uint64_t *a_inv, *m, *result;
  uint64_t *table = reinterpret_cast<uint64_t *>(storage + 320 * 3);
  uint64_t *R2 = table;  // borrows the table area during set-up
  // Keep the modulus within one 4 KiB page.
  if ((reinterpret_cast<uintptr_t>(storage) & 4095) < 3776) {
    m = reinterpret_cast<uint64_t *>(storage);
    result = reinterpret_cast<uint64_t *>(storage + 320);
    a_inv = reinterpret_cast<uint64_t *>(storage + 640);
  } else {
    result = reinterpret_cast<uint64_t *>(storage);
    a_inv = reinterpret_cast<uint64_t *>(storage + 320);
    m = reinterpret_cast<uint64_t *>(storage + 640);
  }
  rsaz_1024_norm2red_avx2(m, m_norm);
  rsaz_1024_norm2red_avx2(a_inv, base_norm);
  rsaz_1024_norm2red_avx2(R2, RR);
  // R2 = 2^2048 / 2^1044 * ... : RR * RR / R' then * 2^80 / R' gives R'^2.
  alignas(64) static const uint64_t two80[kDigits] = {0, 0, static_cast<uint64_t>(1) << 22};
  alignas(64) static const uint64_t one[kDigits] = {1};
  rsaz_1024_mul_avx2(R2, R2, R2, m, k0);
  rsaz_1024_mul_avx2(R2, R2, two80, m, k0);
  rsaz_1024_mul_avx2(result, R2, one, m, k0);  // R' mod m
  rsaz_1024_mul_avx2(a_inv, a_inv, R2, m, k0);  // base in Montgomery form
  rsaz_1024_scatter5_avx2(table, result, 0);
  rsaz_1024_scatter5_avx2(table, a_inv, 1);
  rsaz_1024_sqr_avx2(result, a_inv, m, k0, 1);
  rsaz_1024_scatter5_avx2(table, result, 2);
  for (int i = 4; i < 32; i *= 2) {
    rsaz_1024_sqr_avx2(result, result, m, k0, 1);
    rsaz_1024_scatter5_avx2(table, result, i);
  }
  for (int i = 3; i < 32; i += 2) {
    rsaz_1024_gather5_avx2(result, table, i - 1);
    rsaz_1024_mul_avx2(result, result, a_inv, m, k0);
    rsaz_1024_scatter5_avx2(table, result, i);
    for (int j = 2 * i; j < 32; j *= 2) {
      rsaz_1024_sqr_avx2(result, result, m, k0, 1);
      rsaz_1024_scatter5_avx2(table, result, j);
    }
  }
  const uint8_t *p_str = reinterpret_cast<const uint8_t *>(exponent);
  // Bits 1019..1023, then 5-bit windows down to bit 4, then bits 0..3.
  int wvalue = p_str[127] >> 3;
  rsaz_1024_gather5_avx2(result, table, wvalue);
  int index = 1014;
  while (index > -1) {
    rsaz_1024_sqr_avx2(result, result, m, k0, 5);
    uint16_t w16;
    memcpy(&w16, p_str + (index >> 3), sizeof(w16));
    wvalue = (w16 >> (index & 7)) & 31;
    index -= 5;
    rsaz_1024_gather5_avx2(a_inv, table, wvalue);
    rsaz_1024_mul_avx2(result, result, a_inv, m, k0);
  }
  // index is -1 here: the last four bits.
  rsaz_1024_sqr_avx2(result, result, m, k0, 4);
  wvalue = p_str[0] & 15;
  rsaz_1024_gather5_avx2(a_inv, table, wvalue);
  rsaz_1024_mul_avx2(result, result, a_inv, m, k0);
  // Out of Montgomery form, back to 16 words, one masked subtraction.
  rsaz_1024_mul_avx2(result, result, one, m, k0);
  rsaz_1024_red2norm_avx2(result_norm, result);
  BN_ULONG tmp[16];
  BN_ULONG borrow = bn_sub_words(tmp, result_norm, m_norm, 16);
  bn_select_words(result_norm, 0u - borrow, result_norm, tmp, 16);
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
  ZIDUVUD_cleanse(storage, 320 * 3 + 32 * 18 * 8);
}

}  // extern "C"
