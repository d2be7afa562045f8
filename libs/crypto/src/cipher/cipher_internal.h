// Internal pieces of the cipher descriptors shared between their units.
#pragma once

#include <quzlc/cipher.h>

#include "cipher/internal.h"

namespace quzlc::cipher {

// PKCS#7 check of the last block without a branch or index on its content:
// all-ones when the last byte n is 1..block_size and the last n bytes all
// equal n (then *out_pad = n), else 0 (and *out_pad = 0).
uint8_t pkcs7_padding_ok(const uint8_t *block, unsigned block_size, unsigned *out_pad);

// RFC 3394 unwrap without the IV check: the unwrapped integrity register goes
// to out_iv. 0 on success, -1 on a bad length.
int aes_unwrap_key_inner(const AES_KEY *key, uint8_t out_iv[8], uint8_t *out, const uint8_t *in,
                         size_t in_len);

}  // namespace quzlc::cipher
