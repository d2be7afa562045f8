/* The Keccak sponge of FIPS 202: SHA-3, SHAKE and the four-way SHAKE interface.
 * The context layout and phase values are shared with code that drives the
 * sponge field by field. */
#ifndef QUZLC_KECCAK_H
#define QUZLC_KECCAK_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

/* Offers the Keccak-f[1600] permutation at three levels: raw calls on the 25-lane state, sponge
   calls on a context that adds buffering, and named hashes that differ in rate, output length and
   padding byte. A context moves from absorbing to squeezing or final, so Init comes first and all
   input goes in before output is taken. The four-way calls work on a separate context that holds
   lanes alone. */
QUZLC_BEGIN_DECLS

#define SHA3_MAX_BLOCKSIZE 168
#define SHA3_224_DIGEST_LENGTH 28
#define SHA3_256_DIGEST_LENGTH 32
#define SHA3_384_DIGEST_LENGTH 48
#define SHA3_512_DIGEST_LENGTH 64
#define SHAKE128_BLOCKSIZE 168
#define SHAKE256_BLOCKSIZE 136
#define SHA3_PAD_CHAR 0x06
#define SHAKE_PAD_CHAR 0x1F
#define KECCAK_PAD_CHAR 0x01

#define KECCAK1600_STATE_ABSORB 0
#define KECCAK1600_STATE_SQUEEZE 1
#define KECCAK1600_STATE_FINAL 2

typedef struct keccak1600_context_st {
  /* 25 lanes of 8 bytes form the 200-byte state. Lane (1, 2) is A[2][1], which is index 5 * 2 + 1
     = 11 in the flat A[25] of the raw calls. */
  uint64_t A[5][5]; /* lane (x, y) at A[y][x] */
  /* The state's 200 bytes less the capacity: SHA3-256 has 200 - 2 * 32 = 136, SHAKE128 has 168,
     the largest rate here and so the size of buf. */
  size_t block_size; /* rate in bytes */
  size_t md_size;    /* output length in bytes */
  /* Read together with state: the same count means pending input in one phase and remaining output
     in another. */
  size_t buf_load;   /* buffered input, or squeezed bytes not yet handed out */
  uint8_t buf[SHA3_MAX_BLOCKSIZE];
  /* Joins the domain bits to the first padding bit, so SHA-3, SHAKE and plain Keccak give
     different output for the same input and rate. */
  uint8_t pad;
  uint8_t state; /* KECCAK1600_STATE_* */
} KECCAK1600_CONTEXT;

/* Four independent states, state 0 first. */
typedef struct keccak1600_x4_st {
  uint64_t A[4][25];
} KECCAK1600_CONTEXT_x4;

QUZLC_EXPORT void KeccakF1600(uint64_t A[25]);
QUZLC_EXPORT size_t Keccak1600_Absorb(uint64_t A[25], const uint8_t *data, size_t len, size_t r);
/* A sponge yields at most r bytes per permutation: with r = 136, 200 bytes are 136, a permutation,
   then 64. */
QUZLC_EXPORT void Keccak1600_Squeeze(uint64_t A[25], uint8_t *out, size_t len, size_t r, int permute_first);
QUZLC_EXPORT void KeccakSponge_Reset(KECCAK1600_CONTEXT *ctx);
QUZLC_EXPORT int KeccakSponge_Absorb(KECCAK1600_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT int KeccakSponge_AbsorbFinal(KECCAK1600_CONTEXT *ctx);

/* bit_len is in bits, md_size in bytes: 256 means a 32-byte digest. */
QUZLC_EXPORT int SHA3_Init(KECCAK1600_CONTEXT *ctx, size_t bit_len);
QUZLC_EXPORT int SHA3_Update(KECCAK1600_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT int SHA3_Final(uint8_t *md, KECCAK1600_CONTEXT *ctx);

#define QUZLC_SHA3_DECLARE(B)                                                         \
  QUZLC_EXPORT int SHA3_##B##_Init(KECCAK1600_CONTEXT *ctx);                   \
  QUZLC_EXPORT int SHA3_##B##_Update(KECCAK1600_CONTEXT *ctx, const void *data, size_t len); \
  QUZLC_EXPORT int SHA3_##B##_Final(uint8_t *md, KECCAK1600_CONTEXT *ctx);     \
  QUZLC_EXPORT uint8_t *SHA3_##B(const uint8_t *data, size_t len, uint8_t *out);
QUZLC_SHA3_DECLARE(224)
QUZLC_SHA3_DECLARE(256)
QUZLC_SHA3_DECLARE(384)
QUZLC_SHA3_DECLARE(512)
#undef QUZLC_SHA3_DECLARE

QUZLC_EXPORT int SHAKE_Init(KECCAK1600_CONTEXT *ctx, size_t block_size);
QUZLC_EXPORT int SHAKE_Absorb(KECCAK1600_CONTEXT *ctx, const void *data, size_t len);
QUZLC_EXPORT int SHAKE_Final(uint8_t *md, KECCAK1600_CONTEXT *ctx, size_t len);
QUZLC_EXPORT int SHAKE_Squeeze(uint8_t *md, KECCAK1600_CONTEXT *ctx, size_t len);
QUZLC_EXPORT uint8_t *SHAKE128(const uint8_t *data, size_t in_len, uint8_t *out, size_t out_len);
QUZLC_EXPORT uint8_t *SHAKE256(const uint8_t *data, size_t in_len, uint8_t *out, size_t out_len);

QUZLC_EXPORT int SHAKE128_Init_x4(KECCAK1600_CONTEXT_x4 *ctx);
QUZLC_EXPORT int SHAKE128_Absorb_once_x4(KECCAK1600_CONTEXT_x4 *ctx, const void *in0, const void *in1,
                                                const void *in2, const void *in3, size_t len);
/* blks counts 168-byte blocks, so 3 writes 504 bytes to each output. */
QUZLC_EXPORT int SHAKE128_Squeezeblocks_x4(uint8_t *out0, uint8_t *out1, uint8_t *out2, uint8_t *out3,
                                                  KECCAK1600_CONTEXT_x4 *ctx, size_t blks);
QUZLC_EXPORT int SHAKE256_x4(const uint8_t *in0, const uint8_t *in1, const uint8_t *in2,
                                    const uint8_t *in3, size_t in_len, uint8_t *out0, uint8_t *out1,
                                    uint8_t *out2, uint8_t *out3, size_t out_len);
/* The x4 context stores neither rate nor padding byte, so squeezing must be given the same r as
   absorbing. */
QUZLC_EXPORT int Keccak1600_Absorb_once_x4(KECCAK1600_CONTEXT_x4 *ctx, const void *in0, const void *in1,
                                                  const void *in2, const void *in3, size_t len, size_t r,
                                                  uint8_t pad);
QUZLC_EXPORT int Keccak1600_Squeezeblocks_x4(KECCAK1600_CONTEXT_x4 *ctx, uint8_t *out0, uint8_t *out1,
                                                    uint8_t *out2, uint8_t *out3, size_t blks, size_t r);

QUZLC_END_DECLS

#endif
