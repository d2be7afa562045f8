// ChaCha20 in 256-bit vectors: eight blocks at a time, one state word of each
// block per register.
#include <immintrin.h>

#include "aead/chacha_internal.h"
#include "aead/kernels/chacha_avx2_inl.h"
#include "core/internal.h"

using namespace quzlc;

#define QZ_TARGET __attribute__((target("avx2")))

namespace {

// One quarter round on rows a, b, c, d (operand names), t the temporary;
// the 16- and 8-bit rotations by byte shuffles, 12 and 7 by shifts.
#define QZ_QR_ASM(a, b, c, d)                          \
  "vpaddd %[" b "], %[" a "], %[" a "]\n\t"            \
  "vpxor %[" a "], %[" d "], %[" d "]\n\t"             \
  "vpshufb (%[rot]), %[" d "], %[" d "]\n\t"           \
  "vpaddd %[" d "], %[" c "], %[" c "]\n\t"            \
  "vpxor %[" c "], %[" b "], %[" b "]\n\t"             \
  "vpslld $12, %[" b "], %[t]\n\t"                     \
  "vpsrld $20, %[" b "], %[" b "]\n\t"                 \
  "vpor %[t], %[" b "], %[" b "]\n\t"                  \
  "vpaddd %[" b "], %[" a "], %[" a "]\n\t"            \
  "vpxor %[" a "], %[" d "], %[" d "]\n\t"             \
  "vpshufb 32(%[rot]), %[" d "], %[" d "]\n\t"         \
  "vpaddd %[" d "], %[" c "], %[" c "]\n\t"            \
  "vpxor %[" c "], %[" b "], %[" b "]\n\t"             \
  "vpslld $7, %[" b "], %[t]\n\t"                      \
  "vpsrld $25, %[" b "], %[" b "]\n\t"                 \
  "vpor %[t], %[" b "], %[" b "]\n\t"

// The 20 rounds on eight blocks. Sixteen state rows and a temporary do not
// fit the sixteen vector registers, and GCC's own spilling of the intrinsic
// form (about 30 stack moves a double round) cost a fifth to a quarter of
// the speed: here the four "c" rows live in memory and two of them at a
// time in registers (ca, cb), swapped between the pairs of quarter rounds
// that use them (8 moves a double round).
QZ_TARGET inline void double_rounds(__m256i x[16]) {
  // Byte shuffles for the 16-bit (first 32 bytes) and 8-bit rotations.
  alignas(32) static const uint8_t kRot[64] = {
      2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
      2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
      3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
      3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
  __m256i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6],
          x7 = x[7], x12 = x[12], x13 = x[13], x14 = x[14], x15 = x[15];
  alignas(32) __m256i c[4] = {x[8], x[9], x[10], x[11]};
  __m256i ca, cb, t;
  int rounds;
  __asm__(
      "movl $10, %[rounds]\n\t"
      "vmovdqa (%[c]), %[ca]\n\t"
      "vmovdqa 32(%[c]), %[cb]\n\t"
      "1:\n\t"
      QZ_QR_ASM("x0", "x4", "ca", "x12")
      QZ_QR_ASM("x1", "x5", "cb", "x13")
      "vmovdqa %[ca], (%[c])\n\t"
      "vmovdqa %[cb], 32(%[c])\n\t"
      "vmovdqa 64(%[c]), %[ca]\n\t"
      "vmovdqa 96(%[c]), %[cb]\n\t"
      QZ_QR_ASM("x2", "x6", "ca", "x14")
      QZ_QR_ASM("x3", "x7", "cb", "x15")
      QZ_QR_ASM("x0", "x5", "ca", "x15")
      QZ_QR_ASM("x1", "x6", "cb", "x12")
      "vmovdqa %[ca], 64(%[c])\n\t"
      "vmovdqa %[cb], 96(%[c])\n\t"
      "vmovdqa (%[c]), %[ca]\n\t"
      "vmovdqa 32(%[c]), %[cb]\n\t"
      QZ_QR_ASM("x2", "x7", "ca", "x13")
      QZ_QR_ASM("x3", "x4", "cb", "x14")
      "decl %[rounds]\n\t"
      "jnz 1b\n\t"
      "vmovdqa %[ca], (%[c])\n\t"
      "vmovdqa %[cb], 32(%[c])\n\t"
      : [x0] "+x"(x0), [x1] "+x"(x1), [x2] "+x"(x2), [x3] "+x"(x3), [x4] "+x"(x4),
        [x5] "+x"(x5), [x6] "+x"(x6), [x7] "+x"(x7), [x12] "+x"(x12), [x13] "+x"(x13),
        [x14] "+x"(x14), [x15] "+x"(x15), [ca] "=&x"(ca), [cb] "=&x"(cb), [t] "=&x"(t),
        [rounds] "=&r"(rounds)
      : [c] "r"(c), [rot] "r"(kRot)
      : "cc", "memory");
  x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4, x[5] = x5, x[6] = x6, x[7] = x7;
  x[8] = c[0], x[9] = c[1], x[10] = c[2], x[11] = c[3];
  x[12] = x12, x[13] = x13, x[14] = x14, x[15] = x15;
}

}  // namespace

