// AES with the AES instructions: key expansion (two methods giving the same
// FIPS 197 schedule), the equivalent inverse cipher schedule, single blocks,
// and the bulk modes ECB, CBC, CTR32 and XTS with up to eight blocks in flight.
//
// Key record: round keys 0..Nr in FIPS 197 byte order, `rounds` = Nr - 1.
#include <immintrin.h>

#include "cipher/kernels/aesni_inl.h"

using namespace quzlc::aesni;

namespace {

// ---- Key expansion, key-generation-assist method ----------------------------

AESNI_FN __m128i prefix_xor(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// Next AES-128 round key from the current one and AESKEYGENASSIST's result.
AESNI_FN __m128i expand_128(__m128i k, __m128i assist) {
  return _mm_xor_si128(prefix_xor(k), _mm_shuffle_epi32(assist, 0xff));
}

#define ASSIST128(k, rcon) expand_128(k, _mm_aeskeygenassist_si128(k, rcon))

AESNI_FN void assist_128(const uint8_t *user_key, __m128i *rk) {
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key));
  rk[0] = k;
  k = ASSIST128(k, 0x01); rk[1] = k;
  k = ASSIST128(k, 0x02); rk[2] = k;
  k = ASSIST128(k, 0x04); rk[3] = k;
  k = ASSIST128(k, 0x08); rk[4] = k;
  k = ASSIST128(k, 0x10); rk[5] = k;
  k = ASSIST128(k, 0x20); rk[6] = k;
  k = ASSIST128(k, 0x40); rk[7] = k;
  k = ASSIST128(k, 0x80); rk[8] = k;
  k = ASSIST128(k, 0x1b); rk[9] = k;
  k = ASSIST128(k, 0x36); rk[10] = k;
}

// AES-192: the state is a four-word part a and a two-word part b (low half).
AESNI_FN void expand_192_step(__m128i &a, __m128i &b, __m128i assist) {
  a = _mm_xor_si128(prefix_xor(a), _mm_shuffle_epi32(assist, 0x55));
  // (b0, b1) -> (b0 ^ a3, b0 ^ b1 ^ a3)
  const __m128i d = _mm_shuffle_epi32(a, 0xff);
  b = _mm_xor_si128(b, _mm_slli_si128(b, 4));
  b = _mm_xor_si128(b, d);
}

AESNI_FN void assist_192(const uint8_t *user_key, __m128i *rk) {
  // The 13 round keys are the 52 words w[0..51]; collect them as words.
  alignas(16) uint32_t w[56];
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key));
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(user_key + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(w), a);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(w + 4), b);
  int pos = 6;
#define STEP192(rcon)                                                   \
  expand_192_step(a, b, _mm_aeskeygenassist_si128(b, rcon));            \
  _mm_storeu_si128(reinterpret_cast<__m128i *>(w + pos), a);            \
  _mm_storel_epi64(reinterpret_cast<__m128i *>(w + pos + 4), b);        \
  pos += 6;
  STEP192(0x01) STEP192(0x02) STEP192(0x04) STEP192(0x08)
  STEP192(0x10) STEP192(0x20) STEP192(0x40) STEP192(0x80)
#undef STEP192
  #pragma GCC unroll 16
  for (int i = 0; i < 13; i++) rk[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(w + 4 * i));
  ZIDUVUD_cleanse(w, sizeof(w));
}

AESNI_FN void assist_256(const uint8_t *user_key, __m128i *rk) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key + 16));
  rk[0] = a;
  rk[1] = b;
#define STEP256(i, rcon)                                                               \
  a = _mm_xor_si128(prefix_xor(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0xff)); \
  rk[2 * i] = a;                                                                       \
  if (i < 7) {                                                                         \
    b = _mm_xor_si128(prefix_xor(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, rcon), 0xaa)); \
    rk[2 * i + 1] = b;                                                                 \
  }
  STEP256(1, 0x01) STEP256(2, 0x02) STEP256(3, 0x04) STEP256(4, 0x08)
  STEP256(5, 0x10) STEP256(6, 0x20) STEP256(7, 0x40)
