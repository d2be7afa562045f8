// The uniform AEAD interface: argument checks, output clearing on failure,
// context life cycle and state serialisation.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <quzlc/rand.h>

#include "aead/internal.h"
#include "core/internal.h"

using namespace quzlc;

namespace quzlc {

// Puts one checked front on every AEAD: a context points to an EVP_AEAD table of function
// pointers, and the calls here validate lengths and overlap before passing the work to that table.
// Contexts are zeroed or initialised first, then used to seal or open, then cleaned up; a null
// `aead` pointer marks one that holds nothing. The one-buffer calls split the buffer into text and
// tag and rely on the scatter and gather forms. Batches check each message, try the AES-GCM bulk
// path and otherwise fall back to the single calls. Failed seals and opens wipe their output.
void aead_random_bytes(uint8_t *out, size_t len) {
  // No randomness for a nonce is fatal: a repeated nonce breaks GCM.
  if (!RAND_bytes(out, len)) abort();
}

}  // namespace quzlc

extern "C" {

size_t EVP_AEAD_key_length(const EVP_AEAD *aead) { return aead->key_len; }
size_t EVP_AEAD_nonce_length(const EVP_AEAD *aead) { return aead->nonce_len; }
size_t EVP_AEAD_max_overhead(const EVP_AEAD *aead) { return aead->overhead; }
size_t EVP_AEAD_max_tag_len(const EVP_AEAD *aead) { return aead->max_tag_len; }

// Gives the empty state: with `aead` null, EVP_AEAD_CTX_cleanup returns at once, so a zeroed
// context can be cleaned up or used as a copy target.
void EVP_AEAD_CTX_zero(EVP_AEAD_CTX *ctx) { memset(ctx, 0, sizeof(*ctx)); }

EVP_AEAD_CTX *EVP_AEAD_CTX_new(const EVP_AEAD *aead, const uint8_t *key, size_t key_len,
                               size_t tag_len) {
  auto *ctx = static_cast<EVP_AEAD_CTX *>(ZIDUVUD_zalloc(sizeof(EVP_AEAD_CTX)));
  if (ctx == nullptr) return nullptr;
  // A failed init leaves `aead` null, so there is no algorithm state to clean up and only the
  // memory is released.
  if (!EVP_AEAD_CTX_init(ctx, aead, key, key_len, tag_len, nullptr)) {
    ZIDUVUD_free(ctx);
    return nullptr;
  }
  return ctx;
}

void EVP_AEAD_CTX_free(EVP_AEAD_CTX *ctx) {
  if (ctx == nullptr) return;
  EVP_AEAD_CTX_cleanup(ctx);
  ZIDUVUD_free(ctx);
}

int EVP_AEAD_CTX_init(EVP_AEAD_CTX *ctx, const EVP_AEAD *aead, const uint8_t *key, size_t key_len,
                      size_t tag_len, ENGINE *) {
  // Algorithms that offer only `init_with_direction` need to know whether they will seal or open,
  // which this call has no way to say.
  if (aead->init == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_NO_DIRECTION_SET);
    ctx->aead = nullptr;
    return 0;
  }
  // The direction is a filler: `init` is known to be set here, so the callee takes the branch that
  // ignores it.
  return EVP_AEAD_CTX_init_with_direction(ctx, aead, key, key_len, tag_len, evp_aead_open);
}

int EVP_AEAD_CTX_init_with_direction(EVP_AEAD_CTX *ctx, const EVP_AEAD *aead, const uint8_t *key,
                                     size_t key_len, size_t tag_len,
                                     enum evp_aead_direction_t dir) {
  if (key_len != aead->key_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_KEY_SIZE);
    ctx->aead = nullptr;
    return 0;
  }
  // Set before the init hook runs because hooks read it; ccm_init, for one, takes the expected key
  // length from `ctx->aead`.
  ctx->aead = aead;
  int ok;
  if (aead->init != nullptr) {
    ok = aead->init(ctx, key, key_len, tag_len);
  } else {
    ok = aead->init_with_direction(ctx, key, key_len, tag_len, dir);
  }
  // After this the cleanup hook can no longer run for the context, so an init hook that fails must
  // itself release anything it acquired.
  if (!ok) ctx->aead = nullptr;
  return ok;
}