extern "C" QZ_TARGET void ChaCha20_ctr32_avx2(uint8_t *out, const uint8_t *in, size_t in_len,
                                              const uint32_t key[8],
                                              const uint32_t counter[4]) {
  uint32_t ctr0 = counter[0];
  __m256i st[16];
  for (int i = 0; i < 4; i++) st[i] = _mm256_set1_epi32((int)kChaChaSigma[i]);
  for (int i = 0; i < 8; i++) st[4 + i] = _mm256_set1_epi32((int)key[i]);
  for (int i = 1; i < 4; i++) st[12 + i] = _mm256_set1_epi32((int)counter[i]);
  alignas(32) uint8_t ks[512];
  while (in_len > 0) {
    // Lanes 0..3 in the low halves hold blocks 0..3, the high halves 4..7.
    st[12] = _mm256_add_epi32(_mm256_set1_epi32((int)ctr0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i x[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) x[i] = st[i];
    double_rounds(x);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], st[i]);
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++) chacha_avx2_transpose4(x[4 * q], x[4 * q + 1], x[4 * q + 2], x[4 * q + 3]);
    // Now x[4q + j] holds row q of block j (low half) and of block j + 4
    // (high half).
    const size_t n = in_len < 512 ? in_len : 512;
    if (n == 512) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
        // Block j: rows 0,1 then 2,3 from the low halves.
        const __m256i r01 = _mm256_permute2x128_si256(x[j], x[4 + j], 0x20);
        const __m256i r23 = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20);
        const __m256i h01 = _mm256_permute2x128_si256(x[j], x[4 + j], 0x31);
        const __m256i h23 = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31);
        const __m256i *ip = reinterpret_cast<const __m256i *>(in + 64 * j);
        __m256i *op = reinterpret_cast<__m256i *>(out + 64 * j);
        _mm256_storeu_si256(op, _mm256_xor_si256(r01, _mm256_loadu_si256(ip)));
        _mm256_storeu_si256(op + 1, _mm256_xor_si256(r23, _mm256_loadu_si256(ip + 1)));
        const __m256i *ip2 = reinterpret_cast<const __m256i *>(in + 64 * (j + 4));
        __m256i *op2 = reinterpret_cast<__m256i *>(out + 64 * (j + 4));
        _mm256_storeu_si256(op2, _mm256_xor_si256(h01, _mm256_loadu_si256(ip2)));
        _mm256_storeu_si256(op2 + 1, _mm256_xor_si256(h23, _mm256_loadu_si256(ip2 + 1)));
      }
    } else {
      for (int j = 0; j < 4; j++) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(ks + 64 * j),
                           _mm256_permute2x128_si256(x[j], x[4 + j], 0x20));
        _mm256_store_si256(reinterpret_cast<__m256i *>(ks + 64 * j + 32),
                           _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20));
        _mm256_store_si256(reinterpret_cast<__m256i *>(ks + 64 * (j + 4)),
                           _mm256_permute2x128_si256(x[j], x[4 + j], 0x31));
        _mm256_store_si256(reinterpret_cast<__m256i *>(ks + 64 * (j + 4) + 32),
                           _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31));
      }
      // Whole 32-byte pieces in vectors, then the last few bytes.
      size_t i = 0;
      for (; i + 32 <= n; i += 32) {
        const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i *>(ks + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                            _mm256_xor_si256(k, _mm256_loadu_si256(
                                                    reinterpret_cast<const __m256i *>(in + i))));
      }
      for (; i < n; i++) out[i] = in[i] ^ ks[i];
      ZIDUVUD_cleanse(ks, sizeof(ks));
    }
    in += n;
    out += n;
    in_len -= n;
    ctr0 += 8;
  }
  _mm256_zeroupper();
}
