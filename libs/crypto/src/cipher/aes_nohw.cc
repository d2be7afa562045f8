// Portable constant-time AES: eight blocks at a time in bitsliced form, with
// the S-box computed as a straight-line circuit (inversion in GF(2^8) by an
// addition chain of bitsliced multiplications, then the affine map). No table
// is indexed and no branch is taken on key or data.
//
// A batch is eight 128-bit words. Before the transposition word j holds block
// j; afterwards word i is bit plane i: byte lane k of word i holds, in its bit
// j, bit i of byte k of block j.
#include "cipher/internal.h"

namespace {

using W = unsigned __int128;

constexpr W rep(uint64_t v) { return (W)v << 64 | v; }

struct Batch {
  W w[8];
};

inline W load_w(const uint8_t *p) {
  W v;
  memcpy(&v, p, 16);
  return v;
}
inline void store_w(uint8_t *p, W v) { memcpy(p, &v, 16); }

// Exchanges the bits of a selected by (mask << s) with the bits of b selected
// by mask.
inline void swap_bits(W &a, W &b, W mask, int s) {
  W t = ((a >> s) ^ b) & mask;
  b ^= t;
  a ^= t << s;
}

// Its own inverse.
void transpose(Batch &b) {
  const W m1 = rep(0x5555555555555555), m2 = rep(0x3333333333333333),
          m4 = rep(0x0F0F0F0F0F0F0F0F);
  swap_bits(b.w[0], b.w[1], m1, 1);
  swap_bits(b.w[2], b.w[3], m1, 1);
  swap_bits(b.w[4], b.w[5], m1, 1);
  swap_bits(b.w[6], b.w[7], m1, 1);
  swap_bits(b.w[0], b.w[2], m2, 2);
  swap_bits(b.w[1], b.w[3], m2, 2);
  swap_bits(b.w[4], b.w[6], m2, 2);
  swap_bits(b.w[5], b.w[7], m2, 2);
  swap_bits(b.w[0], b.w[4], m4, 4);
  swap_bits(b.w[1], b.w[5], m4, 4);
  swap_bits(b.w[2], b.w[6], m4, 4);
  swap_bits(b.w[3], b.w[7], m4, 4);
}

// GF(2^8) arithmetic on eight bit planes, modulo x^8 + x^4 + x^3 + x + 1.
inline void reduce(W p[15], W out[8]) {
  for (int k = 14; k >= 8; k--) {
    p[k - 4] ^= p[k];
    p[k - 5] ^= p[k];
    p[k - 7] ^= p[k];
    p[k - 8] ^= p[k];
  }
  for (int i = 0; i < 8; i++) out[i] = p[i];
}

void gf_mul(W out[8], const W a[8], const W b[8]) {
  W p[15] = {};
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++) p[i + j] ^= a[i] & b[j];
  reduce(p, out);
}

void gf_sq(W out[8], const W a[8]) {
  W p[15] = {};
  for (int i = 0; i < 8; i++) p[2 * i] = a[i];
  reduce(p, out);
}

// a^254, the multiplicative inverse (0 for 0).
void gf_inv(W x[8]) {
  W x2[8], x3[8], x6[8], x12[8], x15[8], t[8], x252[8];
  gf_sq(x2, x);
  gf_mul(x3, x2, x);
  gf_sq(x6, x3);
  gf_sq(x12, x6);
  gf_mul(x15, x12, x3);
  gf_sq(t, x15);  // 30
  gf_sq(t, t);    // 60
  gf_sq(t, t);    // 120
  gf_sq(t, t);    // 240
  gf_mul(x252, t, x12);
  gf_mul(x, x252, x2);
}

void sub_bytes(Batch &b) {
  W x[8];
  for (int i = 0; i < 8; i++) x[i] = b.w[i];
  gf_inv(x);
  // s_i = b_i ^ b_{i+4} ^ b_{i+5} ^ b_{i+6} ^ b_{i+7} ^ c_i, c = 0x63.
  for (int i = 0; i < 8; i++) {
    W s = x[i] ^ x[(i + 4) & 7] ^ x[(i + 5) & 7] ^ x[(i + 6) & 7] ^ x[(i + 7) & 7];
    if ((0x63 >> i) & 1) s = ~s;  // i is a fixed plane number, not data
    b.w[i] = s;
  }
}

void inv_sub_bytes(Batch &b) {
  W x[8];
  // b_i = s_{i+2} ^ s_{i+5} ^ s_{i+7} ^ d_i, d = 0x05.
  for (int i = 0; i < 8; i++) {
    W v = b.w[(i + 2) & 7] ^ b.w[(i + 5) & 7] ^ b.w[(i + 7) & 7];
    if ((0x05 >> i) & 1) v = ~v;
    x[i] = v;
  }
  gf_inv(x);
  for (int i = 0; i < 8; i++) b.w[i] = x[i];
}

