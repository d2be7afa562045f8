// Internal interface of the block ciphers: the AES function kinds shared by the
// modes, GCM and the cipher descriptors, the three AES implementations and the
// GHASH kernels (not installed).
#pragma once

#include <stddef.h>
#include <string.h>

#include <quzlc/aes.h>
#include <quzlc/aead.h>

#include "core/cpucap.h"
#include "core/internal.h"

extern "C" {

// Function kinds. A block function encrypts (or decrypts) one 16-byte block.
// A counter function encrypts whole blocks in counter mode with the last 32
// bits of the counter block as a big-endian counter, without writing it back.
typedef void (*block128_f)(const uint8_t in[16], uint8_t out[16], const AES_KEY *key);
typedef void (*ctr128_f)(const uint8_t *in, uint8_t *out, size_t blocks, const AES_KEY *key,
                         const uint8_t ivec[16]);
typedef void (*cbc128_f)(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                         uint8_t ivec[16], int enc);

// AES-NI (kernels/aesni.cc).
QUZLC_EXPORT int aes_hw_set_encrypt_key(const uint8_t *user_key, int bits, AES_KEY *key);
QUZLC_EXPORT int aes_hw_set_decrypt_key(const uint8_t *user_key, int bits, AES_KEY *key);
QUZLC_EXPORT void aes_hw_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);
QUZLC_EXPORT void aes_hw_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);
QUZLC_EXPORT void aes_hw_ecb_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key, int enc);
QUZLC_EXPORT void aes_hw_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key, uint8_t ivec[16], int enc);
QUZLC_EXPORT void aes_hw_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                              const AES_KEY *key, const uint8_t ivec[16]);
QUZLC_EXPORT void aes_hw_xts_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key1, const AES_KEY *key2,
                                     const uint8_t iv[16]);
QUZLC_EXPORT void aes_hw_xts_decrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key1, const AES_KEY *key2,
                                     const uint8_t iv[16]);

// Vector-permutation AES (kernels/vpaes.cc).
QUZLC_EXPORT int vpaes_set_encrypt_key(const uint8_t *user_key, int bits, AES_KEY *key);
QUZLC_EXPORT int vpaes_set_decrypt_key(const uint8_t *user_key, int bits, AES_KEY *key);
QUZLC_EXPORT void vpaes_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);
QUZLC_EXPORT void vpaes_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);
QUZLC_EXPORT void vpaes_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                    const AES_KEY *key, uint8_t ivec[16], int enc);
QUZLC_EXPORT void vpaes_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                             const AES_KEY *key, const uint8_t ivec[16]);

// Portable constant-time bitsliced AES (aes_nohw.cc).
QUZLC_EXPORT int aes_nohw_set_encrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey);
QUZLC_EXPORT int aes_nohw_set_decrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey);
QUZLC_EXPORT void aes_nohw_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);
QUZLC_EXPORT void aes_nohw_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);
QUZLC_EXPORT void aes_nohw_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                                const AES_KEY *key, const uint8_t ivec[16]);
QUZLC_EXPORT void aes_nohw_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                       const AES_KEY *key, uint8_t *ivec, int enc);

// Forwarding wrappers: the function values handed out by aes_ctr_set_key.
QUZLC_EXPORT void aes_hw_encrypt_wrapper(const uint8_t in[16], uint8_t out[16], const AES_KEY *key);
QUZLC_EXPORT void vpaes_encrypt_wrapper(const uint8_t in[16], uint8_t out[16], const AES_KEY *key);
QUZLC_EXPORT void aes_nohw_encrypt_wrapper(const uint8_t in[16], uint8_t out[16],
                                           const AES_KEY *key);
QUZLC_EXPORT void aes_hw_ctr32_encrypt_blocks_wrapper(const uint8_t *in, uint8_t *out,
                                                      size_t blocks, const AES_KEY *key,
                                                      const uint8_t ivec[16]);
QUZLC_EXPORT void vpaes_ctr32_encrypt_blocks_wrapper(const uint8_t *in, uint8_t *out,
                                                     size_t blocks, const AES_KEY *key,
                                                     const uint8_t ivec[16]);
QUZLC_EXPORT void aes_nohw_ctr32_encrypt_blocks_wrapper(const uint8_t *in, uint8_t *out,
                                                        size_t blocks, const AES_KEY *key,
                                                        const uint8_t ivec[16]);

// ---------------------------------------------------------------------------
// Generic modes (modes.cc).
QUZLC_EXPORT void CRYPTO_ctr128_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                        const AES_KEY *key, uint8_t ivec[16],
                                        uint8_t ecount_buf[16], unsigned *num, block128_f block);
