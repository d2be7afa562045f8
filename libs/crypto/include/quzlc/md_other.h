/* MD4, MD5, RIPEMD-160, BLAKE2b-256 and Keccak-256. */
#ifndef QUZLC_MD_OTHER_H
#define QUZLC_MD_OTHER_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>
#include <quzlc/keccak.h>
#include <quzlc/sha.h>

/* Each hash is driven on a caller-owned context by Init, then Update for successive pieces of
   input, then Final, or by a one-shot call over the whole input. Output buffers come without a
   length and must hold the full digest. Keccak-256 has no context type of its own and runs on the
   SHA-3 sponge context. */
QUZLC_BEGIN_DECLS

#define MD4_CBLOCK 64
#define MD4_DIGEST_LENGTH 16
#define MD5_CBLOCK 64
#define MD5_DIGEST_LENGTH 16
#define MD5_CHAINING_LENGTH 16
#define RIPEMD160_CBLOCK 64
#define RIPEMD160_DIGEST_LENGTH 20
#define BLAKE2B_CBLOCK 128
#define BLAKE2B256_DIGEST_LENGTH 32
#define KECCAK256_DIGEST_LENGTH 32
#define MD5_SHA1_DIGEST_LENGTH 36

typedef struct md4_context_st {
  uint32_t h[4];
  /* Low and high half of the message length in bits, which the padding appends; one word alone
     would wrap at 512 MiB. */
  uint32_t Nl, Nh;
  uint8_t data[MD4_CBLOCK];
  uint32_t num;
} MD4_CONTEXT;

typedef struct md5_context_st {
  uint32_t h[4];
  uint32_t Nl, Nh;
  uint8_t data[MD5_CBLOCK];
  uint32_t num;
} MD5_CONTEXT;

typedef struct ripemd160_context_st {
  uint32_t h[5];
  uint32_t Nl, Nh;
  uint8_t data[RIPEMD160_CBLOCK];
  uint32_t num;
} RIPEMD160_CONTEXT;

typedef struct blake2b_context_st {
  uint64_t h[8];
  /* BLAKE2b mixes this count into every compression, with the current block included: a full first
     block goes in with 128, not 0. */
  uint64_t t_low, t_high; /* byte counter */
  uint8_t block[BLAKE2B_CBLOCK];
  /* BLAKE2b flags its last block, so a full block has to wait here until more input shows that it
     is not the last. */
  size_t block_used;
} BLAKE2B_CONTEXT;

/* The pair used by TLS before 1.2: 16 bytes of MD5 and 20 of SHA-1 make the 36-byte digest. */
typedef struct md5_sha1_context_st {
  MD5_CONTEXT md5;
  SHA1_CONTEXT sha1;
} MD5_SHA1_CONTEXT;

QUZLC_EXPORT int MD4_Init(MD4_CONTEXT *ctx);
QUZLC_EXPORT int MD4_Update(MD4_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT int MD4_Final(uint8_t *out, MD4_CONTEXT *ctx);
QUZLC_EXPORT void MD4_Transform(MD4_CONTEXT *ctx, const uint8_t block[MD4_CBLOCK]);
QUZLC_EXPORT uint8_t *MD4(const uint8_t *data, size_t len, uint8_t *out);
QUZLC_EXPORT void md4_block_data_order(uint32_t *state, const uint8_t *data, size_t num);

QUZLC_EXPORT int MD5_Init(MD5_CONTEXT *ctx);
QUZLC_EXPORT int MD5_Update(MD5_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT int MD5_Final(uint8_t *out, MD5_CONTEXT *ctx);
QUZLC_EXPORT void MD5_Transform(MD5_CONTEXT *ctx, const uint8_t block[MD5_CBLOCK]);
QUZLC_EXPORT uint8_t *MD5(const uint8_t *data, size_t len, uint8_t *out);
/* A chaining value covers whole 64-byte blocks only, and n is needed because the padding encodes
   the total length. */
QUZLC_EXPORT int MD5_Init_from_state(MD5_CONTEXT *ctx, const uint8_t *state, uint64_t n);
QUZLC_EXPORT int MD5_get_state(MD5_CONTEXT *ctx, uint8_t *out_state, uint64_t *out_n);

QUZLC_EXPORT int RIPEMD160_Init(RIPEMD160_CONTEXT *ctx);
QUZLC_EXPORT int RIPEMD160_Update(RIPEMD160_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT int RIPEMD160_Final(uint8_t *out, RIPEMD160_CONTEXT *ctx);
QUZLC_EXPORT uint8_t *RIPEMD160(const uint8_t *data, size_t len, uint8_t *out);

QUZLC_EXPORT void BLAKE2B256_Init(BLAKE2B_CONTEXT *ctx);
QUZLC_EXPORT void BLAKE2B256_Update(BLAKE2B_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT void BLAKE2B256_Final(uint8_t out[BLAKE2B256_DIGEST_LENGTH], BLAKE2B_CONTEXT *ctx);
QUZLC_EXPORT void BLAKE2B256(const uint8_t *data, size_t len, uint8_t out[BLAKE2B256_DIGEST_LENGTH]);

/* Differs from SHA3-256 in the padding byte alone, 0x01 instead of 0x06. */
QUZLC_EXPORT int Keccak256_Init(KECCAK1600_CONTEXT *ctx);
QUZLC_EXPORT int Keccak256_Update(KECCAK1600_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT int Keccak256_Final(uint8_t out[KECCAK256_DIGEST_LENGTH], KECCAK1600_CONTEXT *ctx);
QUZLC_EXPORT uint8_t *Keccak256(const uint8_t *data, size_t len, uint8_t out[KECCAK256_DIGEST_LENGTH]);

QUZLC_END_DECLS

#endif
