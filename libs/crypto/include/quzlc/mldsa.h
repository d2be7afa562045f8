/* ML-DSA (FIPS 204): ML-DSA-44, ML-DSA-65 and ML-DSA-87 key generation,
 * signing and verification on caller buffers of exactly the sizes below.
 * Results are 1 (success, valid) or 0. Signing is hedged: the plain entry
 * points draw 32 random bytes per signature. Signing a caller's message
 * representative (external mu) is not offered here: it would sign any 64
 * bytes, so it stays inside the library (the key object's method table). */
#ifndef QUZLC_MLDSA_H
#define QUZLC_MLDSA_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

/* One macro declares the same seven functions for three parameter sets, so an edit to it changes
   all three. Key generation hands back the 32-byte seed with the pair; the internal form takes
   that seed as input, and the public key can also be recomputed from the private one. Plain
   signing and verification take a context string, while the internal forms take ready-made prefix
   bytes and, for signing, the random bytes. FIPS 204 builds the prefix from a zero byte, a
   one-byte context length and the context: 3 context bytes give a 5-byte prefix, and 255 is the
   longest context. */
QUZLC_BEGIN_DECLS

#define MLDSA44_PUBLIC_KEY_BYTES 1312
#define MLDSA44_PRIVATE_KEY_BYTES 2560
#define MLDSA44_SIGNATURE_BYTES 2420
#define MLDSA65_PUBLIC_KEY_BYTES 1952
#define MLDSA65_PRIVATE_KEY_BYTES 4032
#define MLDSA65_SIGNATURE_BYTES 3309
#define MLDSA87_PUBLIC_KEY_BYTES 2592
#define MLDSA87_PRIVATE_KEY_BYTES 4896
#define MLDSA87_SIGNATURE_BYTES 4627
#define MLDSA_SEED_BYTES 32
#define MLDSA_RND_BYTES 32
#define MLDSA_MU_BYTES 64

#define QUZLC_MLDSA_DECLARE(N)                                                                          \
  QUZLC_EXPORT int ml_dsa_##N##_keypair(uint8_t *public_key, uint8_t *private_key, uint8_t *seed);      \
  QUZLC_EXPORT int ml_dsa_##N##_keypair_internal(uint8_t *public_key, uint8_t *private_key,             \
                                                 const uint8_t *seed);                                  \
  QUZLC_EXPORT int ml_dsa_##N##_pack_pk_from_sk(uint8_t *public_key, const uint8_t *private_key);       \
  QUZLC_EXPORT int ml_dsa_##N##_sign(const uint8_t *private_key, uint8_t *sig, size_t *sig_len,          \
                                     const uint8_t *message, size_t message_len, const uint8_t *ctx,     \
                                     size_t ctx_len);                                                    \
  QUZLC_EXPORT int ml_dsa_##N##_sign_internal(const uint8_t *private_key, uint8_t *sig, size_t *sig_len, \
                                              const uint8_t *message, size_t message_len,                \
                                              const uint8_t *pre, size_t pre_len, const uint8_t *rnd);   \
  QUZLC_EXPORT int ml_dsa_##N##_verify(const uint8_t *public_key, const uint8_t *sig, size_t sig_len,    \
                                       const uint8_t *message, size_t message_len, const uint8_t *ctx,   \
                                       size_t ctx_len);                                                  \
  QUZLC_EXPORT int ml_dsa_##N##_verify_internal(const uint8_t *public_key, const uint8_t *sig,          \
                                                size_t sig_len, const uint8_t *message,                  \
                                                size_t message_len, const uint8_t *pre, size_t pre_len);
QUZLC_MLDSA_DECLARE(44)
QUZLC_MLDSA_DECLARE(65)
QUZLC_MLDSA_DECLARE(87)
#undef QUZLC_MLDSA_DECLARE

QUZLC_EXPORT int ml_dsa_44_keypair_internal_no_self_test(uint8_t *public_key, uint8_t *private_key,
                                                         const uint8_t *seed);
/* With the key, message, pre and rnd fixed, the signature is fixed too, so it can be compared with
   a known answer. An rnd of 32 zero bytes is the standard's deterministic variant. No context is
   taken here: the caller supplies the whole prefix in pre. */
QUZLC_EXPORT int ml_dsa_44_sign_internal_no_self_test(const uint8_t *private_key, uint8_t *sig,
                                                      size_t *sig_len, const uint8_t *message,
                                                      size_t message_len, const uint8_t *pre,
                                                      size_t pre_len, const uint8_t *rnd);
/* The hash covers pre followed directly by message, so the split between them is not checked by
   itself: "ab" with "c" is the same input as "a" with "bc". The length byte in the standard prefix
   is what fixes the boundary. */
QUZLC_EXPORT int ml_dsa_44_verify_internal_no_self_test(const uint8_t *public_key, const uint8_t *sig,
                                                        size_t sig_len, const uint8_t *message,
                                                        size_t message_len, const uint8_t *pre,
                                                        size_t pre_len);

QUZLC_END_DECLS

#endif /* QUZLC_MLDSA_H */