QUZLC_EXPORT void CRYPTO_ctr128_encrypt_ctr32(const uint8_t *in, uint8_t *out, size_t len,
                                              const AES_KEY *key, uint8_t ivec[16],
                                              uint8_t ecount_buf[16], unsigned *num,
                                              ctr128_f ctr);
QUZLC_EXPORT void CRYPTO_cbc128_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                        const AES_KEY *key, uint8_t ivec[16], block128_f block);
QUZLC_EXPORT void CRYPTO_cbc128_decrypt(const uint8_t *in, uint8_t *out, size_t len,
                                        const AES_KEY *key, uint8_t ivec[16], block128_f block);
QUZLC_EXPORT void CRYPTO_ofb128_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                        const AES_KEY *key, uint8_t ivec[16], unsigned *num,
                                        block128_f block);
QUZLC_EXPORT void CRYPTO_cfb128_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                        const AES_KEY *key, uint8_t ivec[16], unsigned *num,
                                        int enc, block128_f block);
QUZLC_EXPORT void CRYPTO_cfb128_8_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                          const AES_KEY *key, uint8_t ivec[16], unsigned *num,
                                          int enc, block128_f block);
QUZLC_EXPORT void CRYPTO_cfb128_1_encrypt(const uint8_t *in, uint8_t *out, size_t bits,
                                          const AES_KEY *key, uint8_t ivec[16], unsigned *num,
                                          int enc, block128_f block);

typedef struct xts128_context {
  const AES_KEY *key1, *key2;
  block128_f block1, block2;
} XTS128_CONTEXT;

// XTS-AES-256 on 512-bit registers (kernels/aes_xts_avx512.cc): the same
// arguments and output as aes_hw_xts_encrypt/decrypt; reads fifteen round
// keys of each record and always runs 14 rounds.
QUZLC_EXPORT void aes_hw_xts_encrypt_avx512(const uint8_t *in, uint8_t *out, size_t len,
                                            const AES_KEY *key1, const AES_KEY *key2,
                                            const uint8_t iv[16]);
QUZLC_EXPORT void aes_hw_xts_decrypt_avx512(const uint8_t *in, uint8_t *out, size_t len,
                                            const AES_KEY *key1, const AES_KEY *key2,
                                            const uint8_t iv[16]);

QUZLC_EXPORT int CRYPTO_xts128_encrypt(const XTS128_CONTEXT *ctx, const uint8_t iv[16],
                                       const uint8_t *inp, uint8_t *out, size_t len, int enc);
QUZLC_EXPORT int aes_hw_xts_cipher(const uint8_t *in, uint8_t *out, size_t length,
                                   const AES_KEY *key1, const AES_KEY *key2,
                                   const uint8_t iv[16], int enc);

// ---------------------------------------------------------------------------
// GHASH and GCM (gcm.cc, ghash_nohw.cc, kernels/ghash_*.cc, kernels/aesni_gcm.cc).

typedef struct {
  uint64_t hi, lo;
} u128;

typedef void (*gmult_func)(uint8_t Xi[16], const u128 Htable[16]);
typedef void (*ghash_func)(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp, size_t len);

typedef struct gcm_key_st {
  alignas(16) u128 key_table[16];
  gmult_func mul_fn;
  ghash_func hash_fn;
  block128_f block_fn;
  unsigned fused_bulk : 1;
} GCM_KEY;

typedef struct gcm_ctx_st {
  alignas(16) uint8_t counter_block[16];
  alignas(16) uint8_t keystream_block[16];
  alignas(16) uint8_t tag_mask[16];
  uint64_t aad_len;
  uint64_t msg_len;
  alignas(16) uint8_t hash[16];
  GCM_KEY key;
  unsigned msg_partial;
  unsigned aad_partial;
} GCM_CTX;

// The AVX-512 routines address the fields up to the end of the key table by
// position.
static_assert(offsetof(GCM_CTX, counter_block) == 0 && offsetof(GCM_CTX, keystream_block) == 16 &&
                  offsetof(GCM_CTX, tag_mask) == 32 && offsetof(GCM_CTX, aad_len) == 48 &&
                  offsetof(GCM_CTX, msg_len) == 56 && offsetof(GCM_CTX, hash) == 64 &&
                  offsetof(GCM_CTX, key) == 80 && offsetof(GCM_KEY, key_table) == 0 &&
                  sizeof(GCM_KEY::key_table) == 256,
              "GCM_CTX layout: offsets 0-335");

QUZLC_EXPORT void CRYPTO_ghash_init(gmult_func *out_mult, ghash_func *out_hash, u128 out_table[16],
                                    int *out_is_avx, const uint8_t gcm_key[16]);
