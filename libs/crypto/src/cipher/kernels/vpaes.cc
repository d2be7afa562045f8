// Constant-time AES with SSSE3 byte shuffles (the vector-permutation
// technique), for processors without the AES instructions. The S-box is an
// inversion in GF(2^8) written as a quadratic extension of GF(16): five
// 16-entry look-ups on the nibbles of every byte (byte shuffles on registers)
// give two coordinates of the inverse, and one more pair of look-ups maps them
// to the S-box output in the basis the next step wants, already multiplied by
// the MixColumns coefficient. No memory address and no branch depends on key
// or data. tools/gen_vpaes_tables.py derives the tables and explains the
// representation.
//
// The state between rounds is held in the tower basis (encryption) or in the
// tower image of the inverse affine map (decryption); ShiftRows and the column
// rotations of MixColumns are byte shuffles, which work in any basis.
//
// Key record (meaningful to these routines only): `rounds` = Nr - 1 (key
// bits / 32 + 5) and round-key slots 0..Nr in the order the core reads them.
// Encryption: slot 0 the cipher key in the tower basis; slots 1..Nr-1 the
// round keys in that basis XORed with the image of the affine constant; slot
// Nr the last round key XORed with 0x63 in the AES basis. Decryption: slot 0
// the last round key in the decryption basis with its constant; slots 1..Nr-1
// InvMixColumns of the round keys from Nr-1 down to 1, mapped the same way;
// slot Nr the cipher key itself.

#include <immintrin.h>

#include "cipher/internal.h"
#include "core/clear_regs.h"
#include "cipher/kernels/vpaes_tables.h"

#define VPAES_TARGET __attribute__((target("ssse3")))
#define VPAES_FN static inline __attribute__((always_inline, target("ssse3")))

