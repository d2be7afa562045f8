// ChaCha20-Poly1305 in one pass: the eight-block AVX2 ChaCha20 rounds with
// the scalar (MULX) Poly1305 steps woven between the quarter rounds. The
// vector rounds keep the vector units busy and leave the integer units idle;
// the Poly1305 chain (multiply, carry, reduce: latency bound) fills them, so
// the MAC costs little more than the issue slots it takes.
//
// Data flow: every batch of eight blocks is computed while the Poly1305 steps
// hash the previous batch's data (sealing: the ciphertext it wrote; opening:
// the ciphertext it is about to decrypt, so that in-place opening hashes
// before it overwrites). The keystream goes through a stack buffer of two
// batches; the first batch also yields the Poly1305 key (its block 0), and
// the data that the last batch covers is hashed after it, in scalar code.
#include <immintrin.h>

#include <stddef.h>

#include "aead/chacha_internal.h"
#include "aead/kernels/chacha_avx2_inl.h"
#include "aead/chacha_poly_internal.h"
#include "core/cpucap.h"
#include "core/internal.h"

using namespace quzlc;

#define QZ_TARGET __attribute__((target("avx2,bmi2")))

namespace {
// File-local names in a namespace of their own: the other ChaCha20 and
// Poly1305 files use the same short ones.
namespace onepass {

typedef unsigned __int128 u128_t;

// Everything the assembly block reads and writes, at fixed offsets from one
// base register.
struct alignas(32) Fused {
  __m256i x[16];         // the sixteen state rows of eight blocks
  uint8_t rot16[32];     // byte shuffles: rotate every 32-bit lane by 16
  uint8_t rot8[32];      // and by 8
  uint64_t h[3];         // Poly1305 accumulator (h[2] holds a few bits)
  uint64_t r0, r1, s1;   // clamped r and s1 = r1 + r1 / 4
};
static_assert(offsetof(Fused, rot16) == 512 && offsetof(Fused, rot8) == 544, "layout");
static_assert(offsetof(Fused, h) == 576 && offsetof(Fused, r0) == 600 &&
                  offsetof(Fused, r1) == 608 && offsetof(Fused, s1) == 616,
              "layout");

// Rows in registers: x0..x7 in ymm0..7, x12..x15 in ymm8..11; the four "c"
// rows stay in st->x[8..11] and two of them at a time are in ymm12/ymm13.
// Two quarter rounds go side by side, step by step (each is one long
// dependency chain), with ymm14 and ymm15 as their temporaries; the byte
// shuffles of the 16- and 8-bit rotations come from memory.
#define QZ_QR2_STEP(op, a, b, c, d, e, f, g, h) op(a, b, c, d, "%%ymm14") op(e, f, g, h, "%%ymm15")
#define QZ_ADDXOR_ROT16(a, b, c, d, t)            \
  "vpaddd " b ", " a ", " a "\n\t"                \
  "vpxor " a ", " d ", " d "\n\t"                 \
  "vpshufb 512(%%rdi), " d ", " d "\n\t"
#define QZ_ADDXOR_ROT12(a, b, c, d, t)            \
  "vpaddd " d ", " c ", " c "\n\t"                \
  "vpxor " c ", " b ", " b "\n\t"                 \
  "vpslld $12, " b ", " t "\n\t"                  \
  "vpsrld $20, " b ", " b "\n\t"                  \
  "vpor " t ", " b ", " b "\n\t"
#define QZ_ADDXOR_ROT8(a, b, c, d, t)             \
  "vpaddd " b ", " a ", " a "\n\t"                \
  "vpxor " a ", " d ", " d "\n\t"                 \
  "vpshufb 544(%%rdi), " d ", " d "\n\t"
#define QZ_ADDXOR_ROT7(a, b, c, d, t)             \
  "vpaddd " d ", " c ", " c "\n\t"                \
  "vpxor " c ", " b ", " b "\n\t"                 \
  "vpslld $7, " b ", " t "\n\t"                   \
  "vpsrld $25, " b ", " b "\n\t"                  \
  "vpor " t ", " b ", " b "\n\t"
#define QZ_QR2(a, b, c, d, e, f, g, h)                       \
  QZ_QR2_STEP(QZ_ADDXOR_ROT16, a, b, c, d, e, f, g, h)       \
  QZ_QR2_STEP(QZ_ADDXOR_ROT12, a, b, c, d, e, f, g, h)       \
  QZ_QR2_STEP(QZ_ADDXOR_ROT8, a, b, c, d, e, f, g, h)        \
  QZ_QR2_STEP(QZ_ADDXOR_ROT7, a, b, c, d, e, f, g, h)

// One Poly1305 block when blocks remain (rcx counts them, rsi points at the
// next): h += block + 2^128; h *= r; partial reduction modulo 2^130 - 5.
// h0 r8, h1 r9, h2 r10; r0 r15, r1 rbx; s1 at 616(rdi); r11..r14 scratch.
// The products of h0 (ready first) go first; h2 is a few bits, its products
// plain multiplies. With r1 a multiple of 4, h1 * r1 * 2^128 is h1 * s1
// modulo p and h2 * r1 * 2^192 is h2 * s1 * 2^64. The carry above 2^130,
// c, is folded back as 5c = (c << 2) + c.
#define QZ_POLY                                   \
  "testq %%rcx, %%rcx\n\t"                        \
  "jz 7f\n\t"                                     \
  "addq (%%rsi), %%r8\n\t"                        \
  "adcq 8(%%rsi), %%r9\n\t"                       \
  "adcq $1, %%r10\n\t"                            \
  "leaq 16(%%rsi), %%rsi\n\t"                     \
  "movq %%r8, %%rdx\n\t"                          \
  "mulxq %%r15, %%r8, %%r11\n\t"                  \
  "mulxq %%rbx, %%r12, %%r13\n\t"                 \
  "movq %%r9, %%rdx\n\t"                          \
  "mulxq 616(%%rdi), %%r14, %%r9\n\t"             \
  "addq %%r14, %%r8\n\t"                          \
  "adcq %%r9, %%r11\n\t"                          \
  "mulxq %%r15, %%r14, %%r9\n\t"                  \
  "addq %%r14, %%r12\n\t"                         \
  "adcq %%r9, %%r13\n\t"                          \
  "movq %%r10, %%r14\n\t"                         \
  "imulq 616(%%rdi), %%r14\n\t"                   \
  "imulq %%r15, %%r10\n\t"                        \
  "addq %%r14, %%r12\n\t"                         \
  "adcq %%r10, %%r13\n\t"                         \
  "addq %%r12, %%r11\n\t"                         \
  "adcq $0, %%r13\n\t"                            \
  "movq %%r11, %%r9\n\t"                          \
  "movq %%r13, %%r14\n\t"                         \
  "andq $-4, %%r14\n\t"                           \
  "movq %%r13, %%r10\n\t"                         \
  "shrq $2, %%r13\n\t"                            \
  "andq $3, %%r10\n\t"                            \
  "addq %%r13, %%r14\n\t"                         \
  "addq %%r14, %%r8\n\t"                          \
  "adcq $0, %%r9\n\t"                             \
  "adcq $0, %%r10\n\t"                            \
  "decq %%rcx\n\t"                                \
  "7:\n\t"

// The twenty rounds on st->x (in place, no final addition) while hashing
// nb <= 32 blocks at p into st->h: three Poly1305 steps per double round,
// two after the last.
QZ_TARGET void rounds_and_hash(Fused *st, const uint8_t *p, size_t nb) {
  __asm__ volatile(
      "movq 576(%%rdi), %%r8\n\t"
      "movq 584(%%rdi), %%r9\n\t"
      "movq 592(%%rdi), %%r10\n\t"
      "movq 600(%%rdi), %%r15\n\t"
      "movq 608(%%rdi), %%rbx\n\t"
      "vmovdqa 0(%%rdi), %%ymm0\n\t"
      "vmovdqa 32(%%rdi), %%ymm1\n\t"
      "vmovdqa 64(%%rdi), %%ymm2\n\t"
      "vmovdqa 96(%%rdi), %%ymm3\n\t"
      "vmovdqa 128(%%rdi), %%ymm4\n\t"
      "vmovdqa 160(%%rdi), %%ymm5\n\t"
      "vmovdqa 192(%%rdi), %%ymm6\n\t"
      "vmovdqa 224(%%rdi), %%ymm7\n\t"
      "vmovdqa 384(%%rdi), %%ymm8\n\t"
      "vmovdqa 416(%%rdi), %%ymm9\n\t"
      "vmovdqa 448(%%rdi), %%ymm10\n\t"
      "vmovdqa 480(%%rdi), %%ymm11\n\t"
      "vmovdqa 256(%%rdi), %%ymm12\n\t"
      "vmovdqa 288(%%rdi), %%ymm13\n\t"
      "movl $10, %%eax\n\t"
      "1:\n\t"
      QZ_QR2("%%ymm0", "%%ymm4", "%%ymm12", "%%ymm8",
             "%%ymm1", "%%ymm5", "%%ymm13", "%%ymm9")
      QZ_POLY
      "vmovdqa %%ymm12, 256(%%rdi)\n\t"
      "vmovdqa %%ymm13, 288(%%rdi)\n\t"
      "vmovdqa 320(%%rdi), %%ymm12\n\t"
      "vmovdqa 352(%%rdi), %%ymm13\n\t"
      QZ_QR2("%%ymm2", "%%ymm6", "%%ymm12", "%%ymm10",
             "%%ymm3", "%%ymm7", "%%ymm13", "%%ymm11")
      QZ_POLY
      QZ_QR2("%%ymm0", "%%ymm5", "%%ymm12", "%%ymm11",
             "%%ymm1", "%%ymm6", "%%ymm13", "%%ymm8")
      QZ_POLY
      "vmovdqa %%ymm12, 320(%%rdi)\n\t"
      "vmovdqa %%ymm13, 352(%%rdi)\n\t"
      "vmovdqa 256(%%rdi), %%ymm12\n\t"
      "vmovdqa 288(%%rdi), %%ymm13\n\t"
      QZ_QR2("%%ymm2", "%%ymm7", "%%ymm12", "%%ymm9",
             "%%ymm3", "%%ymm4", "%%ymm13", "%%ymm10")
      "decl %%eax\n\t"
      "jnz 1b\n\t"
      QZ_POLY
      QZ_POLY
      "vmovdqa %%ymm12, 256(%%rdi)\n\t"
      "vmovdqa %%ymm13, 288(%%rdi)\n\t"
      "vmovdqa %%ymm0, 0(%%rdi)\n\t"
      "vmovdqa %%ymm1, 32(%%rdi)\n\t"
      "vmovdqa %%ymm2, 64(%%rdi)\n\t"
      "vmovdqa %%ymm3, 96(%%rdi)\n\t"
      "vmovdqa %%ymm4, 128(%%rdi)\n\t"
      "vmovdqa %%ymm5, 160(%%rdi)\n\t"
      "vmovdqa %%ymm6, 192(%%rdi)\n\t"
      "vmovdqa %%ymm7, 224(%%rdi)\n\t"
      "vmovdqa %%ymm8, 384(%%rdi)\n\t"
      "vmovdqa %%ymm9, 416(%%rdi)\n\t"
      "vmovdqa %%ymm10, 448(%%rdi)\n\t"
      "vmovdqa %%ymm11, 480(%%rdi)\n\t"
      "movq %%r8, 576(%%rdi)\n\t"
      "movq %%r9, 584(%%rdi)\n\t"
      "movq %%r10, 592(%%rdi)\n\t"
      : "+S"(p), "+c"(nb)
      : "D"(st)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0",
        "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
}

// The keystream of blocks ctr .. ctr + 7 (lanes 0..3 of the low halves are
// blocks 0..3, the high halves 4..7) into ks, in counter order, while nb
// blocks at p are hashed.
QZ_TARGET void batch(Fused *st, const __m256i base[16], uint32_t ctr, uint8_t *ks,
                     const uint8_t *p, size_t nb) {
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) st->x[i] = base[i];
  const __m256i c12 =
      _mm256_add_epi32(_mm256_set1_epi32((int)ctr), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  st->x[12] = c12;
  rounds_and_hash(st, p, nb);
  __m256i x[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(st->x[i], i == 12 ? c12 : base[i]);
#pragma GCC unroll 4
  for (int q = 0; q < 4; q++) chacha_avx2_transpose4(x[4 * q], x[4 * q + 1], x[4 * q + 2], x[4 * q + 3]);
  __m256i *o = reinterpret_cast<__m256i *>(ks);
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    _mm256_store_si256(o + 2 * j, _mm256_permute2x128_si256(x[j], x[4 + j], 0x20));
    _mm256_store_si256(o + 2 * j + 1, _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20));
    _mm256_store_si256(o + 2 * (j + 4), _mm256_permute2x128_si256(x[j], x[4 + j], 0x31));
    _mm256_store_si256(o + 2 * (j + 4) + 1,
                       _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31));
  }
}

QZ_TARGET void xor_ks(uint8_t *out, const uint8_t *in, const uint8_t *ks, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i *>(ks + i));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i *>(out + i),
        _mm256_xor_si256(k, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i))));
  }
  for (; i < n; i++) out[i] = in[i] ^ ks[i];
}

