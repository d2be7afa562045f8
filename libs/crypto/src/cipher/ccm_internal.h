// The CCM engine (counter with CBC-MAC, NIST SP 800-38C / RFC 3610) shared by
// the AES-CCM AEADs and the AES-CCM cipher descriptors (not installed).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cipher/internal.h"

extern "C" {

// Parameters: the block function, the counter function (null: counter mode
// through the block function), M = tag bytes (even, 4..16), L = bytes of the
// length field (2..8; the nonce is 15 - L bytes).
typedef struct ccm128_context {
  block128_f block;
  ctr128_f ctr;
  uint32_t M, L;
} CCM128_CTX;

// Per-message state: the counter block (B0, then A_i) and the CBC-MAC value.
typedef struct ccm128_state {
  alignas(16) uint8_t nonce[16];
  alignas(16) uint8_t cmac[16];
} CCM128_STATE;

// B0, the additional data and the block budget; 0 when the nonce length or
// the message length does not fit the parameters.
QUZLC_EXPORT int ccm128_init_state(const CCM128_CTX *ctx, CCM128_STATE *state, const AES_KEY *key,
                                   const uint8_t *nonce, size_t nonce_len, const uint8_t *aad,
                                   size_t aad_len, size_t msg_len);
// CBC-MAC over the plaintext, then the tag (M bytes) encrypted with A_0.
QUZLC_EXPORT int ccm128_compute_mac(const CCM128_CTX *ctx, CCM128_STATE *state,
                                    const AES_KEY *key, uint8_t *out_tag, size_t tag_len,
                                    const uint8_t *in, size_t len);
// Counter mode from A_1 (decryption is the same).
QUZLC_EXPORT void ccm128_encrypt(const CCM128_CTX *ctx, CCM128_STATE *state, const AES_KEY *key,
                                 uint8_t *out, const uint8_t *in, size_t len);

}  // extern "C"
