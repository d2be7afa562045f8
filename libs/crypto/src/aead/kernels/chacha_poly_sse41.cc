// ChaCha20-Poly1305 in one pass on 128-bit vectors, for processors with
// SSSE3 and SSE4.1 but without AVX2: four ChaCha20 blocks per batch (one
// state word of each block per register) with the scalar Poly1305 steps of
// the previous batch's data placed between the double rounds, so that the
// integer multiplier works while the vector units run the rounds.
//
// The data flow is that of the AVX2 kernel with batches of 256 bytes: the
// first batch yields the Poly1305 key (its block 0) and the keystream of the
// first 192 bytes; every later batch is computed while the previous piece is
// hashed (sealing: the ciphertext it wrote; opening: the ciphertext it is
// about to decrypt, so that in-place opening hashes before it overwrites).
#include <immintrin.h>

#include <stddef.h>

#include "aead/chacha_internal.h"
#include "aead/chacha_poly_internal.h"
#include "core/internal.h"

using namespace quzlc;

#define QZ_TARGET __attribute__((target("ssse3,sse4.1")))

namespace {
// File-local names in a namespace of their own: the other ChaCha20 and
// Poly1305 files use the same short ones.
namespace onepass128 {

typedef unsigned __int128 u128_t;

struct Poly {
  uint64_t h[3];
  uint64_t r0, r1, s1;
};

// h += block (+ 2^128); h *= r; partial reduction modulo 2^130 - 5. With r1
// a multiple of 4, h1 * r1 * 2^128 is h1 * s1 modulo p. The accumulator is
// passed as three words so that the batch keeps it in registers.
[[gnu::always_inline]] inline void poly_step(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t r0, uint64_t r1,
                                             uint64_t s1, const uint8_t b[16]) {
  uint64_t m0, m1;
  memcpy(&m0, b, 8);
  memcpy(&m1, b + 8, 8);
  unsigned long long a0, a1;
  unsigned char c = _addcarry_u64(0, h0, m0, &a0);
  c = _addcarry_u64(c, h1, m1, &a1);
  const uint64_t a2 = h2 + 1 + c;
  const u128_t d0 = (u128_t)a0 * r0 + (u128_t)a1 * s1;
  const u128_t d1 = (u128_t)a0 * r1 + (u128_t)a1 * r0 + (u128_t)(a2 * s1) + (uint64_t)(d0 >> 64);
  const uint64_t d2 = a2 * r0 + (uint64_t)(d1 >> 64);
  const uint64_t k = (d2 & ~(uint64_t)3) + (d2 >> 2);
  unsigned long long o0, o1;
  c = _addcarry_u64(0, (uint64_t)d0, k, &o0);
  c = _addcarry_u64(c, (uint64_t)d1, 0, &o1);
  h0 = o0;
  h1 = o1;
  h2 = (d2 & 3) + c;
}

[[gnu::always_inline]] inline void poly_block(Poly *st, const uint8_t b[16]) {
  poly_step(st->h[0], st->h[1], st->h[2], st->r0, st->r1, st->s1, b);
}

// Whole blocks, then the last 1..15 bytes zero-padded.
void poly_padded(Poly *st, const uint8_t *p, size_t n) {
  for (; n >= 16; n -= 16, p += 16) poly_block(st, p);
  if (n > 0) {
    uint8_t b[16] = {};
    memcpy(b, p, n);
    poly_block(st, b);
  }
}

// The TLS record's 13 bytes of additional data: one block, zero-padded.
[[gnu::always_inline]] inline void poly_ad(Poly *st, const uint8_t *ad, size_t ad_len) {
  if (ad_len == 13) {
    uint8_t b[16] = {};
    memcpy(b, ad, 13);
    poly_block(st, b);
    return;
  }
  poly_padded(st, ad, ad_len);
}

void poly_key(Poly *st, uint64_t pad[2], const uint8_t ks[32]) {
  uint64_t k[4];
  memcpy(k, ks, 32);
  st->r0 = k[0] & 0x0ffffffc0fffffffull;
  st->r1 = k[1] & 0x0ffffffc0ffffffcull;
  st->s1 = st->r1 + (st->r1 >> 2);
  st->h[0] = st->h[1] = st->h[2] = 0;
  pad[0] = k[2];
  pad[1] = k[3];
}

// Lengths block, final reduction (h - p kept when it does not borrow, by
// masks), plus s.
void poly_finish(Poly *st, const uint64_t pad[2], uint64_t ad_len, uint64_t ct_len, uint8_t tag[16]) {
  uint8_t lengths[16];
  memcpy(lengths, &ad_len, 8);
  memcpy(lengths + 8, &ct_len, 8);
  poly_block(st, lengths);
  const uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
  u128_t t = (u128_t)h0 + 5;
  const uint64_t g0 = (uint64_t)t;
  t = (u128_t)h1 + (uint64_t)(t >> 64);
  const uint64_t g1 = (uint64_t)t;
  const uint64_t g2 = h2 + (uint64_t)(t >> 64);
  const uint64_t use_g = 0 - (g2 >> 2);
  const uint64_t f0 = (g0 & use_g) | (h0 & ~use_g), f1 = (g1 & use_g) | (h1 & ~use_g);
  t = (u128_t)f0 + pad[0];
  const uint64_t o0 = (uint64_t)t;
  const uint64_t o1 = f1 + pad[1] + (uint64_t)(t >> 64);
  memcpy(tag, &o0, 8);
  memcpy(tag + 8, &o1, 8);
}

QZ_TARGET inline __m128i rot16(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
QZ_TARGET inline __m128i rot8(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
template <int N>
QZ_TARGET inline __m128i rotl(__m128i v) {
  return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

#define QZ_QR(a, b, c, d)                       \
  a = _mm_add_epi32(a, b);                      \
  d = rot16(_mm_xor_si128(d, a));               \
  c = _mm_add_epi32(c, d);                      \
  b = rotl<12>(_mm_xor_si128(b, c));            \
  a = _mm_add_epi32(a, b);                      \
  d = rot8(_mm_xor_si128(d, a));                \
  c = _mm_add_epi32(c, d);                      \
  b = rotl<7>(_mm_xor_si128(b, c));

// Rows a..d of four blocks (word i of block j in lane j) to the blocks'
// words in memory order: afterwards a holds block 0's words, b block 1's...
QZ_TARGET inline void transpose4(__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// The keystream of blocks ctr .. ctr + 3 into ks (256 bytes, counter
// order), while nb <= 16 blocks at p are hashed: two Poly1305 steps in each
// of the first eight double rounds.
QZ_TARGET void batch(Poly *poly, const __m128i base[16], uint32_t ctr, uint8_t *ks, const uint8_t *p, size_t nb) {
  __m128i x0 = base[0], x1 = base[1], x2 = base[2], x3 = base[3], x4 = base[4], x5 = base[5], x6 = base[6],
          x7 = base[7], x8 = base[8], x9 = base[9], x10 = base[10], x11 = base[11], x13 = base[13],
          x14 = base[14], x15 = base[15];
  const __m128i c12 = _mm_add_epi32(_mm_set1_epi32((int)ctr), _mm_setr_epi32(0, 1, 2, 3));
  __m128i x12 = c12;
  uint64_t h0 = poly->h[0], h1 = poly->h[1], h2 = poly->h[2];
  const uint64_t r0 = poly->r0, r1 = poly->r1, s1 = poly->s1;
  // Full batches (16 blocks to hash) run without a test per step.
  if (nb == 16) {
    for (int i = 0; i < 8; i++) {
      QZ_QR(x0, x4, x8, x12)
      QZ_QR(x1, x5, x9, x13)
      poly_step(h0, h1, h2, r0, r1, s1, p);
      QZ_QR(x2, x6, x10, x14)
      QZ_QR(x3, x7, x11, x15)
      QZ_QR(x0, x5, x10, x15)
      QZ_QR(x1, x6, x11, x12)
      poly_step(h0, h1, h2, r0, r1, s1, p + 16);
      QZ_QR(x2, x7, x8, x13)
      QZ_QR(x3, x4, x9, x14)
      p += 32;
    }
    nb = 0;
    for (int i = 8; i < 10; i++) {
      QZ_QR(x0, x4, x8, x12)
      QZ_QR(x1, x5, x9, x13)
      QZ_QR(x2, x6, x10, x14)
      QZ_QR(x3, x7, x11, x15)
      QZ_QR(x0, x5, x10, x15)
      QZ_QR(x1, x6, x11, x12)
      QZ_QR(x2, x7, x8, x13)
      QZ_QR(x3, x4, x9, x14)
    }
  } else {
    for (int i = 0; i < 10; i++) {
      QZ_QR(x0, x4, x8, x12)
      QZ_QR(x1, x5, x9, x13)
      if (nb > 0) {
        poly_step(h0, h1, h2, r0, r1, s1, p);
        p += 16;
        --nb;
      }
      QZ_QR(x2, x6, x10, x14)
      QZ_QR(x3, x7, x11, x15)
      QZ_QR(x0, x5, x10, x15)
      QZ_QR(x1, x6, x11, x12)
      if (nb > 0) {
        poly_step(h0, h1, h2, r0, r1, s1, p);
        p += 16;
        --nb;
      }
      QZ_QR(x2, x7, x8, x13)
      QZ_QR(x3, x4, x9, x14)
    }
  }
  for (; nb > 0; --nb, p += 16) poly_step(h0, h1, h2, r0, r1, s1, p);
  poly->h[0] = h0;
  poly->h[1] = h1;
  poly->h[2] = h2;
  x0 = _mm_add_epi32(x0, base[0]);
  x1 = _mm_add_epi32(x1, base[1]);
  x2 = _mm_add_epi32(x2, base[2]);
  x3 = _mm_add_epi32(x3, base[3]);
  x4 = _mm_add_epi32(x4, base[4]);
  x5 = _mm_add_epi32(x5, base[5]);
  x6 = _mm_add_epi32(x6, base[6]);
  x7 = _mm_add_epi32(x7, base[7]);
  x8 = _mm_add_epi32(x8, base[8]);
  x9 = _mm_add_epi32(x9, base[9]);
  x10 = _mm_add_epi32(x10, base[10]);
  x11 = _mm_add_epi32(x11, base[11]);
  x12 = _mm_add_epi32(x12, c12);
  x13 = _mm_add_epi32(x13, base[13]);
  x14 = _mm_add_epi32(x14, base[14]);
  x15 = _mm_add_epi32(x15, base[15]);
  transpose4(x0, x1, x2, x3);
  transpose4(x4, x5, x6, x7);
  transpose4(x8, x9, x10, x11);
  transpose4(x12, x13, x14, x15);
  __m128i *o = reinterpret_cast<__m128i *>(ks);
  _mm_store_si128(o + 0, x0);
  _mm_store_si128(o + 1, x4);
  _mm_store_si128(o + 2, x8);
  _mm_store_si128(o + 3, x12);
  _mm_store_si128(o + 4, x1);
  _mm_store_si128(o + 5, x5);
  _mm_store_si128(o + 6, x9);
  _mm_store_si128(o + 7, x13);
  _mm_store_si128(o + 8, x2);
  _mm_store_si128(o + 9, x6);
  _mm_store_si128(o + 10, x10);
  _mm_store_si128(o + 11, x14);
  _mm_store_si128(o + 12, x3);
  _mm_store_si128(o + 13, x7);
  _mm_store_si128(o + 14, x11);
  _mm_store_si128(o + 15, x15);
}

QZ_TARGET void xor_ks(uint8_t *out, const uint8_t *in, const uint8_t *ks, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(ks + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_xor_si128(k, _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i))));
  }
  for (; i < n; i++) out[i] = in[i] ^ ks[i];
}

struct Stack {
  Poly poly;
  __m128i base[16];
  alignas(16) uint8_t ks[2][256];
  uint64_t pad[2];
};

// Sets up the state, computes the first batch (block 0 the Poly1305 key,
// blocks 1..3 the keystream of the first 192 bytes, in s->ks[0]) and hashes
// the additional data; returns the counter of the next batch.
QZ_TARGET uint32_t setup(Stack *s, const uint8_t key[32], uint32_t counter, const uint8_t nonce[12],
                         const uint8_t *ad, size_t ad_len) {
  for (int i = 0; i < 4; i++) s->base[i] = _mm_set1_epi32((int)kChaChaSigma[i]);
  for (int i = 0; i < 8; i++) s->base[4 + i] = _mm_set1_epi32((int)chacha_load32(key + 4 * i));
  s->base[12] = _mm_set1_epi32((int)counter);
  for (int i = 0; i < 3; i++) s->base[13 + i] = _mm_set1_epi32((int)chacha_load32(nonce + 4 * i));
  s->poly = Poly{};
  batch(&s->poly, s->base, counter, s->ks[0], nullptr, 0);
  poly_key(&s->poly, s->pad, s->ks[0]);
  poly_ad(&s->poly, ad, ad_len);
  return counter + 4;
}

// Called last from the entry point, like batch() (directly and through
// setup()), so its frame lies over theirs: its area overwrites what their
// register spills left (keystream, Poly1305's r;
// AeadStack.ChaCha20Poly1305LeavesNoKeyOnTheStack).
__attribute__((noinline)) QZ_TARGET void wipe(Stack *s) {
  ZIDUVUD_cleanse(s, sizeof(*s));
  alignas(16) uint8_t area[768];
  memset(area, 0, sizeof(area));
  __asm__ __volatile__("" : : "r"(area) : "memory");
  // The vector registers that held keystream and key words.
  __asm__ volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15\n\t" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15");
}

}  // namespace onepass128
}  // namespace

