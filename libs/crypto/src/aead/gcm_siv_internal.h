// POLYVAL and the AES-NI/PCLMULQDQ building blocks of AES-GCM-SIV (not
// installed). POLYVAL elements are 16-byte little-endian numbers; a • b is
// a·b·x^-128 modulo x^128 + x^127 + x^126 + x^121 + 1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quzlc/aead.h>

#include "cipher/internal.h"

extern "C" {

// Streaming POLYVAL over the GHASH engine (RFC 8452 Appendix A).
typedef struct polyval_state_st {
  alignas(16) uint8_t S[16];
  u128 Htable[16];
  gmult_func gmult;
  ghash_func ghash;
} POLYVAL_STATE;

QUZLC_EXPORT void CRYPTO_POLYVAL_init(POLYVAL_STATE *ctx, const uint8_t key[16]);
// in_len is a multiple of 16.
QUZLC_EXPORT void CRYPTO_POLYVAL_update_blocks(POLYVAL_STATE *ctx, const uint8_t *in,
                                               size_t in_len);
QUZLC_EXPORT void CRYPTO_POLYVAL_finish(const POLYVAL_STATE *ctx, uint8_t out[16]);

// 1 when the AES-NI/AVX variant is the one the descriptors hand out now.
QUZLC_EXPORT int x86_64_assembly_implementation_FOR_TESTING(void);

// Kernels (kernels/gcm_siv_aesni.cc). Every pointer 16-byte aligned except the
// message input/output, the POLYVAL absorbers' input and the raw key of the
// key schedules. Key schedules are 11 (AES-128) or 15 (AES-256) round keys.
QUZLC_EXPORT void aesgcmsiv_htable_init(uint8_t out_htable[16 * 8], const uint8_t h[16]);
QUZLC_EXPORT void aesgcmsiv_htable6_init(uint8_t out_htable[16 * 6], const uint8_t h[16]);
QUZLC_EXPORT void aesgcmsiv_polyval_horner(uint8_t in_out_poly[16], const uint8_t h[16],
                                           const uint8_t *in, size_t in_blocks);
QUZLC_EXPORT void aesgcmsiv_htable_polyval(const uint8_t htable[16 * 8], const uint8_t *in,
                                           size_t in_len, uint8_t in_out_poly[16]);
QUZLC_EXPORT void aes128gcmsiv_aes_ks(const uint8_t key[16], uint8_t out_ks[16 * 15]);
QUZLC_EXPORT void aes256gcmsiv_aes_ks(const uint8_t key[32], uint8_t out_ks[16 * 15]);
QUZLC_EXPORT void aes128gcmsiv_aes_ks_enc_x1(const uint8_t in[16], uint8_t out[16],
                                             uint8_t out_ks[16 * 15], const uint8_t key[16]);
QUZLC_EXPORT void aes256gcmsiv_aes_ks_enc_x1(const uint8_t in[16], uint8_t out[16],
                                             uint8_t out_ks[16 * 15], const uint8_t key[32]);
QUZLC_EXPORT void aes128gcmsiv_kdf(const uint8_t nonce[16], uint8_t out[16 * 4],
                                   const uint8_t ks[16 * 15]);
QUZLC_EXPORT void aes256gcmsiv_kdf(const uint8_t nonce[16], uint8_t out[16 * 6],
                                   const uint8_t ks[16 * 15]);
QUZLC_EXPORT void aes128gcmsiv_enc_msg_x4(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                          const uint8_t ks[16 * 15], size_t in_len);
QUZLC_EXPORT void aes128gcmsiv_enc_msg_x8(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                          const uint8_t ks[16 * 15], size_t in_len);
QUZLC_EXPORT void aes256gcmsiv_enc_msg_x4(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                          const uint8_t ks[16 * 15], size_t in_len);
QUZLC_EXPORT void aes256gcmsiv_enc_msg_x8(const uint8_t *in, uint8_t *out, const uint8_t tag[16],
                                          const uint8_t ks[16 * 15], size_t in_len);
// tag_and_scratch: bytes 0..15 the POLYVAL state (in/out), 16..31 the tag.
QUZLC_EXPORT void aes128gcmsiv_dec(const uint8_t *in, uint8_t *out,
                                   uint8_t tag_and_scratch[16 * 8],
                                   const uint8_t htable[16 * 6], const uint8_t ks[16 * 15],
                                   size_t in_len);
QUZLC_EXPORT void aes256gcmsiv_dec(const uint8_t *in, uint8_t *out,
                                   uint8_t tag_and_scratch[16 * 8],
                                   const uint8_t htable[16 * 6], const uint8_t ks[16 * 15],
                                   size_t in_len);
QUZLC_EXPORT void aes128gcmsiv_ecb_enc_block(const uint8_t in[16], uint8_t out[16],
                                             const uint8_t ks[16 * 15]);
QUZLC_EXPORT void aes256gcmsiv_ecb_enc_block(const uint8_t in[16], uint8_t out[16],
                                             const uint8_t ks[16 * 15]);

}  // extern "C"