// Reads `ctx->aead`, so the context must have been zeroed or initialised before. Clearing the
// pointer at the end makes a second call do nothing.
void EVP_AEAD_CTX_cleanup(EVP_AEAD_CTX *ctx) {
  if (ctx->aead == nullptr) return;
  if (ctx->aead->cleanup != nullptr) ctx->aead->cleanup(ctx);
  ctx->aead = nullptr;
}

// Copies the whole state area byte for byte, which suits only states that own no separate memory.
// The offset goes along because it tells where in the area the state begins.
int aead_ctx_copy_state_trivial(EVP_AEAD_CTX *dst, const EVP_AEAD_CTX *src) {
  memcpy(&dst->state, &src->state, sizeof(dst->state));
  dst->state_offset = src->state_offset;
  return 1;
}

// The target must be zeroed or initialised, since its old content is cleaned up first. The source
// is checked before that, so a refused copy leaves the target as it was.
int EVP_AEAD_CTX_copy(EVP_AEAD_CTX *dst, const EVP_AEAD_CTX *src) {
  if (src == nullptr || dst == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (dst == src) return 1;
  if (src->aead == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INPUT_NOT_INITIALIZED);
    return 0;
  }
  // The TLS 1.2 and 1.3 GCM tables leave this hook null: two copies would each carry the same
  // nonce counter and could seal different records under one nonce.
  if (src->aead->copy_state == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_CTRL_NOT_IMPLEMENTED);
    return 0;
  }
  EVP_AEAD_CTX_cleanup(dst);
  EVP_AEAD_CTX_zero(dst);
  dst->aead = src->aead;
  dst->tag_len = src->tag_len;
  if (!src->aead->copy_state(dst, src)) {
    // Removes the `aead` pointer set above, so a later cleanup does not run the hook over a
    // half-copied state.
    EVP_AEAD_CTX_zero(dst);
    return 0;
  }
  return 1;
}

// Writes ciphertext and tag back to back in `out`. With 100 bytes of input and a 16-byte tag, the
// tag starts at `out + 100` and `*out_len` becomes 116.
int EVP_AEAD_CTX_seal(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *out_len, size_t max_out_len,
                      const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
                      const uint8_t *ad, size_t ad_len) {
  // Declared ahead of the first `goto error`, as C++ does not allow a jump past an initialised
  // variable.
  size_t tag_bytes = 0;
  // Catches wrap-around: an input of SIZE_MAX - 3 bytes plus an overhead of 16 comes to 12, which
  // is less than the input length.
  if (in_len + ctx->aead->overhead < in_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    goto error;
  }
  if (max_out_len < in_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    goto error;
  }
  // Sealing exactly in place is allowed, but a shifted overlap is not, as output could overwrite
  // input not yet read. The full `max_out_len` is compared because the tag also lands there.
  if (out != in && buffers_alias(out, max_out_len, in, in_len)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
    goto error;
  }
  // The space left after the text is passed as the tag limit; the algorithm checks that its tag
  // fits.
  if (ctx->aead->seal_scatter(ctx, out, out + in_len, &tag_bytes, max_out_len - in_len, nonce,
                              nonce_len, in, in_len, nullptr, 0, ad, ad_len)) {
    *out_len = in_len + tag_bytes;
    return 1;
  }
error:
  // Never hand back a partial result, even by accident.
  if (max_out_len > 0) memset(out, 0, max_out_len);
  *out_len = 0;
  return 0;
}

