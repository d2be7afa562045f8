/* The AES block cipher (FIPS 197), its low-level modes and key wrap
 * (RFC 3394, RFC 5649).
 *
 * Every operation picks one of three implementations from the processor
 * capability vector at the moment it runs: AES-NI, the vector-permutation
 * (SSSE3) code or the portable constant-time bitsliced code. A key record is
 * meaningful only to the implementation that wrote it, which is always the one
 * that reads it within one process. */
#ifndef QUZLC_AES_H
#define QUZLC_AES_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

#define AES_ENCRYPT 1
#define AES_DECRYPT 0
#define AES_BLOCK_SIZE 16
#define AES_MAXNR 14

/* Expanded key. The content of round_keys and the meaning of rounds belong to
 * the implementation that filled the record. */
typedef struct aes_key_st {
  uint32_t round_keys[4 * (AES_MAXNR + 1)];
  unsigned rounds;
} AES_KEY;

/* 0 on success; -2 when bits is not 128, 192 or 256 (nothing written). */
QUZLC_EXPORT int AES_set_encrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey);
QUZLC_EXPORT int AES_set_decrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey);
/* One block; in and out may be the same buffer. */
QUZLC_EXPORT void AES_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);
QUZLC_EXPORT void AES_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key);

QUZLC_EXPORT void AES_ctr128_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key, uint8_t ivec[AES_BLOCK_SIZE],
                                     uint8_t ecount_buf[AES_BLOCK_SIZE], unsigned int *num);
QUZLC_EXPORT void AES_ecb_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key,
                                  const int enc);
QUZLC_EXPORT void AES_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                  const AES_KEY *key, uint8_t *ivec, const int enc);
QUZLC_EXPORT void AES_ofb128_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key, uint8_t *ivec, int *num);
QUZLC_EXPORT void AES_cfb128_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                     const AES_KEY *key, uint8_t *ivec, int *num, int enc);
QUZLC_EXPORT void AES_cfb8_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                   const AES_KEY *key, uint8_t *ivec, int *num, int enc);
/* CFB-1: bits is a number of bits, most significant bit of each byte first. */
QUZLC_EXPORT void AES_cfb1_encrypt(const uint8_t *in, uint8_t *out, size_t bits,
                                   const AES_KEY *key, uint8_t *ivec, int *num, int enc);

/* RFC 3394 key wrap. iv null means the default 0xA6 x 8. Results: bytes
 * written, or -1. */
QUZLC_EXPORT int AES_wrap_key(const AES_KEY *key, const uint8_t *iv, uint8_t *out,
                              const uint8_t *in, size_t in_len);
QUZLC_EXPORT int AES_unwrap_key(const AES_KEY *key, const uint8_t *iv, uint8_t *out,
                                const uint8_t *in, size_t in_len);
/* RFC 5649 key wrap with padding: 1 with *out_len set, or 0 with *out_len 0. */
QUZLC_EXPORT int AES_wrap_key_padded(const AES_KEY *key, uint8_t *out, size_t *out_len,
                                     size_t max_out, const uint8_t *in, size_t in_len);
QUZLC_EXPORT int AES_unwrap_key_padded(const AES_KEY *key, uint8_t *out, size_t *out_len,
                                       size_t max_out, const uint8_t *in, size_t in_len);

QUZLC_END_DECLS

#endif /* QUZLC_AES_H */