// Byte k of the state is row k mod 4, column k div 4; in a word, byte lane k
// sits at bits 8k.
constexpr W kRow0 = rep(0x000000FF000000FF), kRow1 = rep(0x0000FF000000FF00),
            kRow2 = rep(0x00FF000000FF0000), kRow3 = rep(0xFF000000FF000000);

inline W ror(W v, int bits) { return (v >> bits) | (v << (128 - bits)); }
inline W rol(W v, int bits) { return (v << bits) | (v >> (128 - bits)); }

// Row r rotates left by r columns: new byte k = old byte k + 4r (mod 16).
inline W shift_rows_w(W v) {
  return (v & kRow0) | (ror(v, 32) & kRow1) | (ror(v, 64) & kRow2) | (ror(v, 96) & kRow3);
}
inline W inv_shift_rows_w(W v) {
  return (v & kRow0) | (rol(v, 32) & kRow1) | (rol(v, 64) & kRow2) | (rol(v, 96) & kRow3);
}

// Within each column, row r takes the byte of row r + 1 (resp. r + 2).
inline W rot_rows1(W v) { return ((v >> 8) & (kRow0 | kRow1 | kRow2)) | ((v << 24) & kRow3); }
inline W rot_rows2(W v) { return ((v >> 16) & (kRow0 | kRow1)) | ((v << 16) & (kRow2 | kRow3)); }

void shift_rows(Batch &b) {
  for (auto &w : b.w) w = shift_rows_w(w);
}
void inv_shift_rows(Batch &b) {
  for (auto &w : b.w) w = inv_shift_rows_w(w);
}

// Multiplication by x: planes move up by one, plane 7 feeds planes 0, 1, 3, 4.
inline void xtime(const W in[8], W out[8]) {
  out[0] = in[7];
  out[1] = in[0] ^ in[7];
  out[2] = in[1];
  out[3] = in[2] ^ in[7];
  out[4] = in[3] ^ in[7];
  out[5] = in[4];
  out[6] = in[5];
  out[7] = in[6];
}

// b_r = 2 a_r ^ 3 a_{r+1} ^ a_{r+2} ^ a_{r+3} = 2 (a_r ^ a_{r+1}) ^ a_{r+1} ^ a_{r+2} ^ a_{r+3}.
void mix_columns(Batch &b) {
  W r1[8], t[8], x[8];
  for (int i = 0; i < 8; i++) {
    r1[i] = rot_rows1(b.w[i]);
    t[i] = b.w[i] ^ r1[i];
  }
  xtime(t, x);
  for (int i = 0; i < 8; i++) {
    const W r2 = rot_rows2(b.w[i]);
    b.w[i] = x[i] ^ r1[i] ^ r2 ^ rot_rows1(r2);
  }
}

// InvMixColumns = MixColumns after adding 4 (a_r ^ a_{r+2}) to every byte.
void inv_mix_columns(Batch &b) {
  W t[8], x[8], y[8];
  for (int i = 0; i < 8; i++) t[i] = b.w[i] ^ rot_rows2(b.w[i]);
  xtime(t, x);
  xtime(x, y);
  for (int i = 0; i < 8; i++) b.w[i] ^= y[i];
  mix_columns(b);
}

inline void add_round_key(Batch &b, const Batch &k) {
  for (int i = 0; i < 8; i++) b.w[i] ^= k.w[i];
}

struct Schedule {
  Batch rk[AES_MAXNR + 1];
  unsigned rounds;
};

// Every round key copied into all eight block slots and transposed, so each
// byte lane of each plane is 0x00 or 0xFF.
void expand_schedule(Schedule &s, const AES_KEY *key) {
  s.rounds = key->rounds;
  QUZLC_CHECK(s.rounds == 10 || s.rounds == 12 || s.rounds == 14);
  for (unsigned r = 0; r <= s.rounds; r++) {
    const W v = load_w(reinterpret_cast<const uint8_t *>(key->round_keys) + 16 * r);
    for (auto &w : s.rk[r].w) w = v;
    transpose(s.rk[r]);
  }
}

void encrypt_batch(const Schedule &s, Batch &b) {
  add_round_key(b, s.rk[0]);
  for (unsigned r = 1; r < s.rounds; r++) {
    sub_bytes(b);
    shift_rows(b);
    mix_columns(b);
    add_round_key(b, s.rk[r]);
  }
  sub_bytes(b);
  shift_rows(b);
  add_round_key(b, s.rk[s.rounds]);
}

void decrypt_batch(const Schedule &s, Batch &b) {
  add_round_key(b, s.rk[s.rounds]);
  inv_shift_rows(b);
  inv_sub_bytes(b);
  for (unsigned r = s.rounds - 1; r > 0; r--) {
    add_round_key(b, s.rk[r]);
    inv_mix_columns(b);
    inv_shift_rows(b);
    inv_sub_bytes(b);
  }
  add_round_key(b, s.rk[0]);
}