// Like the one-buffer seal but with the tag in a buffer of its own. Extra input, where supported,
// is encrypted to the front of `out_tag` and the tag follows it, so `max_out_tag_len` must cover
// both.
int EVP_AEAD_CTX_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                              size_t *out_tag_len, size_t max_out_tag_len, const uint8_t *nonce,
                              size_t nonce_len, const uint8_t *in, size_t in_len,
                              const uint8_t *extra_in, size_t extra_in_len, const uint8_t *ad,
                              size_t ad_len) {
  // The text may be sealed in place, but the tag buffer must be apart from both input and output.
  if ((out != in && buffers_alias(out, in_len, in, in_len)) ||
      buffers_alias(out_tag, max_out_tag_len, out, in_len) ||
      buffers_alias(out_tag, max_out_tag_len, in, in_len)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
    goto error;
  }
  if (!ctx->aead->seal_scatter_supports_extra_in && extra_in_len != 0) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_OPERATION);
    goto error;
  }
  if (ctx->aead->seal_scatter(ctx, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len,
                              in, in_len, extra_in, extra_in_len, ad, ad_len)) {
    return 1;
  }
error:
  // Both buffers are wiped in full, since the algorithm may have written part of them before
  // failing.
  if (in_len > 0) memset(out, 0, in_len);
  if (max_out_tag_len > 0) memset(out_tag, 0, max_out_tag_len);
  *out_tag_len = 0;
  return 0;
}

int EVP_AEAD_CTX_open(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *out_len, size_t max_out_len,
                      const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
                      const uint8_t *ad, size_t ad_len) {
  if (out != in && buffers_alias(out, max_out_len, in, in_len)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
    goto error;
  }
  // An algorithm with its own `open` finds the tag itself; for the rest the tag is taken to be the
  // last `tag_len` bytes.
  if (ctx->aead->open != nullptr) {
    if (!ctx->aead->open(ctx, out, out_len, max_out_len, nonce, nonce_len, in, in_len, ad,
                         ad_len)) {
      goto error;
    }
    return 1;
  }
  {
    const size_t t = ctx->tag_len;
    // Must precede the subtraction below: 10 bytes of input with a 16-byte tag would wrap to a
    // huge plaintext length.
    if (in_len < t) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
      goto error;
    }
    // With 116 bytes of input and a 16-byte tag, the text is the first 100 bytes and the tag
    // starts at `in + 100`.
    const size_t plaintext_len = in_len - t;
    if (max_out_len < plaintext_len) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
      goto error;
    }
    if (EVP_AEAD_CTX_open_gather(ctx, out, nonce, nonce_len, in, plaintext_len, in + plaintext_len,
                                 t, ad, ad_len)) {
      *out_len = plaintext_len;
      return 1;
    }
  }
error:
  if (max_out_len > 0) memset(out, 0, max_out_len);
  *out_len = 0;
  return 0;
}

int EVP_AEAD_CTX_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out, const uint8_t *nonce,
                             size_t nonce_len, const uint8_t *in, size_t in_len,
                             const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                             size_t ad_len) {
  if (out != in && buffers_alias(out, in_len, in, in_len)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
    goto error;
  }
  if (ctx->aead->open_gather == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_CTRL_NOT_IMPLEMENTED);
    goto error;
  }
  // An algorithm may decrypt into `out` before it has verified the tag, as AES-CCM does, so the
  // wipe on failure below is what removes unverified plaintext.
  if (ctx->aead->open_gather(ctx, out, nonce, nonce_len, in, in_len, in_tag, in_tag_len, ad,
                             ad_len)) {
    return 1;
  }
error:
  // A failed open leaves no plaintext behind.
  if (in_len > 0) memset(out, 0, in_len);
  return 0;
}

