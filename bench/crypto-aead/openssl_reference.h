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

// The two halves of ChaCha20-Poly1305 alone: the ChaCha20 keystream XOR
// (block counter 1) and a one-time Poly1305 tag.
void *chacha20_new(const uint8_t key[32]);
bool chacha20(void *ctx, const uint8_t nonce[12], const uint8_t *in, size_t len, uint8_t *out);
void chacha20_free(void *ctx);
void *poly1305_new();
bool poly1305(void *ctx, const uint8_t key[32], const uint8_t *in, size_t len, uint8_t tag[16]);
void poly1305_free(void *ctx);

}  // namespace openssl_reference
