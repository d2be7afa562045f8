/* Digest descriptors (EVP_MD) and digest contexts (EVP_MD_CTX). */
#ifndef QUZLC_EVP_MD_H
#define QUZLC_EVP_MD_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

/* Lets callers run different hash functions through one set of calls. A const EVP_MD holds a
   hash's sizes and function pointers, and an EVP_MD_CTX pairs such a descriptor with the running
   state of one computation. Data goes through a context in the order init, update, final, with
   update repeatable for input that comes in pieces. A key context can be attached to the digest
   context for keyed use. */
QUZLC_BEGIN_DECLS

#define EVP_MAX_MD_SIZE 64
#define EVP_MAX_MD_BLOCK_SIZE 144
#define EVP_MD_FLAG_XOF 4
#define EVP_MD_FLAG_KECCAK256 2
#define EVP_MD_CTX_FLAG_KEEP_PKEY_CTX 0x400
#define EVP_MD_CTX_HMAC 0x800

#define NID_md4 257
#define NID_md5 4
#define NID_ripemd160 117
#define NID_sha1 64
#define NID_sha224 675
#define NID_sha256 672
#define NID_sha384 673
#define NID_sha512 674
#define NID_sha512_224 978
#define NID_sha512_256 962
#define NID_sha3_224 965
#define NID_sha3_256 966
#define NID_sha3_384 967
#define NID_sha3_512 968
#define NID_shake128 979
#define NID_shake256 980
#define NID_md5_sha1 114

#define DIGEST_R_INPUT_NOT_INITIALIZED 100
#define DIGEST_R_DECODE_ERROR 101
#define DIGEST_R_UNKNOWN_HASH 102

typedef struct env_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

typedef struct env_md_st {
  int type; /* NID */
  uint32_t md_size;
  uint32_t flags;
  void (*init)(EVP_MD_CTX *ctx);
  int (*update)(EVP_MD_CTX *ctx, const void *data, size_t count);
  void (*final)(EVP_MD_CTX *ctx, uint8_t *out);
  /* Input block in bytes, which HMAC needs for padding its key. For SHA-3 it is the sponge rate,
     200 minus twice the digest length: SHA3-224 gives 200 - 56 = 144, the value of
     EVP_MAX_MD_BLOCK_SIZE. */
  uint32_t block_size;
  uint32_t ctx_size;
  int (*finalXOF)(EVP_MD_CTX *ctx, uint8_t *out, size_t len);
  void (*squeezeXOF)(EVP_MD_CTX *ctx, uint8_t *out, size_t len);
} EVP_MD;

/* Operations on an attached key context: release, duplicate and, for an HMAC
 * key (HMAC key mode), the HMAC context held in its private record (null when
 * the key context holds none). */
typedef struct hmac_ctx_st HMAC_CTX;
/* EVP_PKEY_CTX is only forward-declared here, so the digest layer cannot look inside one; these
   pointers let it free or copy the attached key context without depending on the key code. */
typedef struct evp_md_pctx_ops {
  void (*free)(EVP_PKEY_CTX *pctx);
  EVP_PKEY_CTX *(*dup)(EVP_PKEY_CTX *pctx);
  HMAC_CTX *(*hmac_ctx)(EVP_PKEY_CTX *pctx);
} EVP_MD_PCTX_OPS;

struct env_md_ctx_st {
  const EVP_MD *digest;
  void *md_data;
  /* Kept apart from digest->update, with the same signature, so a context in HMAC key mode can
     feed data through hmac_update while digest still names the underlying hash. */
  int (*update)(EVP_MD_CTX *ctx, const void *data, size_t count);
  EVP_PKEY_CTX *pctx;
  const EVP_MD_PCTX_OPS *pctx_ops;
  /* HMAC key mode needs an exact match, not a bit test: EVP_MD_CTX_HMAC alone is 0x800, but with
     EVP_MD_CTX_FLAG_KEEP_PKEY_CTX added the value is 0xC00 and used_for_hmac no longer reports
     that mode. */
  uint64_t flags;
};

QUZLC_EXPORT const EVP_MD *EVP_md4(void);
QUZLC_EXPORT const EVP_MD *EVP_md5(void);
QUZLC_EXPORT const EVP_MD *EVP_ripemd160(void);
QUZLC_EXPORT const EVP_MD *EVP_sha1(void);
QUZLC_EXPORT const EVP_MD *EVP_sha224(void);
QUZLC_EXPORT const EVP_MD *EVP_sha256(void);
QUZLC_EXPORT const EVP_MD *EVP_sha384(void);
QUZLC_EXPORT const EVP_MD *EVP_sha512(void);
QUZLC_EXPORT const EVP_MD *EVP_sha512_224(void);
QUZLC_EXPORT const EVP_MD *EVP_sha512_256(void);
QUZLC_EXPORT const EVP_MD *EVP_sha3_224(void);
QUZLC_EXPORT const EVP_MD *EVP_sha3_256(void);
QUZLC_EXPORT const EVP_MD *EVP_sha3_384(void);
QUZLC_EXPORT const EVP_MD *EVP_sha3_512(void);
QUZLC_EXPORT const EVP_MD *EVP_shake128(void);
QUZLC_EXPORT const EVP_MD *EVP_shake256(void);
/* The MD5 digest followed by the SHA-1 digest of the same input, 16 + 20 = 36 bytes, as TLS 1.0
   and 1.1 use it. */
