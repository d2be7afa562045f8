// Internal interface of the AEAD layer: the descriptor record and the helpers
// the algorithms share (not installed).
#pragma once

#include <stdint.h>
#include <string.h>

#include <quzlc/aead.h>
#include <quzlc/bytestring.h>
#include <quzlc/cipher.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QUZLC_AEAD_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define QUZLC_AEAD_DECLASSIFY(p, n) ((void)0)
#endif

extern "C" {

struct evp_aead_st {
  uint8_t key_len;
  uint8_t nonce_len;
  uint8_t overhead;
  uint8_t max_tag_len;
  uint16_t aead_id;
  int seal_scatter_supports_extra_in;

  int (*init)(EVP_AEAD_CTX *, const uint8_t *key, size_t key_len, size_t tag_len);
  int (*init_with_direction)(EVP_AEAD_CTX *, const uint8_t *key, size_t key_len, size_t tag_len,
                             enum evp_aead_direction_t dir);
  void (*cleanup)(EVP_AEAD_CTX *);
  int (*open)(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *out_len, size_t max_out_len,
              const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
              const uint8_t *ad, size_t ad_len);
  int (*seal_scatter)(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                      size_t *out_tag_len, size_t max_out_tag_len, const uint8_t *nonce,
                      size_t nonce_len, const uint8_t *in, size_t in_len, const uint8_t *extra_in,
                      size_t extra_in_len, const uint8_t *ad, size_t ad_len);
  int (*open_gather)(const EVP_AEAD_CTX *ctx, uint8_t *out, const uint8_t *nonce,
                     size_t nonce_len, const uint8_t *in, size_t in_len, const uint8_t *in_tag,
                     size_t in_tag_len, const uint8_t *ad, size_t ad_len);
  int (*get_iv)(const EVP_AEAD_CTX *ctx, const uint8_t **out_iv, size_t *out_len);
  size_t (*tag_len)(const EVP_AEAD_CTX *ctx, size_t in_len, size_t extra_in_len);
  int (*serialize_state)(const EVP_AEAD_CTX *ctx, CBB *cbb);
  int (*deserialize_state)(const EVP_AEAD_CTX *ctx, CBS *cbs);
  int (*copy_state)(EVP_AEAD_CTX *dst, const EVP_AEAD_CTX *src);
};

// The batch calls' AES-GCM route (EVP_AEAD_CTX_seal_batch, _open_batch):
// 0 when the context is not a plain AES-GCM key on the one-message kernel,
// which leaves the batch to the single calls.
int aead_aes_gcm_batch(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG *msgs, size_t n, int seal);

// Copies the state area and its offset unchanged.
QUZLC_EXPORT int aead_ctx_copy_state_trivial(EVP_AEAD_CTX *dst, const EVP_AEAD_CTX *src);

}  // extern "C"

namespace quzlc {

// The state of an algorithm that needs 16-byte alignment lives at offset 0 or
// 8 of the (8-byte aligned) state area. A context copied or moved byte-wise
// to an address of other alignment has its state slid into place at the next
// use, so a trivial copy stays valid.
template <typename T>
T *aead_aligned_state(const EVP_AEAD_CTX *cctx) {
  static_assert(sizeof(T) + 8 <= EVP_AEAD_CTX_STATE_SIZE, "algorithm state too large");
  static_assert(alignof(T) <= 16, "state alignment above 16");
  // The state belongs to the caller's (non-const) context; the const of the
  // interface only says the keyed algorithm does not change.
  auto *ctx = const_cast<EVP_AEAD_CTX *>(cctx);
  uint8_t *base = ctx->state.opaque;
  const uint8_t want = (uint8_t)(((uintptr_t)base & 15) == 0 ? 0 : 16 - ((uintptr_t)base & 15));
  if (want != ctx->state_offset) {
    memmove(base + want, base + ctx->state_offset, sizeof(T));
    ctx->state_offset = want;
  }
  return reinterpret_cast<T *>(base + want);
}

// Compares a computed tag with a received one without a branch or an index on
// their bytes. Only the verdict is public (the caller branches on it and the
// peer learns it anyway), so it is declassified for the constant-time checks
// that run under valgrind. Returns true on a mismatch.
inline bool aead_tag_mismatch(const uint8_t *computed, const uint8_t *received, size_t len) {
  int bad = CRYPTO_memcmp(computed, received, len) != 0;
  QUZLC_AEAD_DECLASSIFY(&bad, sizeof(bad));
  return bad != 0;
}

inline bool buffers_alias(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len) {
  if (a_len == 0 || b_len == 0) return false;
  const uintptr_t ua = (uintptr_t)a, ub = (uintptr_t)b;
  return ua < ub + b_len && ub < ua + a_len;
}

// Random bytes for the random-nonce AEADs until the library's generator lands.
void aead_random_bytes(uint8_t *out, size_t len);

}  // namespace quzlc
