// Constant-time AES with SSSE3 byte shuffles, for processors without the AES
// instructions. Every table look-up is a byte shuffle on a register: SubBytes
// reads all 16 rows of the S-box table in a fixed order and lets each row
// fill in the bytes whose high nibble selects it, so no memory address and no
// branch depends on key or data. ShiftRows and the column rotations of
// MixColumns are byte shuffles too; multiplication by x is a shift and a
// masked reduction.
//
// Key record: round keys 0..Nr in FIPS 197 order (the same record serves both
// directions; decryption runs the inverse cipher over it), `rounds` = Nr - 1
// (key bits / 32 + 5). It is meaningful to these routines only.
#include <immintrin.h>

#include "cipher/internal.h"
#include "cipher/kernels/vpaes_tables.h"

#define VPAES_TARGET __attribute__((target("ssse3")))
#define VPAES_FN static inline __attribute__((always_inline, target("ssse3")))

namespace {

using quzlc::vpaes::kInvSboxRows;
using quzlc::vpaes::kSboxRows;

VPAES_FN __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
VPAES_FN void store(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// Every byte through a 256-entry table held as 16 rows: for row h, the bytes
// with high nibble h become 0x70 + low nibble after XOR with h << 4 and a
// saturating add (bit 7 clear: the shuffle picks the low nibble's entry); all
// other bytes get bit 7 set (the shuffle yields 0).
VPAES_FN __m128i lookup(__m128i x, const uint8_t (*rows)[16]) {
  const __m128i bias = _mm_set1_epi8(0x70);
  __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int h = 0; h < 16; h++) {
    const __m128i idx = _mm_adds_epu8(_mm_xor_si128(x, _mm_set1_epi8((char)(h << 4))), bias);
    acc = _mm_xor_si128(acc, _mm_shuffle_epi8(load(rows[h]), idx));
  }
  return acc;
}

// Row r of the state rotates left by r columns: new byte k = old byte k + 4r.
VPAES_FN __m128i shift_rows(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11));
}
VPAES_FN __m128i inv_shift_rows(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
}
// Within each column, byte r takes byte r + 1 (resp. r + 2).
VPAES_FN __m128i rot1(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
VPAES_FN __m128i rot2(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}

VPAES_FN __m128i xtime(__m128i v) {
  const __m128i hi = _mm_cmpgt_epi8(_mm_setzero_si128(), v);  // top bit set
  return _mm_xor_si128(_mm_add_epi8(v, v), _mm_and_si128(hi, _mm_set1_epi8(0x1b)));
}

// b_r = 2 (a_r ^ a_{r+1}) ^ a_{r+1} ^ a_{r+2} ^ a_{r+3}
VPAES_FN __m128i mix_columns(__m128i a) {
  const __m128i r1 = rot1(a), r2 = rot2(a);
  return _mm_xor_si128(_mm_xor_si128(xtime(_mm_xor_si128(a, r1)), r1),
                       _mm_xor_si128(r2, rot1(r2)));
}

VPAES_FN __m128i inv_mix_columns(__m128i a) {
  const __m128i u = xtime(xtime(_mm_xor_si128(a, rot2(a))));
  return mix_columns(_mm_xor_si128(a, u));
}

struct Keys {
  const uint8_t *rk;
  int nr;
};

VPAES_FN Keys keys(const AES_KEY *key) {
  return {reinterpret_cast<const uint8_t *>(key->round_keys), (int)key->rounds + 1};
}

VPAES_FN __m128i encrypt_core(__m128i x, const Keys &k) {
  x = _mm_xor_si128(x, load(k.rk));
  for (int r = 1; r < k.nr; r++)
    x = _mm_xor_si128(mix_columns(shift_rows(lookup(x, kSboxRows))), load(k.rk + 16 * r));
  return _mm_xor_si128(shift_rows(lookup(x, kSboxRows)), load(k.rk + 16 * k.nr));
}

// Two blocks with their rounds interleaved.
VPAES_FN void encrypt_core_2x(__m128i &x, __m128i &y, const Keys &k) {
  const __m128i k0 = load(k.rk);
  x = _mm_xor_si128(x, k0);
  y = _mm_xor_si128(y, k0);
  for (int r = 1; r < k.nr; r++) {
    const __m128i rk = load(k.rk + 16 * r);
    x = _mm_xor_si128(mix_columns(shift_rows(lookup(x, kSboxRows))), rk);
    y = _mm_xor_si128(mix_columns(shift_rows(lookup(y, kSboxRows))), rk);
  }
  const __m128i last = load(k.rk + 16 * k.nr);
  x = _mm_xor_si128(shift_rows(lookup(x, kSboxRows)), last);
  y = _mm_xor_si128(shift_rows(lookup(y, kSboxRows)), last);
}

VPAES_FN __m128i decrypt_core(__m128i x, const Keys &k) {
  x = _mm_xor_si128(x, load(k.rk + 16 * k.nr));
  x = lookup(inv_shift_rows(x), kInvSboxRows);
  for (int r = k.nr - 1; r > 0; r--) {
    x = _mm_xor_si128(x, load(k.rk + 16 * r));
    x = lookup(inv_shift_rows(inv_mix_columns(x)), kInvSboxRows);
  }
  return _mm_xor_si128(x, load(k.rk));
}

VPAES_FN int set_key(const uint8_t *user_key, int bits, AES_KEY *key) {
  const int nk = bits / 32, nr = nk + 6, total = 4 * (nr + 1);
  uint8_t *w = reinterpret_cast<uint8_t *>(key->round_keys);
  memcpy(w, user_key, 4 * (size_t)nk);
  uint8_t rcon = 1;
  for (int i = nk; i < total; i++) {
    alignas(16) uint8_t t[16] = {};
    memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t r[4] = {t[1], t[2], t[3], t[0]};
      memcpy(t, r, 4);
      store(t, lookup(load(t), kSboxRows));
      t[0] ^= rcon;
      rcon = (uint8_t)((rcon << 1) ^ (0x1b & (0u - (rcon >> 7))));
    } else if (nk > 6 && i % nk == 4) {
      store(t, lookup(load(t), kSboxRows));
    }
    for (int b = 0; b < 4; b++) w[4 * i + b] = w[4 * (i - nk) + b] ^ t[b];
    ZIDUVUD_cleanse(t, sizeof(t));
  }
  key->rounds = (unsigned)(bits / 32 + 5);
  return 0;
}

}  // namespace

