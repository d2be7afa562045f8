#include "openssl_reference.h"

#include <openssl/evp.h>

namespace openssl_reference {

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
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
         EVP_DecryptUpdate(ctx, out, &n, in, (int)len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
}

}  // namespace openssl_reference
