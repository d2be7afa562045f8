// AES-GCM-SIV building blocks on AES-NI and PCLMULQDQ: POLYVAL with Horner's
// rule and with aggregated key powers (one reduction per group of blocks),
// the AES key schedules, the per-nonce key derivation, counter-mode
// encryption and decryption fused with POLYVAL. No branch or address depends
// on keys or data.
#include <immintrin.h>
#include <string.h>

#include "aead/gcm_siv_internal.h"
#include "core/clear_regs.h"

// AVX is in the list as well, so a CPU needs it besides AES-NI, PCLMULQDQ and SSE4.1 to run these
// functions.
#define QZ_TARGET __attribute__((target("aes,pclmul,sse4.1,avx")))

namespace {

QZ_TARGET inline __m128i ld(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
QZ_TARGET inline void st(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }

// Unreduced 256-bit product accumulator.
struct Acc {
  // lo and hi take the products of the low and high qwords. mid takes both cross products, which
  // weigh x^64 and are split between the other two at reduction.
  __m128i lo, mid, hi;
};

QZ_TARGET inline void acc_zero(Acc &a) {
  a.lo = _mm_setzero_si128();
  a.mid = _mm_setzero_si128();
  a.hi = _mm_setzero_si128();
}

// The selector picks the qwords: 0x00 low by low, 0x11 high by high, 0x01 and 0x10 the cross
// pairs. Sums are XORs without carries, so adding more products cannot overflow the accumulator.
QZ_TARGET inline void acc_mul(Acc &a, __m128i x, __m128i y) {
  a.lo = _mm_xor_si128(a.lo, _mm_clmulepi64_si128(x, y, 0x00));
  a.hi = _mm_xor_si128(a.hi, _mm_clmulepi64_si128(x, y, 0x11));
  a.mid = _mm_xor_si128(a.mid, _mm_clmulepi64_si128(x, y, 0x01));
  a.mid = _mm_xor_si128(a.mid, _mm_clmulepi64_si128(x, y, 0x10));
}

// x·y·x^-128 for the accumulated sum: two folds of the low half by the
// reduction constant, then the high half added.
QZ_TARGET inline __m128i acc_reduce(const Acc &a) {
  // The low qword of mid lands in the upper half of lo, and its high qword in the lower half of
  // hi.
  __m128i lo = _mm_xor_si128(a.lo, _mm_slli_si128(a.mid, 8));
  const __m128i hi = _mm_xor_si128(a.hi, _mm_srli_si128(a.mid, 8));
  const __m128i poly = _mm_set_epi64x((long long)0xC200000000000000ull, 1);
  // Selector 0x10 multiplies the low qword of lo by the 0xC2... qword of poly. The qword swap
  // below supplies the x^128 term of the polynomial, and its constant term cancels the low qword.
  // Each fold thus divides by x^64, and two give x^-128.
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  return _mm_xor_si128(lo, hi);
}

// One product with its own reduction. The result carries the x^-128 factor that POLYVAL's
// multiplication is defined with.
QZ_TARGET inline __m128i gfmul(__m128i x, __m128i y) {
  Acc a;
  acc_zero(a);
  acc_mul(a, x, y);
  return acc_reduce(a);
}

// Entry i holds H^(i+1), so entry 0 is H itself, and powers are taken with gfmul's product. The
// table must have room for 16n bytes.
QZ_TARGET void htable_init(uint8_t *table, const uint8_t h[16], int n) {
  const __m128i H = ld(h);
  __m128i p = H;
  st(table, p);
  for (int i = 1; i < n; i++) {
    p = gfmul(p, H);
    st(table + 16 * i, p);
  }
}

// T := (T ^ X1)·H^n ^ X2·H^(n-1) ^ ... ^ Xn·H for n = 1..8 blocks.
QZ_TARGET inline __m128i absorb_group(__m128i T, const uint8_t *table, const __m128i *x, int n) {
  Acc a;
  acc_zero(a);
  // The running state joins the first block alone, as that block gets the highest power. For n = 3
  // this is (T^x[0])·H^3 ^ x[1]·H^2 ^ x[2]·H, read from table offsets 32, 16 and 0.
  acc_mul(a, _mm_xor_si128(T, x[0]), ld(table + 16 * (n - 1)));
  for (int i = 1; i < n; i++) acc_mul(a, x[i], ld(table + 16 * (n - 1 - i)));
  return acc_reduce(a);
}

// ---- AES ------------------------------------------------------------------

QZ_TARGET inline __m128i expand_step(__m128i k, __m128i t) {
  // Three shift-and-XOR steps turn words w0..w3 into running XORs: w0, w0^w1, w0^w1^w2,
  // w0^w1^w2^w3. This is the chaining of the AES key schedule without a loop over words.
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  // t holds one word copied to all four lanes, so it reaches every word of the new round key.
  return _mm_xor_si128(k, t);
}

// Lane 3 of the assist result is the last key word rotated, substituted and XORed with rcon; 0xff
// copies it to all lanes. The instruction takes rcon as an immediate, so it must be a compile-time
// constant.
#define QZ_KS128(i, rcon)                                                                     \
  k = expand_step(k, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rcon), 0xff));          \
  rk[i] = k;

