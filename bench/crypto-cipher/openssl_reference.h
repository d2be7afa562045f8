// OpenSSL's AES-GCM behind a small interface so that its headers stay in
// their own translation unit.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace openssl_reference {

// A keyed AES-GCM context (key of 16 or 32 bytes); null on failure.
void *gcm_new(const uint8_t *key, size_t key_len, bool encrypt);
void gcm_free(void *ctx);
// One record: 12-byte IV, additional data, data, 16-byte tag (written when
// sealing, checked when opening). False on failure.
bool gcm_seal(void *ctx, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
              const uint8_t *in, size_t len, uint8_t *out, uint8_t tag[16]);
bool gcm_open(void *ctx, const uint8_t iv[12], const uint8_t *aad, size_t aad_len,
              const uint8_t *in, size_t len, uint8_t *out, const uint8_t tag[16]);

// XTS-AES-256 with a 64-byte key: one data unit per call.
void *xts_new(const uint8_t key[64], bool encrypt);
bool xts_run(void *ctx, const uint8_t iv[16], const uint8_t *in, size_t len, uint8_t *out);
void xts_free(void *ctx);

}  // namespace openssl_reference