#undef STEP256
}

// ---- Key expansion, alternative method (no AESKEYGENASSIST) ------------------
// RotWord(SubWord(w3)) ^ rcon in every lane: broadcast the rotated last word
// with a byte shuffle (all columns equal, so ShiftRows does nothing), then the
// last round with the round constant as its key.

AESNI_FN __m128i rot_sub_rcon(__m128i k, __m128i rcon) {
  const __m128i rot = _mm_setr_epi8(13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12);
  return _mm_aesenclast_si128(_mm_shuffle_epi8(k, rot), rcon);
}

AESNI_FN void alt_128(const uint8_t *user_key, __m128i *rk) {
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key));
  __m128i rcon = _mm_set1_epi32(1);
  rk[0] = k;
  for (int i = 1; i <= 10; i++) {
    if (i == 9) rcon = _mm_set1_epi32(0x1b);
    k = _mm_xor_si128(prefix_xor(k), rot_sub_rcon(k, rcon));
    rcon = _mm_slli_epi32(rcon, 1);
    rk[i] = k;
  }
}

AESNI_FN void alt_192(const uint8_t *user_key, __m128i *rk) {
  alignas(16) uint32_t w[56];
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key));
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(user_key + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(w), a);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(w + 4), b);
  const __m128i rot = _mm_setr_epi8(5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4);
  __m128i rcon = _mm_set1_epi32(1);
  for (int i = 1; i <= 8; i++) {
    const __m128i t = _mm_aesenclast_si128(_mm_shuffle_epi8(b, rot), rcon);
    rcon = _mm_slli_epi32(rcon, 1);
    a = _mm_xor_si128(prefix_xor(a), t);
    const __m128i d = _mm_shuffle_epi32(a, 0xff);
    b = _mm_xor_si128(b, _mm_slli_si128(b, 4));
    b = _mm_xor_si128(b, d);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w + 6 * i), a);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(w + 6 * i + 4), b);
  }
  #pragma GCC unroll 16
  for (int i = 0; i < 13; i++) rk[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(w + 4 * i));
  ZIDUVUD_cleanse(w, sizeof(w));
}

AESNI_FN void alt_256(const uint8_t *user_key, __m128i *rk) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(user_key + 16));
  rk[0] = a;
  rk[1] = b;
  __m128i rcon = _mm_set1_epi32(1);
  for (int i = 1; i <= 7; i++) {
    a = _mm_xor_si128(prefix_xor(a), rot_sub_rcon(b, rcon));
    rcon = _mm_slli_epi32(rcon, 1);
    rk[2 * i] = a;
    if (i < 7) {
      const __m128i t = _mm_aesenclast_si128(_mm_shuffle_epi32(a, 0xff), _mm_setzero_si128());
      b = _mm_xor_si128(prefix_xor(b), t);
      rk[2 * i + 1] = b;
    }
  }
}

// Overwrites the stack a bulk kernel's frame used: the compiler keeps
// copies of round keys in spill slots that the key copy's own wipe does not
// reach (AesNiModes.RoundKeysLeaveNoCopyOnTheStack,
// AesXts.RoundKeysLeaveNoCopyOnTheStack). Each kernel runs in a noinline
// frame of its own; called right after it from the same caller, this frame
// lies over the kernel's (under 600 bytes, and XTS's 256-bit passes below
// it keep no round key).
__attribute__((noinline)) void wipe_frame() {
  alignas(16) uint8_t area[1024];
  memset(area, 0, sizeof(area));
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

// Clearing through a volatile asm keeps the compiler from dropping it.
AESNI_FN void clear_regs(__m128i *rk, int n) {
  #pragma GCC unroll 16
  for (int i = 0; i < n; i++) rk[i] = _mm_setzero_si128();
  __asm__ __volatile__("" : : "r"(rk) : "memory");
}

}  // namespace

