// Digest descriptors, digest contexts, one-shot digests and descriptor lookups.
#include <quzlc/evp_md.h>

#include "digest/evp_internal.h"
#include "digest/internal.h"

using namespace quzlc::digest;


// The fixed-length finish and set-up operations cannot fail on a context set
// up by EVP_DigestInit_ex; a failure is a broken invariant.
#define DIGEST_CHECK(expr) QUZLC_CHECK(expr)

namespace {

// Runs hashing through descriptors: an EVP_MD bundles an algorithm's init, update and final
// functions with its sizes, and an EVP_MD_CTX pairs one with a heap block that holds the
// algorithm's state. EVP_DigestInit_ex picks the descriptor and allocates the block, data goes in
// through ctx->update, and the finalizing calls write the output and wipe the block.
// Initialization must therefore come before any update or finish. Descriptors are process-wide
// objects compared by address. A context may also carry a key context, handled through pctx_ops;
// in HMAC key mode, initialization re-keys instead of starting a plain hash.
template <typename T>
T *md_data(EVP_MD_CTX *ctx) {
  // The block is untyped, so T must be the type whose size the descriptor gives as ctx_size. A
  // larger type here would reach past the allocation.
  return static_cast<T *>(ctx->md_data);
}

// ---- algorithm operations ----

void md4_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(MD4_Init(md_data<MD4_CONTEXT>(ctx))); }
// The update operations hand their result back to the caller, while init and final have no return
// value and check theirs on the spot.
int md4_update(EVP_MD_CTX *ctx, const void *d, size_t n) { return MD4_Update(md_data<MD4_CONTEXT>(ctx), d, n); }
void md4_final(EVP_MD_CTX *ctx, uint8_t *out) { DIGEST_CHECK(MD4_Final(out, md_data<MD4_CONTEXT>(ctx))); }

void md5_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(MD5_Init(md_data<MD5_CONTEXT>(ctx))); }
int md5_update(EVP_MD_CTX *ctx, const void *d, size_t n) { return MD5_Update(md_data<MD5_CONTEXT>(ctx), d, n); }
void md5_final(EVP_MD_CTX *ctx, uint8_t *out) { DIGEST_CHECK(MD5_Final(out, md_data<MD5_CONTEXT>(ctx))); }

void ripemd160_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(RIPEMD160_Init(md_data<RIPEMD160_CONTEXT>(ctx))); }
int ripemd160_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  return RIPEMD160_Update(md_data<RIPEMD160_CONTEXT>(ctx), d, n);
}
void ripemd160_final(EVP_MD_CTX *ctx, uint8_t *out) {
  DIGEST_CHECK(RIPEMD160_Final(out, md_data<RIPEMD160_CONTEXT>(ctx)));
}

void sha1_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA1_Init(md_data<SHA1_CONTEXT>(ctx))); }
int sha1_update(EVP_MD_CTX *ctx, const void *d, size_t n) { return SHA1_Update(md_data<SHA1_CONTEXT>(ctx), d, n); }
void sha1_final(EVP_MD_CTX *ctx, uint8_t *out) { DIGEST_CHECK(SHA1_Final(out, md_data<SHA1_CONTEXT>(ctx))); }

// SHA-224 is SHA-256 with other starting values and a shorter output, so it shares the context
// type and sha256_update; just init and final differ.
void sha224_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA224_Init(md_data<SHA256_CONTEXT>(ctx))); }
void sha256_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA256_Init(md_data<SHA256_CONTEXT>(ctx))); }
int sha256_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  return SHA256_Update(md_data<SHA256_CONTEXT>(ctx), d, n);
}
void sha224_final(EVP_MD_CTX *ctx, uint8_t *out) {
  // The length is passed explicitly because the shared context type serves both variants: 28 bytes
  // are written here, 32 for SHA-256.
  DIGEST_CHECK(sha256_final_impl(out, SHA224_DIGEST_LENGTH, md_data<SHA256_CONTEXT>(ctx)));
}
void sha256_final(EVP_MD_CTX *ctx, uint8_t *out) {
  DIGEST_CHECK(sha256_final_impl(out, SHA256_DIGEST_LENGTH, md_data<SHA256_CONTEXT>(ctx)));
}