using namespace onepass128;

extern "C" {

QZ_TARGET void chacha20_poly1305_seal_sse41(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                                            size_t ad_len, chacha20_poly1305_seal_params *params) {
  Stack s;
  uint32_t ctr = setup(&s, params->key, params->counter, params->nonce, ad, ad_len);
  size_t pos = 0, len = in_len < 192 ? in_len : 192;
  const uint8_t *ks = s.ks[0] + 64;
  int cur = 0;
  while (true) {
    xor_ks(out + pos, in + pos, ks, len);
    if (pos + len == in_len) break;
    // Only the last piece can end off a block boundary.
    cur ^= 1;
    batch(&s.poly, s.base, ctr, s.ks[cur], out + pos, len / 16);
    ctr += 4;
    ks = s.ks[cur];
    pos += len;
    len = in_len - pos < 256 ? in_len - pos : 256;
  }
  // The last piece, then the extra ciphertext right behind it (padding only
  // after both).
  const size_t whole = len & ~(size_t)15;
  poly_padded(&s.poly, out + pos, whole);
  const size_t part = len - whole;
  const uint8_t *extra = params->extra_ct;
  size_t extra_len = params->extra_ct_len;
  const uint64_t total = (uint64_t)in_len + extra_len;
  if (part > 0 || extra_len > 0) {
    uint8_t b[16] = {};
    if (part > 0) memcpy(b, out + pos + whole, part);
    const size_t k = extra_len < 16 - part ? extra_len : 16 - part;
    if (k > 0) memcpy(b + part, extra, k);
    if (part + k > 0) poly_block(&s.poly, b);
    extra += k;
    extra_len -= k;
    poly_padded(&s.poly, extra, extra_len);
    ZIDUVUD_cleanse(b, sizeof(b));
  }
  poly_finish(&s.poly, s.pad, ad_len, total, params->key);
  wipe(&s);
}

QZ_TARGET void chacha20_poly1305_open_sse41(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                                            size_t ad_len, chacha20_poly1305_open_params *params) {
  Stack s;
  uint32_t ctr = setup(&s, params->key, params->counter, params->nonce, ad, ad_len);
  size_t pos = 0, len = in_len < 192 ? in_len : 192;
  const uint8_t *ks = s.ks[0] + 64;
  int cur = 0;
  // The ciphertext of a piece is hashed while the next batch is computed,
  // and decrypted after it.
  while (pos + len < in_len) {
    cur ^= 1;
    batch(&s.poly, s.base, ctr, s.ks[cur], in + pos, len / 16);
    ctr += 4;
    xor_ks(out + pos, in + pos, ks, len);
    ks = s.ks[cur];
    pos += len;
    len = in_len - pos < 256 ? in_len - pos : 256;
  }
  poly_padded(&s.poly, in + pos, len);
  xor_ks(out + pos, in + pos, ks, len);
  poly_finish(&s.poly, s.pad, ad_len, in_len, params->key);
  wipe(&s);
}

}  // extern "C"
