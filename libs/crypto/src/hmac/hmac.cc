// HMAC over the hash contexts, through the per-hash method table. Re-keying
// without a key is a copy of the inner state, which the key derivation
// functions rely on (one keying, one HMAC per output block).
#include <quzlc/err.h>
#include <quzlc/hmac.h>
#include <quzlc/mem.h>
#include <string.h>

#include "core/internal.h"
#include "digest/evp_internal.h"
#include "digest/hmac_methods.h"

namespace {

// Computes HMAC from three hash states held in one context: i_ctx has absorbed the key's inner
// pad, o_ctx its outer pad, and md_ctx does the running work. Keying fills the first two and
// copies the inner one into md_ctx, updates feed md_ctx, and finishing passes the inner digest
// through a copy of o_ctx. The values below gate the order of calls: keying or loading a
// precomputed key comes before data, and an export is requested straight after keying. The
// one-shot functions run the sequence on a stack context; the functions at the end forward
// digest-layer calls to an attached context.
enum : int8_t {
  // Has to be 0, because HMAC_CTX_init and HMAC_CTX_new create a context by zeroing it and that
  // must read as not keyed.
  kUninit = 0,
  // md_ctx equals i_ctx and no data has been fed.
  kKeyed = 1,
  kInProgress = 2,
  // The tag is out and md_ctx is already back at the inner state, but Update and Final refuse
  // until an Init call moves the state to kKeyed.
  kFinished = 3,
  // The hash states are those of kKeyed, yet Update and Final refuse; a completed export or
  // another Init leads out.
  kExportRequested = 4,
};

// A null md counts as not XOF, since for the Init functions it means keeping the current digest.
bool hmac_is_xof(const EVP_MD *md) { return md != nullptr && (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) != 0; }

// Chooses the methods for md (or keeps the current ones when md is null or the
// same). Nothing is queued on failure.
bool choose_methods(HMAC_CTX *ctx, const EVP_MD *md) {
  // A lookup happens for a first or changed digest. Otherwise the result says whether the context
  // was keyed before; kFinished and kExportRequested need no mention, as both callers turn them
  // into kKeyed first.
  if (md != nullptr && (ctx->state == kUninit || md != ctx->md)) {
    const HmacInPlaceMethods *m = quzlc::digest::hmac_in_place_methods_for(md);
    ctx->methods = m;
    if (m == nullptr) return false;
    ctx->md = md;
    return true;
  }
  return ctx->state == kKeyed || ctx->state == kInProgress;
}

const HmacInPlaceMethods *methods_of(const HMAC_CTX *ctx) {
  return static_cast<const HmacInPlaceMethods *>(ctx->methods);
}

}  // namespace

void HMAC_CTX_init(HMAC_CTX *ctx) { memset(ctx, 0, sizeof(*ctx)); }

HMAC_CTX *HMAC_CTX_new(void) { return static_cast<HMAC_CTX *>(ZIDUVUD_zalloc(sizeof(HMAC_CTX))); }

// The whole struct is wiped because i_ctx and o_ctx are as good as the key: they suffice to make
// tags.
void HMAC_CTX_cleanup(HMAC_CTX *ctx) { ZIDUVUD_cleanse(ctx, sizeof(*ctx)); }
void HMAC_CTX_cleanse(HMAC_CTX *ctx) { HMAC_CTX_cleanup(ctx); }
void HMAC_CTX_reset(HMAC_CTX *ctx) { HMAC_CTX_cleanup(ctx); }

void HMAC_CTX_free(HMAC_CTX *ctx) {
  if (ctx == nullptr) return;
  HMAC_CTX_cleanup(ctx);
  ZIDUVUD_free(ctx);
}

int HMAC_CTX_copy_ex(HMAC_CTX *dest, const HMAC_CTX *src) {
  // Takes the state value and method table along with the hash states, so the copy carries on from
  // the exact point src had reached, even in the middle of a message.
  memcpy(dest, src, sizeof(*dest));
  return 1;
}

int HMAC_CTX_copy(HMAC_CTX *dest, const HMAC_CTX *src) {
  HMAC_CTX_init(dest);
  return HMAC_CTX_copy_ex(dest, src);
}

const EVP_MD *HMAC_CTX_get_md(const HMAC_CTX *ctx) { return ctx->md; }

size_t HMAC_size(const HMAC_CTX *ctx) {
  QUZLC_CHECK(ctx->md != nullptr);
  return EVP_MD_size(ctx->md);
}

