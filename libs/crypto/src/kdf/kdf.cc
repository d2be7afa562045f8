// PBKDF2, the one-step KDF (SP 800-56C rev. 2), the counter-mode KDF
// (SP 800-108 rev. 1), the SSH KDF and the TLS 1.0-1.2 PRF.
#include <quzlc/err.h>
#include <quzlc/hmac.h>
#include <quzlc/kdf.h>
#include <quzlc/mem.h>
#include <quzlc/thread.h>
#include <string.h>

#include "core/internal.h"
#include "kdf/internal.h"

namespace {

// Derives keys by running a hash or HMAC once or more per output block, cutting the last block to
// length and wiping temporaries at a common exit. PBKDF2, the one-step KDF and the counter-mode
// KDF number their blocks with a big-endian 32-bit counter; the SSH KDF hashes its own earlier
// output, and the TLS PRF chains HMACs. Where HMAC is used with a counter, the context is keyed
// once and rewound by an Init without a key. The one-step KDF has one core loop, which reaches its
// digest or HMAC form through a record of function pointers.
inline void kdf_store_be32(uint8_t out[4], uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

inline size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

}  // namespace

// ---- PBKDF2 (RFC 8018, section 5.2) ----

int PKCS5_PBKDF2_HMAC(const char *password, size_t password_len, const uint8_t *salt, size_t salt_len,
                      uint32_t iterations, const EVP_MD *digest, size_t key_len, uint8_t *out_key) {
  HMAC_CTX hctx;
  HMAC_CTX_init(&hctx);
  int ret = 0;
  const size_t md_len = EVP_MD_size(digest);
  uint8_t digest_tmp[EVP_MAX_MD_SIZE];
  // The password is absorbed only here. Each later Init with a null key returns to this state, so
  // the cost per iteration does not depend on the password length.
  if (!HMAC_Init_ex(&hctx, password, password_len, digest, nullptr)) goto err;
  // Block numbers start at 1, and key_len counts down: 50 bytes from a 20-byte digest come as 20,
  // 20 and 10. A key_len of 0 skips the loop.
  for (uint32_t i = 1; key_len > 0; i++) {
    const size_t todo = min_size(key_len, md_len);
    uint8_t i_buf[4];
    kdf_store_be32(i_buf, i);
    if (!HMAC_Init_ex(&hctx, nullptr, 0, nullptr, nullptr) || !HMAC_Update(&hctx, salt, salt_len) ||
        !HMAC_Update(&hctx, i_buf, 4) || !HMAC_Final(&hctx, digest_tmp, nullptr)) {
      goto err;
    }
    memcpy(out_key, digest_tmp, todo);
    for (uint32_t j = 1; j < iterations; j++) {
      if (!HMAC_Init_ex(&hctx, nullptr, 0, nullptr, nullptr) || !HMAC_Update(&hctx, digest_tmp, md_len) ||
          !HMAC_Final(&hctx, digest_tmp, nullptr)) {
        goto err;
      }
      for (size_t k = 0; k < todo; k++) out_key[k] ^= digest_tmp[k];
    }
    key_len -= todo;
    out_key += todo;
  }
  // An iteration count of 0 is refused, but only after the output holds the
  // one-iteration result (callers that ignore the result still get a key
  // derived from the password rather than stale memory).
  ret = iterations != 0;
err:
  ZIDUVUD_cleanse(digest_tmp, sizeof(digest_tmp));
  HMAC_CTX_cleanup(&hctx);
  return ret;
}

int PKCS5_PBKDF2_HMAC_SHA1(const char *password, size_t password_len, const uint8_t *salt, size_t salt_len,
                           uint32_t iterations, size_t key_len, uint8_t *out_key) {
  return PKCS5_PBKDF2_HMAC(password, password_len, salt, salt_len, iterations, EVP_sha1(), key_len, out_key);
}

// ---- One-step KDF (SP 800-56C rev. 2, section 4.1) ----

namespace {

// Also keeps the 32-bit block counter from wrapping, as there can be no more blocks than output
// bytes.
constexpr size_t kSskdfMaxInput = size_t{1} << 30;
constexpr size_t kSskdfMaxSaltLen = 32768;

// The void pointer context of the digest variant; the HMAC variant takes a plain HMAC_CTX instead.
// The casts are unchecked, so variant and context must be passed as a matching pair.
struct SskdfDigestCtx {
  const EVP_MD *md;
  EVP_MD_CTX *md_ctx;
};

size_t sskdf_digest_size(void *ctx) { return EVP_MD_size(static_cast<SskdfDigestCtx *>(ctx)->md); }

int sskdf_digest_compute(void *vctx, uint8_t *out, size_t out_len, const uint8_t counter[4],
                         const uint8_t *secret, size_t secret_len, const uint8_t *info, size_t info_len) {
  auto *ctx = static_cast<SskdfDigestCtx *>(vctx);
  unsigned len = 0;
  // One block is H(counter || secret || info). Init starts the digest afresh, so the same md_ctx
  // serves every block.
  if (!EVP_DigestInit_ex(ctx->md_ctx, ctx->md, nullptr) || !EVP_DigestUpdate(ctx->md_ctx, counter, 4) ||
      !EVP_DigestUpdate(ctx->md_ctx, secret, secret_len) || !EVP_DigestUpdate(ctx->md_ctx, info, info_len) ||
      !EVP_DigestFinal_ex(ctx->md_ctx, out, &len)) {
    return 0;
  }
  // sskdf_core copies as many bytes as the size function promised, so any other length is a
  // failure.
  return len == out_len;
}

size_t sskdf_hmac_size(void *ctx) { return HMAC_size(static_cast<HMAC_CTX *>(ctx)); }

int sskdf_hmac_compute(void *vctx, uint8_t *out, size_t out_len, const uint8_t counter[4], const uint8_t *secret,
                       size_t secret_len, const uint8_t *info, size_t info_len) {
  auto *ctx = static_cast<HMAC_CTX *>(vctx);
  unsigned len = 0;
  // The HMAC key is the salt, set once by SSKDF_hmac, and the secret is message data. This Init
  // discards the previous block's data and keeps the key.
  if (!HMAC_Init_ex(ctx, nullptr, 0, nullptr, nullptr) || !HMAC_Update(ctx, counter, 4) ||
      !HMAC_Update(ctx, secret, secret_len) || !HMAC_Update(ctx, info, info_len) || !HMAC_Final(ctx, out, &len)) {
    return 0;
  }
  return len == out_len;
}

// Both records are empty until sskdf_fill_variants has run, so reach them through the accessors,
// which make sure of that.
sskdf_variant g_sskdf_digest;
sskdf_variant g_sskdf_hmac;
CRYPTO_once_t g_sskdf_once = CRYPTO_ONCE_INIT;

void sskdf_fill_variants() {
  g_sskdf_digest = {sskdf_digest_size, sskdf_digest_compute};
  g_sskdf_hmac = {sskdf_hmac_size, sskdf_hmac_compute};
}

int sskdf_core(const sskdf_variant *variant, void *variant_ctx, uint8_t *out_key, size_t out_len,
               const uint8_t *secret, size_t secret_len, const uint8_t *info, size_t info_len) {
  // These are declared ahead of the first goto because C++ does not allow a jump past an
  // initialised variable.
  int ret = 0;
  uint8_t block[EVP_MAX_MD_SIZE];
  size_t done = 0;
  size_t h = 0;
  if (variant_ctx == nullptr || out_key == nullptr || secret == nullptr || out_len == 0 ||
      out_len > kSskdfMaxInput || secret_len == 0 || secret_len > kSskdfMaxInput || info_len > kSskdfMaxInput) {
    goto end;
  }
  h = variant->h_output_bytes(variant_ctx);
  // block holds EVP_MAX_MD_SIZE bytes, and with h at 0 done would never advance and the loop would
  // not end.
  if (h == 0 || h > EVP_MAX_MD_SIZE) goto end;
  for (uint32_t i = 1; done < out_len; i++) {
    uint8_t counter[4];
    kdf_store_be32(counter, i);
    if (!variant->compute(variant_ctx, block, h, counter, secret, secret_len, info, info_len)) goto end;
    // With h = 32 and out_len = 48 the copies are 32 and then 16 bytes.
    const size_t todo = min_size(h, out_len - done);
    memcpy(out_key + done, block, todo);
    done += todo;
  }
  ret = 1;
end:
  // Earlier blocks may already be in out_key, so a failure wipes all of it. The null test is
  // needed because a null out_key also arrives here.
  if (!ret && out_key != nullptr && out_len != 0) ZIDUVUD_cleanse(out_key, out_len);
  ZIDUVUD_cleanse(block, sizeof(block));
  return ret;
}

}  // namespace

const sskdf_variant *sskdf_variant_digest(void) {
  // Either accessor may be called first, from any thread: the filler sets both records and runs
  // once.
  CRYPTO_once(&g_sskdf_once, sskdf_fill_variants);
  return &g_sskdf_digest;
}

const sskdf_variant *sskdf_variant_hmac(void) {
  CRYPTO_once(&g_sskdf_once, sskdf_fill_variants);
  return &g_sskdf_hmac;
}

int SSKDF_digest(uint8_t *out_key, size_t out_len, const EVP_MD *digest, const uint8_t *secret, size_t secret_len,
                 const uint8_t *info, size_t info_len) {
  if (digest == nullptr) return 0;
  auto *ctx = static_cast<SskdfDigestCtx *>(ZIDUVUD_zalloc(sizeof(SskdfDigestCtx)));
  if (ctx == nullptr) return 0;
  ctx->md = digest;
  ctx->md_ctx = EVP_MD_CTX_new();
  int ret = 0;
  if (ctx->md_ctx != nullptr) {
    ret = sskdf_core(sskdf_variant_digest(), ctx, out_key, out_len, secret, secret_len, info, info_len);
  }
  EVP_MD_CTX_free(ctx->md_ctx);
  ZIDUVUD_free(ctx);
  return ret;
}

int SSKDF_hmac(uint8_t *out_key, size_t out_len, const EVP_MD *digest, const uint8_t *secret, size_t secret_len,
               const uint8_t *info, size_t info_len, const uint8_t *salt, size_t salt_len) {
  // The limit itself is excluded, so the longest salt is 32767 bytes.
  if (salt_len >= kSskdfMaxSaltLen) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_OVERFLOW);
    return 0;
  }
  if (digest == nullptr) return 0;
  HMAC_CTX *hmac = HMAC_CTX_new();
  if (hmac == nullptr) return 0;
  int ret = 0;
  // Keys the context with the salt; a null salt of length 0 works too, because the new context has
  // no digest yet and so goes through full keying.
  if (HMAC_Init_ex(hmac, salt, salt_len, digest, nullptr)) {
    ret = sskdf_core(sskdf_variant_hmac(), hmac, out_key, out_len, secret, secret_len, info, info_len);
  }
  HMAC_CTX_free(hmac);
  return ret;
}