QUZLC_EXPORT const EVP_MD *EVP_md5_sha1(void);
QUZLC_EXPORT const EVP_MD *EVP_blake2b256(void);
/* Pads its input differently from SHA3-256, so the two give different 32-byte digests for the same
   data and cannot be swapped. */
QUZLC_EXPORT const EVP_MD *EVP_keccak256(void);
QUZLC_EXPORT const EVP_MD *EVP_md_null(void);

QUZLC_EXPORT int EVP_MD_type(const EVP_MD *md);
QUZLC_EXPORT int EVP_MD_nid(const EVP_MD *md);
QUZLC_EXPORT size_t EVP_MD_size(const EVP_MD *md);
QUZLC_EXPORT size_t EVP_MD_block_size(const EVP_MD *md);
QUZLC_EXPORT uint32_t EVP_MD_flags(const EVP_MD *md);
QUZLC_EXPORT uint32_t EVP_MD_meth_get_flags(const EVP_MD *md);
QUZLC_EXPORT int EVP_add_digest(const EVP_MD *digest);
QUZLC_EXPORT void EVP_MD_unstable_sha3_enable(int enable);
QUZLC_EXPORT int EVP_MD_unstable_sha3_is_enabled(void);

QUZLC_EXPORT void EVP_MD_CTX_init(EVP_MD_CTX *ctx);
QUZLC_EXPORT EVP_MD_CTX *EVP_MD_CTX_new(void);
QUZLC_EXPORT EVP_MD_CTX *EVP_MD_CTX_create(void);
QUZLC_EXPORT int EVP_MD_CTX_cleanup(EVP_MD_CTX *ctx);
QUZLC_EXPORT void EVP_MD_CTX_cleanse(EVP_MD_CTX *ctx);
QUZLC_EXPORT void EVP_MD_CTX_free(EVP_MD_CTX *ctx);
QUZLC_EXPORT void EVP_MD_CTX_destroy(EVP_MD_CTX *ctx);
QUZLC_EXPORT int EVP_MD_CTX_reset(EVP_MD_CTX *ctx);
QUZLC_EXPORT void EVP_MD_CTX_move(EVP_MD_CTX *out, EVP_MD_CTX *in);
QUZLC_EXPORT int EVP_MD_CTX_copy_ex(EVP_MD_CTX *out, const EVP_MD_CTX *in);
QUZLC_EXPORT int EVP_MD_CTX_copy(EVP_MD_CTX *out, const EVP_MD_CTX *in);
QUZLC_EXPORT const EVP_MD *EVP_MD_CTX_md(const EVP_MD_CTX *ctx);
QUZLC_EXPORT size_t EVP_MD_CTX_size(const EVP_MD_CTX *ctx);
QUZLC_EXPORT size_t EVP_MD_CTX_block_size(const EVP_MD_CTX *ctx);
QUZLC_EXPORT int EVP_MD_CTX_type(const EVP_MD_CTX *ctx);
QUZLC_EXPORT void EVP_MD_CTX_set_flags(EVP_MD_CTX *ctx, int flags);

QUZLC_EXPORT int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *engine);
QUZLC_EXPORT int EVP_DigestInit(EVP_MD_CTX *ctx, const EVP_MD *type);
QUZLC_EXPORT int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *data, size_t len);
/* There is no buffer length parameter, so md_out must have room for the full digest;
   EVP_MAX_MD_SIZE bytes hold the longest fixed-size one, SHA-512. */
QUZLC_EXPORT int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, uint8_t *md_out, unsigned int *out_size);
QUZLC_EXPORT int EVP_DigestFinal(EVP_MD_CTX *ctx, uint8_t *md_out, unsigned int *out_size);
QUZLC_EXPORT int EVP_DigestFinalXOF(EVP_MD_CTX *ctx, uint8_t *out, size_t len);
/* Successive calls continue the same output stream, so reading 16 and then 16 bytes from SHAKE
   gives the same 32 bytes as one read of 32. */
QUZLC_EXPORT int EVP_DigestSqueeze(EVP_MD_CTX *ctx, uint8_t *out, size_t len);
QUZLC_EXPORT int EVP_Digest(const void *data, size_t len, uint8_t *md_out, unsigned int *md_out_size,
                                   const EVP_MD *type, ENGINE *impl);

QUZLC_EXPORT const EVP_MD *EVP_get_digestbynid(int nid);
QUZLC_EXPORT const EVP_MD *EVP_get_digestbyname(const char *name);
/* By object: its NID, or for an object made from raw OID bytes (NID 0) the
 * bytes themselves; null for null or an unknown digest, no error. */
QUZLC_EXPORT const EVP_MD *EVP_get_digestbyobj(const struct asn1_object_st *obj);

/* The DER AlgorithmIdentifier of a digest (parameters absent or NULL). */
QUZLC_EXPORT const EVP_MD *EVP_parse_digest_algorithm(CBS *cbs);
QUZLC_EXPORT int EVP_marshal_digest_algorithm(CBB *cbb, const EVP_MD *md);

QUZLC_END_DECLS

#endif