QZ_TARGET inline void ks128(const uint8_t *key, __m128i rk[11]) {
  __m128i k = ld(key);
  rk[0] = k;
  // The constants double in GF(2^8), so 0x80 is followed by 0x1b and then 0x36.
  QZ_KS128(1, 0x01) QZ_KS128(2, 0x02) QZ_KS128(3, 0x04) QZ_KS128(4, 0x08) QZ_KS128(5, 0x10)
  QZ_KS128(6, 0x20) QZ_KS128(7, 0x40) QZ_KS128(8, 0x80) QZ_KS128(9, 0x1b) QZ_KS128(10, 0x36)
}

// The two key halves take turns. The second step picks lane 2 with 0xaa, the substituted word
// without rotation or rcon. The test on i ends the schedule at rk[14]; without it the last use
// would write rk[15], past the array.
#define QZ_KS256(i, rcon)                                                                     \
  k1 = expand_step(k1, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k2, rcon), 0xff));       \
  rk[i] = k1;                                                                                 \
  if (i < 14) {                                                                               \
    k2 = expand_step(k2, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k1, 0), 0xaa));        \
    rk[i + 1] = k2;                                                                           \
  }

QZ_TARGET inline void ks256(const uint8_t *key, __m128i rk[15]) {
  __m128i k1 = ld(key), k2 = ld(key + 16);
  rk[0] = k1;
  rk[1] = k2;
  QZ_KS256(2, 0x01) QZ_KS256(4, 0x02) QZ_KS256(6, 0x04) QZ_KS256(8, 0x08) QZ_KS256(10, 0x10)
  QZ_KS256(12, 0x20) QZ_KS256(14, 0x40)
}

template <int Nr>
QZ_TARGET inline void load_ks(const uint8_t *ks, __m128i rk[Nr + 1]) {
#pragma GCC unroll 15
  for (int i = 0; i <= Nr; i++) rk[i] = ld(ks + 16 * i);
}

// Nr is 10 for AES-128 and 14 for AES-256. The last round has its own instruction because it
// leaves out MixColumns.
template <int Nr>
QZ_TARGET inline __m128i enc1(__m128i x, const __m128i *rk) {
  x = _mm_xor_si128(x, rk[0]);
#pragma GCC unroll 13
  for (int i = 1; i < Nr; i++) x = _mm_aesenc_si128(x, rk[i]);
  return _mm_aesenclast_si128(x, rk[Nr]);
}