// ---- Counter-mode KDF (SP 800-108 rev. 1), PRF = HMAC, 32-bit counter first ----

int KBKDF_ctr_hmac(uint8_t *out_key, size_t out_len, const EVP_MD *digest, const uint8_t *secret,
                   size_t secret_len, const uint8_t *info, size_t info_len) {
  int ret = 0;
  HMAC_CTX hmac;
  HMAC_CTX_init(&hmac);
  uint8_t block[EVP_MAX_MD_SIZE];
  size_t h = 0, done = 0;
  uint64_t n = 0;
  if (secret == nullptr || secret_len == 0 || out_key == nullptr || out_len == 0) goto end;
  if (!HMAC_Init_ex(&hmac, secret, secret_len, digest, nullptr)) goto end;
  // HMAC_size reads the digest from the context, so this has to follow a successful Init.
  h = HMAC_size(&hmac);
  if (h == 0 || h > EVP_MAX_MD_SIZE || out_len + h < out_len) goto end;
  n = (out_len + h - 1) / h;
  // The counter has 32 bits, and a larger block count would repeat values. For 80 bytes and h =
  // 32, n is 3.
  if (n > 0xffffffffu) goto end;
  // i is 64 bits wide so that it can step past n = 0xffffffff; a 32-bit index would wrap to 0 and
  // never leave the loop.
  for (uint64_t i = 1; i <= n; i++) {
    uint8_t counter[4];
    kdf_store_be32(counter, static_cast<uint32_t>(i));
    unsigned len = 0;
    // Only the counter and info are hashed under the key. A label, context or output length that
    // should affect the result must already be inside info.
    if (!HMAC_Init_ex(&hmac, nullptr, 0, nullptr, nullptr) || !HMAC_Update(&hmac, counter, 4) ||
        !HMAC_Update(&hmac, info, info_len) || !HMAC_Final(&hmac, block, &len) || len != h) {
      goto end;
    }
    const size_t todo = min_size(h, out_len - done);
    memcpy(out_key + done, block, todo);
    done += todo;
  }
  ret = 1;
end:
  if (!ret && out_key != nullptr && out_len != 0) ZIDUVUD_cleanse(out_key, out_len);
  ZIDUVUD_cleanse(block, sizeof(block));
  HMAC_CTX_cleanup(&hmac);
  return ret;
}