// S-box of each byte of one 16-byte word through a batch of one.
void sub_block(uint8_t out[16], const uint8_t in[16]) {
  Batch b = {};
  b.w[0] = load_w(in);
  transpose(b);
  sub_bytes(b);
  transpose(b);
  store_w(out, b.w[0]);
  ZIDUVUD_cleanse(&b, sizeof(b));
}

template <typename T>
void wipe_state(T &v) {
  ZIDUVUD_cleanse(&v, sizeof(v));
}

}  // namespace

extern "C" {

int aes_nohw_set_encrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey) {
  unsigned nk;
  switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default: return 1;
  }
  const unsigned rounds = nk + 6;
  const unsigned total = 4 * (rounds + 1);
  uint8_t *w = reinterpret_cast<uint8_t *>(aeskey->round_keys);
  memcpy(w, key, 4 * nk);
  uint8_t rcon = 1;
  for (unsigned i = nk; i < total; i++) {
    uint8_t temp[16] = {};
    memcpy(temp, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t rot[16] = {temp[1], temp[2], temp[3], temp[0]};
      sub_block(temp, rot);
      temp[0] ^= rcon;
      rcon = (uint8_t)((rcon << 1) ^ (0x1b & (0u - (rcon >> 7))));
    } else if (nk > 6 && i % nk == 4) {
      sub_block(temp, temp);
    }
    for (int b = 0; b < 4; b++) w[4 * i + b] = w[4 * (i - nk) + b] ^ temp[b];
    ZIDUVUD_cleanse(temp, sizeof(temp));
  }
  aeskey->rounds = rounds;
  return 0;
}

int aes_nohw_set_decrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey) {
  return aes_nohw_set_encrypt_key(key, bits, aeskey);
}

void aes_nohw_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  Schedule s;
  expand_schedule(s, key);
  Batch b = {};
  b.w[0] = load_w(in);
  transpose(b);
  encrypt_batch(s, b);
  transpose(b);
  store_w(out, b.w[0]);
  wipe_state(s);
  wipe_state(b);
}

void aes_nohw_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  Schedule s;
  expand_schedule(s, key);
  Batch b = {};
  b.w[0] = load_w(in);
  transpose(b);
  decrypt_batch(s, b);
  transpose(b);
  store_w(out, b.w[0]);
  wipe_state(s);
  wipe_state(b);
}

void aes_nohw_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                   const AES_KEY *key, const uint8_t ivec[16]) {
  if (blocks == 0) return;
  Schedule s;
  expand_schedule(s, key);
  uint8_t ctr_block[16];
  memcpy(ctr_block, ivec, 16);
  uint32_t ctr = quzlc::load_be32(ivec + 12);
  while (blocks > 0) {
    const size_t n = blocks < 8 ? blocks : 8;
    Batch b = {};
    for (size_t j = 0; j < n; j++) {
      quzlc::store_be32(ctr_block + 12, ctr + (uint32_t)j);
      b.w[j] = load_w(ctr_block);
    }
    transpose(b);
    encrypt_batch(s, b);
    transpose(b);
    for (size_t j = 0; j < n; j++) {
      uint8_t ks[16];
      store_w(ks, b.w[j]);
      quzlc::xor16(out + 16 * j, in + 16 * j, ks);
    }
    wipe_state(b);
    ctr += (uint32_t)n;
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
  }
  wipe_state(s);
}

void aes_nohw_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                          uint8_t *ivec, int enc) {
  QUZLC_CHECK(len % 16 == 0);
  if (len == 0) return;
  Schedule s;
  expand_schedule(s, key);
  if (enc) {
    uint8_t iv[16];
    memcpy(iv, ivec, 16);
    for (; len > 0; len -= 16, in += 16, out += 16) {
      Batch b = {};
      uint8_t blk[16];
      quzlc::xor16(blk, in, iv);
      b.w[0] = load_w(blk);
      transpose(b);
      encrypt_batch(s, b);
      transpose(b);
      store_w(iv, b.w[0]);
      memcpy(out, iv, 16);
      wipe_state(b);
    }
    memcpy(ivec, iv, 16);
  } else {
    uint8_t prev[16];
    memcpy(prev, ivec, 16);
    while (len > 0) {
      const size_t n = len / 16 < 8 ? len / 16 : 8;
      uint8_t saved[8 * 16];
      memcpy(saved, in, 16 * n);  // before any output is written: out may equal in
      Batch b = {};
      for (size_t j = 0; j < n; j++) b.w[j] = load_w(saved + 16 * j);
      transpose(b);
      decrypt_batch(s, b);
      transpose(b);
      for (size_t j = 0; j < n; j++) {
        uint8_t p[16];
        store_w(p, b.w[j]);
        quzlc::xor16(out + 16 * j, p, j == 0 ? prev : saved + 16 * (j - 1));
      }
      memcpy(prev, saved + 16 * (n - 1), 16);
      wipe_state(b);
      in += 16 * n;
      out += 16 * n;
      len -= 16 * n;
    }
    memcpy(ivec, prev, 16);
  }
  wipe_state(s);
}

}  // extern "C"
