// The one-pass ChaCha20-Poly1305 kernels (not installed). The key block is
// counter; the data use counter + 1, + 2, ... (32-bit arithmetic, nonce
// unchanged); the tag covers ad, zero padding, the ciphertext (sealing: then
// the extra ciphertext, with no padding between), zero padding and the
// lengths. The 16-byte tag is written over the first half of key. No
// alignment; out equals in or does not overlap it; in_len below 2^38 - 64.
// Opening decrypts before the tag is known and compares nothing: that is the
// caller's work.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

extern "C" {

struct chacha20_poly1305_open_params {
  uint8_t key[32];  // the tag on return (first 16 bytes)
  uint32_t counter;
  uint8_t nonce[12];
};

struct chacha20_poly1305_seal_params {
  uint8_t key[32];  // the tag on return (first 16 bytes)
  uint32_t counter;
  uint8_t nonce[12];
  // Ciphertext the caller produced already (the encryption of its extra
  // input): authenticated after out, neither encrypted nor written.
  const uint8_t *extra_ct;
  uint64_t extra_ct_len;
};

// The entries: each goes on in its AVX2 body where the processor has AVX2
// and BMI2, else in its 128-bit body; the caller has checked SSE4.1.
QUZLC_EXPORT void chacha20_poly1305_seal(uint8_t *out, const uint8_t *in, size_t in_len,
                                         const uint8_t *ad, size_t ad_len,
                                         chacha20_poly1305_seal_params *params);
QUZLC_EXPORT void chacha20_poly1305_open(uint8_t *out, const uint8_t *in, size_t in_len,
                                         const uint8_t *ad, size_t ad_len,
                                         chacha20_poly1305_open_params *params);

// AVX2 ChaCha20 with the Poly1305 steps (BMI2 multiplies) between its rounds.
QUZLC_EXPORT void chacha20_poly1305_seal_avx2(uint8_t *out, const uint8_t *in, size_t in_len,
                                              const uint8_t *ad, size_t ad_len,
                                              chacha20_poly1305_seal_params *params);
QUZLC_EXPORT void chacha20_poly1305_open_avx2(uint8_t *out, const uint8_t *in, size_t in_len,
                                              const uint8_t *ad, size_t ad_len,
                                              chacha20_poly1305_open_params *params);

// The same on 128-bit vectors (SSSE3 and SSE4.1) with the Poly1305 steps in
// plain 64-bit multiplies, for processors without AVX2.
QUZLC_EXPORT void chacha20_poly1305_seal_sse41(uint8_t *out, const uint8_t *in, size_t in_len,
                                               const uint8_t *ad, size_t ad_len,
                                               chacha20_poly1305_seal_params *params);
QUZLC_EXPORT void chacha20_poly1305_open_sse41(uint8_t *out, const uint8_t *in, size_t in_len,
                                               const uint8_t *ad, size_t ad_len,
                                               chacha20_poly1305_open_params *params);
}
