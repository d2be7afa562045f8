// OpenSSL 3.0 as the speed reference of the typed-API benchmarks (its
// headers stay in api_openssl.cc).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace api_openssl {

// name: "aes-128-gcm", "aes-256-gcm" or "chacha20-poly1305". Null on failure.
void *aead_new(const char *name, const uint8_t *key, bool encrypt);
void aead_free(void *ctx);
// In place: `buf` holds the plaintext (ciphertext) of `len` bytes.
bool aead_seal(void *ctx, const uint8_t iv[12], const uint8_t *aad, size_t aad_len, uint8_t *buf, size_t len,
               uint8_t tag[16]);
bool aead_open(void *ctx, const uint8_t iv[12], const uint8_t *aad, size_t aad_len, uint8_t *buf, size_t len,
               const uint8_t tag[16]);

// One AES-128 block under a key kept in a context (the header mask).
void *aes_block_new(const uint8_t key[16]);
void aes_block_free(void *ctx);
bool aes_block(void *ctx, const uint8_t in[16], uint8_t out[16]);

// HKDF-Expand (no extract) with SHA-256 of `out_len` bytes.
bool hkdf_expand_sha256(const uint8_t *prk, size_t prk_len, const uint8_t *info, size_t info_len, uint8_t *out,
                        size_t out_len);
// HMAC-SHA-256 in one call.
bool hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len, uint8_t out[32]);
bool rand_bytes(uint8_t *out, size_t len);

}  // namespace api_openssl
