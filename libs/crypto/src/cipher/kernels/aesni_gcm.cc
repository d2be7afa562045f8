// Fused AES-GCM bulk: counter mode six blocks at a time with the GHASH of six
// ciphertext blocks done in the same pass (S := (S ^ C0) H^6 ^ C1 H^5 ^ ...
// ^ C5 H, one reduction per batch). Decryption hashes the batch it decrypts;
// encryption hashes the batch it wrote one pass earlier. Only whole 96-byte
// batches are processed; the caller finishes the rest.
#include <immintrin.h>

#include "cipher/kernels/aesni_inl.h"
#include "cipher/kernels/ghash_inl.h"

#define FUSED_TARGET __attribute__((target("aes,pclmul,avx,movbe")))
#define FUSED_FN static inline __attribute__((always_inline, target("aes,pclmul,avx,movbe")))

using quzlc::ghash::Acc;
using quzlc::ghash::finish;
using quzlc::ghash::karatsuba;
using quzlc::ghash::reduce_cp;

namespace {

// H^1..H^6 and their folds from the AVX table (entries 0, 1, 3, 4, 6, 7 and
// 2, 5, 8).
struct Powers {
  __m128i h1, h2, h3, h4, h5, h6, f12, f34, f56;
};

FUSED_FN Powers load_powers(const u128 *t) {
  Powers p;
  p.h1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[0]));
  p.h2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[1]));
  p.f12 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[2]));
  p.h3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[3]));
  p.h4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[4]));
  p.f34 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[5]));
  p.h5 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[6]));
  p.h6 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[7]));
  p.f56 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&t[8]));
  return p;
}

FUSED_FN __m128i bswap(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

template <int NR, bool Enc>
FUSED_FN size_t fused(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                      uint8_t ivec[16], const u128 *Htable, uint8_t Xi[16]) {
  if (len < (Enc ? 288u : 96u)) return 0;
  const size_t batches = len / 96;
  // Round keys are read from the key record as memory operands of the round
  // instructions rather than copied to the stack.
  const uint8_t *rkp = reinterpret_cast<const uint8_t *>(key->round_keys);
  auto rk = [rkp](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(rkp + 16 * r)); };
  const Powers p = load_powers(Htable);
  __m128i x = bswap(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)));
  __m128i ctr = bswap(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ivec)));
  const __m128i one = _mm_setr_epi32(1, 0, 0, 0);

  // Ciphertext of the batch to hash, in register form.
  __m128i c[6];
  size_t todo = batches;
  if (Enc) {
    // First batch: counter mode only.
    __m128i b[6];
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) {
      b[i] = _mm_xor_si128(bswap(ctr), rk(0));
      ctr = _mm_add_epi32(ctr, one);
    }
#pragma GCC unroll 16
    for (int r = 1; r < NR; r++)
      #pragma GCC unroll 16
      for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(r));
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) {
      const __m128i o = _mm_aesenclast_si128(
          b[i], _mm_xor_si128(rk(NR), _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i))));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), o);
      c[i] = bswap(o);
    }
    in += 96;
    out += 96;
    todo--;
  }
  while (todo > 0) {
    // The input is loaded before the rounds: loads issued long after the
    // previous batch's stores do not stall on them when input and output
    // addresses happen to alias modulo 4 KiB.
    __m128i d[6];
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) {
      d[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
      if (!Enc) c[i] = bswap(d[i]);
    }
    __m128i b[6];
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) {
      b[i] = _mm_xor_si128(bswap(ctr), rk(0));
      ctr = _mm_add_epi32(ctr, one);
    }
    // AES rounds with the six GHASH products spread between them.
    Acc a;
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(1));
    karatsuba<0x10>(a, _mm_xor_si128(x, c[0]), p.h6, p.f56, true);
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(2));
    karatsuba<0x00>(a, c[1], p.h5, p.f56, false);
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(3));
    karatsuba<0x10>(a, c[2], p.h4, p.f34, false);
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(4));
    karatsuba<0x00>(a, c[3], p.h3, p.f34, false);
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(5));
    karatsuba<0x10>(a, c[4], p.h2, p.f12, false);
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(6));
    karatsuba<0x00>(a, c[5], p.h1, p.f12, false);
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(7));
    finish(a);
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(8));
    x = reduce_cp(a.hi, a.lo);
#pragma GCC unroll 16
    for (int r = 9; r < NR; r++)
      #pragma GCC unroll 16
      for (int i = 0; i < 6; i++) b[i] = _mm_aesenc_si128(b[i], rk(r));
    #pragma GCC unroll 16
    for (int i = 0; i < 6; i++) {
      const __m128i o = _mm_aesenclast_si128(b[i], _mm_xor_si128(rk(NR), d[i]));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), o);
      if (Enc) c[i] = bswap(o);
    }
    in += 96;
    out += 96;
    todo--;
  }
  if (Enc) {
    // Hash the last batch written.
    Acc a;
    karatsuba<0x10>(a, _mm_xor_si128(x, c[0]), p.h6, p.f56, true);
    karatsuba<0x00>(a, c[1], p.h5, p.f56, false);
    karatsuba<0x10>(a, c[2], p.h4, p.f34, false);
    karatsuba<0x00>(a, c[3], p.h3, p.f34, false);
    karatsuba<0x10>(a, c[4], p.h2, p.f12, false);
    karatsuba<0x00>(a, c[5], p.h1, p.f12, false);
    finish(a);
    x = reduce_cp(a.hi, a.lo);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), bswap(x));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(ivec), bswap(ctr));
  return batches * 96;
}

template <bool Enc>
FUSED_FN size_t fused_any(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                          uint8_t ivec[16], const u128 *Htable, uint8_t Xi[16]) {
  // The key record's round field: 9, 11 or 13.
  if (key->rounds < 11) return fused<10, Enc>(in, out, len, key, ivec, Htable, Xi);
  if (key->rounds == 11) return fused<12, Enc>(in, out, len, key, ivec, Htable, Xi);
  return fused<14, Enc>(in, out, len, key, ivec, Htable, Xi);
}

}  // namespace

extern "C" {

FUSED_TARGET size_t aesni_gcm_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                      const AES_KEY *key, uint8_t ivec[16],
                                      const u128 Htable[16], uint8_t Xi[16]) {
  return fused_any<true>(in, out, len, key, ivec, Htable, Xi);
}

FUSED_TARGET size_t aesni_gcm_decrypt(const uint8_t *in, uint8_t *out, size_t len,
                                      const AES_KEY *key, uint8_t ivec[16],
                                      const u128 Htable[16], uint8_t Xi[16]) {
  return fused_any<false>(in, out, len, key, ivec, Htable, Xi);
}

}  // extern "C"
