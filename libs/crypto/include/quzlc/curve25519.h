/* X25519 key agreement (RFC 7748) and Ed25519 signatures (RFC 8032: pure,
 * context and prehash forms). Every function returns 1 for success (for
 * verification: valid) and 0 otherwise, unless it is declared void. */
#ifndef QUZLC_CURVE25519_H
#define QUZLC_CURVE25519_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

#define X25519_PRIVATE_KEY_LEN 32
#define X25519_PUBLIC_VALUE_LEN 32
#define X25519_SHARED_KEY_LEN 32

/* Draws a private key and stores it with its low three bits and top bit set
 * (every function here clamps a copy before use), plus its public value. */
QUZLC_EXPORT void X25519_keypair(uint8_t out_public_value[32], uint8_t out_private_key[32]);
QUZLC_EXPORT void X25519_public_from_private(uint8_t out_public_value[32],
                                             const uint8_t private_key[32]);
/* Returns 0 (output all zero) when the peer value is of small order. */
QUZLC_EXPORT int X25519(uint8_t out_shared_key[32], const uint8_t private_key[32],
                        const uint8_t peer_public_value[32]);

/* The cores on the word kernels (MULX/ADX form where the processor has
 * both, else the base form), as the public functions run them: the public
 * value of a private key, and the ladder without the all-zero test. */
QUZLC_EXPORT void x25519_public_from_private_jov_bignum(uint8_t out_public_value[32],
                                                        const uint8_t private_key[32]);
QUZLC_EXPORT void x25519_scalar_mult_generic_jov_bignum(uint8_t out[32],
                                                        const uint8_t scalar[32],
                                                        const uint8_t point[32]);

/* Portable cores, identical results to the public functions. */
QUZLC_EXPORT void x25519_scalar_mult_generic_nohw(uint8_t out[32], const uint8_t scalar[32],
                                                  const uint8_t point[32]);
QUZLC_EXPORT void x25519_public_from_private_nohw(uint8_t out_public_value[32],
                                                  const uint8_t private_key[32]);

#define ED25519_PRIVATE_KEY_LEN 64
#define ED25519_PUBLIC_KEY_LEN 32
#define ED25519_SIGNATURE_LEN 64
#define ED25519_SEED_LEN 32

QUZLC_EXPORT void ED25519_keypair(uint8_t out_public_key[32], uint8_t out_private_key[64]);
QUZLC_EXPORT int ED25519_keypair_internal(uint8_t out_public_key[32],
                                          uint8_t out_private_key[64]);
QUZLC_EXPORT void ED25519_keypair_from_seed(uint8_t out_public_key[32],
                                            uint8_t out_private_key[64],
                                            const uint8_t seed[32]);
/* The signers check that the private key's second half is the public key of
 * its seed; on a mismatch they return 0 and leave out_sig unwritten. */
QUZLC_EXPORT int ED25519_sign(uint8_t out_sig[64], const uint8_t *message, size_t message_len,
                              const uint8_t private_key[64]);
QUZLC_EXPORT int ED25519_verify(const uint8_t *message, size_t message_len,
                                const uint8_t signature[64], const uint8_t public_key[32]);