extern "C" {

VPAES_TARGET int vpaes_set_encrypt_key(const uint8_t *user_key, int bits, AES_KEY *key) {
  return set_key(user_key, bits, key);
}

VPAES_TARGET int vpaes_set_decrypt_key(const uint8_t *user_key, int bits, AES_KEY *key) {
  return set_key(user_key, bits, key);
}

VPAES_TARGET void vpaes_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  store(out, encrypt_core(load(in), keys(key)));
}

VPAES_TARGET void vpaes_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  store(out, decrypt_core(load(in), keys(key)));
}

VPAES_TARGET void vpaes_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                    const AES_KEY *key, uint8_t ivec[16], int enc) {
  if (len < 16) return;
  const Keys k = keys(key);
  __m128i iv = load(ivec);
  for (size_t n = len / 16; n > 0; n--, in += 16, out += 16) {
    const __m128i c = load(in);
    if (enc) {
      iv = encrypt_core(_mm_xor_si128(c, iv), k);
      store(out, iv);
    } else {
      store(out, _mm_xor_si128(decrypt_core(c, k), iv));
      iv = c;
    }
  }
  store(ivec, iv);
}

VPAES_TARGET void vpaes_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                             const AES_KEY *key, const uint8_t ivec[16]) {
  if (blocks == 0) return;
  const Keys k = keys(key);
  // Counter block with bytes 12..15 reversed, so a 32-bit lane add of 1 or 2
  // steps the big-endian counter modulo 2^32.
  const __m128i swap = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12);
  const __m128i one = _mm_setr_epi32(0, 0, 0, 1), two = _mm_setr_epi32(0, 0, 0, 2);
  __m128i c = _mm_shuffle_epi8(load(ivec), swap);
  if (blocks & 1) {
    store(out, _mm_xor_si128(load(in), encrypt_core(load(ivec), k)));
    c = _mm_add_epi32(c, one);
    in += 16;
    out += 16;
  }
  for (size_t n = blocks / 2; n > 0; n--) {
    __m128i x = _mm_shuffle_epi8(c, swap), y = _mm_shuffle_epi8(_mm_add_epi32(c, one), swap);
    encrypt_core_2x(x, y, k);
    store(out, _mm_xor_si128(load(in), x));
    store(out + 16, _mm_xor_si128(load(in + 16), y));
    c = _mm_add_epi32(c, two);
    in += 32;
    out += 32;
  }
}

}  // extern "C"