// ---- SSH KDF (RFC 4253, section 7.2) ----

int SSHKDF(const EVP_MD *evp_md, const uint8_t *key, size_t key_len, const uint8_t *xcghash, size_t xcghash_len,
           const uint8_t *session_id, size_t session_id_len, char type, uint8_t *out, size_t out_len) {
  if (evp_md == nullptr || key == nullptr || key_len == 0 || xcghash == nullptr || xcghash_len == 0 ||
      session_id == nullptr || session_id_len == 0 || type < 'A' || type > 'F') {
    return 0;
  }
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (md == nullptr) return 0;
  int ret = 0;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned dsize = 0;
  size_t cursize = 0;
  // The letter, 'A' to 'F', is hashed into the first block, which gives each of the six SSH keys
  // its own value from the same exchange.
  const uint8_t type_byte = static_cast<uint8_t>(type);
  // K1 = HASH(K || H || letter || session_id). The inputs are hashed as passed with no lengths
  // added, so the key must already carry its SSH encoding.
  if (!EVP_DigestInit_ex(md, evp_md, nullptr) || !EVP_DigestUpdate(md, key, key_len) ||
      !EVP_DigestUpdate(md, xcghash, xcghash_len) || !EVP_DigestUpdate(md, &type_byte, 1) ||
      !EVP_DigestUpdate(md, session_id, session_id_len) || !EVP_DigestFinal_ex(md, digest, &dsize)) {
    goto out;
  }
  // One block is more than enough here. An exact fit takes the path below, where the loop then
  // does not run.
  if (out_len < dsize) {
    memcpy(out, digest, out_len);
    ret = 1;
    goto out;
  }
  memcpy(out, digest, dsize);
  // Only the first block includes the letter and session_id. out is read back as hash input, which
  // works because every block before the last is stored whole: for 80 bytes and a 32-byte digest,
  // cursize is 32 and then 64, and the final copy takes 16.
  for (cursize = dsize; cursize < out_len; cursize += dsize) {
    // K(n) = HASH(K || H || K1 || ... || K(n-1)): the output so far.
    if (!EVP_DigestInit_ex(md, evp_md, nullptr) || !EVP_DigestUpdate(md, key, key_len) ||
        !EVP_DigestUpdate(md, xcghash, xcghash_len) || !EVP_DigestUpdate(md, out, cursize) ||
        !EVP_DigestFinal_ex(md, digest, &dsize)) {
      goto out;
    }
    memcpy(out + cursize, digest, min_size(dsize, out_len - cursize));
  }
  ret = 1;
out:
  EVP_MD_CTX_free(md);
  ZIDUVUD_cleanse(digest, sizeof(digest));
  return ret;
}

