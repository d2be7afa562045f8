/* CMAC (NIST SP 800-38B; AES-CMAC of RFC 4493) over a CBC-mode cipher
 * descriptor with 16- or 8-byte blocks. */
#ifndef QUZLC_CMAC_H
#define QUZLC_CMAC_H

#include <quzlc/cipher.h>

QUZLC_BEGIN_DECLS

typedef struct cmac_ctx_st CMAC_CTX;

/* One-shot AES-CMAC with a 16- or 32-byte key; 1 on success. */
QUZLC_EXPORT int AES_CMAC(uint8_t out[16], const uint8_t *key, size_t key_len,
                          const uint8_t *in, size_t in_len);

QUZLC_EXPORT CMAC_CTX *CMAC_CTX_new(void);
QUZLC_EXPORT void CMAC_CTX_free(CMAC_CTX *ctx);
QUZLC_EXPORT int CMAC_CTX_copy(CMAC_CTX *out, const CMAC_CTX *in);
QUZLC_EXPORT EVP_CIPHER_CTX *CMAC_CTX_get0_cipher_ctx(CMAC_CTX *ctx);
QUZLC_EXPORT int CMAC_Init(CMAC_CTX *ctx, const void *key, size_t key_len,
                           const EVP_CIPHER *cipher, ENGINE *engine);
QUZLC_EXPORT int CMAC_Reset(CMAC_CTX *ctx);
QUZLC_EXPORT int CMAC_Update(CMAC_CTX *ctx, const uint8_t *in, size_t in_len);
/* Writes the tag (block size bytes) unless out is null; *out_len receives
 * the block size. */
QUZLC_EXPORT int CMAC_Final(CMAC_CTX *ctx, uint8_t *out, size_t *out_len);

QUZLC_END_DECLS

#endif /* QUZLC_CMAC_H */
