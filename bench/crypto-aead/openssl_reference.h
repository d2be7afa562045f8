// OpenSSL 3.0's EVP AEAD ciphers as the speed reference (its headers stay in
// openssl_reference.cc).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace openssl_reference {

// name: "chacha20-poly1305" or "aes-256-gcm". Null on failure.
void *aead_new(const char *name, const uint8_t *key, bool encrypt);
void aead_free(void *ctx);
bool aead_seal(void *ctx, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, size_t len, uint8_t *out, uint8_t tag[16]);
bool aead_open(void *ctx, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, size_t len, uint8_t *out, const uint8_t tag[16]);

}  // namespace openssl_reference
