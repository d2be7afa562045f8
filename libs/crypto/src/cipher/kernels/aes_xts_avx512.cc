// XTS-AES-256 (IEEE 1619) on 512-bit registers with VAES: four blocks per
// register, sixteen per pass, the same arguments and output as
// aes_hw_xts_encrypt/decrypt. The data key's fifteen round keys are copied
// to an aligned stack area (one broadcast load per round and register) and
// wiped before return, and so is the frame (register spills); 14 rounds always run (the glue passes only AES-256
// records). Tweaks are 128-bit little-endian numbers modulo x^128 + x^7 +
// x^2 + x + 1: T * x^k for k below 57 is both halves shifted left by k, the
// low half's top k bits moved into the high half and the high half's top k
// bits, carry-less times 0x87, added into the low half; one such step per
// register makes four tweaks at once. A last partial block is handled by
// ciphertext stealing; partial registers are loaded and stored under byte
// masks, so nothing outside the buffers is touched. Branches and addresses
// depend only on the length.
// GCC 12 takes the deliberately undefined pass-through operand inside the
// unmasked AVX-512 intrinsics for an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#include <string.h>

#include "cipher/internal.h"

#define XTS512_TARGET_TEXT "avx512f,avx512dq,avx512bw,avx512vl,vaes,vpclmulqdq,avx512vbmi2"
#define XTS512_TARGET __attribute__((target(XTS512_TARGET_TEXT)))
#define XTS512_FN static inline __attribute__((always_inline, target(XTS512_TARGET_TEXT)))

namespace quzlc::avx512_xts {
namespace {

constexpr int kRounds = 14;

XTS512_FN __m512i bcast(const uint8_t *p) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// v * x^k per 64-bit element, k given per element (both halves of a lane
// alike), 0 <= k <= 56.
XTS512_FN __m512i mul_xk(__m512i v, __m512i k) {
  const __m512i shl = _mm512_sllv_epi64(v, k);
  const __m512i car = _mm512_srlv_epi64(v, _mm512_sub_epi64(_mm512_set1_epi64(64), k));
  const __m512i p = _mm512_set1_epi64(0x87);
  return _mm512_ternarylogic_epi64(shl, _mm512_bslli_epi128(car, 8), _mm512_clmulepi64_epi128(car, p, 0x01),
                                   0x96);
}

XTS512_FN __m512i lane_counts(int first) {
  return _mm512_setr_epi64(first, first, first + 1, first + 1, first + 2, first + 2, first + 3, first + 3);
}

// Lane j (0..15) of the four tweak registers.
XTS512_FN __m128i tweak_at(const __m512i t[4], unsigned j) {
  const __m512i r = j < 4 ? t[0] : j < 8 ? t[1] : j < 12 ? t[2] : t[3];
  const long long l = 2 * (long long)(j & 3);
  const __m512i idx = _mm512_add_epi64(_mm512_set1_epi64(l), _mm512_setr_epi64(0, 1, 0, 1, 0, 1, 0, 1));
  return _mm512_castsi512_si128(_mm512_permutexvar_epi64(idx, r));
}

template <bool Enc, int V>
XTS512_FN void rounds(__m512i b[V], const uint8_t *rks) {
  const __m512i k0 = bcast(rks);
#pragma GCC unroll 4
  for (int v = 0; v < V; v++) b[v] = _mm512_xor_si512(b[v], k0);
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; r++) {
    const __m512i kr = bcast(rks + 16 * r);
#pragma GCC unroll 4
    for (int v = 0; v < V; v++) b[v] = Enc ? _mm512_aesenc_epi128(b[v], kr) : _mm512_aesdec_epi128(b[v], kr);
  }
  const __m512i kl = bcast(rks + 16 * kRounds);
#pragma GCC unroll 4
  for (int v = 0; v < V; v++) b[v] = Enc ? _mm512_aesenclast_epi128(b[v], kl) : _mm512_aesdeclast_epi128(b[v], kl);
}

// One block with tweak t.
template <bool Enc>
XTS512_FN __m128i one(__m128i in, __m128i t, const uint8_t *rks) {
  __m512i b[1] = {_mm512_zextsi128_si512(_mm_xor_si128(in, t))};
  rounds<Enc, 1>(b, rks);
  return _mm_xor_si128(_mm512_castsi512_si128(b[0]), t);
}

template <bool Enc>
XTS512_FN void xts(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key1, const AES_KEY *key2,
                   const uint8_t iv[16]) {
  if (len < 16) return;
  alignas(64) uint8_t rks[16 * (kRounds + 1)];
  memcpy(rks, key1->round_keys, sizeof(rks));
  __m128i t0;
  {
    __m512i b[1] = {_mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i *>(iv)))};
    const uint8_t *k2 = reinterpret_cast<const uint8_t *>(key2->round_keys);
    const __m512i k0 = bcast(k2);
    b[0] = _mm512_xor_si512(b[0], k0);
#pragma GCC unroll 14
    for (int r = 1; r < kRounds; r++) b[0] = _mm512_aesenc_epi128(b[0], bcast(k2 + 16 * r));
    b[0] = _mm512_aesenclast_epi128(b[0], bcast(k2 + 16 * kRounds));
    t0 = _mm512_castsi512_si128(b[0]);
  }
  const size_t tail = len % 16;
  size_t blocks = len / 16;
  // Decryption holds the last whole block back when stealing.
  if (!Enc && tail) blocks--;
  // Tweaks of the next sixteen blocks, four per register.
  __m512i t[4];
  const __m512i base = _mm512_broadcast_i32x4(t0);