extern "C" {

AESNI_TARGET int aes_hw_set_encrypt_key(const uint8_t *user_key, int bits, AES_KEY *key) {
  if (user_key == nullptr || key == nullptr) return -1;
  int nr;
  switch (bits) {
    case 128: nr = 10; break;
    case 192: nr = 12; break;
    case 256: nr = 14; break;
    default: return -2;
  }
  __m128i rk[15];
  const bool alt = quzlc::cpucap_bit(1, 28) && !quzlc::cpucap_bit(1, 11);
  if (alt) {
    if (nr == 10) alt_128(user_key, rk);
    else if (nr == 12) alt_192(user_key, rk);
    else alt_256(user_key, rk);
  } else {
    if (nr == 10) assist_128(user_key, rk);
    else if (nr == 12) assist_192(user_key, rk);
    else assist_256(user_key, rk);
  }
  __m128i *out = reinterpret_cast<__m128i *>(key->round_keys);
  for (int i = 0; i <= nr; i++) _mm_storeu_si128(out + i, rk[i]);
  key->rounds = (unsigned)(nr - 1);
  clear_regs(rk, 15);
  quzlc::clear_vector_regs();
  return 0;
}

AESNI_TARGET int aes_hw_set_decrypt_key(const uint8_t *user_key, int bits, AES_KEY *key) {
  const int ret = aes_hw_set_encrypt_key(user_key, bits, key);
  if (ret != 0) return ret;
  __m128i *rk = reinterpret_cast<__m128i *>(key->round_keys);
  const int nr = (int)key->rounds + 1;
  __m128i t = _mm_loadu_si128(rk), u = _mm_loadu_si128(rk + nr);
  _mm_storeu_si128(rk, u);
  _mm_storeu_si128(rk + nr, t);
  int i = 1, j = nr - 1;
  for (; i < j; i++, j--) {
    t = _mm_aesimc_si128(_mm_loadu_si128(rk + i));
    u = _mm_aesimc_si128(_mm_loadu_si128(rk + j));
    _mm_storeu_si128(rk + i, u);
    _mm_storeu_si128(rk + j, t);
  }
  _mm_storeu_si128(rk + i, _mm_aesimc_si128(_mm_loadu_si128(rk + i)));
  quzlc::clear_vector_regs();
  return 0;
}

AESNI_TARGET void aes_hw_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  __m128i b = loadu(in);
  b = encrypt1(b, key);
  storeu(out, b);
  quzlc::clear_vector_regs();
}

AESNI_TARGET void aes_hw_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  __m128i b = loadu(in);
  b = decrypt1(b, key);
  storeu(out, b);
  quzlc::clear_vector_regs();
}

}  // extern "C"

