// OpenSSL 3 and libsodium, reached through plain functions (their headers
// stay out of the benchmark's own translation unit).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pk_reference {

struct OsslX25519;
OsslX25519 *ossl_x25519_new(const uint8_t priv[32], const uint8_t peer[32]);
bool ossl_x25519_derive(OsslX25519 *s, uint8_t out[32]);
bool ossl_x25519_keygen();
void ossl_x25519_free(OsslX25519 *s);

struct OsslEd25519;
OsslEd25519 *ossl_ed25519_new(const uint8_t seed[32]);
bool ossl_ed25519_sign(OsslEd25519 *s, const uint8_t *msg, size_t len, uint8_t sig[64]);
bool ossl_ed25519_verify(OsslEd25519 *s, const uint8_t *msg, size_t len, const uint8_t sig[64]);
void ossl_ed25519_free(OsslEd25519 *s);

// RSA PKCS#1 v1.5 with SHA-256 over a key given as RSAPrivateKey DER.
struct OsslRsa;
OsslRsa *ossl_rsa_new(const uint8_t *der, size_t len);
bool ossl_rsa_sign(OsslRsa *s, const uint8_t digest[32], uint8_t *sig, size_t *sig_len);
bool ossl_rsa_verify(OsslRsa *s, const uint8_t digest[32], const uint8_t *sig, size_t sig_len);
void ossl_rsa_free(OsslRsa *s);

// ECDSA over a 32-byte digest and ECDH with a fixed peer, for a key given as
// ECPrivateKey DER (named curve) and the peer as an uncompressed point.
struct OsslEc;
OsslEc *ossl_ec_new(const uint8_t *der, size_t len, const uint8_t *peer, size_t peer_len);
bool ossl_ec_sign(OsslEc *s, const uint8_t digest[32], uint8_t *sig, size_t *sig_len);
bool ossl_ec_verify(OsslEc *s, const uint8_t digest[32], const uint8_t *sig, size_t sig_len);
bool ossl_ec_derive(OsslEc *s, uint8_t *out, size_t *out_len);
void ossl_ec_free(OsslEc *s);

void sodium_setup();
void sodium_x25519_keygen(uint8_t pub[32], uint8_t priv[32]);
bool sodium_x25519(uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]);
void sodium_ed25519_keypair(uint8_t pub[32], uint8_t priv[64], const uint8_t seed[32]);
void sodium_ed25519_sign(uint8_t sig[64], const uint8_t *msg, size_t len, const uint8_t priv[64]);
bool sodium_ed25519_verify(const uint8_t sig[64], const uint8_t *msg, size_t len,
                           const uint8_t pub[32]);

}  // namespace pk_reference