// static as well: inside extern "C" the unnamed namespace alone leaves
// GCC emitting these as global C names.
namespace {

// A message's arguments by the rules of the single calls; a refused one is
// zeroed as they zero it.
static void check_batch_message(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG &m, bool seal) {
  const size_t tag_len = ctx->tag_len;
  bool bad = m.out != m.in && buffers_alias(m.out, m.in_len, m.in, m.in_len);
  // When sealing, `out_tag` is output for the encrypted extra input plus the tag. With 1 byte of
  // extra input and a 16-byte tag it needs 17 bytes, and the sum is tested for wrap-around first.
  if (seal) {
    bad = bad || buffers_alias(m.out_tag, m.max_out_tag_len, m.out, m.in_len) ||
          buffers_alias(m.out_tag, m.max_out_tag_len, m.in, m.in_len) ||
          (!ctx->aead->seal_scatter_supports_extra_in && m.extra_in_len != 0) ||
          m.extra_in_len + tag_len < tag_len || m.max_out_tag_len < m.extra_in_len + tag_len;
  } else {
    // When opening, `out_tag` is the received tag, an input, and `max_out_tag_len` is its exact
    // length.
    bad = bad || m.max_out_tag_len != tag_len;
  }
  m.ok = bad ? 0 : 1;
  if (!bad) return;
  ZIDUVUD_PUT_ERROR(CIPHER, seal ? CIPHER_R_OUTPUT_ALIASES_INPUT : CIPHER_R_BAD_DECRYPT);
  if (m.in_len > 0) memset(m.out, 0, m.in_len);
  if (seal && m.max_out_tag_len > 0) memset(m.out_tag, 0, m.max_out_tag_len);
}

// Returns how many messages succeeded and leaves each one's result in its `ok`: three messages
// with one bad tag give 2. One failure does not stop the others.
static size_t batch(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG *msgs, size_t n, bool seal) {
  const size_t nonce_len = ctx->aead->nonce_len;
  for (size_t i = 0; i < n; i++) check_batch_message(ctx, msgs[i], seal);
  // Returns 0 only before touching any message, when the key or the processor does not suit it, so
  // the loop below can start from scratch.
  if (!aead_aes_gcm_batch(ctx, msgs, n, seal ? 1 : 0)) {
    for (size_t i = 0; i < n; i++) {
      EVP_AEAD_BATCH_MSG &m = msgs[i];
      if (!m.ok) continue;
      size_t tag_bytes = 0;
      m.ok = seal ? EVP_AEAD_CTX_seal_scatter(ctx, m.out, m.out_tag, &tag_bytes, m.max_out_tag_len, m.nonce,
                                              nonce_len, m.in, m.in_len, m.extra_in, m.extra_in_len, m.ad, m.ad_len)
                  : EVP_AEAD_CTX_open_gather(ctx, m.out, m.nonce, nonce_len, m.in, m.in_len, m.out_tag,
                                             m.max_out_tag_len, m.ad, m.ad_len);
    }
  }
  size_t done = 0;
  for (size_t i = 0; i < n; i++) {
    EVP_AEAD_BATCH_MSG &m = msgs[i];
    if (m.ok) {
      ++done;
      continue;
    }
    // Never a partial result, as the single calls.
    if (m.in_len > 0) memset(m.out, 0, m.in_len);
    // Only for sealing: when opening, this buffer holds the caller's tag and must not be
    // overwritten.
    if (seal && m.max_out_tag_len > 0) memset(m.out_tag, 0, m.max_out_tag_len);
  }
  return done;
}

}  // namespace

size_t EVP_AEAD_CTX_seal_batch(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG *msgs, size_t n) {
  return batch(ctx, msgs, n, true);
}

size_t EVP_AEAD_CTX_open_batch(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG *msgs, size_t n) {
  return batch(ctx, msgs, n, false);
}

const EVP_AEAD *EVP_AEAD_CTX_aead(const EVP_AEAD_CTX *ctx) { return ctx->aead; }

