/*
 * Gives the typed-API benchmarks plain functions over OpenSSL, with contexts passed as void
 * pointers. The AEAD and AES-block functions keep a keyed context between calls, so the caller
 * makes it once, reuses it and frees it. HKDF, HMAC and random bytes keep nothing for the caller
 * and do their whole work in one call. Failures are reported as null or false.
 */
#include "api_openssl.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace api_openssl {

// Fixes cipher, key and direction; the key must be as long as the named cipher needs, since no
// length is passed. The IV is left out because each record brings its own.
void *aead_new(const char *name, const uint8_t *key, bool encrypt) {
  const EVP_CIPHER *c = EVP_get_cipherbyname(name);
  if (c == nullptr) return nullptr;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void aead_free(void *ctx) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx)); }

bool aead_seal(void *p, const uint8_t iv[12], const uint8_t *aad, size_t aad_len, uint8_t *buf, size_t len,
               uint8_t tag[16]) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  int n;
  // Only the IV is renewed, the key stays. Input and output are the same buffer, which EVP allows
  // when they start at the same address. The tag exists only after the final call.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
         EVP_EncryptUpdate(ctx, buf, &n, buf, (int)len) == 1 && EVP_EncryptFinal_ex(ctx, buf + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

bool aead_open(void *p, const uint8_t iv[12], const uint8_t *aad, size_t aad_len, uint8_t *buf, size_t len,
               const uint8_t tag[16]) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  int n;
  // The tag is set before the final call because that call checks it. buf has been decrypted by
  // then, so on false its contents must not be used.
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
         EVP_DecryptUpdate(ctx, buf, &n, buf, (int)len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx, buf + n, &n) == 1;
}

// ECB has no IV and no chaining, so one context can encrypt block after block without being set up
// again.
void *aes_block_new(const uint8_t key[16]) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  // Input comes in whole 16-byte blocks and aes_block makes no final call, so no padding block is
  // wanted.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

void aes_block_free(void *ctx) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx)); }

bool aes_block(void *p, const uint8_t in[16], uint8_t out[16]) {
  int n;
  return EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX *>(p), out, &n, in, 16) == 1 && n == 16;
}

bool hkdf_expand_sha256(const uint8_t *prk, size_t prk_len, const uint8_t *info, size_t info_len, uint8_t *out,
                        size_t out_len) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The chain stops at the first failure, a null context included, and the free below runs in
  // either case. Expand-only mode uses prk as it is. out_len goes in as the number of bytes
  // wanted.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, prk, (int)prk_len) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, info, (int)info_len) == 1 &&
                  EVP_PKEY_derive(ctx, out, &out_len) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len, uint8_t out[32]) {
  unsigned n = 0;
  // HMAC returns null on failure; n receives the digest length, which is 32 for SHA-256.
  return HMAC(EVP_sha256(), key, (int)key_len, data, len, out, &n) != nullptr && n == 32;
}

bool rand_bytes(uint8_t *out, size_t len) { return RAND_bytes(out, (int)len) == 1; }

}  // namespace api_openssl