// SHA-384, SHA-512, SHA-512/224 and SHA-512/256 share SHA512_CONTEXT and sha512_update. They
// differ in starting values and in the output length, md_len, that the context carries.
void sha384_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA384_Init(md_data<SHA512_CONTEXT>(ctx))); }
void sha512_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA512_Init(md_data<SHA512_CONTEXT>(ctx))); }
void sha512_224_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA512_224_Init(md_data<SHA512_CONTEXT>(ctx))); }
void sha512_256_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA512_256_Init(md_data<SHA512_CONTEXT>(ctx))); }
int sha512_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  return SHA512_Update(md_data<SHA512_CONTEXT>(ctx), d, n);
}
void sha384_final(EVP_MD_CTX *ctx, uint8_t *out) {
  SHA512_CONTEXT *c = md_data<SHA512_CONTEXT>(ctx);
  // The context type cannot tell the four variants apart, so md_len is compared with the expected
  // length. A context started as SHA-512 would carry 64 here instead of 48 and be caught before a
  // truncated digest is written.
  QUZLC_CHECK(c->md_len == SHA384_DIGEST_LENGTH);
  DIGEST_CHECK(sha512_final_impl(out, SHA384_DIGEST_LENGTH, c));
}
void sha512_final(EVP_MD_CTX *ctx, uint8_t *out) {
  SHA512_CONTEXT *c = md_data<SHA512_CONTEXT>(ctx);
  // Takes the length from the context, so the output size follows the init function that started
  // it.
  DIGEST_CHECK(sha512_final_impl(out, c->md_len, c));
}
void sha512_224_final(EVP_MD_CTX *ctx, uint8_t *out) {
  SHA512_CONTEXT *c = md_data<SHA512_CONTEXT>(ctx);
  QUZLC_CHECK(c->md_len == SHA512_224_DIGEST_LENGTH);
  DIGEST_CHECK(sha512_final_impl(out, SHA512_224_DIGEST_LENGTH, c));
}
void sha512_256_final(EVP_MD_CTX *ctx, uint8_t *out) {
  SHA512_CONTEXT *c = md_data<SHA512_CONTEXT>(ctx);
  QUZLC_CHECK(c->md_len == SHA512_256_DIGEST_LENGTH);
  DIGEST_CHECK(sha512_final_impl(out, SHA512_256_DIGEST_LENGTH, c));
}

// SHA3_Init takes the digest size in bits. The sponge absorbs 1600 - 2 * bits per block, which
// must agree with the block size in the descriptor: for 256 that is 1088 bits or 136 bytes, for
// 224 it is 1152 bits or 144 bytes.
void sha3_224_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA3_Init(md_data<KECCAK1600_CONTEXT>(ctx), 224)); }
void sha3_256_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA3_Init(md_data<KECCAK1600_CONTEXT>(ctx), 256)); }
void sha3_384_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA3_Init(md_data<KECCAK1600_CONTEXT>(ctx), 384)); }
void sha3_512_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(SHA3_Init(md_data<KECCAK1600_CONTEXT>(ctx), 512)); }
int sha3_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  return SHA3_Update(md_data<KECCAK1600_CONTEXT>(ctx), d, n);
}
// One final serves the four SHA-3 sizes. No length is passed, so it has to come from what init
// stored in the context.
void sha3_final(EVP_MD_CTX *ctx, uint8_t *out) { DIGEST_CHECK(SHA3_Final(out, md_data<KECCAK1600_CONTEXT>(ctx))); }

// Unlike SHA3_Init, SHAKE_Init is given the block size in bytes, because an extendable-output
// function has no digest size to derive it from. For SHAKE128 that is 1600 - 2 * 128 = 1344 bits,
// or 168 bytes.
void shake128_init(EVP_MD_CTX *ctx) {
  DIGEST_CHECK(SHAKE_Init(md_data<KECCAK1600_CONTEXT>(ctx), SHAKE128_BLOCKSIZE));
}
void shake256_init(EVP_MD_CTX *ctx) {
  DIGEST_CHECK(SHAKE_Init(md_data<KECCAK1600_CONTEXT>(ctx), SHAKE256_BLOCKSIZE));
}
int shake_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  return SHAKE_Absorb(md_data<KECCAK1600_CONTEXT>(ctx), d, n);
}
// Sits in the finalXOF slot of the SHAKE descriptors, whose ordinary final slot is null since that
// signature has no room for an output length.
int shake_final(EVP_MD_CTX *ctx, uint8_t *out, size_t len) {
  return SHAKE_Final(out, md_data<KECCAK1600_CONTEXT>(ctx), len);
}
void shake_squeeze(EVP_MD_CTX *ctx, uint8_t *out, size_t len) {
  SHAKE_Squeeze(out, md_data<KECCAK1600_CONTEXT>(ctx), len);
}