uint16_t EVP_AEAD_CTX_get_aead_id(const EVP_AEAD_CTX *ctx) {
  return ctx->aead == nullptr ? 0 : ctx->aead->aead_id;
}

int EVP_AEAD_CTX_get_iv(const EVP_AEAD_CTX *ctx, const uint8_t **out_iv, size_t *out_len) {
  if (ctx->aead->get_iv == nullptr) return 0;
  return ctx->aead->get_iv(ctx, out_iv, out_len);
}

int EVP_AEAD_CTX_tag_len(const EVP_AEAD_CTX *ctx, size_t *out_tag_len, size_t in_len,
                         size_t extra_in_len) {
  QUZLC_CHECK(ctx->aead->seal_scatter_supports_extra_in || extra_in_len == 0);
  if (ctx->aead->tag_len != nullptr) {
    *out_tag_len = ctx->aead->tag_len(ctx, in_len, extra_in_len);
    return 1;
  }
  // Guards the sum against wrap-around, then adds: 1 byte of extra input with a 16-byte tag gives
  // 17.
  if (extra_in_len + ctx->tag_len < extra_in_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_OVERFLOW);
    *out_tag_len = 0;
    return 0;
  }
  *out_tag_len = extra_in_len + ctx->tag_len;
  return 1;
}

// Fills 12 bytes, the address in the first 4 and the time in the other 8, both in the machine's
// own byte order.
int EVP_AEAD_get_iv_from_ipv4_nanosecs(uint32_t ipv4_address, uint64_t nanosecs,
                                       uint8_t out_iv[12]) {
  if (out_iv == nullptr) return 0;
  memcpy(out_iv, &ipv4_address, 4);
  memcpy(out_iv + 4, &nanosecs, 8);
  return 1;
}

// Writes a SEQUENCE of format version 1, the algorithm id and an OCTET STRING with the algorithm's
// own state. An algorithm without a hook gets an empty string.
int EVP_AEAD_CTX_serialize_state(const EVP_AEAD_CTX *ctx, CBB *cbb) {
  if (ctx->aead == nullptr) return 0;
  if (ctx->aead->aead_id == 0) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  CBB seq;
  if (!CBB_add_asn1(cbb, &seq, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&seq, 1) ||
      !CBB_add_asn1_uint64(&seq, ctx->aead->aead_id)) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  CBB state;
  // The state is built in a separate growing buffer and copied in below, so each path from here on
  // must clean it up.
  if (!CBB_init(&state, 50)) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  if (ctx->aead->serialize_state != nullptr && !ctx->aead->serialize_state(ctx, &state)) {
    CBB_cleanup(&state);
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  if (!CBB_flush(&state) ||
      !CBB_add_asn1_octet_string(&seq, CBB_data(&state), CBB_len(&state)) || !CBB_flush(cbb)) {
    CBB_cleanup(&state);
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  CBB_cleanup(&state);
  return 1;
}

// Restores state into a context already initialised with the same algorithm: the stored id is only
// compared with `ctx->aead`, never used to choose one.
int EVP_AEAD_CTX_deserialize_state(const EVP_AEAD_CTX *ctx, CBS *cbs) {
  if (ctx->aead == nullptr) return 0;
  CBS seq;
  if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  uint64_t version;
  if (!CBS_get_asn1_uint64(&seq, &version) || version != 1) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_SERDE_VERSION);
    return 0;
  }
  uint64_t id;
  if (!CBS_get_asn1_uint64(&seq, &id) || id > UINT16_MAX || id != ctx->aead->aead_id) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_CIPHER_ID);
    return 0;
  }
  CBS state;
  if (!CBS_get_asn1(&seq, &state, CBS_ASN1_OCTETSTRING)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  // Matches the writer: without a hook it stores an empty string, so any content here is an error.
  if (ctx->aead->deserialize_state == nullptr) return CBS_len(&state) == 0;
  return ctx->aead->deserialize_state(ctx, &state);
}

}  // extern "C"
