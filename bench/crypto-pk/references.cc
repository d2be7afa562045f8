/*
 * Offers OpenSSL and libsodium operations to the benchmarks as plain functions. The OpenSSL
 * handles have a life cycle: a new function imports the keys and creates the contexts, the
 * operations reuse them call after call, and the matching free function releases everything. This
 * keeps key import out of the timed loops. The operations change the contexts, so one handle must
 * not serve two threads at once. The libsodium functions keep no handle but need sodium_setup
 * first.
 */
#include "references.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

namespace pk_reference {

// Two contexts over one key, because an EVP_PKEY_CTX is prepared for one operation at a time.
struct OsslRsa {
  EVP_PKEY *key;
  EVP_PKEY_CTX *sign, *verify;
};
OsslRsa *ossl_rsa_new(const uint8_t *der, size_t len) {
  auto *s = new OsslRsa;
  // d2i_PrivateKey moves the pointer it is given past the bytes it read, so it gets a copy.
  const unsigned char *p = der;
  s->key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, (long)len);
  s->sign = EVP_PKEY_CTX_new(s->key, nullptr);
  s->verify = EVP_PKEY_CTX_new(s->key, nullptr);
  // Initialisation comes first: padding and digest are settings of a started operation and are
  // refused before it.
  EVP_PKEY_sign_init(s->sign);
  EVP_PKEY_CTX_set_rsa_padding(s->sign, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(s->sign, EVP_sha256());
  EVP_PKEY_verify_init(s->verify);
  EVP_PKEY_CTX_set_rsa_padding(s->verify, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(s->verify, EVP_sha256());
  return s;
}
bool ossl_rsa_sign(OsslRsa *s, const uint8_t digest[32], uint8_t *sig, size_t *sig_len) {
  return EVP_PKEY_sign(s->sign, sig, sig_len, digest, 32) == 1;
}
bool ossl_rsa_verify(OsslRsa *s, const uint8_t digest[32], const uint8_t *sig, size_t sig_len) {
  return EVP_PKEY_verify(s->verify, sig, sig_len, digest, 32) == 1;
}
void ossl_rsa_free(OsslRsa *s) {
  EVP_PKEY_CTX_free(s->sign);
  EVP_PKEY_CTX_free(s->verify);
  EVP_PKEY_free(s->key);
  delete s;
}

struct OsslEc {
  EVP_PKEY *key, *peer;
  EVP_PKEY_CTX *sign, *verify, *derive;
};
OsslEc *ossl_ec_new(const uint8_t *der, size_t len, const uint8_t *peer, size_t peer_len) {
  auto *s = new OsslEc;
  const unsigned char *p = der;
  s->key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, (long)len);
  char group[64];
  size_t group_len = 0;
  // The peer's point has to lie on the key's own curve, so the curve name is read from the key and
  // not passed in.
  EVP_PKEY_get_utf8_string_param(s->key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                 &group_len);
  // The size 0 for the group name makes OpenSSL take its strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(peer),
                                        peer_len),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX *from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // Null asks EVP_PKEY_fromdata to allocate the key; new OsslEc leaves the field uninitialised.
  s->peer = nullptr;
  EVP_PKEY_fromdata_init(from);
  EVP_PKEY_fromdata(from, &s->peer, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(from);
  s->sign = EVP_PKEY_CTX_new(s->key, nullptr);
  s->verify = EVP_PKEY_CTX_new(s->key, nullptr);
  s->derive = EVP_PKEY_CTX_new(s->key, nullptr);
  EVP_PKEY_sign_init(s->sign);
  EVP_PKEY_verify_init(s->verify);
  EVP_PKEY_derive_init(s->derive);
  EVP_PKEY_derive_set_peer(s->derive, s->peer);
  return s;
}
bool ossl_ec_sign(OsslEc *s, const uint8_t digest[32], uint8_t *sig, size_t *sig_len) {
  return EVP_PKEY_sign(s->sign, sig, sig_len, digest, 32) == 1;
}
bool ossl_ec_verify(OsslEc *s, const uint8_t digest[32], const uint8_t *sig, size_t sig_len) {
  return EVP_PKEY_verify(s->verify, sig, sig_len, digest, 32) == 1;
}
// out_len is the buffer size on entry and the secret's length on return, so the caller sets it
// before each call.
bool ossl_ec_derive(OsslEc *s, uint8_t *out, size_t *out_len) {
  return EVP_PKEY_derive(s->derive, out, out_len) == 1;
}
void ossl_ec_free(OsslEc *s) {
  EVP_PKEY_CTX_free(s->sign);
  EVP_PKEY_CTX_free(s->verify);
  EVP_PKEY_CTX_free(s->derive);
  EVP_PKEY_free(s->peer);
  EVP_PKEY_free(s->key);
  delete s;
}

struct OsslX25519 {
  EVP_PKEY *priv, *peer;
  EVP_PKEY_CTX *ctx;
};
OsslX25519 *ossl_x25519_new(const uint8_t priv[32], const uint8_t peer[32]) {
  auto *s = new OsslX25519;
  s->priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  s->peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
  s->ctx = EVP_PKEY_CTX_new(s->priv, nullptr);
  EVP_PKEY_derive_init(s->ctx);
  EVP_PKEY_derive_set_peer(s->ctx, s->peer);
  return s;
}
bool ossl_x25519_derive(OsslX25519 *s, uint8_t out[32]) {
  // Set again on each call, since EVP_PKEY_derive reads it as the buffer size and then overwrites
  // it.
  size_t len = 32;
  return EVP_PKEY_derive(s->ctx, out, &len) == 1;
}
bool ossl_x25519_keygen() {
  EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  const bool ok = k != nullptr;
  EVP_PKEY_free(k);
  return ok;
}
void ossl_x25519_free(OsslX25519 *s) {
  EVP_PKEY_CTX_free(s->ctx);
  EVP_PKEY_free(s->priv);
  EVP_PKEY_free(s->peer);
  delete s;
}

struct OsslEd25519 {
  EVP_PKEY *key;
  EVP_MD_CTX *ctx;
};
OsslEd25519 *ossl_ed25519_new(const uint8_t seed[32]) {
  auto *s = new OsslEd25519;
  // The seed is enough: OpenSSL derives the public key from it, and verification uses that one.
  s->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  s->ctx = EVP_MD_CTX_new();
  return s;
}
bool ossl_ed25519_sign(OsslEd25519 *s, const uint8_t *msg, size_t len, uint8_t sig[64]) {
  size_t sig_len = 64;
  // Ed25519 does its own hashing, so the digest type must be null. Initialising on each call lets
  // signing and verification share one context, and its cost is part of the measured time.
  return EVP_DigestSignInit(s->ctx, nullptr, nullptr, nullptr, s->key) == 1 &&
         EVP_DigestSign(s->ctx, sig, &sig_len, msg, len) == 1;
}
bool ossl_ed25519_verify(OsslEd25519 *s, const uint8_t *msg, size_t len, const uint8_t sig[64]) {
  return EVP_DigestVerifyInit(s->ctx, nullptr, nullptr, nullptr, s->key) == 1 &&
         EVP_DigestVerify(s->ctx, sig, 64, msg, len) == 1;
}
void ossl_ed25519_free(OsslEd25519 *s) {
  EVP_MD_CTX_free(s->ctx);
  EVP_PKEY_free(s->key);
  delete s;
}

void sodium_setup() {
  // sodium_init returns 1 when it has already run, so several benchmarks can call this; only a
  // negative value means failure.
  if (sodium_init() < 0) abort();
}
void sodium_x25519_keygen(uint8_t pub[32], uint8_t priv[32]) {
  randombytes_buf(priv, 32);
  crypto_scalarmult_base(pub, priv);
}
bool sodium_x25519(uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]) {
  return crypto_scalarmult(out, priv, peer) == 0;
}
void sodium_ed25519_keypair(uint8_t pub[32], uint8_t priv[64], const uint8_t seed[32]) {
  crypto_sign_seed_keypair(pub, priv, seed);
}
void sodium_ed25519_sign(uint8_t sig[64], const uint8_t *msg, size_t len, const uint8_t priv[64]) {
  crypto_sign_detached(sig, nullptr, msg, len, priv);
}
bool sodium_ed25519_verify(const uint8_t sig[64], const uint8_t *msg, size_t len,
                           const uint8_t pub[32]) {
  // libsodium returns 0 for a valid signature and -1 otherwise, where the OpenSSL calls above
  // return 1 for success.
  return crypto_sign_verify_detached(sig, msg, len, pub) == 0;
}

}  // namespace pk_reference
