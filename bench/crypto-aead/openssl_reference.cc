/*
 * Wraps OpenSSL's EVP ciphers and MAC behind void pointers, so callers need none of its types. A
 * context is made once, used for many records and released by the free function of its kind.
 * Cipher contexts keep their key and get a new IV per record, while Poly1305 takes its key on each
 * call.
 */
#include "openssl_reference.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <string.h>

namespace openssl_reference {

// Sets the key and the direction but no IV, which aead_seal and aead_open supply per record. A
// context made with encrypt true belongs to aead_seal, one made with false to aead_open.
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

bool aead_seal(void *p, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, size_t len, uint8_t *out, uint8_t tag[16]) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  int n;
  // The null cipher and key keep what aead_new set. The order is fixed: additional data (null
  // output) goes in before the data, and the tag can be read only after the final call.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
         EVP_EncryptUpdate(ctx, out, &n, in, (int)len) == 1 &&
         EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

bool aead_open(void *p, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, size_t len, uint8_t *out, const uint8_t tag[16]) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  int n;
  // The expected tag must be set before the final call, which compares it. By then out already
  // holds the plaintext, so only the result tells whether it is authentic.
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
         EVP_DecryptUpdate(ctx, out, &n, in, (int)len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
}

void *chacha20_new(const uint8_t key[32]) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool chacha20(void *p, const uint8_t nonce[12], const uint8_t *in, size_t len, uint8_t *out) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  uint8_t iv[16] = {1, 0, 0, 0};  // little-endian block counter, then the nonce
  memcpy(iv + 4, nonce, 12);
  int n;
  // Setting the IV again takes the keystream back to block 1 on each call. A stream cipher holds
  // back no bytes, so there is no final call.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(ctx, out, &n, in, (int)len) == 1;
}

void chacha20_free(void *ctx) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx)); }

void *poly1305_new() {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  // The MAC context holds its own reference to the algorithm, so this one can be dropped at once.
  EVP_MAC_free(mac);
  return ctx;
}

bool poly1305(void *p, const uint8_t key[32], const uint8_t *in, size_t len, uint8_t tag[16]) {
  auto *ctx = static_cast<EVP_MAC_CTX *>(p);
  size_t n = 0;
  return EVP_MAC_init(ctx, key, 32, nullptr) == 1 && EVP_MAC_update(ctx, in, len) == 1 &&
         EVP_MAC_final(ctx, tag, &n, 16) == 1;
}

void poly1305_free(void *ctx) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX *>(ctx)); }

}  // namespace openssl_reference
