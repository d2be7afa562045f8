// GHASH with SSSE3 byte shuffles over the transposed 4-bit table of
// gcm_init_ssse3: row i holds byte i of H times each 4-bit window. Every row
// is read for every block, in fixed order, and selected in registers, so no
// address depends on the key, the state or the data.
//
// In register form, the low nibble of byte k carries the coefficients
// x^(124-8k) .. x^(127-8k) and the high nibble x^(120-8k) .. x^(123-8k), so
//   X.H = sum over k of M[lo_k] x^(124-8k) + M[hi_k] x^(120-8k).
// Looking up row i with all nibbles at once gives byte i of every M; the
// accumulator moves right by one byte per row, so row i ends up shifted by
// 15 - i bytes (low nibbles four bits further). Bits that leave the bottom
// are kept in a second register and folded back at the end. Both entry
// points clear the vector registers (table rows, hash state) on return.
#include <immintrin.h>

#include "core/clear_regs.h"
#include "cipher/kernels/ghash_inl.h"

#define SSSE3_FN static inline __attribute__((always_inline, target("ssse3")))

namespace {

SSSE3_FN __m128i bswap_ssse3(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// The shift reduction of the PCLMULQDQ code, on plain SSE2 shifts.
SSSE3_FN __m128i reduce(__m128i hi, __m128i lo) {
  const __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 57), _mm_slli_epi64(lo, 62)),
                                  _mm_slli_epi64(lo, 63));
  lo = _mm_xor_si128(lo, _mm_slli_si128(t, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(t, 8));
  __m128i r = _mm_xor_si128(hi, lo);
  r = _mm_xor_si128(r, _mm_srli_epi64(lo, 1));
  r = _mm_xor_si128(r, _mm_srli_epi64(lo, 2));
  return _mm_xor_si128(r, _mm_srli_epi64(lo, 7));
}

// x (register form) times H.
SSSE3_FN __m128i mul_table(__m128i x, const __m128i *rows) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i lo_n = _mm_and_si128(x, mask);
  const __m128i hi_n = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
  __m128i hi = _mm_setzero_si128(), lo = _mm_setzero_si128();
  for (int i = 0; i < 16; i++) {
    // (hi, lo) >>= 8 as one 256-bit value.
    lo = _mm_alignr_epi8(hi, lo, 1);
    hi = _mm_srli_si128(hi, 1);
    const __m128i row = _mm_load_si128(rows + i);
    hi = _mm_xor_si128(hi, _mm_shuffle_epi8(row, hi_n));
    const __m128i l = _mm_shuffle_epi8(row, lo_n);
    // l >> 4 across the 256 bits: its lowest nibble goes to the top of lo.
    hi = _mm_xor_si128(hi, _mm_or_si128(_mm_srli_epi64(l, 4),
                                        _mm_slli_epi64(_mm_srli_si128(l, 8), 60)));
    lo = _mm_xor_si128(lo, _mm_slli_si128(_mm_slli_epi64(l, 60), 8));
  }
  return reduce(hi, lo);
}

}  // namespace

extern "C" {

__attribute__((target("ssse3"))) void gcm_gmult_ssse3(uint8_t Xi[16], const u128 Htable[16]) {
  const __m128i *rows = reinterpret_cast<const __m128i *>(Htable);
  __m128i x = bswap_ssse3(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)));
  x = mul_table(x, rows);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), bswap_ssse3(x));
  quzlc::clear_vector_regs();
}

__attribute__((target("ssse3"))) void gcm_ghash_ssse3(uint8_t Xi[16], const u128 Htable[16],
                                                       const uint8_t *inp, size_t len) {
  const __m128i *rows = reinterpret_cast<const __m128i *>(Htable);
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi));
  for (size_t n = len / 16; n > 0; n--, inp += 16) {
    x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(inp)));
    x = bswap_ssse3(mul_table(bswap_ssse3(x), rows));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), x);
  quzlc::clear_vector_regs();
}

}  // extern "C"