int HMAC_Init_ex(HMAC_CTX *ctx, const void *key, size_t key_len, const EVP_MD *md, ENGINE *impl) {
  QUZLC_CHECK(impl == nullptr);
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (hmac_is_xof(md)) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_XOF_NOT_SUPPORTED);
    return 0;
  }
  // In both states md_ctx already equals i_ctx, so changing the label is enough.
  if (ctx->state == kFinished || ctx->state == kExportRequested) ctx->state = kKeyed;
  // Same key and digest again. An unused context needs no work; one in progress drops its data by
  // copying the inner state back. A context that was never keyed falls through, and choose_methods
  // refuses it if md is null too.
  if (key == nullptr && (md == nullptr || md == ctx->md)) {
    if (ctx->state == kKeyed) return 1;
    if (ctx->state == kInProgress) {
      memcpy(&ctx->md_ctx, &ctx->i_ctx, sizeof(ctx->md_ctx));
      ctx->state = kKeyed;
      return 1;
    }
  }
  if (!choose_methods(ctx, md)) return 0;
  const HmacInPlaceMethods *m = methods_of(ctx);
  const size_t block_size = EVP_MD_block_size(ctx->md);
  QUZLC_CHECK(block_size % 8 == 0 && block_size <= EVP_MAX_MD_BLOCK_SIZE);
  if (key == nullptr) QUZLC_CHECK(key_len == 0);

  alignas(8) uint8_t key_block[EVP_MAX_MD_BLOCK_SIZE] = {};
  alignas(8) uint8_t pad[EVP_MAX_MD_BLOCK_SIZE];
  bool ok = true;
  // With a 64-byte block, a 65-byte key is replaced by its digest and a 64-byte key is used as it
  // is. Shorter content is padded by the zeros key_block starts with. md_ctx is only scratch space
  // here and is overwritten at the end.
  if (key_len > block_size) {
    ok = m->init(&ctx->md_ctx) && m->update(&ctx->md_ctx, key, key_len) && m->final(key_block, &ctx->md_ctx);
  } else if (key_len != 0) {
    memcpy(key_block, key, key_len);
  }
  if (ok) {
    // Exactly one block is absorbed, which leaves i_ctx on a block boundary. The precomputed key
    // export depends on that, as it saves a bare chaining value.
    for (size_t i = 0; i < block_size; i++) pad[i] = key_block[i] ^ 0x36;
    ok = m->init(&ctx->i_ctx) && m->update(&ctx->i_ctx, pad, block_size);
  }
  if (ok) {
    for (size_t i = 0; i < block_size; i++) pad[i] = key_block[i] ^ 0x5c;
    ok = m->init(&ctx->o_ctx) && m->update(&ctx->o_ctx, pad, block_size);
  }
  ZIDUVUD_cleanse(key_block, sizeof(key_block));
  ZIDUVUD_cleanse(pad, sizeof(pad));
  if (!ok) {
    // The context may be half keyed with a new digest by now, so it is wiped rather than left
    // usable.
    HMAC_CTX_cleanup(ctx);
    return 0;
  }
  memcpy(&ctx->md_ctx, &ctx->i_ctx, sizeof(ctx->md_ctx));
  ctx->state = kKeyed;
  return 1;
}

int HMAC_Init(HMAC_CTX *ctx, const void *key, int key_len, const EVP_MD *md) {
  if (key != nullptr && key_len < 0) return 0;
  // A new key and digest start from a zeroed context, so ctx may be raw memory in this case. In
  // the other cases it must already be initialised, because its state is read.
  if (key != nullptr && md != nullptr) HMAC_CTX_init(ctx);
  return HMAC_Init_ex(ctx, key, key_len < 0 ? 0 : static_cast<size_t>(key_len), md, nullptr);
}

int HMAC_Update(HMAC_CTX *ctx, const uint8_t *data, size_t data_len) {
  if (ctx->state != kKeyed && ctx->state != kInProgress) return 0;
  // Set for empty data as well, so the next Init without a key copies the inner state again.
  ctx->state = kInProgress;
  return methods_of(ctx)->update(&ctx->md_ctx, data, data_len);
}

