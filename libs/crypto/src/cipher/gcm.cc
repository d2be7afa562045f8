// GCM (NIST SP 800-38D) for a 128-bit block cipher: the choice of GHASH
// implementation, the portable constant-time GHASH, and the streaming message
// state (IV, additional data, data in pieces of any size, tag).
#include "cipher/internal.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QUZLC_GCM_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define QUZLC_GCM_DECLASSIFY(p, n) ((void)0)
#endif

using quzlc::load_be32;
using quzlc::load_be64;
using quzlc::store_be32;
using quzlc::store_be64;

namespace {

constexpr uint64_t kGcmMaxMessage = (uint64_t(1) << 36) - 32;  // 2^39 - 256 bits
constexpr uint64_t kMaxAad = uint64_t(1) << 61;
constexpr size_t kGcmChunk = 3 * 1024;  // bytes of ciphertext per GHASH update in the chunked path

using u128w = unsigned __int128;

// 64 x 64 -> 128-bit carry-less product without secret-dependent branches or
// look-ups: integer products of operands with one bit in four, so the sums at
// each spaced position never carry into the next one of the same spacing.
void gcm_mul64(uint64_t *out_lo, uint64_t *out_hi, uint64_t a, uint64_t b) {
  const uint64_t m0 = 0x1111111111111111, m1 = 0x2222222222222222, m2 = 0x4444444444444444,
                 m3 = 0x8888888888888888;
  // With the four lowest bits of a removed, at most 15 terms meet at a
  // position, which fits below the spacing.
  const uint64_t a0 = a & (m0 & ~uint64_t(0xF)), a1 = a & (m1 & ~uint64_t(0xF)),
                 a2 = a & (m2 & ~uint64_t(0xF)), a3 = a & (m3 & ~uint64_t(0xF));
  const uint64_t b0 = b & m0, b1 = b & m1, b2 = b & m2, b3 = b & m3;
  const u128w c0 = ((u128w)a0 * b0) ^ ((u128w)a1 * b3) ^ ((u128w)a2 * b2) ^ ((u128w)a3 * b1);
  const u128w c1 = ((u128w)a0 * b1) ^ ((u128w)a1 * b0) ^ ((u128w)a2 * b3) ^ ((u128w)a3 * b2);
  const u128w c2 = ((u128w)a0 * b2) ^ ((u128w)a1 * b1) ^ ((u128w)a2 * b0) ^ ((u128w)a3 * b3);
  const u128w c3 = ((u128w)a0 * b3) ^ ((u128w)a1 * b2) ^ ((u128w)a2 * b1) ^ ((u128w)a3 * b0);
  const u128w M0 = (u128w)m0 << 64 | m0, M1 = (u128w)m1 << 64 | m1, M2 = (u128w)m2 << 64 | m2,
              M3 = (u128w)m3 << 64 | m3;
  // The four low bits of a, each selecting b by an all-ones or all-zero mask.
  const uint64_t s0 = 0 - (a & 1), s1 = 0 - ((a >> 1) & 1), s2 = 0 - ((a >> 2) & 1),
                 s3 = 0 - ((a >> 3) & 1);
  const u128w extra = (u128w)(s0 & b) ^ ((u128w)(s1 & b) << 1) ^ ((u128w)(s2 & b) << 2) ^
                      ((u128w)(s3 & b) << 3);
  const u128w r = (c0 & M0) ^ (c1 & M1) ^ (c2 & M2) ^ (c3 & M3) ^ extra;
  *out_lo = (uint64_t)r;
  *out_hi = (uint64_t)(r >> 64);
}

// Xi (register form, hi/lo) times the shifted form of H, reduced modulo the
// GCM polynomial.
void gcm_polymul(uint64_t *xhi, uint64_t *xlo, const u128 &h) {
  uint64_t r0, r1, r2, r3, m0, m1;
  gcm_mul64(&r0, &r1, *xlo, h.lo);
  gcm_mul64(&r2, &r3, *xhi, h.hi);
  gcm_mul64(&m0, &m1, *xlo ^ *xhi, h.lo ^ h.hi);
  m0 ^= r0 ^ r2;
  m1 ^= r1 ^ r3;
  r1 ^= m0;
  r2 ^= m1;
  // Product: Hi = (r3, r2), Lo = (r1, r0). First phase per 64-bit lane.
  const uint64_t t0 = (r0 << 57) ^ (r0 << 62) ^ (r0 << 63);
  const uint64_t t1 = (r1 << 57) ^ (r1 << 62) ^ (r1 << 63);
  r1 ^= t0;
  r2 ^= t1;
  // Second phase.
  *xlo = r2 ^ r0 ^ (r0 >> 1) ^ (r0 >> 2) ^ (r0 >> 7);
  *xhi = r3 ^ r1 ^ (r1 >> 1) ^ (r1 >> 2) ^ (r1 >> 7);
}

}  // namespace

