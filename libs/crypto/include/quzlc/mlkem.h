/* ML-KEM (FIPS 203): ML-KEM-512, ML-KEM-768 and ML-KEM-1024.
 *
 * Every function returns 0 on success and 1 on failure. Each output buffer
 * comes with a pointer to its capacity; a capacity below the set's size fails
 * the call without writing anything, and on success the capacity value is
 * replaced by the number of bytes written. Inputs without a length (keys,
 * ciphertexts, seeds) must have the set's exact size. Decapsulation of a
 * ciphertext that does not match returns 0 with the implicit-rejection secret
 * (FIPS 203); it fails only for a secret key whose embedded hash is wrong. */
#ifndef QUZLC_MLKEM_H
#define QUZLC_MLKEM_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

#define MLKEM512_PUBLIC_KEY_BYTES 800
#define MLKEM512_SECRET_KEY_BYTES 1632
#define MLKEM512_CIPHERTEXT_BYTES 768
#define MLKEM768_PUBLIC_KEY_BYTES 1184
#define MLKEM768_SECRET_KEY_BYTES 2400
#define MLKEM768_CIPHERTEXT_BYTES 1088
#define MLKEM1024_PUBLIC_KEY_BYTES 1568
#define MLKEM1024_SECRET_KEY_BYTES 3168
#define MLKEM1024_CIPHERTEXT_BYTES 1568
#define MLKEM_SHARED_SECRET_BYTES 32
#define MLKEM_KEYGEN_SEED_BYTES 64
#define MLKEM_ENCAPS_SEED_BYTES 32

#define QUZLC_MLKEM_DECLARE(N)                                                                             \
  QUZLC_EXPORT int ml_kem_##N##_keypair_deterministic(uint8_t *public_key, size_t *public_len,            \
                                                       uint8_t *secret_key, size_t *secret_len,            \
                                                       const uint8_t *seed);                               \
  QUZLC_EXPORT int ml_kem_##N##_keypair_deterministic_no_self_test(uint8_t *public_key, size_t *public_len, \
                                                                    uint8_t *secret_key, size_t *secret_len, \
                                                                    const uint8_t *seed);                  \
  QUZLC_EXPORT int ml_kem_##N##_keypair(uint8_t *public_key, size_t *public_len, uint8_t *secret_key,      \
                                        size_t *secret_len);                                               \
  QUZLC_EXPORT int ml_kem_##N##_encapsulate_deterministic(uint8_t *ciphertext, size_t *ciphertext_len,     \
                                                           uint8_t *shared_secret, size_t *shared_len,     \
                                                           const uint8_t *public_key, const uint8_t *seed); \
  QUZLC_EXPORT int ml_kem_##N##_encapsulate_deterministic_no_self_test(                                    \
      uint8_t *ciphertext, size_t *ciphertext_len, uint8_t *shared_secret, size_t *shared_len,             \
      const uint8_t *public_key, const uint8_t *seed);                                                     \
  QUZLC_EXPORT int ml_kem_##N##_encapsulate(uint8_t *ciphertext, size_t *ciphertext_len,                   \
                                            uint8_t *shared_secret, size_t *shared_len,                    \
                                            const uint8_t *public_key);                                    \
  QUZLC_EXPORT int ml_kem_##N##_decapsulate_no_self_test(uint8_t *shared_secret, size_t *shared_len,       \
                                                          const uint8_t *ciphertext,                       \
                                                          const uint8_t *secret_key);                      \
  QUZLC_EXPORT int ml_kem_##N##_decapsulate(uint8_t *shared_secret, size_t *shared_len,                    \
                                            const uint8_t *ciphertext, const uint8_t *secret_key);         \
  QUZLC_EXPORT int ml_kem_##N##_check_pk(const uint8_t *public_key, size_t len);                           \
  QUZLC_EXPORT int ml_kem_##N##_check_sk(const uint8_t *secret_key, size_t len);
QUZLC_MLKEM_DECLARE(512)
QUZLC_MLKEM_DECLARE(768)
QUZLC_MLKEM_DECLARE(1024)
#undef QUZLC_MLKEM_DECLARE

/* Output descriptor of the generic wrappers: the buffer, its capacity (set to
 * the bytes written on success) and the exact size the operation writes. */
typedef struct {
  uint8_t *buffer;
  size_t *length;
  size_t expected_length;
} ml_kem_output_buffer;

typedef int (*ml_kem_keypair_fn)(uint8_t *public_key, uint8_t *secret_key);
typedef int (*ml_kem_encapsulate_deterministic_fn)(uint8_t *ciphertext, uint8_t *shared_secret,
                                                   const uint8_t *public_key, const uint8_t *seed);
typedef int (*ml_kem_encapsulate_fn)(uint8_t *ciphertext, uint8_t *shared_secret, const uint8_t *public_key);
typedef int (*ml_kem_decapsulate_fn)(uint8_t *shared_secret, const uint8_t *ciphertext,
                                     const uint8_t *secret_key);

/* Generic wrappers: test the descriptors in order (non-null buffer, length at
 * least the expected one), run the operation, and on its result 0 store the
 * expected lengths; any other result gives 1 with the lengths unchanged. */
QUZLC_EXPORT int ml_kem_common_keypair(ml_kem_keypair_fn keygen, ml_kem_output_buffer public_key,
                                       ml_kem_output_buffer secret_key);
QUZLC_EXPORT int ml_kem_common_encapsulate_deterministic(ml_kem_encapsulate_deterministic_fn encaps,
                                                         const uint8_t *public_key, const uint8_t *seed,
                                                         ml_kem_output_buffer ciphertext,
                                                         ml_kem_output_buffer shared_secret);
QUZLC_EXPORT int ml_kem_common_encapsulate(ml_kem_encapsulate_fn encaps, const uint8_t *public_key,
                                           ml_kem_output_buffer ciphertext, ml_kem_output_buffer shared_secret);
QUZLC_EXPORT int ml_kem_common_decapsulate(ml_kem_decapsulate_fn decaps, const uint8_t *ciphertext,
                                           const uint8_t *secret_key, ml_kem_output_buffer shared_secret);

QUZLC_END_DECLS

#endif /* QUZLC_MLKEM_H */