// Runs MD5 and SHA-1 side by side over the same input; the block holds one context of each.
void md5_sha1_init(EVP_MD_CTX *ctx) {
  MD5_SHA1_CONTEXT *c = md_data<MD5_SHA1_CONTEXT>(ctx);
  DIGEST_CHECK(MD5_Init(&c->md5) && SHA1_Init(&c->sha1));
}
int md5_sha1_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  MD5_SHA1_CONTEXT *c = md_data<MD5_SHA1_CONTEXT>(ctx);
  // The && means SHA-1 does not see the data if the MD5 step fails, so after a zero result the two
  // halves may be out of step and the context has to be initialized again.
  return MD5_Update(&c->md5, d, n) && SHA1_Update(&c->sha1, d, n);
}
void md5_sha1_final(EVP_MD_CTX *ctx, uint8_t *out) {
  MD5_SHA1_CONTEXT *c = md_data<MD5_SHA1_CONTEXT>(ctx);
  // The output is the plain concatenation: MD5 fills bytes 0 to 15 and SHA-1 bytes 16 to 35, 36
  // bytes in all.
  DIGEST_CHECK(MD5_Final(out, &c->md5) && SHA1_Final(out + MD5_DIGEST_LENGTH, &c->sha1));
}

void blake2b256_init(EVP_MD_CTX *ctx) { BLAKE2B256_Init(md_data<BLAKE2B_CONTEXT>(ctx)); }
int blake2b256_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  BLAKE2B256_Update(md_data<BLAKE2B_CONTEXT>(ctx), d, n);
  // The update slot must return an int; this path has no failure to report.
  return 1;
}
void blake2b256_final(EVP_MD_CTX *ctx, uint8_t *out) { BLAKE2B256_Final(out, md_data<BLAKE2B_CONTEXT>(ctx)); }

// Keccak-256 shares its context type and 136-byte block with SHA3-256 but pads the message
// differently, so the two give different digests for the same input and are not interchangeable.
void keccak256_init(EVP_MD_CTX *ctx) { DIGEST_CHECK(Keccak256_Init(md_data<KECCAK1600_CONTEXT>(ctx))); }
int keccak256_update(EVP_MD_CTX *ctx, const void *d, size_t n) {
  return Keccak256_Update(md_data<KECCAK1600_CONTEXT>(ctx), d, n);
}
void keccak256_final(EVP_MD_CTX *ctx, uint8_t *out) {
  DIGEST_CHECK(Keccak256_Final(out, md_data<KECCAK1600_CONTEXT>(ctx)));
}

// The null digest accepts data and writes no output. Its descriptor still states a nonzero
// ctx_size, because EVP_DigestInit_ex checks for one before it allocates.
void null_init(EVP_MD_CTX *) {}
int null_update(EVP_MD_CTX *, const void *, size_t) { return 1; }
void null_final(EVP_MD_CTX *, uint8_t *) {}

}  // namespace

// ---- descriptors ----

#define DEFINE_CONST_MD(name, storage, ...) \
  static const EVP_MD storage = {__VA_ARGS__}; \
  const EVP_MD *name(void) { return &storage; }

// The values after the storage name follow the field order of EVP_MD: identifier, digest size,
// flags, init, update, final, block size, context size, finalXOF, squeezeXOF. Each function must
// keep returning the address of its one static object, since contexts and lookups compare
// descriptors by pointer.
DEFINE_CONST_MD(EVP_md4, evp_md_md4, NID_md4, MD4_DIGEST_LENGTH, 0, md4_init, md4_update, md4_final, 64,
                sizeof(MD4_CONTEXT), nullptr, nullptr)
DEFINE_CONST_MD(EVP_blake2b256, evp_md_blake2b256, 0, BLAKE2B256_DIGEST_LENGTH, 0, blake2b256_init,
                blake2b256_update, blake2b256_final, BLAKE2B_CBLOCK, sizeof(BLAKE2B_CONTEXT), nullptr, nullptr)
DEFINE_CONST_MD(EVP_keccak256, evp_md_keccak256, 0, KECCAK256_DIGEST_LENGTH, EVP_MD_FLAG_KECCAK256,
                keccak256_init, keccak256_update, keccak256_final, 136, sizeof(KECCAK1600_CONTEXT), nullptr,
                nullptr)