namespace {

__attribute__((noinline)) AESNI_TARGET void ecb_body(const uint8_t *in, uint8_t *out, size_t len,
                                                     const AES_KEY *key, int enc) {
  const Keys k(key);
  __m128i b[8];
  while (len >= 128) {
    #pragma GCC unroll 16
    for (int i = 0; i < 8; i++) b[i] = loadu(in + 16 * i);
    if (enc) encrypt_n<8>(b, k);
    else decrypt_n<8>(b, k);
    #pragma GCC unroll 16
    for (int i = 0; i < 8; i++) storeu(out + 16 * i, b[i]);
    in += 128;
    out += 128;
    len -= 128;
  }
  const size_t n = len / 16;
  if (n == 0) return;
  #pragma GCC unroll 16
  for (size_t i = 0; i < 8; i++) b[i] = i < n ? loadu(in + 16 * i) : _mm_setzero_si128();
  if (n <= 4) {
    if (enc) encrypt_n<4>(b, k);
    else decrypt_n<4>(b, k);
  } else {
    if (enc) encrypt_n<8>(b, k);
    else decrypt_n<8>(b, k);
  }
  #pragma GCC unroll 16
  for (size_t i = 0; i < n; i++) storeu(out + 16 * i, b[i]);
}

__attribute__((noinline)) AESNI_TARGET void cbc_body(const uint8_t *in, uint8_t *out, size_t len,
                                                     const AES_KEY *key, uint8_t ivec[16], int enc) {
  const Keys k(key);
  __m128i iv = loadu(ivec);
  if (enc) {
    while (len >= 16) {
      iv = k.encrypt(_mm_xor_si128(loadu(in), iv));
      storeu(out, iv);
      in += 16;
      out += 16;
      len -= 16;
    }
    if (len) {
      alignas(16) uint8_t tmp[16] = {};
      memcpy(tmp, in, len);
      iv = k.encrypt(_mm_xor_si128(loadu(tmp), iv));
      storeu(out, iv);
    }
    storeu(ivec, iv);
    return;
  }
  // Decryption: whole blocks, eight at a time; ciphertext is loaded before
  // the plaintext over it is stored, so in may equal out.
  size_t blocks = len / 16;
  __m128i b[8], c[8];
  while (blocks >= 8) {
    #pragma GCC unroll 16
    for (int i = 0; i < 8; i++) c[i] = b[i] = loadu(in + 16 * i);
    decrypt_n<8>(b, k);
    storeu(out, _mm_xor_si128(b[0], iv));
    #pragma GCC unroll 16
    for (int i = 1; i < 8; i++) storeu(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    iv = c[7];
    in += 128;
    out += 128;
    blocks -= 8;
  }
  if (blocks) {
    #pragma GCC unroll 16
    for (size_t i = 0; i < 8; i++) c[i] = b[i] = i < blocks ? loadu(in + 16 * i) : _mm_setzero_si128();
    if (blocks <= 4) decrypt_n<4>(b, k);
    else decrypt_n<8>(b, k);
    storeu(out, _mm_xor_si128(b[0], iv));
    #pragma GCC unroll 16
    for (size_t i = 1; i < blocks; i++) storeu(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    iv = c[blocks - 1];
  }
  storeu(ivec, iv);
}

__attribute__((noinline)) AESNI_TARGET void ctr32_body(const uint8_t *in, uint8_t *out, size_t blocks,
                                                       const AES_KEY *key, const uint8_t ivec[16]) {
  ctr32_blocks(in, out, blocks, Keys(key), ivec);
}

}  // namespace

extern "C" {

AESNI_TARGET void aes_hw_ecb_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key, int enc) {
  len &= ~size_t(15);
  if (len == 0) return;
  ecb_body(in, out, len, key, enc);
  wipe_frame();
  quzlc::clear_vector_regs();
}

AESNI_TARGET void aes_hw_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key, uint8_t ivec[16], int enc) {
  if (len == 0) return;
  cbc_body(in, out, len, key, ivec, enc);
  wipe_frame();
  quzlc::clear_vector_regs();
}

AESNI_TARGET void aes_hw_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                              const AES_KEY *key, const uint8_t ivec[16]) {
  if (blocks == 0) return;
  ctr32_body(in, out, blocks, key, ivec);
  wipe_frame();
  quzlc::clear_vector_regs();
}

}  // extern "C"

// ---- XTS on 256-bit registers ---------------------------------------------------

// Where the processor has VAES and VPCLMULQDQ with AVX2, the whole passes of
// twelve blocks run two blocks an instruction, six registers in flight: the
// AES unit takes a 256-bit round as fast as a 128-bit one. The tweaks of a
// register's two blocks are T * x^j and T * x^(j+1); a pass moves each on by
// x^12: both 64-bit halves shifted left, the low half's top bits moved into
// the high half and the high half's top bits, carry-less times 0x87, added
// into the low half. Branches and addresses depend only on the length.
#define XTS256_TARGET __attribute__((target("vaes,vpclmulqdq,avx2,aes")))
#define XTS256_FN static inline __attribute__((always_inline, target("vaes,vpclmulqdq,avx2,aes")))
#define XTS256_FN_LAMBDA __attribute__((always_inline, target("vaes,vpclmulqdq,avx2,aes")))

