// Fused AES-GCM bulk: counter mode in batches of six blocks, two batches per
// pass while two remain (twelve AES blocks in flight cover the latency of the
// round instruction), with the GHASH of the ciphertext done in the same pass,
// six blocks per reduction (S := (S ^ C0) H^6 ^ C1 H^5 ^ ... ^ C5 H).
// Decryption hashes the blocks it decrypts; encryption hashes the blocks the
// previous pass wrote. Only whole 96-byte batches are processed; the caller
// finishes the rest.
#include <immintrin.h>

#include "cipher/kernels/aesni_inl.h"
#include "cipher/kernels/ghash_inl.h"

#define FUSED_TARGET __attribute__((target("aes,pclmul,avx,movbe")))
#define FUSED_FN static inline __attribute__((always_inline, target("aes,pclmul,avx,movbe")))

using quzlc::ghash::Acc;
using quzlc::ghash::finish_schoolbook;
using quzlc::ghash::schoolbook;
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

// Loads a ciphertext block in register form.
FUSED_FN __m128i load_reg(const uint8_t *p) {
  return bswap(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// One pass: NB counter blocks (6 or 12) through the AES rounds, with the
// GHASH of NH ciphertext blocks (0, 6 or 12, read from hsrc when needed)
// spread between the rounds, six per reduction. Writes NB output blocks.
template <int NR, int NB, int NH>
FUSED_FN void pass(const uint8_t *in, uint8_t *out, const uint8_t *rkp, const __m128i *pw,
                   __m128i &ctr, __m128i &x, const uint8_t *hsrc) {
  // Round keys are read from the key record as memory operands of the round
  // instructions rather than copied to the stack.
  auto rk = [rkp](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(rkp + 16 * r)); };
  const __m128i one = _mm_setr_epi32(1, 0, 0, 0);
  __m128i b[NB];
#pragma GCC unroll 16
  for (int i = 0; i < NB; i++) {
    b[i] = _mm_xor_si128(bswap(ctr), rk(0));
    ctr = _mm_add_epi32(ctr, one);
  }
  constexpr int kPer = (NH + NR - 2) / (NR - 1);  // products per round
  Acc a;
  int k = 0;
#pragma GCC unroll 16
  for (int r = 1; r < NR; r++) {
#pragma GCC unroll 16
    for (int i = 0; i < NB; i++) b[i] = _mm_aesenc_si128(b[i], rk(r));
#pragma GCC unroll 4
    for (int q = 0; q < kPer; q++) {
      if (k < NH) {
        const int j = k % 6;
        const __m128i c = load_reg(hsrc + 16 * k);
        schoolbook(a, j == 0 ? _mm_xor_si128(x, c) : c, pw[5 - j], j == 0);
        if (j == 5) {
          finish_schoolbook(a);
          x = reduce_cp(a.hi, a.lo);
        }
        k++;
      }
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < NB; i++) {
    const __m128i o = _mm_aesenclast_si128(
        b[i], _mm_xor_si128(rk(NR), _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i))));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), o);
  }
}

// GHASH of NH register-form blocks, six per reduction.
template <int NH>
FUSED_FN void hash_only(const __m128i *pw, __m128i &x, const uint8_t *hsrc) {
  Acc a;
#pragma GCC unroll 16
  for (int k = 0; k < NH; k++) {
    const int j = k % 6;
    const __m128i c = load_reg(hsrc + 16 * k);
    schoolbook(a, j == 0 ? _mm_xor_si128(x, c) : c, pw[5 - j], j == 0);
    if (j == 5) {
      finish_schoolbook(a);
      x = reduce_cp(a.hi, a.lo);
    }
  }
}

template <int NR, bool Enc>
FUSED_FN size_t fused(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                      uint8_t ivec[16], const u128 *Htable, uint8_t Xi[16]) {
  if (len < (Enc ? 288u : 96u)) return 0;
  const size_t batches = len / 96;
  const uint8_t *rkp = reinterpret_cast<const uint8_t *>(key->round_keys);
  const Powers p = load_powers(Htable);
  const __m128i pw[6] = {p.h1, p.h2, p.h3, p.h4, p.h5, p.h6};
  __m128i x = bswap(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)));
  __m128i ctr = bswap(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ivec)));
  size_t todo = batches;
  if (Enc) {
    // Each pass hashes the ciphertext the previous pass wrote, read back from
    // the output.
    const uint8_t *prev = out;
    int nprev = 0;
    while (todo > 0) {
      const bool two = todo >= 2;
      if (two) {
        if (nprev == 0) pass<NR, 12, 0>(in, out, rkp, pw, ctr, x, prev);
        else if (nprev == 6) pass<NR, 12, 6>(in, out, rkp, pw, ctr, x, prev);
        else pass<NR, 12, 12>(in, out, rkp, pw, ctr, x, prev);
      } else {
        if (nprev == 0) pass<NR, 6, 0>(in, out, rkp, pw, ctr, x, prev);
        else if (nprev == 6) pass<NR, 6, 6>(in, out, rkp, pw, ctr, x, prev);
        else pass<NR, 6, 12>(in, out, rkp, pw, ctr, x, prev);
      }
      const int nb = two ? 12 : 6;
      prev = out;
      in += 16 * nb;
      out += 16 * nb;
      todo -= (size_t)(nb / 6);
      nprev = nb;
    }
    if (nprev == 6) hash_only<6>(pw, x, prev);
    else hash_only<12>(pw, x, prev);
  } else {
    // The ciphertext is hashed before the plaintext over it is stored (in
    // may equal out): every product is issued before the final round.
    while (todo >= 2) {
      pass<NR, 12, 12>(in, out, rkp, pw, ctr, x, in);
      in += 192;
      out += 192;
      todo -= 2;
    }
    if (todo) pass<NR, 6, 6>(in, out, rkp, pw, ctr, x, in);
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