// Scalar Poly1305 steps on st->h, the same arithmetic as the assembly.
[[gnu::always_inline]] inline void poly_block(Fused *st, const uint8_t b[16], uint64_t hibit) {
  uint64_t m0, m1;
  memcpy(&m0, b, 8);
  memcpy(&m1, b + 8, 8);
  const uint64_t r0 = st->r0, r1 = st->r1, s1 = st->s1;
  u128_t t = (u128_t)st->h[0] + m0;
  uint64_t h0 = (uint64_t)t;
  t = (u128_t)st->h[1] + m1 + (uint64_t)(t >> 64);
  uint64_t h1 = (uint64_t)t;
  const uint64_t h2 = st->h[2] + hibit + (uint64_t)(t >> 64);
  const u128_t d0 = (u128_t)h0 * r0 + (u128_t)h1 * s1;
  const u128_t d1 = (u128_t)h0 * r1 + (u128_t)h1 * r0 + (u128_t)(h2 * s1) + (uint64_t)(d0 >> 64);
  const uint64_t d2 = h2 * r0 + (uint64_t)(d1 >> 64);
  h0 = (uint64_t)d0;
  h1 = (uint64_t)d1;
  // d2 * 2^128 = (d2 & 3) * 2^128 + (d2 >> 2) * 2^130, the latter = 5 * (d2 >> 2).
  const uint64_t c = (d2 & ~(uint64_t)3) + (d2 >> 2);
  t = (u128_t)h0 + c;
  st->h[0] = (uint64_t)t;
  t = (u128_t)h1 + (uint64_t)(t >> 64);
  st->h[1] = (uint64_t)t;
  st->h[2] = (d2 & 3) + (uint64_t)(t >> 64);
}