namespace quzlc::xts256 {
namespace {

constexpr int kRegs = 6, kPassBlocks = 2 * kRegs;

XTS256_FN __m256i mul_xk(__m256i v, __m256i k) {
  const __m256i shl = _mm256_sllv_epi64(v, k);
  const __m256i car = _mm256_srlv_epi64(v, _mm256_sub_epi64(_mm256_set1_epi64x(64), k));
  const __m256i p = _mm256_set1_epi64x(0x87);
  return _mm256_xor_si256(_mm256_xor_si256(shl, _mm256_bslli_epi128(car, 8)),
                          _mm256_clmulepi64_epi128(car, p, 0x01));
}

// Whole passes of twelve blocks from tweak *t; *t becomes the tweak of the
// first block after them. Returns the number of blocks done.
template <bool Enc>
XTS256_FN size_t passes(const uint8_t *in, uint8_t *out, size_t blocks, const AES_KEY *key, __m128i *t) {
  const int nr = (int)key->rounds + 1;
  // Each round key is broadcast from the key record where it is used, so no
  // copy of it is made on the stack.
  const __m128i *p = reinterpret_cast<const __m128i *>(key->round_keys);
  const auto rk = [p](int i) XTS256_FN_LAMBDA { return _mm256_broadcastsi128_si256(_mm_loadu_si128(p + i)); };
  __m256i tw[kRegs];
  const __m256i base = _mm256_broadcastsi128_si256(*t);
#pragma GCC unroll 8
  for (int v = 0; v < kRegs; v++) tw[v] = mul_xk(base, _mm256_setr_epi64x(2 * v, 2 * v, 2 * v + 1, 2 * v + 1));
  const __m256i step = _mm256_set1_epi64x(kPassBlocks);
  size_t done = 0;
  for (; blocks - done >= kPassBlocks; done += kPassBlocks) {
    __m256i b[kRegs];
#pragma GCC unroll 8
    for (int v = 0; v < kRegs; v++)
      b[v] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * v)),
                              _mm256_xor_si256(tw[v], rk(0)));
#pragma GCC unroll 16
    for (int r = 1; r < nr; r++) {
      const __m256i k = rk(r);
#pragma GCC unroll 8
      for (int v = 0; v < kRegs; v++) b[v] = Enc ? _mm256_aesenc_epi128(b[v], k) : _mm256_aesdec_epi128(b[v], k);
    }
#pragma GCC unroll 8
    for (int v = 0; v < kRegs; v++) {
      b[v] = Enc ? _mm256_aesenclast_epi128(b[v], rk(nr)) : _mm256_aesdeclast_epi128(b[v], rk(nr));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * v), _mm256_xor_si256(b[v], tw[v]));
      tw[v] = mul_xk(tw[v], step);
    }
    in += 16 * kPassBlocks;
    out += 16 * kPassBlocks;
  }
  *t = _mm256_castsi256_si128(tw[0]);
#pragma GCC unroll 8
  for (auto &k : tw) k = _mm256_setzero_si256();
  __asm__ __volatile__("" : : "r"(tw) : "memory");
  return done;
}

template <bool Enc>
__attribute__((noinline)) XTS256_TARGET size_t run(const uint8_t *in, uint8_t *out, size_t blocks,
                                                   const AES_KEY *key, __m128i *t) {
  const size_t done = passes<Enc>(in, out, blocks, key, t);
  _mm256_zeroupper();
  return done;
}

}  // namespace
}  // namespace quzlc::xts256

// ---- XTS ----------------------------------------------------------------------

