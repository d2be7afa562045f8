/*
 * Runs X25519 and Ed25519 through OpenSSL's EVP interface, giving results from a second
 * implementation to compare with. Each function builds its key objects from raw bytes, performs
 * one operation and frees them, so nothing is kept between calls. The functions return false when
 * a step fails, and outputs sized beforehand then hold nothing to rely on. Keys are read as 32
 * bytes whatever the vector's size, so shorter ones must not be passed.
 */
#include <openssl/evp.h>

#include "test_util.h"

namespace c25519_oracle {

bool openssl_x25519(const Bytes &priv, const Bytes &peer, Bytes *out) {
  EVP_PKEY *a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY *b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(a, nullptr);
  size_t len = 32;
  out->assign(32, 0);
  // The chain stops at the first failure, and the frees below run either way; they accept null.
  bool ok = a && b && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, b) == 1 && EVP_PKEY_derive(ctx, out->data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return ok;
}

// OpenSSL computes the public half from the private key; type selects the curve.
static bool raw_public(int type, const Bytes &priv, Bytes *out) {
  EVP_PKEY *a = EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), 32);
  size_t len = 32;
  out->assign(32, 0);
  bool ok = a && EVP_PKEY_get_raw_public_key(a, out->data(), &len) == 1;
  EVP_PKEY_free(a);
  return ok;
}

bool openssl_x25519_public(const Bytes &priv, Bytes *out) {
  return raw_public(EVP_PKEY_X25519, priv, out);
}
bool openssl_ed25519_public(const Bytes &seed, Bytes *out) {
  return raw_public(EVP_PKEY_ED25519, seed, out);
}

bool openssl_ed25519_sign(const Bytes &seed, const Bytes &msg, Bytes *sig) {
  EVP_PKEY *a = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = 64;
  sig->assign(64, 0);
  // No digest is named because Ed25519 hashes internally, and the message must go in with one
  // call.
  bool ok = a && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, a) == 1 &&
            EVP_DigestSign(ctx, sig->data(), &len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(a);
  return ok;
}

bool openssl_ed25519_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig) {
  EVP_PKEY *a = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = a && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, a) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(a);
  return ok;
}

}  // namespace c25519_oracle
