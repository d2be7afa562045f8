/* HMAC (RFC 2104) over the library's hash functions: a flat, copyable context
 * that works on the hash contexts directly, a one-shot function, and
 * precomputed keys (the inner and outer keyed chaining states). */
#ifndef QUZLC_HMAC_H
#define QUZLC_HMAC_H

#include <quzlc/base.h>
#include <quzlc/evp_md.h>
#include <quzlc/md_other.h>

QUZLC_BEGIN_DECLS

#define HMAC_MAX_PRECOMPUTED_KEY_SIZE 128

#define HMAC_R_MISSING_PARAMETERS 100
#define HMAC_R_BUFFER_TOO_SMALL 102
#define HMAC_R_SET_PRECOMPUTED_KEY_EXPORT_NOT_CALLED 103
#define HMAC_R_NOT_CALLED_JUST_AFTER_INIT 104
#define HMAC_R_PRECOMPUTED_KEY_NOT_SUPPORTED_FOR_DIGEST 105
#define HMAC_R_XOF_NOT_SUPPORTED 106

union hmac_md_ctx_union {
  MD5_CONTEXT md5;
  SHA1_CONTEXT sha1;
  SHA256_CONTEXT sha256;
  SHA512_CONTEXT sha512;
  KECCAK1600_CONTEXT sha3;
};

struct hmac_in_place_methods_st;

struct hmac_ctx_st {
  const EVP_MD *md;
  const struct hmac_in_place_methods_st *methods;
  union hmac_md_ctx_union md_ctx;
  union hmac_md_ctx_union i_ctx;
  union hmac_md_ctx_union o_ctx;
  int8_t state;
};

QUZLC_EXPORT void HMAC_CTX_init(HMAC_CTX *ctx);
QUZLC_EXPORT HMAC_CTX *HMAC_CTX_new(void);
QUZLC_EXPORT void HMAC_CTX_free(HMAC_CTX *ctx);
QUZLC_EXPORT void HMAC_CTX_cleanup(HMAC_CTX *ctx);
QUZLC_EXPORT void HMAC_CTX_cleanse(HMAC_CTX *ctx);
QUZLC_EXPORT void HMAC_CTX_reset(HMAC_CTX *ctx);
QUZLC_EXPORT int HMAC_CTX_copy_ex(HMAC_CTX *dest, const HMAC_CTX *src);
QUZLC_EXPORT int HMAC_CTX_copy(HMAC_CTX *dest, const HMAC_CTX *src);
QUZLC_EXPORT const EVP_MD *HMAC_CTX_get_md(const HMAC_CTX *ctx);
QUZLC_EXPORT size_t HMAC_size(const HMAC_CTX *ctx);

QUZLC_EXPORT int HMAC_Init_ex(HMAC_CTX *ctx, const void *key, size_t key_len, const EVP_MD *md,
                              ENGINE *impl);
QUZLC_EXPORT int HMAC_Init(HMAC_CTX *ctx, const void *key, int key_len, const EVP_MD *md);
QUZLC_EXPORT int HMAC_Update(HMAC_CTX *ctx, const uint8_t *data, size_t data_len);
QUZLC_EXPORT int HMAC_Final(HMAC_CTX *ctx, uint8_t *out, unsigned int *out_len);

QUZLC_EXPORT uint8_t *HMAC(const EVP_MD *evp_md, const void *key, size_t key_len,
                           const uint8_t *data, size_t data_len, uint8_t *out,
                           unsigned int *out_len);
QUZLC_EXPORT uint8_t *HMAC_with_precompute(const EVP_MD *evp_md, const void *key, size_t key_len,
                                           const uint8_t *data, size_t data_len, uint8_t *out,
                                           unsigned int *out_len);

QUZLC_EXPORT int HMAC_set_precomputed_key_export(HMAC_CTX *ctx);
QUZLC_EXPORT int HMAC_get_precomputed_key(HMAC_CTX *ctx, uint8_t *out, size_t *out_len);
QUZLC_EXPORT int HMAC_Init_from_precomputed_key(HMAC_CTX *ctx, const uint8_t *precomputed_key,
                                                size_t precomputed_key_len, const EVP_MD *md);

/* HMAC key mode of the digest layer: 1 when ctx's flags are exactly the HMAC
 * key flag and a key context is attached. */
QUZLC_EXPORT int used_for_hmac(EVP_MD_CTX *ctx);
/* The feed operation of a digest context in HMAC key mode. */
QUZLC_EXPORT int hmac_update(EVP_MD_CTX *ctx, const void *data, size_t count);

QUZLC_END_DECLS

#endif /* QUZLC_HMAC_H */