extern "C" {

// ---- Portable GHASH -----------------------------------------------------------

void gcm_init_nohw(u128 Htable[16], const uint64_t H[2]) {
  // H in shifted form: shifted left by one bit, reduced when the top bit falls out.
  const uint64_t carry = 0 - (H[0] >> 63);
  uint64_t hi = (H[0] << 1) | (H[1] >> 63);
  uint64_t lo = H[1] << 1;
  hi ^= carry & 0xc200000000000000;
  lo ^= carry & 1;
  Htable[0].hi = hi;
  Htable[0].lo = lo;
}

void gcm_gmult_nohw(uint8_t Xi[16], const u128 Htable[16]) {
  uint64_t hi = load_be64(Xi), lo = load_be64(Xi + 8);
  gcm_polymul(&hi, &lo, Htable[0]);
  store_be64(Xi, hi);
  store_be64(Xi + 8, lo);
}

void gcm_ghash_nohw(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp, size_t len) {
  uint64_t hi = load_be64(Xi), lo = load_be64(Xi + 8);
  for (; len >= 16; len -= 16, inp += 16) {
    hi ^= load_be64(inp);
    lo ^= load_be64(inp + 8);
    gcm_polymul(&hi, &lo, Htable[0]);
  }
  store_be64(Xi, hi);
  store_be64(Xi + 8, lo);
}

// The 4-bit table method: M_j = H times the window j (bit 3 of j the
// coefficient of x^0 ... bit 0 that of x^3), each in register form as 16
// little-endian bytes, then transposed as a 16 x 16 byte matrix.
void gcm_init_ssse3(u128 Htable[16], const uint64_t H[2]) {
  uint64_t m[16][2] = {};  // [j] = {lo, hi} of M_j in register form
  // Multiplying by x in SP 800-38D bit order shifts right in register form.
  uint64_t vhi = H[0], vlo = H[1];
  for (int bit = 8; bit >= 1; bit >>= 1) {
    m[bit][0] = vlo;
    m[bit][1] = vhi;
    const uint64_t carry = 0 - (vlo & 1);
    vlo = (vlo >> 1) | (vhi << 63);
    vhi = (vhi >> 1) ^ (carry & 0xe100000000000000);
  }
  for (int j = 1; j < 16; j++) {
    if ((j & (j - 1)) == 0) continue;  // j is a table position, not data
    m[j][0] = m[j & 8][0] ^ m[j & 4][0] ^ m[j & 2][0] ^ m[j & 1][0];
    m[j][1] = m[j & 8][1] ^ m[j & 4][1] ^ m[j & 2][1] ^ m[j & 1][1];
  }
  uint8_t bytes[16][16];
  for (int j = 0; j < 16; j++) {
    memcpy(bytes[j], &m[j][0], 8);
    memcpy(bytes[j] + 8, &m[j][1], 8);
  }
  uint8_t *out = reinterpret_cast<uint8_t *>(Htable);
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) out[16 * i + j] = bytes[j][i];
  ZIDUVUD_cleanse(m, sizeof(m));
  ZIDUVUD_cleanse(bytes, sizeof(bytes));
}

int crypto_gcm_clmul_enabled(void) { return quzlc::cpu_has_fxsr() && quzlc::cpu_has_pclmul(); }

int crypto_gcm_vaes_avx2_enabled(void) {
  return quzlc::cpu_has_vaes() && quzlc::cpu_has_vpclmulqdq() && quzlc::cpu_has_avx() &&
         quzlc::cpu_has_avx2();
}

int crypto_gcm_avx512_enabled(void) {
  return quzlc::cpu_has_vaes() && quzlc::cpu_has_vpclmulqdq() && quzlc::cpu_has_avx512f() &&
         quzlc::cpu_has_avx512dq() && quzlc::cpu_has_avx512bw() && quzlc::cpu_has_avx512vl();
}

