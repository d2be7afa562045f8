// ChaCha20 in 128-bit vectors: one block with a state row per register, and
// four blocks at a time with one state word of each block per register.
// Rotations by 16 and 8 are byte shuffles.
#include <immintrin.h>

#include "aead/chacha_internal.h"
#include "core/internal.h"

using namespace quzlc;

// The attribute turns on SSSE3 for single functions, so the rest of the build keeps its baseline.
// The helpers carry it too, which lets them inline into the kernels. A caller must know that the
// CPU has SSSE3 before entering either kernel.
#define QZ_TARGET __attribute__((target("ssse3")))

namespace {

// Swaps the 16-bit halves of each word: 0x11223344 becomes 0x33441122.
QZ_TARGET inline __m128i rot16(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Moves the top byte of each word to the bottom: 0x11223344 becomes 0x22334411.
QZ_TARGET inline __m128i rot8(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
// Rotations by 12 and 7 do not move whole bytes, so two shifts are joined instead of a shuffle.
QZ_TARGET inline __m128i rotl(__m128i v, int n) {
  return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

// XORs up to 64 bytes of a serialised block into out.
QZ_TARGET inline void xor_tail(uint8_t *out, const uint8_t *in, size_t n, const uint8_t *ks) {
  for (size_t i = 0; i < n; i++) out[i] = in[i] ^ ks[i];
}

}  // namespace

extern "C" QZ_TARGET void ChaCha20_ctr32_ssse3(uint8_t *out, const uint8_t *in, size_t in_len,
                                               const uint32_t key[8],
                                               const uint32_t counter[4]) {
  // The rows are the constants, two key halves, and the block counter in word 0 followed by three
  // nonce words.
  const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kChaChaSigma));
  const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
  const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 4));
  __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counter));
  // Steps lane 0 alone. The counter wraps modulo 2^32 and never carries into the nonce words.
  const __m128i one = _mm_setr_epi32(1, 0, 0, 0);
  alignas(16) uint8_t ks[64];
  while (in_len > 0) {
    __m128i a = s0, b = s1, c = s2, d = s3;
    // Ten passes of a column round and a diagonal round make the 20 rounds.
    for (int i = 0; i < 10; i++) {
      a = _mm_add_epi32(a, b); d = rot16(_mm_xor_si128(d, a));
      c = _mm_add_epi32(c, d); b = rotl(_mm_xor_si128(b, c), 12);
      a = _mm_add_epi32(a, b); d = rot8(_mm_xor_si128(d, a));
      c = _mm_add_epi32(c, d); b = rotl(_mm_xor_si128(b, c), 7);
      // Turns diagonals into columns: b moves by one lane (words 4 5 6 7 become 5 6 7 4), c by two
      // and d by three, so lane 0 now holds words 0, 5, 10, 15.
      b = _mm_shuffle_epi32(b, 0x39); c = _mm_shuffle_epi32(c, 0x4e); d = _mm_shuffle_epi32(d, 0x93);
      a = _mm_add_epi32(a, b); d = rot16(_mm_xor_si128(d, a));
      c = _mm_add_epi32(c, d); b = rotl(_mm_xor_si128(b, c), 12);
      a = _mm_add_epi32(a, b); d = rot8(_mm_xor_si128(d, a));
      c = _mm_add_epi32(c, d); b = rotl(_mm_xor_si128(b, c), 7);
      // Undoes the lane moves, so the next pass starts on columns again.
      b = _mm_shuffle_epi32(b, 0x93); c = _mm_shuffle_epi32(c, 0x4e); d = _mm_shuffle_epi32(d, 0x39);
    }
    // Adding the input state back stops the rounds from being run backwards from the keystream.
    a = _mm_add_epi32(a, s0);
    b = _mm_add_epi32(b, s1);
    c = _mm_add_epi32(c, s2);
    d = _mm_add_epi32(d, s3);
    if (in_len >= 64) {
      const __m128i *ip = reinterpret_cast<const __m128i *>(in);
      __m128i *op = reinterpret_cast<__m128i *>(out);
      _mm_storeu_si128(op + 0, _mm_xor_si128(a, _mm_loadu_si128(ip + 0)));
      _mm_storeu_si128(op + 1, _mm_xor_si128(b, _mm_loadu_si128(ip + 1)));
      _mm_storeu_si128(op + 2, _mm_xor_si128(c, _mm_loadu_si128(ip + 2)));
      _mm_storeu_si128(op + 3, _mm_xor_si128(d, _mm_loadu_si128(ip + 3)));
      in += 64;
      out += 64;
      in_len -= 64;
    } else {
      // A short tail goes through ks, so no byte past in_len is read from in or written to out.
      _mm_store_si128(reinterpret_cast<__m128i *>(ks), a);
      _mm_store_si128(reinterpret_cast<__m128i *>(ks + 16), b);
      _mm_store_si128(reinterpret_cast<__m128i *>(ks + 32), c);
      _mm_store_si128(reinterpret_cast<__m128i *>(ks + 48), d);
      xor_tail(out, in, in_len, ks);
      // The buffer holds keystream, including bytes that were not used, so it is cleared before
      // returning.
      ZIDUVUD_cleanse(ks, sizeof(ks));
      in_len = 0;
    }
    // Advances a local copy; the caller's counter array stays as it was.
    s3 = _mm_add_epi32(s3, one);
  }
}