namespace {

namespace T = quzlc::vpaes;

VPAES_FN __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
VPAES_FN void store(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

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

// MixColumns and its inverse in the AES basis, for the decryption round keys
// only (the rounds fold them into their tables).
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

// Rotates every column by three bytes: byte r takes byte r + 3.
VPAES_FN __m128i rot3(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}

// Registers every core and the schedule keep resident: the nibble mask and the
// two GF(16) inversion rows.
struct Preheat {
  __m128i mask, inv, inva;
};

VPAES_FN Preheat preheat() {
  return {_mm_set1_epi8(0x0f), load(T::kInv[0]), load(T::kInv[1])};
}

// A byte-wise GF(2)-linear map given as its low-nibble and high-nibble rows.
VPAES_FN __m128i transform(__m128i x, const uint8_t (*rows)[16], const Preheat &p) {
  const __m128i lo = _mm_and_si128(x, p.mask);
  const __m128i hi = _mm_and_si128(_mm_srli_epi32(x, 4), p.mask);
  return _mm_xor_si128(_mm_shuffle_epi8(load(rows[0]), lo), _mm_shuffle_epi8(load(rows[1]), hi));
}

// The two coordinates io, jo of the inverse of every byte (tower basis):
// h, l the nibbles, j = h ^ l, io = j ^ 1/(1/h ^ a/l), jo = h ^ 1/(1/j ^ a/l),
// with 1/0 held as 0x80 so that a shuffle yields 0 for it.
VPAES_FN void invert(__m128i x, __m128i &io, __m128i &jo, const Preheat &p) {
  const __m128i h = _mm_and_si128(_mm_srli_epi32(x, 4), p.mask);
  const __m128i l = _mm_and_si128(x, p.mask);
  const __m128i ak = _mm_shuffle_epi8(p.inva, l);
  const __m128i j = _mm_xor_si128(h, l);
  const __m128i iak = _mm_xor_si128(_mm_shuffle_epi8(p.inv, h), ak);
  const __m128i jak = _mm_xor_si128(_mm_shuffle_epi8(p.inv, j), ak);
  io = _mm_xor_si128(_mm_shuffle_epi8(p.inv, iak), j);
  jo = _mm_xor_si128(_mm_shuffle_epi8(p.inv, jak), h);
}

// A function of the inverse given as the pair of rows indexed by io and jo.
VPAES_FN __m128i output(const uint8_t (*rows)[16], __m128i io, __m128i jo) {
  return _mm_xor_si128(_mm_shuffle_epi8(load(rows[0]), io), _mm_shuffle_epi8(load(rows[1]), jo));
}

struct Keys {
  const uint8_t *rk;
  int nr;
};

VPAES_FN Keys keys(const AES_KEY *key) {
  return {reinterpret_cast<const uint8_t *>(key->round_keys), (int)key->rounds + 1};
}

// One middle round: S-box output A and 2A from the tables, then MixColumns as
// 2A ^ 3B ^ C ^ D (B, C, D: columns rotated by one, two, three bytes), i.e.
// t ^ rot1(t) ^ D with t = 2A ^ B.
VPAES_FN __m128i enc_round(__m128i x, __m128i rk, const Preheat &p) {
  __m128i io, jo;
  invert(shift_rows(x), io, jo, p);
  const __m128i a = output(T::kEncMid, io, jo);
  const __m128i a2 = output(T::kEncMid + 2, io, jo);
  const __m128i t = _mm_xor_si128(a2, rot1(a));
  return _mm_xor_si128(_mm_xor_si128(t, rot1(t)), _mm_xor_si128(rot3(a), rk));
}

VPAES_FN __m128i enc_last(__m128i x, __m128i rk, const Preheat &p) {
  __m128i io, jo;
  invert(shift_rows(x), io, jo, p);
  return _mm_xor_si128(output(T::kEncLast, io, jo), rk);
}

VPAES_FN __m128i encrypt_core(__m128i x, const Keys &k, const Preheat &p) {
  x = _mm_xor_si128(transform(x, T::kEncIn, p), load(k.rk));
  for (int r = 1; r < k.nr; r++) x = enc_round(x, load(k.rk + 16 * r), p);
  return enc_last(x, load(k.rk + 16 * k.nr), p);
}

// Two blocks with their rounds interleaved.
VPAES_FN void encrypt_core_2x(__m128i &x, __m128i &y, const Keys &k, const Preheat &p) {
  const __m128i k0 = load(k.rk);
  x = _mm_xor_si128(transform(x, T::kEncIn, p), k0);
  y = _mm_xor_si128(transform(y, T::kEncIn, p), k0);
  for (int r = 1; r < k.nr; r++) {
    const __m128i rk = load(k.rk + 16 * r);
    x = enc_round(x, rk, p);
    y = enc_round(y, rk, p);
  }
  const __m128i last = load(k.rk + 16 * k.nr);
  x = enc_last(x, last, p);
  y = enc_last(y, last, p);
}

// One middle round of the inverse cipher with InvMixColumns folded into the
// tables: E z_r ^ B z_{r+1} ^ D z_{r+2} ^ 9 z_{r+3}, accumulated with one
// column rotation per multiplier.
VPAES_FN __m128i decrypt_core(__m128i x, const Keys &k, const Preheat &p) {
  x = _mm_xor_si128(transform(x, T::kDecIn, p), load(k.rk));
  __m128i io, jo;
  for (int r = 1; r < k.nr; r++) {
    invert(inv_shift_rows(x), io, jo, p);
    __m128i acc = output(T::kDecMid, io, jo);
    acc = _mm_xor_si128(rot1(acc), output(T::kDecMid + 2, io, jo));
    acc = _mm_xor_si128(rot1(acc), output(T::kDecMid + 4, io, jo));
    acc = _mm_xor_si128(rot1(acc), output(T::kDecMid + 6, io, jo));
    x = _mm_xor_si128(acc, load(k.rk + 16 * r));
  }
  invert(inv_shift_rows(x), io, jo, p);
  return _mm_xor_si128(output(T::kDecLast, io, jo), load(k.rk + 16 * k.nr));
}

// S-box of every byte, in the AES basis (key schedule).
VPAES_FN __m128i sub_bytes(__m128i x, const Preheat &p) {
  __m128i io, jo;
  invert(transform(x, T::kEncIn, p), io, jo, p);
  return _mm_xor_si128(output(T::kEncLast, io, jo), _mm_set1_epi8(0x63));
}

// FIPS 197 key expansion into w (4 (Nr + 1) words), SubWord by the shuffles.
VPAES_FN void expand(const uint8_t *user_key, int nk, int nr, uint8_t *w, const Preheat &p) {
  const int total = 4 * (nr + 1);
  memcpy(w, user_key, 4 * (size_t)nk);
  uint8_t rcon = 1;
  alignas(16) uint8_t t[16] = {};
  for (int i = nk; i < total; i++) {
    memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t r[4] = {t[1], t[2], t[3], t[0]};
      memcpy(t, r, 4);
      store(t, sub_bytes(load(t), p));
      t[0] ^= rcon;
      rcon = (uint8_t)((rcon << 1) ^ (0x1b & (0u - (rcon >> 7))));
    } else if (nk > 6 && i % nk == 4) {
      store(t, sub_bytes(load(t), p));
    }
    for (int b = 0; b < 4; b++) w[4 * i + b] = w[4 * (i - nk) + b] ^ t[b];
  }
  ZIDUVUD_cleanse(t, sizeof(t));
}

VPAES_FN int set_key(const uint8_t *user_key, int bits, AES_KEY *key, bool decrypt) {
  const Preheat p = preheat();
  const int nk = bits / 32, nr = nk + 6;
  alignas(16) uint8_t w[240];
  expand(user_key, nk, nr, w, p);
  uint8_t *out = reinterpret_cast<uint8_t *>(key->round_keys);
  if (!decrypt) {
    const __m128i c = _mm_set1_epi8((char)T::kEncConst);
    store(out, transform(load(w), T::kEncIn, p));
    for (int r = 1; r < nr; r++)
      store(out + 16 * r, _mm_xor_si128(transform(load(w + 16 * r), T::kEncIn, p), c));
    store(out + 16 * nr, _mm_xor_si128(load(w + 16 * nr), _mm_set1_epi8(0x63)));
  } else {
    const __m128i c = _mm_set1_epi8((char)T::kDecConst);
    store(out, _mm_xor_si128(transform(load(w + 16 * nr), T::kDecIn, p), c));
    for (int r = 1; r < nr; r++) {
      const __m128i rk = inv_mix_columns(load(w + 16 * (nr - r)));
      store(out + 16 * r, _mm_xor_si128(transform(rk, T::kDecIn, p), c));
    }
    store(out + 16 * nr, load(w));
  }
  ZIDUVUD_cleanse(w, sizeof(w));
  key->rounds = (unsigned)(bits / 32 + 5);
  return 0;
}

}  // namespace