void CRYPTO_ghash_init(gmult_func *out_mult, ghash_func *out_hash, u128 out_table[16],
                       int *out_is_avx, const uint8_t gcm_key[16]) {
  *out_is_avx = 0;
  uint64_t H[2] = {load_be64(gcm_key), load_be64(gcm_key + 8)};
  memset(out_table, 0, 16 * sizeof(u128));
  const bool avx_family = quzlc::cpu_has_movbe() && quzlc::cpu_has_avx();
  if (crypto_gcm_avx512_enabled()) {
    // Never reported by the load-time probe (it clears AVX512F); a test hook
    // sets the bit where the processor has the features.
    gcm_init_avx512(out_table, H);
    *out_mult = gcm_gmult_avx512;
    *out_hash = gcm_ghash_avx512;
    *out_is_avx = 1;
  } else if (crypto_gcm_clmul_enabled() && avx_family) {
    gcm_init_avx(out_table, H);
    *out_mult = gcm_gmult_avx;
    *out_hash = gcm_ghash_avx;
    *out_is_avx = 1;
  } else if (crypto_gcm_clmul_enabled()) {
    gcm_init_clmul(out_table, H);
    *out_mult = gcm_gmult_clmul;
    *out_hash = gcm_ghash_clmul;
  } else if (quzlc::cpu_has_ssse3()) {
    gcm_init_ssse3(out_table, H);
    *out_mult = gcm_gmult_ssse3;
    *out_hash = gcm_ghash_ssse3;
  } else {
    gcm_init_nohw(out_table, H);
    *out_mult = gcm_gmult_nohw;
    *out_hash = gcm_ghash_nohw;
  }
  ZIDUVUD_cleanse(H, sizeof(H));
}

void CRYPTO_gcm128_init_key(GCM_KEY *gcm_key, const AES_KEY *key, block128_f block,
                            int block_is_hw_aes) {
  memset(gcm_key, 0, sizeof(*gcm_key));
  gcm_key->block_fn = block;
  uint8_t h[16] = {};
  (*block)(h, h, key);
  int is_avx;
  CRYPTO_ghash_init(&gcm_key->mul_fn, &gcm_key->hash_fn, gcm_key->key_table, &is_avx, h);
  ZIDUVUD_cleanse(h, sizeof(h));
  gcm_key->fused_bulk = block_is_hw_aes && is_avx;
}

// ---- Message state ---------------------------------------------------------------

}  // extern "C"

namespace {

// The one test of every entry point: a message whose IV went through the
// AVX-512 set-up keeps its counter in that path's form and stays on it.
// The routines do nothing for a round count other than the hardware
// schedule's 9, 11 or 13 (the caller would report success with the input
// unencrypted), so that is a broken contract here.
bool use_avx512(const GCM_CTX *ctx, const AES_KEY *key) {
  if (!ctx->key.fused_bulk || !crypto_gcm_avx512_enabled()) return false;
  QUZLC_CHECK(key->rounds == 9 || key->rounds == 11 || key->rounds == 13);
  return true;
}

}  // namespace

extern "C" {

void CRYPTO_gcm128_setiv(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *iv, size_t iv_len) {
  memset(ctx->counter_block, 0, 16);
  memset(ctx->hash, 0, 16);
  ctx->aad_len = 0;
  ctx->msg_len = 0;
  ctx->msg_partial = 0;
  ctx->aad_partial = 0;
  if (use_avx512(ctx, key)) {
    gcm_setiv_avx512(key, ctx, iv, iv_len);
    return;
  }
  uint32_t ctr;
  if (iv_len == 12) {
    memcpy(ctx->counter_block, iv, 12);
    ctx->counter_block[15] = 1;
    ctr = 1;
  } else {
    uint8_t *y = ctx->counter_block;
    const uint64_t bits = (uint64_t)iv_len * 8;
    while (iv_len >= 16) {
      quzlc::xor16(y, y, iv);
      ctx->key.mul_fn(y, ctx->key.key_table);
      iv += 16;
      iv_len -= 16;
    }
    if (iv_len) {
      for (size_t i = 0; i < iv_len; i++) y[i] ^= iv[i];
      ctx->key.mul_fn(y, ctx->key.key_table);
    }
    uint8_t len_block[16] = {};
    store_be64(len_block + 8, bits);
    quzlc::xor16(y, y, len_block);
    ctx->key.mul_fn(y, ctx->key.key_table);
    ctr = load_be32(y + 12);
  }
  (*ctx->key.block_fn)(ctx->counter_block, ctx->tag_mask, key);
  ++ctr;
  store_be32(ctx->counter_block + 12, ctr);
}

int CRYPTO_gcm128_aad(GCM_CTX *ctx, const uint8_t *aad, size_t len) {
  if (ctx->msg_len != 0) return 0;
  const uint64_t alen = ctx->aad_len + len;
  if (alen > kMaxAad || alen < len) return 0;
  ctx->aad_len = alen;
  unsigned n = ctx->aad_partial;
  if (n) {
    while (n && len) {
      ctx->hash[n] ^= *(aad++);
      --len;
      n = (n + 1) % 16;
    }
    if (n == 0) {
      ctx->key.mul_fn(ctx->hash, ctx->key.key_table);
    } else {
      ctx->aad_partial = n;
      return 1;
    }
  }
  const size_t whole = len & ~size_t(15);
  if (whole) {
    ctx->key.hash_fn(ctx->hash, ctx->key.key_table, aad, whole);
    aad += whole;
    len -= whole;
  }
  for (size_t i = 0; i < len; i++) ctx->hash[i] ^= aad[i];
  ctx->aad_partial = (unsigned)len;
  return 1;
}

}  // extern "C"