template <int Nr, int W>
QZ_TARGET inline void encW(__m128i *x, const __m128i *rk) {
#pragma GCC unroll 8
  for (int j = 0; j < W; j++) x[j] = _mm_xor_si128(x[j], rk[0]);
#pragma GCC unroll 13
  // All W blocks pass through a round before the next one starts. They do not depend on each
  // other, so the CPU can overlap the AES instructions.
  for (int i = 1; i < Nr; i++) {
#pragma GCC unroll 8
    for (int j = 0; j < W; j++) x[j] = _mm_aesenc_si128(x[j], rk[i]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < W; j++) x[j] = _mm_aesenclast_si128(x[j], rk[Nr]);
}

// The initial counter block is the tag with the top bit of byte 15 set; the low 32 bits serve as
// the counter.
QZ_TARGET inline __m128i counter_from_tag(const uint8_t tag[16]) {
  return _mm_or_si128(ld(tag), _mm_set_epi32((int)0x80000000, 0, 0, 0));
}

template <int Nr>
__attribute__((noinline)) QZ_TARGET void kdf(const uint8_t nonce[16], uint8_t *out, const uint8_t *ks) {
  // The standard takes 8 bytes from each block: four blocks give a 16-byte authentication key and
  // a 16-byte encryption key, six give 16 and 32. The blocks are stored whole, so picking those
  // halves is left to the caller.
  constexpr int kBlocks = Nr == 10 ? 4 : 6;
  __m128i rk[Nr + 1];
  load_ks<Nr>(ks, rk);
  // The shift moves nonce bytes 0..11 to positions 4..15 and leaves a zero counter word below
  // them. Bytes 12..15 drop out, but the load still needs 16 readable bytes.
  const __m128i base = _mm_slli_si128(ld(nonce), 4);
  __m128i x[kBlocks];
#pragma GCC unroll 6
  for (int j = 0; j < kBlocks; j++) x[j] = _mm_add_epi32(base, _mm_set_epi32(0, 0, 0, j));
  encW<Nr, kBlocks>(x, rk);
#pragma GCC unroll 6
  for (int j = 0; j < kBlocks; j++) st(out + 16 * j, x[j]);
}

template <int Nr, int W>
__attribute__((noinline)) QZ_TARGET void enc_msg(const uint8_t *in, uint8_t *out, const uint8_t tag[16], const uint8_t *ks,
                       size_t len) {
  __m128i rk[Nr + 1];
  load_ks<Nr>(ks, rk);
  __m128i ctr = counter_from_tag(tag);
  // Whole blocks only: with len = 40, two blocks are processed and the last 8 bytes are left to
  // the caller.
  size_t blocks = len / 16;
  while (blocks >= W) {
    __m128i x[W];
#pragma GCC unroll 8
    // The 32-bit additions wrap inside the low word, as the mode requires. Starting at 0xFFFFFFFE,
    // four blocks use 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, and the upper 96 bits stay fixed.
    for (int j = 0; j < W; j++) x[j] = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, j));
    ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, W));
    encW<Nr, W>(x, rk);
#pragma GCC unroll 8
    // Each input block is loaded before the same offset of out is written, so in and out may be
    // the same buffer.
    for (int j = 0; j < W; j++) st(out + 16 * j, _mm_xor_si128(x[j], ld(in + 16 * j)));
    in += 16 * W;
    out += 16 * W;
    blocks -= W;
  }
  // At most W - 1 blocks are left here, and they continue from the same counter.
  while (blocks > 0) {
    const __m128i k = enc1<Nr>(ctr, rk);
    ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 1));
    st(out, _mm_xor_si128(k, ld(in)));
    in += 16;
    out += 16;
    blocks--;
  }
}

template <int Nr>
__attribute__((noinline)) QZ_TARGET void dec(const uint8_t *in, uint8_t *out, uint8_t *scratch, const uint8_t *htable,
                   const uint8_t *ks, size_t len) {
  __m128i rk[Nr + 1];
  load_ks<Nr>(ks, rk);
  // scratch carries the POLYVAL state in bytes 0..15 and the tag that starts the counter in bytes
  // 16..31.
  __m128i T = ld(scratch);
  __m128i ctr = counter_from_tag(scratch + 16);
  size_t blocks = len / 16;
  // Groups have six blocks because htable holds just the powers H to H^6.
  while (blocks >= 6) {
    __m128i x[6];
#pragma GCC unroll 6
    for (int j = 0; j < 6; j++) x[j] = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, j));
    ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 6));
    encW<Nr, 6>(x, rk);
#pragma GCC unroll 6
    for (int j = 0; j < 6; j++) {
      // POLYVAL runs over the plaintext, so a block can be hashed only after it is decrypted. x[j]
      // keeps the plaintext for absorb_group, which saves reading out again.
      x[j] = _mm_xor_si128(x[j], ld(in + 16 * j));
      st(out + 16 * j, x[j]);
    }
    T = absorb_group(T, htable, x, 6);
    in += 96;
    out += 96;
    blocks -= 6;
  }
  // Entry 0 of the table is H, which is all the single-block steps need.
  const __m128i H = ld(htable);
  while (blocks > 0) {
    const __m128i p = _mm_xor_si128(enc1<Nr>(ctr, rk), ld(in));
    ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 1));
    st(out, p);
    T = gfmul(_mm_xor_si128(T, p), H);
    in += 16;
    out += 16;
    blocks--;
  }
  // Hands back the updated state. No tag is compared here, and out already holds plaintext by now,
  // so the comparison falls to the caller.
  st(scratch, T);
}