// ---- TLS 1.0-1.2 PRF (RFC 2246, RFC 5246) ----

namespace {

// XORs P_hash(secret, label || seed1 || seed2) into out.
bool tls1_P_hash(uint8_t *out, size_t out_len, const EVP_MD *md, const uint8_t *secret, size_t secret_len,
                 const char *label, size_t label_len, const uint8_t *seed1, size_t seed1_len, const uint8_t *seed2,
                 size_t seed2_len) {
  // ctx_init stays as keyed and is the source for each round, ctx does the work, and ctx_tmp holds
  // the fork from which the next A value is finished. Copying saves keying with the secret again.
  HMAC_CTX ctx, ctx_tmp, ctx_init;
  HMAC_CTX_init(&ctx);
  HMAC_CTX_init(&ctx_tmp);
  HMAC_CTX_init(&ctx_init);
  uint8_t a1[EVP_MAX_MD_SIZE];
  unsigned a1_len = 0;
  bool ok = false;
  const size_t chunk = EVP_MD_size(md);
  // Leaves A(1) = HMAC(secret, label || seed1 || seed2) in a1.
  if (!HMAC_Init_ex(&ctx_init, secret, secret_len, md, nullptr) || !HMAC_CTX_copy_ex(&ctx, &ctx_init) ||
      !HMAC_Update(&ctx, reinterpret_cast<const uint8_t *>(label), label_len) ||
      !HMAC_Update(&ctx, seed1, seed1_len) || !HMAC_Update(&ctx, seed2, seed2_len) ||
      !HMAC_Final(&ctx, a1, &a1_len)) {
    goto err;
  }
  for (;;) {
    unsigned len = 0;
    uint8_t hmac[EVP_MAX_MD_SIZE];
    // One output block is HMAC(secret, A(i) || label || seeds). The fork is taken before the label
    // goes in, and only if another round will follow: for 48 bytes and a chunk of 32, the first
    // round copies and the second, with 16 left, does not.
    if (!HMAC_CTX_copy_ex(&ctx, &ctx_init) || !HMAC_Update(&ctx, a1, a1_len) ||
        (out_len > chunk && !HMAC_CTX_copy_ex(&ctx_tmp, &ctx)) ||
        !HMAC_Update(&ctx, reinterpret_cast<const uint8_t *>(label), label_len) ||
        !HMAC_Update(&ctx, seed1, seed1_len) || !HMAC_Update(&ctx, seed2, seed2_len) ||
        !HMAC_Final(&ctx, hmac, &len)) {
      ZIDUVUD_cleanse(hmac, sizeof(hmac));
      goto err;
    }
    QUZLC_CHECK(len == chunk);
    const size_t todo = min_size(len, out_len);
    // XOR rather than copy, so that two calls with different hashes can be combined in the same
    // buffer.
    for (size_t i = 0; i < todo; i++) out[i] ^= hmac[i];
    ZIDUVUD_cleanse(hmac, sizeof(hmac));
    out += todo;
    out_len -= todo;
    if (out_len == 0) break;
    // A(i+1) = HMAC(A(i)), from the copy taken after feeding A(i).
    if (!HMAC_Final(&ctx_tmp, a1, &a1_len)) goto err;
  }
  ok = true;
err:
  HMAC_CTX_cleanup(&ctx);
  HMAC_CTX_cleanup(&ctx_tmp);
  HMAC_CTX_cleanup(&ctx_init);
  ZIDUVUD_cleanse(a1, sizeof(a1));
  return ok;
}

}  // namespace