// Whole blocks, then the last 1..15 bytes zero-padded (every block with
// 2^128, which is what the zero padding of the construction amounts to).
void poly_padded(Fused *st, const uint8_t *p, size_t n) {
  for (; n >= 16; n -= 16, p += 16) poly_block(st, p, 1);
  if (n > 0) {
    uint8_t b[16] = {};
    memcpy(b, p, n);
    poly_block(st, b, 1);
  }
}

void poly_key(Fused *st, uint64_t pad[2], const uint8_t ks[32]) {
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
void poly_finish(Fused *st, const uint64_t pad[2], uint64_t ad_len, uint64_t ct_len,
                 uint8_t tag[16]) {
  uint8_t lengths[16];
  memcpy(lengths, &ad_len, 8);
  memcpy(lengths + 8, &ct_len, 8);
  poly_block(st, lengths, 1);
  const uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
  u128_t t = (u128_t)h0 + 5;
  const uint64_t g0 = (uint64_t)t;
  t = (u128_t)h1 + (uint64_t)(t >> 64);
  const uint64_t g1 = (uint64_t)t;
  const uint64_t g2 = h2 + (uint64_t)(t >> 64);
  // g2 >= 4 exactly when h + 5 >= 2^130, i.e. h >= p.
  const uint64_t use_g = 0 - (g2 >> 2);
  const uint64_t f0 = (g0 & use_g) | (h0 & ~use_g), f1 = (g1 & use_g) | (h1 & ~use_g);
  t = (u128_t)f0 + pad[0];
  const uint64_t o0 = (uint64_t)t;
  const uint64_t o1 = f1 + pad[1] + (uint64_t)(t >> 64);
  memcpy(tag, &o0, 8);
  memcpy(tag + 8, &o1, 8);
}

struct Stack {
  Fused st;
  __m256i base[16];
  alignas(32) uint8_t ks[2][512];
  uint64_t pad[2];
};

// Sets up the state, computes the first batch (block 0 the Poly1305 key,
// blocks 1..7 the keystream of the first 448 bytes, in s->ks[0]) and hashes
// the additional data; returns the counter of the next batch.
QZ_TARGET uint32_t setup(Stack *s, const uint8_t key[32], uint32_t counter, const uint8_t nonce[12],
                         const uint8_t *ad, size_t ad_len) {
  static const uint8_t kRot[64] = {
      2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
      2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
      3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
      3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
  memcpy(s->st.rot16, kRot, 64);
  // The first batch hashes nothing, but its assembly loads these.
  s->st.h[0] = s->st.h[1] = s->st.h[2] = 0;
  s->st.r0 = s->st.r1 = s->st.s1 = 0;
  for (int i = 0; i < 4; i++) s->base[i] = _mm256_set1_epi32((int)kChaChaSigma[i]);
  for (int i = 0; i < 8; i++) s->base[4 + i] = _mm256_set1_epi32((int)chacha_load32(key + 4 * i));
  s->base[12] = _mm256_set1_epi32((int)counter);
  for (int i = 0; i < 3; i++) s->base[13 + i] = _mm256_set1_epi32((int)chacha_load32(nonce + 4 * i));
  batch(&s->st, s->base, counter, s->ks[0], nullptr, 0);
  poly_key(&s->st, s->pad, s->ks[0]);
  poly_padded(&s->st, ad, ad_len);
  return counter + 8;
}

QZ_TARGET void wipe(Stack *s) {
  ZIDUVUD_cleanse(s, sizeof(*s));
  _mm256_zeroall();
}

}  // namespace onepass
}  // namespace

