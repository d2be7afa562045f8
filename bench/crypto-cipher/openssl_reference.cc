/*
 * Hides EVP cipher contexts behind opaque pointers that are keyed once and then reused for many
 * records. Later calls pass a null cipher and key, which EVP takes as keeping those already set,
 * so a record brings only its IV. The caller owns the pointer and releases it with the matching
 * free function.
 */
#include "openssl_reference.h"

#include <openssl/evp.h>

namespace openssl_reference {

void *gcm_new(const uint8_t *key, size_t key_len, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER *c = key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  if (EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void gcm_free(void *ctx) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx)); }

bool gcm_seal(void *p, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
              const uint8_t *in, size_t len, uint8_t *out, uint8_t tag[16]) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  int n;
  // A null output marks the input as additional data, which must precede the message. The tag can
  // be read only after the final call has completed it.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
         EVP_EncryptUpdate(ctx, out, &n, in, (int)len) == 1 &&
         EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

bool gcm_open(void *p, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
              const uint8_t *in, size_t len, uint8_t *out, const uint8_t tag[16]) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  int n;
  // The expected tag is set before the final call, which compares it. By then out already holds
  // plaintext, so discard it on false.
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
         EVP_DecryptUpdate(ctx, out, &n, in, (int)len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
}

void *xts_new(const uint8_t key[64], bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool xts_run(void *p, const uint8_t iv[16], const uint8_t *in, size_t len, uint8_t *out) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(p);
  int n;
  // The -1 keeps the direction chosen in xts_new. One update must carry the whole data unit, at
  // least 16 bytes.
  return ctx != nullptr && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1 &&
         EVP_CipherUpdate(ctx, out, &n, in, (int)len) == 1;
}

void xts_free(void *ctx) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx)); }

}  // namespace openssl_reference