namespace {

// Transposes four registers of four words (one word of four blocks each) into
// four rows of one block.
QZ_TARGET inline void transpose4(__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
  // With a = a0..a3 and so on, t0 is a0 b0 a1 b1 and t1 is c0 d0 c1 d1. Joining their low halves
  // gives a0 b0 c0 d0, a row of block 0; b, c and d receive the same row of blocks 1 to 3.
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// Arguments are evaluated several times and assigned to, so they must be plain lvalues.
#define QZ_QR4(a, b, c, d)                                   \
  a = _mm_add_epi32(a, b); d = rot16(_mm_xor_si128(d, a));   \
  c = _mm_add_epi32(c, d); b = rotl(_mm_xor_si128(b, c), 12); \
  a = _mm_add_epi32(a, b); d = rot8(_mm_xor_si128(d, a));    \
  c = _mm_add_epi32(c, d); b = rotl(_mm_xor_si128(b, c), 7);

}  // namespace

extern "C" QZ_TARGET void ChaCha20_ctr32_ssse3_4x(uint8_t *out, const uint8_t *in, size_t in_len,
                                                  const uint32_t key[8],
                                                  const uint32_t counter[4]) {
  uint32_t ctr[4];
  memcpy(ctr, counter, sizeof(ctr));
  __m128i st[16];
  // Every lane gets the same word, since the four blocks differ only in their counter.
  for (int i = 0; i < 4; i++) st[i] = _mm_set1_epi32((int)kChaChaSigma[i]);
  for (int i = 0; i < 8; i++) st[4 + i] = _mm_set1_epi32((int)key[i]);
  for (int i = 1; i < 4; i++) st[12 + i] = _mm_set1_epi32((int)ctr[i]);
  alignas(16) uint8_t ks[256];
  while (in_len > 0) {
    // Lanes wrap separately: a counter of 0xFFFFFFFF gives 0xFFFFFFFF, 0, 1, 2.
    st[12] = _mm_add_epi32(_mm_set1_epi32((int)ctr[0]), _mm_setr_epi32(0, 1, 2, 3));
    __m128i x[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) x[i] = st[i];
    for (int r = 0; r < 10; r++) {
      // Columns come first, then diagonals. Each state word has its own register, so choosing
      // other indices replaces the lane shuffles of the one-block kernel.
      QZ_QR4(x[0], x[4], x[8], x[12])
      QZ_QR4(x[1], x[5], x[9], x[13])
      QZ_QR4(x[2], x[6], x[10], x[14])
      QZ_QR4(x[3], x[7], x[11], x[15])
      QZ_QR4(x[0], x[5], x[10], x[15])
      QZ_QR4(x[1], x[6], x[11], x[12])
      QZ_QR4(x[2], x[7], x[8], x[13])
      QZ_QR4(x[3], x[4], x[9], x[14])
    }
#pragma GCC unroll 16
    // This must precede the transpose, because st is still laid out by word and not by block.
    for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], st[i]);
    // Rows q of block j: words 4q..4q+3 of block j are lane j of x[4q..4q+3].
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++) transpose4(x[4 * q], x[4 * q + 1], x[4 * q + 2], x[4 * q + 3]);
    // Four blocks are computed even for a short tail: 100 bytes left still cost 256 bytes of
    // keystream.
    const size_t n = in_len < 256 ? in_len : 256;
    if (n == 256) {
      const __m128i *ip = reinterpret_cast<const __m128i *>(in);
      __m128i *op = reinterpret_cast<__m128i *>(out);
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; q++) {
          // Row q of block j belongs at byte 64j + 16q. For j = 2 and q = 1, x[6] covers bytes 144
          // to 159.
          _mm_storeu_si128(op + 4 * j + q, _mm_xor_si128(x[4 * q + j], _mm_loadu_si128(ip + 4 * j + q)));
        }
      }
    } else {
      for (int j = 0; j < 4; j++)
        for (int q = 0; q < 4; q++)
          _mm_store_si128(reinterpret_cast<__m128i *>(ks + 64 * j + 16 * q), x[4 * q + j]);
      xor_tail(out, in, n, ks);
      ZIDUVUD_cleanse(ks, sizeof(ks));
    }
    in += n;
    out += n;
    in_len -= n;
    // Four counter values were used in this pass, and the unsigned addition wraps like the lanes
    // do.
    ctr[0] += 4;
  }
}