namespace {

// Length check and update; closes off additional data.
bool gcm_begin(GCM_CTX *ctx, size_t len) {
  const uint64_t mlen = ctx->msg_len + len;
  if (mlen > kGcmMaxMessage || mlen < len) return false;
  ctx->msg_len = mlen;
  if (ctx->aad_partial) {
    ctx->key.mul_fn(ctx->hash, ctx->key.key_table);
    ctx->aad_partial = 0;
  }
  return true;
}

// Continues a keystream block in progress. Returns false when the input ran
// out before the block did.
template <bool Enc>
bool gcm_continue_partial(GCM_CTX *ctx, const uint8_t *&in, uint8_t *&out, size_t &len) {
  unsigned n = ctx->msg_partial;
  if (n == 0) return true;
  while (n && len) {
    const uint8_t c = *(in++);
    const uint8_t o = c ^ ctx->keystream_block[n];
    ctx->hash[n] ^= Enc ? o : c;
    *(out++) = o;
    --len;
    n = (n + 1) % 16;
  }
  ctx->msg_partial = n;
  if (n == 0) {
    ctx->key.mul_fn(ctx->hash, ctx->key.key_table);
    return true;
  }
  return false;
}

// Whole blocks through either the counter function or the block function.
void gcm_ctr_blocks(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in, uint8_t *out,
                    size_t blocks, ctr128_f stream, uint32_t &ctr) {
  if (stream != nullptr) {
    (*stream)(in, out, blocks, key, ctx->counter_block);
    ctr += (uint32_t)blocks;
    store_be32(ctx->counter_block + 12, ctr);
    return;
  }
  alignas(16) uint8_t ks[16];
  for (size_t i = 0; i < blocks; i++) {
    (*ctx->key.block_fn)(ctx->counter_block, ks, key);
    ++ctr;
    store_be32(ctx->counter_block + 12, ctr);
    quzlc::xor16(out + 16 * i, in + 16 * i, ks);
  }
}

template <bool Enc>
int gcm_crypt(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in, uint8_t *out, size_t len,
              ctr128_f stream) {
  if (!gcm_begin(ctx, len)) return 0;
  if (len > 0 && use_avx512(ctx, key)) {
    if (Enc) aes_gcm_encrypt_avx512(key, ctx, &ctx->msg_partial, in, len, out);
    else aes_gcm_decrypt_avx512(key, ctx, &ctx->msg_partial, in, len, out);
    return 1;
  }
  if (!gcm_continue_partial<Enc>(ctx, in, out, len)) return 1;
  if (stream != nullptr && ctx->key.fused_bulk && len > 0) {
    // With VAES and VPCLMULQDQ the 256-bit kernel
    // takes every whole block (both read the AVX table the fused flag
    // stands for), otherwise the six-block AES-NI routine its prefix.
    size_t done;
    if (crypto_gcm_vaes_avx2_enabled())
      done = Enc ? aes_gcm_encrypt_vaes_avx2(in, out, len, key, ctx->counter_block,
                                             ctx->key.key_table, ctx->hash)
                 : aes_gcm_decrypt_vaes_avx2(in, out, len, key, ctx->counter_block,
                                             ctx->key.key_table, ctx->hash);
    else
      done = Enc ? aesni_gcm_encrypt(in, out, len, key, ctx->counter_block, ctx->key.key_table,
                                     ctx->hash)
                 : aesni_gcm_decrypt(in, out, len, key, ctx->counter_block, ctx->key.key_table,
                                     ctx->hash);
    in += done;
    out += done;
    len -= done;
  }
  uint32_t ctr = load_be32(ctx->counter_block + 12);
  const ghash_func ghash = ctx->key.hash_fn;
  while (len >= kGcmChunk) {
    if (!Enc) ghash(ctx->hash, ctx->key.key_table, in, kGcmChunk);
    gcm_ctr_blocks(ctx, key, in, out, kGcmChunk / 16, stream, ctr);
    if (Enc) ghash(ctx->hash, ctx->key.key_table, out, kGcmChunk);
    in += kGcmChunk;
    out += kGcmChunk;
    len -= kGcmChunk;
  }
  const size_t whole = len & ~size_t(15);
  if (whole) {
    if (!Enc) ghash(ctx->hash, ctx->key.key_table, in, whole);
    gcm_ctr_blocks(ctx, key, in, out, whole / 16, stream, ctr);
    if (Enc) ghash(ctx->hash, ctx->key.key_table, out, whole);
    in += whole;
    out += whole;
    len -= whole;
  }
  if (len) {
    (*ctx->key.block_fn)(ctx->counter_block, ctx->keystream_block, key);
    ++ctr;
    store_be32(ctx->counter_block + 12, ctr);
    for (size_t n = 0; n < len; n++) {
      const uint8_t c = in[n];
      const uint8_t o = c ^ ctx->keystream_block[n];
      ctx->hash[n] ^= Enc ? o : c;
      out[n] = o;
    }
    ctx->msg_partial = (unsigned)len;
  }
  return 1;
}

void gcm_compute_tag(const GCM_CTX *ctx, uint8_t tag[16]) {
  alignas(16) uint8_t x[16];
  memcpy(x, ctx->hash, 16);
  if (ctx->msg_partial || ctx->aad_partial) ctx->key.mul_fn(x, ctx->key.key_table);
  uint8_t len_block[16];
  store_be64(len_block, ctx->aad_len * 8);
  store_be64(len_block + 8, ctx->msg_len * 8);
  quzlc::xor16(x, x, len_block);
  ctx->key.mul_fn(x, ctx->key.key_table);
  quzlc::xor16(tag, x, ctx->tag_mask);
  ZIDUVUD_cleanse(x, sizeof(x));
}

}  // namespace