DEFINE_CONST_MD(EVP_md_null, evp_md_null, 0, 0, 0, null_init, null_update, null_final, 0, sizeof(EVP_MD_CTX),
                nullptr, nullptr)
#undef DEFINE_CONST_MD

// Descriptors filled once, on first use, into process-wide records.
#define DEFINE_ONCE_MD(name, ...)                                          \
  static EVP_MD name##_storage;                                            \
  static CRYPTO_once_t name##_once = CRYPTO_ONCE_INIT;                     \
  static void name##_init(void) { name##_storage = EVP_MD{__VA_ARGS__}; }  \
  const EVP_MD *name(void) {                                               \
    CRYPTO_once(&name##_once, name##_init);                                \
    return &name##_storage;                                                \
  }

DEFINE_ONCE_MD(EVP_md5, NID_md5, MD5_DIGEST_LENGTH, 0, md5_init, md5_update, md5_final, 64, sizeof(MD5_CONTEXT),
               nullptr, nullptr)
DEFINE_ONCE_MD(EVP_ripemd160, NID_ripemd160, RIPEMD160_DIGEST_LENGTH, 0, ripemd160_init, ripemd160_update,
               ripemd160_final, 64, sizeof(RIPEMD160_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha1, NID_sha1, SHA_DIGEST_LENGTH, 0, sha1_init, sha1_update, sha1_final, 64,
               sizeof(SHA1_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha224, NID_sha224, SHA224_DIGEST_LENGTH, 0, sha224_init, sha256_update, sha224_final, 64,
               sizeof(SHA256_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha256, NID_sha256, SHA256_DIGEST_LENGTH, 0, sha256_init, sha256_update, sha256_final, 64,
               sizeof(SHA256_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha384, NID_sha384, SHA384_DIGEST_LENGTH, 0, sha384_init, sha512_update, sha384_final, 128,
               sizeof(SHA512_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha512, NID_sha512, SHA512_DIGEST_LENGTH, 0, sha512_init, sha512_update, sha512_final, 128,
               sizeof(SHA512_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha512_224, NID_sha512_224, SHA512_224_DIGEST_LENGTH, 0, sha512_224_init, sha512_update,
               sha512_224_final, 128, sizeof(SHA512_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha512_256, NID_sha512_256, SHA512_256_DIGEST_LENGTH, 0, sha512_256_init, sha512_update,
               sha512_256_final, 128, sizeof(SHA512_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha3_224, NID_sha3_224, SHA3_224_DIGEST_LENGTH, 0, sha3_224_init, sha3_update, sha3_final, 144,
               sizeof(KECCAK1600_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha3_256, NID_sha3_256, SHA3_256_DIGEST_LENGTH, 0, sha3_256_init, sha3_update, sha3_final, 136,
               sizeof(KECCAK1600_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha3_384, NID_sha3_384, SHA3_384_DIGEST_LENGTH, 0, sha3_384_init, sha3_update, sha3_final, 104,
               sizeof(KECCAK1600_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_sha3_512, NID_sha3_512, SHA3_512_DIGEST_LENGTH, 0, sha3_512_init, sha3_update, sha3_final, 72,
               sizeof(KECCAK1600_CONTEXT), nullptr, nullptr)
DEFINE_ONCE_MD(EVP_shake128, NID_shake128, 0, EVP_MD_FLAG_XOF, shake128_init, shake_update, nullptr,
               SHAKE128_BLOCKSIZE, sizeof(KECCAK1600_CONTEXT), shake_final, shake_squeeze)
DEFINE_ONCE_MD(EVP_shake256, NID_shake256, 0, EVP_MD_FLAG_XOF, shake256_init, shake_update, nullptr,
               SHAKE256_BLOCKSIZE, sizeof(KECCAK1600_CONTEXT), shake_final, shake_squeeze)
DEFINE_ONCE_MD(EVP_md5_sha1, NID_md5_sha1, MD5_SHA1_DIGEST_LENGTH, 0, md5_sha1_init, md5_sha1_update,
               md5_sha1_final, 64, sizeof(MD5_SHA1_CONTEXT), nullptr, nullptr)
#undef DEFINE_ONCE_MD

// ---- descriptor accessors ----

int EVP_MD_type(const EVP_MD *md) { return md->type; }
// Keccak-256, BLAKE2b-256 and the null digest all report 0 here, so the identifier cannot tell
// them apart; the descriptor address can.
int EVP_MD_nid(const EVP_MD *md) { return EVP_MD_type(md); }
// Zero for the SHAKE descriptors, whose output length is chosen by the caller, so an output buffer
// for them cannot be sized from this.
size_t EVP_MD_size(const EVP_MD *md) { return md->md_size; }
// For the SHA-3 family and Keccak-256 this is the sponge rate, which shrinks as the digest grows:
// 144, 136, 104 and 72 bytes for the four SHA-3 sizes.
size_t EVP_MD_block_size(const EVP_MD *md) { return md->block_size; }
uint32_t EVP_MD_flags(const EVP_MD *md) { return md->flags; }
uint32_t EVP_MD_meth_get_flags(const EVP_MD *md) { return EVP_MD_flags(md); }
// Lookups read a fixed table, so there is nothing to register and the call just reports success.
int EVP_add_digest(const EVP_MD *) { return 1; }
// SHA-3 cannot be switched off: the argument is ignored and the query below answers 1 whatever was
// passed.
void EVP_MD_unstable_sha3_enable(int) {}
int EVP_MD_unstable_sha3_is_enabled(void) { return 1; }

// ---- context life cycle ----

static bool md_is_xof(const EVP_MD *md) { return (md->flags & EVP_MD_FLAG_XOF) != 0; }
// Compares the whole flag word instead of testing a bit, so a context with a further flag set does
// not count as being in this mode.
static bool hmac_key_mode(const EVP_MD_CTX *ctx) { return ctx->flags == EVP_MD_CTX_HMAC; }

// Overwrites the fields without releasing what they point to, so it is for raw memory or for a
// context whose contents have been released or handed on. The result has no digest, no block, no
// key context and no flags.
void EVP_MD_CTX_init(EVP_MD_CTX *ctx) { memset(ctx, 0, sizeof(*ctx)); }

// The zeroed allocation already equals the state EVP_MD_CTX_init produces, so no separate set-up
// follows.
EVP_MD_CTX *EVP_MD_CTX_new(void) { return static_cast<EVP_MD_CTX *>(ZIDUVUD_zalloc(sizeof(EVP_MD_CTX))); }
EVP_MD_CTX *EVP_MD_CTX_create(void) { return EVP_MD_CTX_new(); }

// Releases what the context owns and leaves it empty and reusable; the EVP_MD_CTX itself stays
// with the caller, so this suits contexts on the stack.
int EVP_MD_CTX_cleanup(EVP_MD_CTX *ctx) {
  if (ctx == nullptr) return 1;
  ZIDUVUD_free(ctx->md_data);
  // The key context can be released just through its operations table, so one without the other is
  // a broken invariant.
  QUZLC_CHECK(ctx->pctx == nullptr || ctx->pctx_ops != nullptr);
  // With the keep flag set, the key context belongs to someone else and must outlive this digest
  // context, so it is left alone.
  if (ctx->pctx != nullptr && !(ctx->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX)) ctx->pctx_ops->free(ctx->pctx);
  // Clearing the pointers prevents a second cleanup from freeing the same block or key context
  // again.
  EVP_MD_CTX_init(ctx);
  return 1;
}

// Does nothing unless there is both a block and a digest, because the number of bytes to wipe
// comes from the digest.
void EVP_MD_CTX_cleanse(EVP_MD_CTX *ctx) {
  if (ctx == nullptr || ctx->md_data == nullptr || ctx->digest == nullptr) return;
  // Must run before the cleanup, which frees the block and clears the digest that holds its size.
  ZIDUVUD_cleanse(ctx->md_data, ctx->digest->ctx_size);
  EVP_MD_CTX_cleanup(ctx);
}

// For contexts from EVP_MD_CTX_new; one on the stack takes EVP_MD_CTX_cleanup instead.
void EVP_MD_CTX_free(EVP_MD_CTX *ctx) {
  if (ctx == nullptr) return;
  EVP_MD_CTX_cleanup(ctx);
  ZIDUVUD_free(ctx);
}
void EVP_MD_CTX_destroy(EVP_MD_CTX *ctx) { EVP_MD_CTX_free(ctx); }

// Unlike EVP_MD_CTX_free, this needs a non-null context, since the init step writes to it
// unconditionally.
int EVP_MD_CTX_reset(EVP_MD_CTX *ctx) {
  EVP_MD_CTX_cleanup(ctx);
  EVP_MD_CTX_init(ctx);
  return 1;
}

// Transfers ownership without allocating, so it cannot fail. Whatever out held is released first,
// so out must already be initialized.
void EVP_MD_CTX_move(EVP_MD_CTX *out, EVP_MD_CTX *in) {
  EVP_MD_CTX_cleanup(out);
  *out = *in;
  // Both structures point at the same block and key context after the assignment; emptying the
  // source leaves one owner and avoids a double free.
  EVP_MD_CTX_init(in);
}

// Makes an independent copy, for example to finish a running hash while continuing the original.
// The key context is duplicated and the state block allocated before out is changed, so when
// either step fails out keeps its old contents. The destination must be initialized, because its
// contents are released.
int EVP_MD_CTX_copy_ex(EVP_MD_CTX *out, const EVP_MD_CTX *in) {
  if (in == nullptr) {
    ZIDUVUD_PUT_ERROR(DIGEST, DIGEST_R_INPUT_NOT_INITIALIZED);
    return 0;
  }
  EVP_PKEY_CTX *pctx = nullptr;
  if (in->pctx != nullptr) {
    QUZLC_CHECK(in->pctx == nullptr || in->pctx_ops != nullptr);
    // A duplicate is taken so that each context can release its own key context.
    pctx = in->pctx_ops->dup(in->pctx);
    if (pctx == nullptr) return 0;
  } else if (in->digest == nullptr) {
    ZIDUVUD_PUT_ERROR(DIGEST, DIGEST_R_INPUT_NOT_INITIALIZED);
    return 0;
  }
  uint8_t *tmp_buf = nullptr;
  if (in->digest != nullptr) {
    if (out->digest == in->digest) {
      // Reuse the destination's block; detach it so the cleanup keeps it.
      tmp_buf = static_cast<uint8_t *>(out->md_data);
      out->md_data = nullptr;
    } else {
      QUZLC_CHECK(in->digest->ctx_size != 0);
      tmp_buf = static_cast<uint8_t *>(ZIDUVUD_malloc(in->digest->ctx_size));
      if (tmp_buf == nullptr) {
        // The duplicate is not attached to any context yet, so it has to be released here.
        if (pctx != nullptr) in->pctx_ops->free(pctx);
        return 0;
      }
    }
  }
  // Runs after the steps that can fail, and before the assignments, which would otherwise
  // overwrite pointers out still owns.
  EVP_MD_CTX_cleanup(out);
  out->digest = in->digest;
  out->md_data = tmp_buf;
  if (in->digest != nullptr && in->md_data != nullptr) memcpy(out->md_data, in->md_data, in->digest->ctx_size);
  // Taken from the source context and not from its digest, because in HMAC key mode
  // EVP_DigestInit_ex does not set update from the descriptor and the two may differ.
  out->update = in->update;
  // The copy owns the duplicate made above, so the keep flag must not carry over or cleanup would
  // leak it.
  out->flags = in->flags & ~static_cast<uint64_t>(EVP_MD_CTX_FLAG_KEEP_PKEY_CTX);
  out->pctx = pctx;
  out->pctx_ops = in->pctx_ops;
  return 1;
}

// Treats out as raw memory: a context that still owns a block must go through EVP_MD_CTX_copy_ex,
// or that block is lost.
int EVP_MD_CTX_copy(EVP_MD_CTX *out, const EVP_MD_CTX *in) {
  EVP_MD_CTX_init(out);
  return EVP_MD_CTX_copy_ex(out, in);
}

// Accepts a null context, whereas the three accessors below need a context that already has a
// digest.
const EVP_MD *EVP_MD_CTX_md(const EVP_MD_CTX *ctx) { return ctx == nullptr ? nullptr : ctx->digest; }
size_t EVP_MD_CTX_size(const EVP_MD_CTX *ctx) { return EVP_MD_size(ctx->digest); }
size_t EVP_MD_CTX_block_size(const EVP_MD_CTX *ctx) { return EVP_MD_block_size(ctx->digest); }
int EVP_MD_CTX_type(const EVP_MD_CTX *ctx) { return EVP_MD_type(ctx->digest); }
void EVP_MD_CTX_set_flags(EVP_MD_CTX *, int) {}

// ---- digesting ----

int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *) {
  if (ctx->digest != type) {
    QUZLC_CHECK(type->ctx_size != 0);
    if (hmac_key_mode(ctx) && ctx->pctx != nullptr) {
      // In HMAC key mode the new block is obtained before the old one is freed, so a failed
      // allocation leaves the context as it was. The update pointer is left alone, as this mode
      // does not take it from the descriptor.
      void *md_data = ZIDUVUD_zalloc(type->ctx_size);
      if (md_data == nullptr) return 0;
      ZIDUVUD_free(ctx->md_data);
      ctx->md_data = md_data;
    } else {
      ZIDUVUD_free(ctx->md_data);
      // The fields are emptied before allocating, so that after a failure the context holds no
      // dangling block and later updates and finishes return 0.
      ctx->digest = nullptr;
      ctx->md_data = nullptr;
      ctx->update = nullptr;
      void *md_data = ZIDUVUD_malloc(type->ctx_size);
      if (md_data == nullptr) return 0;
      ctx->md_data = md_data;
      ctx->update = type->update;
    }
    // Set last, once a block of the matching size is in place, because ctx_size of this descriptor
    // governs later wipes and copies.
    ctx->digest = type;
  }
  QUZLC_CHECK(ctx->pctx == nullptr || ctx->pctx_ops != nullptr);
  // A keyed context must start from its key, so the digest's own init is bypassed and the re-key
  // result becomes the result of the call.
  if (ctx->pctx != nullptr && hmac_key_mode(ctx)) return quzlc::digest::evp_md_hmac_rekey(ctx);
  ctx->digest->init(ctx);
  return 1;
}

// Zeroes the context first, so it must not hold anything that still needs releasing;
// EVP_DigestInit_ex is the one for reusing a context.
int EVP_DigestInit(EVP_MD_CTX *ctx, const EVP_MD *type) {
  EVP_MD_CTX_init(ctx);
  return EVP_DigestInit_ex(ctx, type, nullptr);
}

int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *data, size_t len) {
  // Null before a successful initialization and after a cleanup.
  if (ctx->update == nullptr) return 0;
  return ctx->update(ctx, data, len);
}

// Finishes a fixed-length digest but keeps the descriptor and the block, so EVP_DigestInit_ex can
// restart the context without allocating. The caller's buffer must hold the full digest size;
// EVP_MAX_MD_SIZE bytes are enough for any descriptor accepted here.
int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, uint8_t *md_out, unsigned int *size) {
  if (ctx->digest == nullptr) return 0;
  // Extendable-output descriptors have a null final function, so they must be turned away before
  // the call below.
  if (md_is_xof(ctx->digest)) {
    ZIDUVUD_PUT_ERROR(DIGEST, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  QUZLC_CHECK(ctx->digest->md_size <= EVP_MAX_MD_SIZE);
  ctx->digest->final(ctx, md_out);
  if (size != nullptr) *size = ctx->digest->md_size;
  // The state is now zeroed, not restarted, so the context needs a new initialization before it
  // takes more data.
  ZIDUVUD_cleanse(ctx->md_data, ctx->digest->ctx_size);
  return 1;
}

// Cleans up even when finishing fails, so the context is empty on return in either case.
int EVP_DigestFinal(EVP_MD_CTX *ctx, uint8_t *md, unsigned int *size) {
  const int ok = EVP_DigestFinal_ex(ctx, md, size);
  EVP_MD_CTX_cleanup(ctx);
  return ok;
}

// Writes len bytes of extendable output and then wipes and releases the context whatever the
// result, unlike EVP_DigestFinal_ex. A second call finds no digest and returns 0.
int EVP_DigestFinalXOF(EVP_MD_CTX *ctx, uint8_t *out, size_t len) {
  if (ctx->digest == nullptr) return 0;
  if (!md_is_xof(ctx->digest)) {
    ZIDUVUD_PUT_ERROR(DIGEST, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  const int ok = ctx->digest->finalXOF(ctx, out, len);
  EVP_MD_CTX_cleanse(ctx);
  return ok;
}

// Incremental counterpart of EVP_DigestFinalXOF: the context and its block stay in place so that
// more calls can follow, and the caller must clean up at the end.
int EVP_DigestSqueeze(EVP_MD_CTX *ctx, uint8_t *out, size_t len) {
  if (ctx->digest == nullptr) return 0;
  if (!md_is_xof(ctx->digest)) {
    ZIDUVUD_PUT_ERROR(DIGEST, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (out == nullptr) return 0;
  ctx->digest->squeezeXOF(ctx, out, len);
  return 1;
}

// For an extendable-output digest out_size is an input, the number of bytes wanted: SHAKE128 with
// *out_size set to 32 writes 32 bytes. For the others it is an optional output that receives the
// digest size.
int EVP_Digest(const void *data, size_t count, uint8_t *out_md, unsigned int *out_size, const EVP_MD *type,
               ENGINE *impl) {
  if (out_size == nullptr && md_is_xof(type)) {
    ZIDUVUD_PUT_ERROR(DIGEST, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  if (!EVP_DigestInit_ex(&ctx, type, impl) || ctx.update == nullptr || !ctx.update(&ctx, data, count)) {
    // Needed on this path alone, as both finishing calls below release the context themselves.
    EVP_MD_CTX_cleanup(&ctx);
    return 0;
  }
  if (md_is_xof(type)) return EVP_DigestFinalXOF(&ctx, out_md, *out_size);
  return EVP_DigestFinal(&ctx, out_md, out_size);
}

// ---- lookups ----

namespace {
// Holds the accessor function and not the descriptor, since many descriptors are filled the first
// time their accessor runs.
struct NidToDigest {
  int nid;
  const EVP_MD *(*md_func)(void);
  const char *short_name;
  const char *long_name;
};

// Rows with identifier 0 can be found by name alone. They cover Keccak-256, which has no
// identifier here, and signature algorithm names that resolve to the digest they use, such as
// RSA-SHA256 to SHA-256. A digest without a row, such as BLAKE2b-256, is not found by either
// lookup.
const NidToDigest nid_to_digest_mapping[] = {
    {NID_md4, EVP_md4, "MD4", "md4"},
    {NID_md5, EVP_md5, "MD5", "md5"},
    {NID_ripemd160, EVP_ripemd160, "RIPEMD160", "ripemd160"},
    {NID_sha1, EVP_sha1, "SHA1", "sha1"},
    {NID_sha224, EVP_sha224, "SHA224", "sha224"},
    {NID_sha256, EVP_sha256, "SHA256", "sha256"},
    {NID_sha384, EVP_sha384, "SHA384", "sha384"},
    {NID_sha512, EVP_sha512, "SHA512", "sha512"},
    {NID_sha512_224, EVP_sha512_224, "SHA512-224", "sha512-224"},
    {NID_sha512_256, EVP_sha512_256, "SHA512-256", "sha512-256"},
    {NID_sha3_224, EVP_sha3_224, "SHA3-224", "sha3-224"},
    {NID_sha3_256, EVP_sha3_256, "SHA3-256", "sha3-256"},
    {NID_sha3_384, EVP_sha3_384, "SHA3-384", "sha3-384"},
    {NID_sha3_512, EVP_sha3_512, "SHA3-512", "sha3-512"},
    {NID_shake128, EVP_shake128, "SHAKE128", "shake128"},
    {NID_shake256, EVP_shake256, "SHAKE256", "shake256"},
    {0, EVP_keccak256, "KECCAK-256", "keccak-256"},
    {NID_md5_sha1, EVP_md5_sha1, "MD5-SHA1", "md5-sha1"},
    {0, EVP_sha1, "DSA-SHA", "dsaWithSHA"},
    {0, EVP_sha1, "DSA-SHA1", "dsaWithSHA1"},
    {0, EVP_sha1, "ecdsa-with-SHA1", nullptr},
    {0, EVP_md5, "RSA-MD5", "md5WithRSAEncryption"},
    {0, EVP_sha1, "RSA-SHA1", "sha1WithRSAEncryption"},
    {0, EVP_sha224, "RSA-SHA224", "sha224WithRSAEncryption"},
    {0, EVP_sha256, "RSA-SHA256", "sha256WithRSAEncryption"},
    {0, EVP_sha384, "RSA-SHA384", "sha384WithRSAEncryption"},
    {0, EVP_sha512, "RSA-SHA512", "sha512WithRSAEncryption"},
};
}  // namespace

const EVP_MD *EVP_get_digestbynid(int nid) {
  // Without this test 0 would match the first row that has no identifier and return Keccak-256.
  if (nid == 0) return nullptr;
  for (const auto &row : nid_to_digest_mapping) {
    if (row.nid == nid) return row.md_func();
  }
  return nullptr;
}

const EVP_MD *EVP_get_digestbyname(const char *name) {
  for (const auto &row : nid_to_digest_mapping) {
    // Names match exactly and case matters: SHA256 and sha256 are both found, Sha256 is not. Some
    // rows have no long name, hence the null test before strcmp. The name passed in must not be
    // null.
    if (strcmp(row.short_name, name) == 0 || (row.long_name != nullptr && strcmp(row.long_name, name) == 0)) {
      return row.md_func();
    }
  }
  return nullptr;
}