int HMAC_Final(HMAC_CTX *ctx, uint8_t *out, unsigned int *out_len) {
  if (out == nullptr || (ctx->state != kKeyed && ctx->state != kInProgress)) return 0;
  const HmacInPlaceMethods *m = methods_of(ctx);
  const size_t len = EVP_MD_size(ctx->md);
  uint8_t inner[EVP_MAX_MD_SIZE];
  // The tag is H(outer pad || H(inner pad || data)). The inner digest goes to its own buffer,
  // which frees md_ctx to take the outer state.
  bool ok = m->final(inner, &ctx->md_ctx);
  if (ok) {
    memcpy(&ctx->md_ctx, &ctx->o_ctx, sizeof(ctx->md_ctx));
    ok = m->update(&ctx->md_ctx, inner, len) && m->final(out, &ctx->md_ctx);
  }
  ZIDUVUD_cleanse(inner, sizeof(inner));
  if (!ok) {
    HMAC_CTX_cleanup(ctx);
    if (out_len != nullptr) *out_len = 0;
    return 0;
  }
  // Rewinding now means a following Init without a key only has to change the state value.
  memcpy(&ctx->md_ctx, &ctx->i_ctx, sizeof(ctx->md_ctx));
  ctx->state = kFinished;
  if (out_len != nullptr) *out_len = static_cast<unsigned int>(len);
  return 1;
}

uint8_t *HMAC(const EVP_MD *evp_md, const void *key, size_t key_len, const uint8_t *data, size_t data_len,
              uint8_t *out, unsigned int *out_len) {
  if (out == nullptr) return nullptr;
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  const bool ok = HMAC_Init_ex(&ctx, key, key_len, evp_md, nullptr) && HMAC_Update(&ctx, data, data_len) &&
                  HMAC_Final(&ctx, out, out_len);
  HMAC_CTX_cleanup(&ctx);
  // Failure wipes a full digest length of out, so out needs that much room whatever went wrong,
  // and the digest must be known to tell the size.
  if (!ok) {
    QUZLC_CHECK(evp_md != nullptr);
    ZIDUVUD_cleanse(out, EVP_MD_size(evp_md));
    return nullptr;
  }
  return out;
}

uint8_t *HMAC_with_precompute(const EVP_MD *evp_md, const void *key, size_t key_len, const uint8_t *data,
                              size_t data_len, uint8_t *out, unsigned int *out_len) {
  if (out == nullptr) return nullptr;
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  uint8_t precomputed[HMAC_MAX_PRECOMPUTED_KEY_SIZE];
  size_t precomputed_len = sizeof(precomputed);
  // Reaches the same tag as HMAC by the long way: it keys, exports the two states, loads them back
  // into the same context and only then feeds the data.
  const bool ok = HMAC_Init_ex(&ctx, key, key_len, evp_md, nullptr) && HMAC_set_precomputed_key_export(&ctx) &&
                  HMAC_get_precomputed_key(&ctx, precomputed, &precomputed_len) &&
                  HMAC_Init_from_precomputed_key(&ctx, precomputed, precomputed_len, evp_md) &&
                  HMAC_Update(&ctx, data, data_len) && HMAC_Final(&ctx, out, out_len);
  ZIDUVUD_cleanse(precomputed, sizeof(precomputed));
  HMAC_CTX_cleanup(&ctx);
  if (!ok) {
    QUZLC_CHECK(evp_md != nullptr);
    ZIDUVUD_cleanse(out, EVP_MD_size(evp_md));
    return nullptr;
  }
  return out;
}

int HMAC_set_precomputed_key_export(HMAC_CTX *ctx) {
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const HmacInPlaceMethods *m = methods_of(ctx);
  // A null table means no digest was set; that case is left to the state test below.
  if (m != nullptr && m->get_state == nullptr) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_PRECOMPUTED_KEY_NOT_SUPPORTED_FOR_DIGEST);
    return 0;
  }
  // Must come before the first Update. Asking twice is fine.
  if (ctx->state != kKeyed && ctx->state != kExportRequested) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_NOT_CALLED_JUST_AFTER_INIT);
    return 0;
  }
  ctx->state = kExportRequested;
  return 1;
}

int HMAC_get_precomputed_key(HMAC_CTX *ctx, uint8_t *out, size_t *out_len) {
  if (ctx == nullptr || ctx->methods == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const HmacInPlaceMethods *m = methods_of(ctx);
  if (m->get_state == nullptr) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_PRECOMPUTED_KEY_NOT_SUPPORTED_FOR_DIGEST);
    return 0;
  }
  if (ctx->state != kExportRequested) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_SET_PRECOMPUTED_KEY_EXPORT_NOT_CALLED);
    return 0;
  }
  if (out_len == nullptr) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_MISSING_PARAMETERS);
    return 0;
  }
  const size_t chaining = m->chaining_length;
  QUZLC_CHECK(2 * chaining <= HMAC_MAX_PRECOMPUTED_KEY_SIZE);
  // A size query: the state stays kExportRequested, so a second call with a buffer can follow. A
  // chaining length of 32 reports 64.
  if (out == nullptr) {
    *out_len = 2 * chaining;
    return 1;
  }
  if (*out_len < 2 * chaining) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  *out_len = 2 * chaining;
  const uint64_t block_bits = static_cast<uint64_t>(EVP_MD_block_size(ctx->md)) * 8;
  uint64_t i_bits = 0, o_bits = 0;
  // The inner value comes first, the outer one right after it. Each state has absorbed a single
  // block, so a 64-byte block must give a count of 512 bits. The count is not part of the output;
  // the loader derives it from the digest.
  QUZLC_CHECK(m->get_state(&ctx->i_ctx, out, &i_bits));
  QUZLC_CHECK(m->get_state(&ctx->o_ctx, out + chaining, &o_bits));
  QUZLC_CHECK(i_bits == block_bits && o_bits == block_bits);
  // The request is used up, and the context can take data as after a plain Init.
  ctx->state = kKeyed;
  return 1;
}