QUZLC_EXPORT int ED25519ctx_sign(uint8_t out_sig[64], const uint8_t *message,
                                 size_t message_len, const uint8_t private_key[64],
                                 const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ctx_verify(const uint8_t *message, size_t message_len,
                                   const uint8_t signature[64], const uint8_t public_key[32],
                                   const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ph_sign(uint8_t out_sig[64], const uint8_t *message, size_t message_len,
                                const uint8_t private_key[64], const uint8_t *context,
                                size_t context_len);
QUZLC_EXPORT int ED25519ph_sign_digest(uint8_t out_sig[64], const uint8_t digest[64],
                                       const uint8_t private_key[64], const uint8_t *context,
                                       size_t context_len);
QUZLC_EXPORT int ED25519ph_verify(const uint8_t *message, size_t message_len,
                                  const uint8_t signature[64], const uint8_t public_key[32],
                                  const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ph_verify_digest(const uint8_t digest[64], const uint8_t signature[64],
                                         const uint8_t public_key[32], const uint8_t *context,
                                         size_t context_len);
/* The same calls under the names that say no self test runs first (none
 * does in this build). */
QUZLC_EXPORT int ED25519_sign_no_self_test(uint8_t out_sig[64], const uint8_t *message,
                                           size_t message_len, const uint8_t private_key[64]);
QUZLC_EXPORT int ED25519_verify_no_self_test(const uint8_t *message, size_t message_len,
                                             const uint8_t signature[64],
                                             const uint8_t public_key[32]);
QUZLC_EXPORT int ED25519ctx_sign_no_self_test(uint8_t out_sig[64], const uint8_t *message,
                                              size_t message_len, const uint8_t private_key[64],
                                              const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ctx_verify_no_self_test(const uint8_t *message, size_t message_len,
                                                const uint8_t signature[64],
                                                const uint8_t public_key[32],
                                                const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ph_sign_no_self_test(uint8_t out_sig[64], const uint8_t *message,
                                             size_t message_len, const uint8_t private_key[64],
                                             const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ph_sign_digest_no_self_test(uint8_t out_sig[64], const uint8_t digest[64],
                                                    const uint8_t private_key[64],
                                                    const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ph_verify_no_self_test(const uint8_t *message, size_t message_len,
                                               const uint8_t signature[64],
                                               const uint8_t public_key[32],
                                               const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519ph_verify_digest_no_self_test(const uint8_t digest[64],
                                                      const uint8_t signature[64],
                                                      const uint8_t public_key[32],
                                                      const uint8_t *context, size_t context_len);
QUZLC_EXPORT int ED25519_check_public_key(const uint8_t public_key[32]);

/* Ed25519 cores on the word kernels. Signing reduces nonce_hash modulo the
 * group order in place, takes the clamped scalar from az[0..32] and hashes
 * public_key as given (no check against the seed); verification writes the
 * encoding of S B - k A into out_R (0 when the public key does not decode),
 * the caller compares it with R. The portable cores below give the same
 * bytes. */
QUZLC_EXPORT void ed25519_public_key_from_hashed_seed_jov_bignum(uint8_t out_public_key[32],
                                                                 const uint8_t az[32]);
QUZLC_EXPORT void ed25519_sign_jov_bignum(uint8_t out_sig[64], uint8_t nonce_hash[64],
                                          const uint8_t az[64], const uint8_t public_key[32],
                                          const uint8_t *message, size_t message_len,
                                          const uint8_t *dom2, size_t dom2_len);
QUZLC_EXPORT int ed25519_verify_jov_bignum(uint8_t out_R[32], const uint8_t public_key[32],
                                           const uint8_t R[32], const uint8_t S[32],
                                           const uint8_t *message, size_t message_len,
                                           const uint8_t *dom2, size_t dom2_len);
QUZLC_EXPORT int ed25519_check_public_key_jov_bignum(const uint8_t public_key[32]);

/* Portable Ed25519 cores. */
QUZLC_EXPORT void ed25519_public_key_from_hashed_seed_nohw(uint8_t out_public_key[32],
                                                           const uint8_t az[32]);
QUZLC_EXPORT void ed25519_sign_nohw(uint8_t out_sig[64], uint8_t nonce_hash[64],
                                    const uint8_t az[64], const uint8_t public_key[32],
                                    const uint8_t *message, size_t message_len,
                                    const uint8_t *dom2, size_t dom2_len);
QUZLC_EXPORT int ed25519_verify_nohw(uint8_t out_R[32], const uint8_t public_key[32],
                                     const uint8_t R[32], const uint8_t S[32],
                                     const uint8_t *message, size_t message_len,
                                     const uint8_t *dom2, size_t dom2_len);
QUZLC_EXPORT int ed25519_check_public_key_nohw(const uint8_t public_key[32]);
/* The first 32 bytes of s become the 64-byte value s modulo the group order. */
QUZLC_EXPORT void x25519_sc_reduce(uint8_t s[64]);

QUZLC_END_DECLS

#endif