template <int Nr>
__attribute__((noinline)) QZ_TARGET void ecb_block(const uint8_t in[16], uint8_t out[16], const uint8_t *ks) {
  __m128i rk[Nr + 1];
  load_ks<Nr>(ks, rk);
  st(out, enc1<Nr>(ld(in), rk));
}

// The key schedules into the record, and with one block encrypted.
template <int Nr>
__attribute__((noinline)) QZ_TARGET void ks_store(const uint8_t *key, uint8_t *out_ks) {
  __m128i rk[Nr + 1];
  if constexpr (Nr == 10) ks128(key, rk);
  else ks256(key, rk);
  // AES-128 fills 11 round keys, 176 bytes, and leaves the rest of a 240-byte record untouched.
  for (int i = 0; i <= Nr; i++) st(out_ks + 16 * i, rk[i]);
}
template <int Nr>
__attribute__((noinline)) QZ_TARGET void ks_enc(const uint8_t *in, uint8_t *out, uint8_t *out_ks,
                                                const uint8_t *key) {
  __m128i rk[Nr + 1];
  if constexpr (Nr == 10) ks128(key, rk);
  else ks256(key, rk);
  for (int i = 0; i <= Nr; i++) st(out_ks + 16 * i, rk[i]);
  // Encrypts with the round keys still held locally, so the schedule just stored is not loaded
  // again.
  st(out, enc1<Nr>(ld(in), rk));
}
// Overwrites the stack a kernel's frame used and clears the vector
// registers: the kernels copy a schedule's round keys into local arrays
// and spill them, and the message-encryption key is the message's secret
// (GcmStack.RoundKeysLeaveNoCopyOnTheStack). Called right after the kernel
// from the same caller, this frame lies over the kernel's, which stay under
// 320 bytes (the largest, the AES-256 key schedules, 248 and its saved
// registers).
__attribute__((noinline)) void wipe_after() {
  // The kernels are noinline so that their arrays sit in a frame of their own, below the caller's.
  // Inlined, those arrays would belong to the caller's frame, which this area does not cover.
  alignas(16) uint8_t area[512];
  memset(area, 0, sizeof(area));
  // Tells the compiler that the area is read, so it cannot drop the memset as a dead store.
  __asm__ __volatile__("" : : "r"(area) : "memory");
  quzlc::clear_vector_regs();
}
}  // namespace

extern "C" {

QZ_TARGET void aesgcmsiv_htable_init(uint8_t out_htable[16 * 8], const uint8_t h[16]) {
  htable_init(out_htable, h, 8);
}

// Six powers match the group size of the decryption kernels; the eight-entry table serves
// aesgcmsiv_htable_polyval.
QZ_TARGET void aesgcmsiv_htable6_init(uint8_t out_htable[16 * 6], const uint8_t h[16]) {
  htable_init(out_htable, h, 6);
}

// Needs no table but pays one reduction per block. The state is read and written back, so a
// message can be hashed over several calls; zero blocks leave it unchanged.
QZ_TARGET void aesgcmsiv_polyval_horner(uint8_t in_out_poly[16], const uint8_t h[16],
                                        const uint8_t *in, size_t in_blocks) {
  const __m128i H = ld(h);
  __m128i T = ld(in_out_poly);
  for (size_t i = 0; i < in_blocks; i++) T = gfmul(_mm_xor_si128(T, ld(in + 16 * i)), H);
  st(in_out_poly, T);
}

QZ_TARGET void aesgcmsiv_htable_polyval(const uint8_t htable[16 * 8], const uint8_t *in,
                                        size_t in_len, uint8_t in_out_poly[16]) {
  size_t blocks = in_len / 16;
  if (blocks == 0) return;
  __m128i T = ld(in_out_poly);
  // The odd group goes first, so the loop below sees only full groups: 19 blocks are taken as 3, 8
  // and 8. The result equals Horner's, since a group of n multiplies the earlier state by H^n.
  const int first = (int)(blocks % 8);
  __m128i x[8];
  if (first > 0) {
    for (int j = 0; j < first; j++) x[j] = ld(in + 16 * j);
    T = absorb_group(T, htable, x, first);
    in += 16 * first;
    blocks -= (size_t)first;
  }
  while (blocks > 0) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) x[j] = ld(in + 16 * j);
    T = absorb_group(T, htable, x, 8);
    in += 128;
    blocks -= 8;
  }
  st(in_out_poly, T);
}