QUZLC_EXPORT void CRYPTO_gcm128_init_key(GCM_KEY *gcm_key, const AES_KEY *key, block128_f block,
                                         int block_is_hw_aes);
QUZLC_EXPORT void CRYPTO_gcm128_setiv(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *iv,
                                      size_t iv_len);
QUZLC_EXPORT int CRYPTO_gcm128_aad(GCM_CTX *ctx, const uint8_t *aad, size_t len);
QUZLC_EXPORT int CRYPTO_gcm128_encrypt(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in,
                                       uint8_t *out, size_t len);
QUZLC_EXPORT int CRYPTO_gcm128_decrypt(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in,
                                       uint8_t *out, size_t len);
QUZLC_EXPORT int CRYPTO_gcm128_encrypt_ctr32(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in,
                                             uint8_t *out, size_t len, ctr128_f stream);
QUZLC_EXPORT int CRYPTO_gcm128_decrypt_ctr32(GCM_CTX *ctx, const AES_KEY *key, const uint8_t *in,
                                             uint8_t *out, size_t len, ctr128_f stream);
QUZLC_EXPORT int CRYPTO_gcm128_finish(GCM_CTX *ctx, const uint8_t *tag, size_t len);
QUZLC_EXPORT void CRYPTO_gcm128_tag(GCM_CTX *ctx, uint8_t *tag, size_t len);
QUZLC_EXPORT int crypto_gcm_clmul_enabled(void);
QUZLC_EXPORT int crypto_gcm_avx512_enabled(void);

QUZLC_EXPORT void gcm_init_nohw(u128 Htable[16], const uint64_t H[2]);
QUZLC_EXPORT void gcm_gmult_nohw(uint8_t Xi[16], const u128 Htable[16]);
QUZLC_EXPORT void gcm_ghash_nohw(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp,
                                 size_t len);
QUZLC_EXPORT void gcm_init_ssse3(u128 Htable[16], const uint64_t H[2]);
QUZLC_EXPORT void gcm_gmult_ssse3(uint8_t Xi[16], const u128 Htable[16]);
QUZLC_EXPORT void gcm_ghash_ssse3(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp,
                                  size_t len);
QUZLC_EXPORT void gcm_init_clmul(u128 Htable[16], const uint64_t H[2]);
QUZLC_EXPORT void gcm_gmult_clmul(uint8_t Xi[16], const u128 Htable[16]);
QUZLC_EXPORT void gcm_ghash_clmul(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp,
                                  size_t len);
QUZLC_EXPORT void gcm_init_avx(u128 Htable[16], const uint64_t H[2]);
QUZLC_EXPORT void gcm_gmult_avx(uint8_t Xi[16], const u128 Htable[16]);
QUZLC_EXPORT void gcm_ghash_avx(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp,
                                size_t len);
QUZLC_EXPORT size_t aesni_gcm_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                      const AES_KEY *key, uint8_t ivec[16],
                                      const u128 Htable[16], uint8_t Xi[16]);
QUZLC_EXPORT size_t aesni_gcm_decrypt(const uint8_t *in, uint8_t *out, size_t len,
                                      const AES_KEY *key, uint8_t ivec[16],
                                      const u128 Htable[16], uint8_t Xi[16]);
// VAES/VPCLMULQDQ on 256-bit registers (kernels/aes_gcm_vaes_avx2.cc): same
// arguments and AVX key table as the two above, but every whole block of the
// input is processed (returns 16 * floor(len / 16); 0 and no effect below 16).
QUZLC_EXPORT size_t aes_gcm_encrypt_vaes_avx2(const uint8_t *in, uint8_t *out, size_t len,
                                              const AES_KEY *key, uint8_t ivec[16],
                                              const u128 Htable[16], uint8_t Xi[16]);
QUZLC_EXPORT size_t aes_gcm_decrypt_vaes_avx2(const uint8_t *in, uint8_t *out, size_t len,
                                              const AES_KEY *key, uint8_t ivec[16],
                                              const u128 Htable[16], uint8_t Xi[16]);
// 1 when the capability vector has VAES, VPCLMULQDQ and AVX2: keys with the
// fused flag then run their bulk on the kernels above.
QUZLC_EXPORT int crypto_gcm_vaes_avx2_enabled(void);

