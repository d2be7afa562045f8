/* SHA-1 and the SHA-2 family: streaming contexts, one-shots, raw block
 * transforms and export/import of the chaining state at block boundaries. */
#ifndef QUZLC_SHA_H
#define QUZLC_SHA_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

/* Declares one uniform set of functions for seven digests over three context types, stamped out by
   a macro. Data flows from Init through repeated Update calls to Final, or through the one-shot in
   a single call. Digests that share a context type must not be mixed on one context, since the
   type alone does not tell them apart. */
QUZLC_BEGIN_DECLS

#define SHA_CBLOCK 64
#define SHA_DIGEST_LENGTH 20
#define SHA224_DIGEST_LENGTH 28
#define SHA256_CBLOCK 64
#define SHA256_DIGEST_LENGTH 32
#define SHA384_DIGEST_LENGTH 48
#define SHA512_CBLOCK 128
#define SHA512_DIGEST_LENGTH 64
#define SHA512_224_DIGEST_LENGTH 28
#define SHA512_256_DIGEST_LENGTH 32

#define SHA1_CHAINING_LENGTH 20
#define SHA224_CHAINING_LENGTH 32
#define SHA256_CHAINING_LENGTH 32
#define SHA384_CHAINING_LENGTH 64
#define SHA512_CHAINING_LENGTH 64
#define SHA512_224_CHAINING_LENGTH 64
#define SHA512_256_CHAINING_LENGTH 64

typedef struct sha1_context_st {
  uint32_t h[5];
  uint32_t Nl, Nh; /* bit count, low and high word */
  uint8_t data[SHA_CBLOCK];
  uint32_t num; /* bytes waiting in data */
} SHA1_CONTEXT;

typedef struct sha256_context_st {
  uint32_t h[8];
  /* After 2^29 bytes the bit count reaches 2^32, so Nl wraps to 0 and Nh becomes 1. */
  uint32_t Nl, Nh;
  uint8_t data[SHA256_CBLOCK];
  uint32_t num;
  /* SHA-224 shares this type and gives 28 bytes instead of 32, though its state also has eight
     words. */
  uint32_t md_len;
} SHA256_CONTEXT;

typedef struct sha512_context_st {
  uint64_t h[8];
  uint64_t Nl, Nh; /* 128-bit bit count */
  uint8_t p[SHA512_CBLOCK];
  uint32_t num;
  uint32_t md_len;
} SHA512_CONTEXT;

/* State buffers are sized by the CHAINING_LENGTH constants, not the digest lengths: SHA-384 has a
   48-byte digest but a 64-byte state. */
#define QUZLC_SHA_DECLARE(X, CTX)                                                        \
  QUZLC_EXPORT int X##_Init(CTX *ctx);                                            \
  QUZLC_EXPORT int X##_Update(CTX *ctx, const void *data, size_t len);            \
  QUZLC_EXPORT int X##_Final(uint8_t *out, CTX *ctx);                             \
  QUZLC_EXPORT uint8_t *X(const uint8_t *data, size_t len, uint8_t *out);         \
  QUZLC_EXPORT int X##_Init_from_state(CTX *ctx, const uint8_t *state, uint64_t n); \
  QUZLC_EXPORT int X##_get_state(CTX *ctx, uint8_t *out_state, uint64_t *out_n);

QUZLC_SHA_DECLARE(SHA1, SHA1_CONTEXT)
QUZLC_SHA_DECLARE(SHA224, SHA256_CONTEXT)
QUZLC_SHA_DECLARE(SHA256, SHA256_CONTEXT)
QUZLC_SHA_DECLARE(SHA384, SHA512_CONTEXT)
QUZLC_SHA_DECLARE(SHA512, SHA512_CONTEXT)
QUZLC_SHA_DECLARE(SHA512_224, SHA512_CONTEXT)
QUZLC_SHA_DECLARE(SHA512_256, SHA512_CONTEXT)
#undef QUZLC_SHA_DECLARE

QUZLC_EXPORT void SHA1_Transform(SHA1_CONTEXT *ctx, const uint8_t block[SHA_CBLOCK]);
QUZLC_EXPORT void SHA256_Transform(SHA256_CONTEXT *ctx, const uint8_t block[SHA256_CBLOCK]);
/* Takes bare state words, so no length is counted and no padding added. num_blocks counts blocks,
   not bytes: 3 reads 192 bytes. */
QUZLC_EXPORT void SHA256_TransformBlocks(uint32_t state[8], const uint8_t *data, size_t num_blocks);
QUZLC_EXPORT void SHA512_Transform(SHA512_CONTEXT *ctx, const uint8_t block[SHA512_CBLOCK]);

QUZLC_END_DECLS

#endif