extern "C" {

int CRYPTO_gcm128_encrypt(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in, uint8_t *out,
                          size_t len) {
  return gcm_crypt<true>(ctx, key, in, out, len, nullptr);
}

int CRYPTO_gcm128_decrypt(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in, uint8_t *out,
                          size_t len) {
  return gcm_crypt<false>(ctx, key, in, out, len, nullptr);
}

int CRYPTO_gcm128_encrypt_ctr32(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in,
                                uint8_t *out, size_t len, ctr128_f stream) {
  return gcm_crypt<true>(ctx, key, in, out, len, stream);
}

int CRYPTO_gcm128_decrypt_ctr32(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in,
                                uint8_t *out, size_t len, ctr128_f stream) {
  return gcm_crypt<false>(ctx, key, in, out, len, stream);
}

int CRYPTO_gcm128_finish(GCM_CTX *ctx, const uint8_t *tag, size_t len) {
  if (tag == nullptr || len > 16) return 0;
  uint8_t computed[16];
  gcm_compute_tag(ctx, computed);
  int ok = CRYPTO_memcmp(computed, tag, len) == 0;
  ZIDUVUD_cleanse(computed, sizeof(computed));
  // Only the verdict is public (callers branch on it and the peer learns it
  // anyway): tell valgrind's constant-time check so, as the AEAD layer does.
  QUZLC_GCM_DECLASSIFY(&ok, sizeof(ok));
  return ok;
}

void CRYPTO_gcm128_tag(GCM_CTX *ctx, uint8_t *tag, size_t len) {
  if (len == 0) return;
  uint8_t computed[16];
  gcm_compute_tag(ctx, computed);
  memcpy(tag, computed, len < 16 ? len : 16);
  ZIDUVUD_cleanse(computed, sizeof(computed));
}

}  // extern "C"