int HMAC_Init_from_precomputed_key(HMAC_CTX *ctx, const uint8_t *precomputed_key, size_t precomputed_key_len,
                                   const EVP_MD *md) {
  if (hmac_is_xof(md)) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_XOF_NOT_SUPPORTED);
    return 0;
  }
  if (ctx->state == kFinished || ctx->state == kExportRequested) ctx->state = kKeyed;
  if (ctx->state == kKeyed && precomputed_key == nullptr) {
    if (md == nullptr || md == ctx->md) return 1;
    const HmacInPlaceMethods *m = quzlc::digest::hmac_in_place_methods_for(md);
    ctx->methods = m;
    if (m == nullptr) return 0;
    ctx->md = md;
  } else if (!choose_methods(ctx, md)) {
    return 0;
  }
  const HmacInPlaceMethods *m = methods_of(ctx);
  if (m->init_from_state == nullptr) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_PRECOMPUTED_KEY_NOT_SUPPORTED_FOR_DIGEST);
    return 0;
  }
  const size_t block_size = EVP_MD_block_size(ctx->md);
  const size_t chaining = m->chaining_length;
  QUZLC_CHECK(block_size <= EVP_MAX_MD_BLOCK_SIZE && 2 * chaining <= HMAC_MAX_PRECOMPUTED_KEY_SIZE);
  // The length must match exactly: both chaining values and nothing else.
  if (precomputed_key_len != 2 * chaining) return 0;
  if (precomputed_key == nullptr) {
    ZIDUVUD_PUT_ERROR(HMAC, HMAC_R_MISSING_PARAMETERS);
    return 0;
  }
  // The pad block counts as already hashed, because the final padding includes the total message
  // length. Starting from 0 would give tags that differ from those of the original key.
  const uint64_t block_bits = static_cast<uint64_t>(block_size) * 8;
  if (!m->init_from_state(&ctx->i_ctx, precomputed_key, block_bits) ||
      !m->init_from_state(&ctx->o_ctx, precomputed_key + chaining, block_bits)) {
    HMAC_CTX_cleanup(ctx);
    return 0;
  }
  memcpy(&ctx->md_ctx, &ctx->i_ctx, sizeof(ctx->md_ctx));
  ctx->state = kKeyed;
  return 1;
}

// ---- HMAC key mode of the digest layer ----

static HMAC_CTX *attached_hmac_ctx(EVP_MD_CTX *ctx) {
  // Any missing link yields null, which the callers report as a result of 0.
  if (ctx->pctx == nullptr || ctx->pctx_ops == nullptr || ctx->pctx_ops->hmac_ctx == nullptr) return nullptr;
  return ctx->pctx_ops->hmac_ctx(ctx->pctx);
}

// The whole flags word is compared, so a further flag beside EVP_MD_CTX_HMAC gives false.
int used_for_hmac(EVP_MD_CTX *ctx) { return ctx->flags == EVP_MD_CTX_HMAC && ctx->pctx != nullptr; }

int hmac_update(EVP_MD_CTX *ctx, const void *data, size_t count) {
  HMAC_CTX *hctx = attached_hmac_ctx(ctx);
  if (hctx == nullptr) return 0;
  return HMAC_Update(hctx, static_cast<const uint8_t *>(data), count);
}

namespace quzlc::digest {

// Starts a new tag with the key the held context already has (a copy of its
// inner state); a context that was never keyed fails.
int evp_md_hmac_rekey(EVP_MD_CTX *ctx) {
  HMAC_CTX *hctx = attached_hmac_ctx(ctx);
  if (hctx == nullptr) return 0;
  return HMAC_Init_ex(hctx, nullptr, 0, nullptr, nullptr);
}

}  // namespace quzlc::digest