QZ_TARGET void aes128gcmsiv_aes_ks(const uint8_t key[16], uint8_t out_ks[16 * 15]) {
  ks_store<10>(key, out_ks);
  // The wipe must directly follow the kernel from this same function, so that both frames start at
  // the same stack depth. The other wrappers keep this order too.
  wipe_after();
}

QZ_TARGET void aes256gcmsiv_aes_ks(const uint8_t key[32], uint8_t out_ks[16 * 15]) {
  ks_store<14>(key, out_ks);
  wipe_after();
}

QZ_TARGET void aes128gcmsiv_aes_ks_enc_x1(const uint8_t in[16], uint8_t out[16],
                                          uint8_t out_ks[16 * 15], const uint8_t key[16]) {
  ks_enc<10>(in, out, out_ks, key);
  wipe_after();
}

QZ_TARGET void aes256gcmsiv_aes_ks_enc_x1(const uint8_t in[16], uint8_t out[16],
                                          uint8_t out_ks[16 * 15], const uint8_t key[32]) {
  ks_enc<14>(in, out, out_ks, key);
  wipe_after();
}

QZ_TARGET void aes128gcmsiv_kdf(const uint8_t nonce[16], uint8_t out[16 * 4],
                                const uint8_t ks[16 * 15]) {
  kdf<10>(nonce, out, ks);
  wipe_after();
}

QZ_TARGET void aes256gcmsiv_kdf(const uint8_t nonce[16], uint8_t out[16 * 6],
                                const uint8_t ks[16 * 15]) {
  kdf<14>(nonce, out, ks);
  wipe_after();
}

// The x4 and x8 forms give the same output and differ in how many blocks are in flight at once.
QZ_TARGET void aes128gcmsiv_enc_msg_x4(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                       const uint8_t ks[16 * 15], size_t in_len) {
  enc_msg<10, 4>(in, out, tag, ks, in_len);
  wipe_after();
}
QZ_TARGET void aes128gcmsiv_enc_msg_x8(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                       const uint8_t ks[16 * 15], size_t in_len) {
  enc_msg<10, 8>(in, out, tag, ks, in_len);
  wipe_after();
}
QZ_TARGET void aes256gcmsiv_enc_msg_x4(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                       const uint8_t ks[16 * 15], size_t in_len) {
  enc_msg<14, 4>(in, out, tag, ks, in_len);
  wipe_after();
}
QZ_TARGET void aes256gcmsiv_enc_msg_x8(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                       const uint8_t ks[16 * 15], size_t in_len) {
  enc_msg<14, 8>(in, out, tag, ks, in_len);
  wipe_after();
}

// Of the 128 bytes declared for tag_and_scratch, the kernel uses the first 32: it replaces the
// state and only reads the tag.
QZ_TARGET void aes128gcmsiv_dec(const uint8_t *in, uint8_t *out, uint8_t tag_and_scratch[16 * 8],
                                const uint8_t htable[16 * 6], const uint8_t ks[16 * 15],
                                size_t in_len) {
  dec<10>(in, out, tag_and_scratch, htable, ks, in_len);
  wipe_after();
}
QZ_TARGET void aes256gcmsiv_dec(const uint8_t *in, uint8_t *out, uint8_t tag_and_scratch[16 * 8],
                                const uint8_t htable[16 * 6], const uint8_t ks[16 * 15],
                                size_t in_len) {
  dec<14>(in, out, tag_and_scratch, htable, ks, in_len);
  wipe_after();
}

// The input is loaded before the output is stored, so both may point to the same block.
QZ_TARGET void aes128gcmsiv_ecb_enc_block(const uint8_t in[16], uint8_t out[16],
                                          const uint8_t ks[16 * 15]) {
  ecb_block<10>(in, out, ks);
  wipe_after();
}
QZ_TARGET void aes256gcmsiv_ecb_enc_block(const uint8_t in[16], uint8_t out[16],
                                          const uint8_t ks[16 * 15]) {
  ecb_block<14>(in, out, ks);
  wipe_after();
}

}  // extern "C"