namespace {

// T * x in GF(2^128), little-endian convention of IEEE 1619, without branches.
AESNI_FN __m128i xts_double(__m128i t) {
  const __m128i top = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x13), 31);  // lanes: bit127, bit63 masks
  const __m128i poly = _mm_setr_epi32(0x87, 0, 1, 0);
  return _mm_xor_si128(_mm_slli_epi64(t, 1), _mm_and_si128(top, poly));
}

template <bool Enc>
AESNI_FN void xts_run(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key1,
                      const AES_KEY *key2, const uint8_t iv[16]) {
  const Keys k(key1);
  __m128i t = encrypt1(loadu(iv), key2);
  const size_t r = len % 16;
  size_t blocks = len / 16;
  if (!Enc && r) blocks--;  // the last whole block is held back for stealing
  if (blocks >= quzlc::xts256::kPassBlocks && quzlc::cpu_has_vaes() && quzlc::cpu_has_vpclmulqdq() &&
      quzlc::cpu_has_avx2()) {
    const size_t done = quzlc::xts256::run<Enc>(in, out, blocks, key1, &t);
    in += 16 * done;
    out += 16 * done;
    blocks -= done;
  }
  __m128i b[8], tw[8] = {};
  while (blocks > 0) {
    const size_t n = blocks < 6 ? blocks : 6;
    #pragma GCC unroll 16
    for (size_t i = 0; i < 6; i++) {
      if (i < n) {
        tw[i] = t;
        t = xts_double(t);
        b[i] = _mm_xor_si128(loadu(in + 16 * i), tw[i]);
      } else {
        b[i] = _mm_setzero_si128();
      }
    }
    if (Enc) encrypt_n<6>(b, k);
    else decrypt_n<6>(b, k);
    #pragma GCC unroll 16
    for (size_t i = 0; i < n; i++) storeu(out + 16 * i, _mm_xor_si128(b[i], tw[i]));
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
  }
  if (r == 0) return;
  alignas(16) uint8_t blk[16];
  if (Enc) {
    // out - 16 holds the last ciphertext block C(m-1); t is T(m).
    memcpy(blk, out - 16, 16);
    for (size_t i = 0; i < r; i++) {
      const uint8_t p = in[i];  // in may equal out
      out[i] = blk[i];
      blk[i] = p;
    }
    storeu(out - 16, _mm_xor_si128(k.encrypt(_mm_xor_si128(loadu(blk), t)), t));
  } else {
    // t is T(m-1) for the held-back block m-1; it needs T(m) first.
    const __m128i t1 = xts_double(t);
    storeu(blk, _mm_xor_si128(k.decrypt(_mm_xor_si128(loadu(in), t1)), t1));
    for (size_t i = 0; i < r; i++) {
      const uint8_t c = in[16 + i];  // in may equal out
      out[16 + i] = blk[i];
      blk[i] = c;
    }
    storeu(out, _mm_xor_si128(k.decrypt(_mm_xor_si128(loadu(blk), t)), t));
  }
  ZIDUVUD_cleanse(blk, sizeof(blk));
}

// The kernel in a frame of its own, below the caller's, for the wipe.
template <bool Enc>
__attribute__((noinline)) AESNI_TARGET void xts_call(const uint8_t *in, uint8_t *out, size_t len,
                                                     const AES_KEY *key1, const AES_KEY *key2,
                                                     const uint8_t iv[16]) {
  xts_run<Enc>(in, out, len, key1, key2, iv);
}

}  // namespace

extern "C" {

AESNI_TARGET void aes_hw_xts_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key1, const AES_KEY *key2,
                                     const uint8_t iv[16]) {
  xts_call<true>(in, out, len, key1, key2, iv);
  wipe_frame();
  quzlc::clear_vector_regs();
}

AESNI_TARGET void aes_hw_xts_decrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key1, const AES_KEY *key2,
                                     const uint8_t iv[16]) {
  xts_call<false>(in, out, len, key1, key2, iv);
  wipe_frame();
  quzlc::clear_vector_regs();
}

}  // extern "C"