#pragma GCC unroll 4
  for (int v = 0; v < 4; v++) t[v] = mul_xk(base, lane_counts(4 * v));
  const __m512i x16 = _mm512_set1_epi64(16);
  while (blocks >= 16) {
    __m512i b[4];
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) b[v] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * v), t[v]);
    rounds<Enc, 4>(b, rks);
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) {
      _mm512_storeu_si512(out + 64 * v, _mm512_xor_si512(b[v], t[v]));
      t[v] = mul_xk(t[v], x16);
    }
    in += 256;
    out += 256;
    blocks -= 16;
  }
  if (blocks > 0) {
    // 1..15 whole blocks, the last register under a byte mask.
    const unsigned regs = (unsigned)(blocks + 3) / 4;
    const size_t last_bytes = 16 * blocks - 64 * (regs - 1);
    const __mmask64 m = last_bytes == 64 ? ~0ull : (1ull << last_bytes) - 1;
    __m512i b[4];
#pragma GCC unroll 4
    for (unsigned v = 0; v < 4; v++) {
      const __mmask64 mv = v + 1 < regs ? ~0ull : v + 1 == regs ? m : 0;
      b[v] = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mv, in + 64 * v), t[v]);
    }
    if (regs == 1) rounds<Enc, 1>(b, rks);
    else if (regs == 2) rounds<Enc, 2>(b, rks);
    else if (regs == 3) rounds<Enc, 3>(b, rks);
    else rounds<Enc, 4>(b, rks);
#pragma GCC unroll 4
    for (unsigned v = 0; v < 4; v++) {
      const __mmask64 mv = v + 1 < regs ? ~0ull : v + 1 == regs ? m : 0;
      _mm512_mask_storeu_epi8(out + 64 * v, mv, _mm512_xor_si512(b[v], t[v]));
    }
    in += 16 * blocks;
    out += 16 * blocks;
  }
  if (tail) {
    const __mmask16 tm = (__mmask16)((1u << tail) - 1);
    // The tweak after the last one used, and for decryption the one after it.
    const __m128i tn = tweak_at(t, (unsigned)blocks);
    if (Enc) {
      // out - 16 holds the last ciphertext block CC; its first bytes become
      // the output's tail, the plaintext tail takes their place.
      const __m128i cc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out - 16));
      const __m128i pt = _mm_maskz_loadu_epi8(tm, in);
      _mm_mask_storeu_epi8(out, tm, cc);
      const __m128i pp = _mm_mask_mov_epi8(cc, tm, pt);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out - 16), one<true>(pp, tn, rks));
    } else {
      const __m128i tn1 = blocks + 1 < 16 ? tweak_at(t, (unsigned)blocks + 1)
                                          : _mm512_castsi512_si128(mul_xk(t[0], _mm512_set1_epi64(16)));
      // The held-back block with the later tweak, then the merged block
      // with its own.
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
      const __m128i ct = _mm_maskz_loadu_epi8(tm, in + 16);
      const __m128i pp = one<false>(c, tn1, rks);
      _mm_mask_storeu_epi8(out + 16, tm, pp);
      const __m128i cc = _mm_mask_mov_epi8(pp, tm, ct);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out), one<false>(cc, tn, rks));
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < 4; v++) t[v] = _mm512_setzero_si512();
  __asm__ __volatile__("" : : "v"(t[0]) : "memory");
  ZIDUVUD_cleanse(rks, sizeof(rks));
}

// The kernel in a frame of its own, below the caller's, for the wipe.
template <bool Enc>
__attribute__((noinline)) XTS512_TARGET void xts_call(const uint8_t *in, uint8_t *out, size_t len,
                                                      const AES_KEY *key1, const AES_KEY *key2,
                                                      const uint8_t iv[16]) {
  xts<Enc>(in, out, len, key1, key2, iv);
}

// Overwrites the stack the kernel's frame used (GCC spills broadcast round
// keys there under register pressure): called right after it from the same
// caller, its frame lies over the kernel's.
// Its frame is under 600 bytes.
__attribute__((noinline)) void wipe_frame() {
  alignas(64) uint8_t area[1024];
  memset(area, 0, sizeof(area));
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace
}  // namespace quzlc::avx512_xts

extern "C" {

XTS512_TARGET void aes_hw_xts_encrypt_avx512(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key1,
                                             const AES_KEY *key2, const uint8_t iv[16]) {
  quzlc::avx512_xts::xts_call<true>(in, out, len, key1, key2, iv);
  quzlc::avx512_xts::wipe_frame();
  _mm256_zeroupper();
}

XTS512_TARGET void aes_hw_xts_decrypt_avx512(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key1,
                                             const AES_KEY *key2, const uint8_t iv[16]) {
  quzlc::avx512_xts::xts_call<false>(in, out, len, key1, key2, iv);
  quzlc::avx512_xts::wipe_frame();
  _mm256_zeroupper();
}

}  // extern "C"
