// The per-hash method table through which HMAC works on the hash contexts in
// place, and its adapters.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <quzlc/evp_md.h>

#define QUZLC_HMAC_IN_PLACE_METHOD_COUNT 12

extern "C" {
struct hmac_in_place_methods_st {
  const EVP_MD *evp_md;
  size_t chaining_length;
  int (*init)(void *ctx);
  int (*update)(void *ctx, const void *data, size_t len);
  int (*final)(uint8_t *out, void *ctx);
  int (*init_from_state)(void *ctx, const uint8_t *state, uint64_t n);
  int (*get_state)(void *ctx, uint8_t *out_state, uint64_t *out_n);
};
typedef struct hmac_in_place_methods_st HmacInPlaceMethods;

extern HmacInPlaceMethods QUZLC_hmac_in_place_methods_storage[QUZLC_HMAC_IN_PLACE_METHOD_COUNT];
void QUZLC_hmac_in_place_methods_init(void);
}

namespace quzlc::digest {
// The filled table (filled on first call), or the entry for a descriptor
// (compared by address), or null.
const HmacInPlaceMethods *hmac_in_place_methods();
const HmacInPlaceMethods *hmac_in_place_methods_for(const EVP_MD *md);
}  // namespace quzlc::digest
