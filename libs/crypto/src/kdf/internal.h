// The one-step KDF's variant records (digest and HMAC), shared with the self
// tests.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {
struct sskdf_variant {
  size_t (*h_output_bytes)(void *ctx);
  int (*compute)(void *ctx, uint8_t *out, size_t out_len, const uint8_t counter[4], const uint8_t *secret,
                 size_t secret_len, const uint8_t *info, size_t info_len);
};

const sskdf_variant *sskdf_variant_digest(void);
const sskdf_variant *sskdf_variant_hmac(void);
}