// AVX-512 with VAES and VPCLMULQDQ (kernels/aes_gcm_avx512.cc). Their own
// table (H^16 .. H^1, entry 15 = H) built by gcm_init_avx512; the message
// routines keep `counter_block` byte-reversed (the counter of the last block
// used) and may leave a whole block owed (partial length 16). Chosen by
// crypto_gcm_avx512_enabled() for fused keys in every GCM entry point.
QUZLC_EXPORT void gcm_init_avx512(u128 Htable[16], const uint64_t H[2]);
QUZLC_EXPORT void gcm_gmult_avx512(uint8_t Xi[16], const u128 Htable[16]);
QUZLC_EXPORT void gcm_ghash_avx512(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp,
                                   size_t len);
QUZLC_EXPORT void gcm_setiv_avx512(const AES_KEY *key, GCM_CTX *ctx, const uint8_t *iv,
                                   size_t iv_len);
QUZLC_EXPORT void aes_gcm_encrypt_avx512(const AES_KEY *key, GCM_CTX *ctx,
                                         unsigned *partial_length, const uint8_t *in, size_t len,
                                         uint8_t *out);
QUZLC_EXPORT void aes_gcm_decrypt_avx512(const AES_KEY *key, GCM_CTX *ctx,
                                         unsigned *partial_length, const uint8_t *in, size_t len,
                                         uint8_t *out);

// Sets the encryption key with the implementation the capability vector
// chooses; fills gcm_key (when given) and the block function (when given);
// returns the matching counter function.
QUZLC_EXPORT ctr128_f aes_ctr_set_key(AES_KEY *aes_key, GCM_KEY *gcm_key, block128_f *out_block,
                                      const uint8_t *key, size_t key_bytes);

}  // extern "C"

namespace quzlc {

// A whole message under a 12-byte nonce on the VAES kernel (a key with an
// AES-NI schedule and the AVX key table, crypto_gcm_vaes_avx2_enabled()):
// sealed (enc) or opened from in to out (which may be the same), the full
// 16-byte tag (computed over the ciphertext either way) to `tag`. Any
// lengths the streaming engine takes.
void aes_gcm_message_vaes_avx2(bool enc, const AES_KEY *key, const u128 Htable[16], const uint8_t nonce[12],
                               const uint8_t *ad, size_t ad_len, const uint8_t *in, uint8_t *out, size_t len,
                               uint8_t tag[16]);
// The same seal of the message in || extra: in to out (which may be the
// same), extra to extra_out (a place of its own, which may follow out).
void aes_gcm_seal_extra_vaes_avx2(const AES_KEY *key, const u128 Htable[16], const uint8_t nonce[12],
                                  const uint8_t *ad, size_t ad_len, const uint8_t *in, uint8_t *out, size_t len,
                                  const uint8_t *extra, uint8_t *extra_out, size_t extra_len, uint8_t tag[16]);

// Messages msgs[which[0]] .. msgs[which[n - 1]] of a batch (the AEAD
// layer's EVP_AEAD_BATCH_MSG: sealing takes its extra input too, opening
// none) one after the other under one key, as the calls above would seal
// (enc) or open them, the full tag of the j-th to tags[j]; one wipe of the
// kernel's frame for the whole batch instead of one per message.
void aes_gcm_messages_vaes_avx2(bool enc, const AES_KEY *key, const u128 Htable[16], const EVP_AEAD_BATCH_MSG *msgs,
                                const size_t *which, size_t n, uint8_t (*tags)[16]);

// Which AES implementation runs now (the first match wins).
inline bool aes_use_hw() { return cpu_has_aesni(); }
inline bool aes_use_vpaes() { return !cpu_has_aesni() && cpu_has_ssse3(); }
// The AVX-512 XTS kernels' features (AVX512F is reported only by a test hook).
inline bool xts_use_avx512() {
  return cpu_has_aesni() && cpu_has_avx512f() && cpu_has_avx512dq() && cpu_has_avx512bw() &&
         cpu_has_avx512vl() && cpu_has_vbmi2() && cpu_has_vaes() && cpu_has_vpclmulqdq();
}

inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline uint64_t load_be64(const uint8_t *p) {
  return (uint64_t)load_be32(p) << 32 | load_be32(p + 4);
}
inline void store_be64(uint8_t *p, uint64_t v) {
  store_be32(p, (uint32_t)(v >> 32));
  store_be32(p + 4, (uint32_t)v);
}
inline void xor16(uint8_t *out, const uint8_t *a, const uint8_t *b) {
  uint64_t a0, a1, b0, b1;
  memcpy(&a0, a, 8);
  memcpy(&a1, a + 8, 8);
  memcpy(&b0, b, 8);
  memcpy(&b1, b + 8, 8);
  a0 ^= b0;
  a1 ^= b1;
  memcpy(out, &a0, 8);
  memcpy(out + 8, &a1, 8);
}

}  // namespace quzlc