int CRYPTO_tls1_prf(const EVP_MD *digest, uint8_t *out, size_t out_len, const uint8_t *secret, size_t secret_len,
                    const char *label, size_t label_len, const uint8_t *seed1, size_t seed1_len,
                    const uint8_t *seed2, size_t seed2_len) {
  if (out_len == 0) return 1;
  // tls1_P_hash XORs into out, so it must start as zeros. This happens before the secret, label
  // and seeds are read, hence none of them may overlap out.
  memset(out, 0, out_len);
  if (digest == EVP_md5_sha1()) {
    // The two halves share the middle byte of an odd-length secret.
    const size_t secret_half = secret_len - (secret_len / 2);
    if (!tls1_P_hash(out, out_len, EVP_md5(), secret, secret_half, label, label_len, seed1, seed1_len, seed2,
                     seed2_len)) {
      return 0;
    }
    // For 49 bytes, secret_half is 25 and the pointer moves by 24: MD5 used bytes 0 to 24 and
    // SHA-1 gets 24 to 48. With an even length the halves do not overlap.
    secret += secret_len - secret_half;
    secret_len = secret_half;
    digest = EVP_sha1();
  }
  // For the MD5 and SHA-1 pair this lays the second stream over the first; for any other digest it
  // is the only pass, over zeros.
  return tls1_P_hash(out, out_len, digest, secret, secret_len, label, label_len, seed1, seed1_len, seed2,
                     seed2_len);
}