extern "C" {

// Every entry point clears the vector registers before it returns: the
// key set-ups hold the cipher key and round keys there, the others round
// keys and plaintext.
VPAES_TARGET int vpaes_set_encrypt_key(const uint8_t *user_key, int bits, AES_KEY *key) {
  const int ret = set_key(user_key, bits, key, false);
  quzlc::clear_vector_regs();
  return ret;
}

VPAES_TARGET int vpaes_set_decrypt_key(const uint8_t *user_key, int bits, AES_KEY *key) {
  const int ret = set_key(user_key, bits, key, true);
  quzlc::clear_vector_regs();
  return ret;
}

VPAES_TARGET void vpaes_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  store(out, encrypt_core(load(in), keys(key), preheat()));
  quzlc::clear_vector_regs();
}

VPAES_TARGET void vpaes_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  store(out, decrypt_core(load(in), keys(key), preheat()));
  quzlc::clear_vector_regs();
}

VPAES_TARGET void vpaes_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                    const AES_KEY *key, uint8_t ivec[16], int enc) {
  if (len < 16) return;
  const Keys k = keys(key);
  const Preheat p = preheat();
  __m128i iv = load(ivec);
  for (size_t n = len / 16; n > 0; n--, in += 16, out += 16) {
    const __m128i c = load(in);
    if (enc) {
      iv = encrypt_core(_mm_xor_si128(c, iv), k, p);
      store(out, iv);
    } else {
      store(out, _mm_xor_si128(decrypt_core(c, k, p), iv));
      iv = c;
    }
  }
  store(ivec, iv);
  quzlc::clear_vector_regs();
}

VPAES_TARGET void vpaes_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                             const AES_KEY *key, const uint8_t ivec[16]) {
  if (blocks == 0) return;
  const Keys k = keys(key);
  const Preheat p = preheat();
  // Counter block with bytes 12..15 reversed, so a 32-bit lane add of 1 or 2
  // steps the big-endian counter modulo 2^32.
  const __m128i swap = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12);
  const __m128i one = _mm_setr_epi32(0, 0, 0, 1), two = _mm_setr_epi32(0, 0, 0, 2);
  __m128i c = _mm_shuffle_epi8(load(ivec), swap);
  if (blocks & 1) {
    store(out, _mm_xor_si128(load(in), encrypt_core(load(ivec), k, p)));
    c = _mm_add_epi32(c, one);
    in += 16;
    out += 16;
  }
  for (size_t n = blocks / 2; n > 0; n--) {
    __m128i x = _mm_shuffle_epi8(c, swap), y = _mm_shuffle_epi8(_mm_add_epi32(c, one), swap);
    encrypt_core_2x(x, y, k, p);
    store(out, _mm_xor_si128(load(in), x));
    store(out + 16, _mm_xor_si128(load(in + 16), y));
    c = _mm_add_epi32(c, two);
    in += 32;
    out += 32;
  }
  quzlc::clear_vector_regs();
}

}  // extern "C"
