/* Key derivation functions over HMAC and the digests: HKDF (RFC 5869), PBKDF2
 * (RFC 8018), the one-step KDF of SP 800-56C, the counter-mode KDF of
 * SP 800-108, the SSH KDF (RFC 4253), the TLS 1.0-1.2 PRF and the TLS 1.3
 * HKDF-Expand-Label (RFC 8446). All return 1 on success and 0 on failure. */
#ifndef QUZLC_KDF_H
#define QUZLC_KDF_H

#include <quzlc/base.h>
#include <quzlc/evp_md.h>

/* Derives key bytes from a secret, with an EVP_MD selecting the hash except in the SHA-1 form of
   PBKDF2. Each call takes its whole input at once, with no context object to carry between calls.
   Argument order differs between functions: PBKDF2 takes the length before the output buffer,
   while SSHKDF takes the digest first and the output last. */
QUZLC_BEGIN_DECLS

#define HKDF_R_OUTPUT_TOO_LARGE 100
#define HKDF_R_XOF_NOT_SUPPORTED 101

QUZLC_EXPORT int HKDF(uint8_t *out_key, size_t out_len, const EVP_MD *digest, const uint8_t *secret,
                      size_t secret_len, const uint8_t *salt, size_t salt_len, const uint8_t *info,
                      size_t info_len);
/* The result is one digest long and serves as prk for HKDF_expand; out_len is a pointer because
   the hash, not the caller, sets that length. */
QUZLC_EXPORT int HKDF_extract(uint8_t *out_key, size_t *out_len, const EVP_MD *digest,
                              const uint8_t *secret, size_t secret_len, const uint8_t *salt,
                              size_t salt_len);
/* A one-byte block counter limits the output to 255 digests: with SHA-256 that is 255 * 32 = 8160
   bytes. */
QUZLC_EXPORT int HKDF_expand(uint8_t *out_key, size_t out_len, const EVP_MD *digest,
                             const uint8_t *prk, size_t prk_len, const uint8_t *info,
                             size_t info_len);

QUZLC_EXPORT int PKCS5_PBKDF2_HMAC(const char *password, size_t password_len, const uint8_t *salt,
                                   size_t salt_len, uint32_t iterations, const EVP_MD *digest,
                                   size_t key_len, uint8_t *out_key);
/* SHA-1 gives 20 bytes a block and each block runs the full iteration count, so a 32-byte key
   needs two blocks and twice the work of a 20-byte one. */
QUZLC_EXPORT int PKCS5_PBKDF2_HMAC_SHA1(const char *password, size_t password_len,
                                        const uint8_t *salt, size_t salt_len, uint32_t iterations,
                                        size_t key_len, uint8_t *out_key);

QUZLC_EXPORT int SSKDF_digest(uint8_t *out_key, size_t out_len, const EVP_MD *digest,
                              const uint8_t *secret, size_t secret_len, const uint8_t *info,
                              size_t info_len);
QUZLC_EXPORT int SSKDF_hmac(uint8_t *out_key, size_t out_len, const EVP_MD *digest,
                            const uint8_t *secret, size_t secret_len, const uint8_t *info,
                            size_t info_len, const uint8_t *salt, size_t salt_len);

QUZLC_EXPORT int KBKDF_ctr_hmac(uint8_t *out_key, size_t out_len, const EVP_MD *digest,
                                const uint8_t *secret, size_t secret_len, const uint8_t *info,
                                size_t info_len);

/* Character codes of the SSH key letters, 'A' (65) to 'F' (70); the letter is hashed in, so the
   six values derived from one exchange differ. */
#define EVP_KDF_SSHKDF_TYPE_INITIAL_IV_CLI_TO_SRV 65
#define EVP_KDF_SSHKDF_TYPE_INTEGRITY_KEY_SRV_TO_CLI 70

QUZLC_EXPORT int SSHKDF(const EVP_MD *evp_md, const uint8_t *key, size_t key_len,
                        const uint8_t *xcghash, size_t xcghash_len, const uint8_t *session_id,
                        size_t session_id_len, char type, uint8_t *out, size_t out_len);

/* The seeds follow the label in the order seed1, seed2, so swapping them changes the output. */
QUZLC_EXPORT int CRYPTO_tls1_prf(const EVP_MD *digest, uint8_t *out, size_t out_len,
                                 const uint8_t *secret, size_t secret_len, const char *label,
                                 size_t label_len, const uint8_t *seed1, size_t seed1_len,
                                 const uint8_t *seed2, size_t seed2_len);

/* The requested length is part of the expanded info, so a 16-byte result is not the start of a
   32-byte one, unlike with plain HKDF_expand. */
QUZLC_EXPORT int CRYPTO_tls13_hkdf_expand_label(uint8_t *out, size_t out_len, const EVP_MD *digest,
                                                const uint8_t *secret, size_t secret_len,
                                                const uint8_t *label, size_t label_len,
                                                const uint8_t *hash, size_t hash_len);

QUZLC_END_DECLS

#endif /* QUZLC_KDF_H */