using namespace onepass;

extern "C" {

QZ_TARGET void chacha20_poly1305_seal_avx2(uint8_t *out, const uint8_t *in, size_t in_len,
                                           const uint8_t *ad, size_t ad_len,
                                           chacha20_poly1305_seal_params *params) {
  Stack s;
  uint32_t ctr = setup(&s, params->key, params->counter, params->nonce, ad, ad_len);
  size_t pos = 0, len = in_len < 448 ? in_len : 448;
  const uint8_t *ks = s.ks[0] + 64;
  int cur = 0;
  while (true) {
    xor_ks(out + pos, in + pos, ks, len);
    if (pos + len == in_len) break;
    // Only the last piece can end off a block boundary.
    cur ^= 1;
    batch(&s.st, s.base, ctr, s.ks[cur], out + pos, len / 16);
    ctr += 8;
    ks = s.ks[cur];
    pos += len;
    len = in_len - pos < 512 ? in_len - pos : 512;
  }
  // The last piece, then the extra ciphertext right behind it (padding only
  // after both).
  const size_t whole = len & ~(size_t)15;
  poly_padded(&s.st, out + pos, whole);
  const size_t part = len - whole;
  const uint8_t *extra = params->extra_ct;
  size_t extra_len = params->extra_ct_len;
  const uint64_t total = (uint64_t)in_len + extra_len;
  if (part > 0 || extra_len > 0) {
    uint8_t b[16] = {};
    if (part > 0) memcpy(b, out + pos + whole, part);
    const size_t k = extra_len < 16 - part ? extra_len : 16 - part;
    if (k > 0) memcpy(b + part, extra, k);
    if (part + k > 0) poly_block(&s.st, b, 1);
    extra += k;
    extra_len -= k;
    poly_padded(&s.st, extra, extra_len);
    ZIDUVUD_cleanse(b, sizeof(b));
  }
  poly_finish(&s.st, s.pad, ad_len, total, params->key);
  wipe(&s);
}

QZ_TARGET void chacha20_poly1305_open_avx2(uint8_t *out, const uint8_t *in, size_t in_len,
                                           const uint8_t *ad, size_t ad_len,
                                           chacha20_poly1305_open_params *params) {
  Stack s;
  uint32_t ctr = setup(&s, params->key, params->counter, params->nonce, ad, ad_len);
  size_t pos = 0, len = in_len < 448 ? in_len : 448;
  const uint8_t *ks = s.ks[0] + 64;
  int cur = 0;
  // The ciphertext of a piece is hashed while the next batch is computed,
  // and decrypted after it.
  while (pos + len < in_len) {
    cur ^= 1;
    batch(&s.st, s.base, ctr, s.ks[cur], in + pos, len / 16);
    ctr += 8;
    xor_ks(out + pos, in + pos, ks, len);
    ks = s.ks[cur];
    pos += len;
    len = in_len - pos < 512 ? in_len - pos : 512;
  }
  poly_padded(&s.st, in + pos, len);
  xor_ks(out + pos, in + pos, ks, len);
  poly_finish(&s.st, s.pad, ad_len, in_len, params->key);
  wipe(&s);
}

}  // extern "C"
