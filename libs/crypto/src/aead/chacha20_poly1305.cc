// ChaCha20-Poly1305 (RFC 8439 section 2.8) and XChaCha20-Poly1305 (24-byte
// nonce, subkey from HChaCha20) behind the AEAD interface.
#include "aead/chacha_internal.h"
#include "aead/chacha_poly_internal.h"
#include "aead/internal.h"
#include "core/cpucap.h"
#include "core/internal.h"

using namespace quzlc;

namespace {

// Seals and opens messages with a detached tag, using ChaCha20 for the text and Poly1305 over
// additional data and ciphertext. The entries taking a context and those taking a raw key meet in
// seal_impl and open_impl, which check lengths, then run a one-pass kernel if the processor
// supports one, or CRYPTO_chacha_20 and calc_tag separately. On both routes keystream block 0
// yields the one-time Poly1305 key and the text starts at block 1. The XChaCha entries first
// derive a subkey and a 12-byte nonce. Init must run before a context is used, because it stores
// the key there.
struct ChaChaPolyState {
  uint8_t key[32];
};
// The state is laid directly over the opaque area of the context, so it has to fit there.
static_assert(sizeof(ChaChaPolyState) <= EVP_AEAD_CTX_STATE_SIZE, "state too large");

const ChaChaPolyState *cp_state(const EVP_AEAD_CTX *ctx) {
  return reinterpret_cast<const ChaChaPolyState *>(ctx->state.opaque);
}

// 64 * (2^32 - 1): the most a 32-bit block counter starting at 1 can cover.
constexpr uint64_t kMaxMessage = 274877906880ull;

// Brings the Poly1305 input to a 16-byte boundary: 20 bytes get 12 zeros, while 0 or 32 bytes get
// none.
void poly_pad16(poly1305_state *poly, size_t len) {
  static const uint8_t zeros[16] = {};
  if (len % 16 != 0) CRYPTO_poly1305_update(poly, zeros, 16 - len % 16);
}

// The one-pass kernel wants AVX2 and the BMI2 multiplies; without them the
// 128-bit one-pass kernel serves processors with SSSE3 and SSE4.1.
bool use_avx2_kernel() { return cpu_has_avx2() && cpu_has_bmi2(); }
// Excludes the AVX2 case, so at most one of the two predicates holds; when neither does,
// encryption and authentication run as separate passes.
bool use_sse41_kernel() { return !use_avx2_kernel() && cpu_has_ssse3() && cpu_has_sse41(); }

// Computes the full 16-byte tag for the route without a one-pass kernel. ct must be ciphertext in
// both directions, so sealing calls this after encrypting and opening calls it before decrypting.
void calc_tag(uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12], const uint8_t *ad,
              size_t ad_len, const uint8_t *ct, size_t ct_len, const uint8_t *extra_ct,
              size_t extra_len) {
  alignas(16) uint8_t poly_key[32] = {};
  // XORing the keystream into a zeroed buffer leaves the keystream itself: here the first 32 bytes
  // of block 0.
  CRYPTO_chacha_20(poly_key, poly_key, sizeof(poly_key), key, nonce, 0);
  alignas(64) poly1305_state poly;
  CRYPTO_poly1305_init(&poly, poly_key);
  CRYPTO_poly1305_update(&poly, ad, ad_len);
  poly_pad16(&poly, ad_len);
  CRYPTO_poly1305_update(&poly, ct, ct_len);
  CRYPTO_poly1305_update(&poly, extra_ct, extra_len);
  // The two ciphertext parts count as one string, so padding follows their sum: 20 and 5 bytes get
  // 7 zeros after the second part and none between them.
  poly_pad16(&poly, ct_len + extra_len);
  uint8_t lengths[16];
  const uint64_t a = ad_len, c = (uint64_t)ct_len + extra_len;
  memcpy(lengths, &a, 8);
  memcpy(lengths + 8, &c, 8);
  CRYPTO_poly1305_update(&poly, lengths, sizeof(lengths));
  CRYPTO_poly1305_finish(&poly, tag);
  ZIDUVUD_cleanse(poly_key, sizeof(poly_key));
  ZIDUVUD_cleanse(&poly, sizeof(poly));
}

int seal_impl(const uint8_t key[32], size_t tag_len, uint8_t *out, uint8_t *out_tag,
              size_t *out_tag_len, size_t max_out_tag_len, const uint8_t *nonce, size_t nonce_len,
              const uint8_t *in, size_t in_len, const uint8_t *extra_in, size_t extra_in_len,
              const uint8_t *ad, size_t ad_len) {
  // The unsigned sum wraps if extra_in_len is close to SIZE_MAX, and a wrapped sum is smaller than
  // tag_len. This must come before the next test, which relies on the sum.
  if (extra_in_len + tag_len < tag_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len != 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  // The comparison refuses a length of exactly kMaxMessage too, matching the one-pass kernels,
  // which need in_len below 2^38 - 64.
  if ((uint64_t)in_len >= kMaxMessage) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  // The extra input takes the keystream right after the message's.
  if (extra_in_len > 0) {
    uint8_t block[64];
    // For in_len 100 the message ends 36 bytes into block 2, so counter is 2 and offset 36: the
    // first 28 extra bytes use block bytes 36..63 and the next ones start block 3 at offset 0. The
    // encrypted extra bytes go to the front of out_tag, where both tag routes below read them.
    uint32_t counter = (uint32_t)(1 + in_len / 64);
    size_t offset = in_len % 64;
    size_t done = 0;
    while (done < extra_in_len) {
      memset(block, 0, sizeof(block));
      CRYPTO_chacha_20(block, block, sizeof(block), key, nonce, counter);
      for (size_t i = offset; i < 64 && done < extra_in_len; i++, done++) {
        out_tag[done] = extra_in[done] ^ block[i];
      }
      offset = 0;
      counter++;
    }
    ZIDUVUD_cleanse(block, sizeof(block));
  }
  uint8_t tag[16];
  if (use_avx2_kernel() || use_sse41_kernel()) {
    chacha20_poly1305_seal_params p;
    memcpy(p.key, key, 32);
    // The kernel takes its Poly1305 key from this counter and encrypts from the next one, which
    // agrees with the 0 in calc_tag and the 1 in the other branch.
    p.counter = 0;
    memcpy(p.nonce, nonce, 12);
    p.extra_ct = out_tag;
    p.extra_ct_len = extra_in_len;
    chacha20_poly1305_seal(out, in, in_len, ad, ad_len, &p);
    // The kernel has replaced the first half of p.key with the tag. The second half still holds
    // key bytes, hence the wipe of the whole record.
    memcpy(tag, p.key, 16);
    ZIDUVUD_cleanse(&p, sizeof(p));
  } else {
    // Encryption goes first because the tag covers the ciphertext, which is read back from out.
    CRYPTO_chacha_20(out, in, in_len, key, nonce, 1);
    calc_tag(tag, key, nonce, ad, ad_len, out, in_len, out_tag, extra_in_len);
  }
  // The tag follows the encrypted extra input and is cut to tag_len, keeping its leading bytes.
  memcpy(out_tag + extra_in_len, tag, tag_len);
  *out_tag_len = extra_in_len + tag_len;
  ZIDUVUD_cleanse(tag, sizeof(tag));
  return 1;
}

// Returns 1 only if the tag matches. Both routes write out before the comparison, so a caller must
// not use its contents when 0 is returned.
int open_impl(const uint8_t key[32], size_t tag_len, uint8_t *out, const uint8_t *nonce,
              size_t nonce_len, const uint8_t *in, size_t in_len, const uint8_t *in_tag,
              size_t in_tag_len, const uint8_t *ad, size_t ad_len) {
  if (nonce_len != 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  // Requiring the exact length means the comparison below can read tag_len bytes of in_tag, and a
  // shorter or longer tag fails like a wrong one.
  if (in_tag_len != tag_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  if ((uint64_t)in_len >= kMaxMessage) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  uint8_t tag[16];
  if (use_avx2_kernel() || use_sse41_kernel()) {
    chacha20_poly1305_open_params p;
    memcpy(p.key, key, 32);
    p.counter = 0;
    memcpy(p.nonce, nonce, 12);
    chacha20_poly1305_open(out, in, in_len, ad, ad_len, &p);
    memcpy(tag, p.key, 16);
    ZIDUVUD_cleanse(&p, sizeof(p));
  } else {
    // The tag is computed before decrypting because out may equal in, and decryption would then
    // overwrite the ciphertext being authenticated.
    calc_tag(tag, key, nonce, ad, ad_len, in, in_len, nullptr, 0);
    CRYPTO_chacha_20(out, in, in_len, key, nonce, 1);
  }
  // Only the first tag_len bytes are compared, the same part that sealing emits.
  const bool bad = aead_tag_mismatch(tag, in_tag, tag_len);
  ZIDUVUD_cleanse(tag, sizeof(tag));
  if (bad) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

// XChaCha20: subkey from the first 16 nonce bytes, ChaCha20 nonce of four
// zero bytes and the last eight.
void xchacha_subkey(uint8_t subkey[32], uint8_t nonce12[12], const uint8_t key[32],
                    const uint8_t nonce[24]) {
  CRYPTO_hchacha20(subkey, key, nonce);
  memset(nonce12, 0, 4);
  memcpy(nonce12 + 4, nonce + 16, 8);
}

}  // namespace

extern "C" {

// Chooses between two vector bodies only. The last branch assumes SSSE3 and SSE4.1, so callers
// must establish that first, as seal_impl does with its two predicates.
void chacha20_poly1305_seal(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                            size_t ad_len, chacha20_poly1305_seal_params *params) {
  if (use_avx2_kernel()) chacha20_poly1305_seal_avx2(out, in, in_len, ad, ad_len, params);
  else chacha20_poly1305_seal_sse41(out, in, in_len, ad, ad_len, params);
}

void chacha20_poly1305_open(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                            size_t ad_len, chacha20_poly1305_open_params *params) {
  if (use_avx2_kernel()) chacha20_poly1305_open_avx2(out, in, in_len, ad, ad_len, params);
  else chacha20_poly1305_open_sse41(out, in, in_len, ad, ad_len, params);
}


// Serves both descriptors, since each takes a 32-byte key. A tag_len of 0 selects the full 16
// bytes, and the stored length then governs both sealing and opening.
int aead_chacha20_poly1305_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                                size_t tag_len) {
  if (tag_len == 0) tag_len = 16;
  if (tag_len > 16) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (key_len != 32) return 0;  // the interface has refused it already
  auto *st = reinterpret_cast<ChaChaPolyState *>(ctx->state.opaque);
  memcpy(st->key, key, 32);
  ctx->tag_len = (uint8_t)tag_len;
  return 1;
}

void aead_chacha20_poly1305_cleanup(EVP_AEAD_CTX *) {}

// Works from a raw 32-byte key with no context. Here tag_len is used as given: 0 is not turned
// into 16, and it must not exceed 16, because seal_impl copies that many bytes from a 16-byte tag.
int chacha20_poly1305_seal_scatter(const uint8_t *key, uint8_t *out, uint8_t *out_tag,
                                   size_t *out_tag_len, size_t max_out_tag_len,
                                   const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                   size_t in_len, const uint8_t *extra_in, size_t extra_in_len,
                                   const uint8_t *ad, size_t ad_len, size_t tag_len) {
  return seal_impl(key, tag_len, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len, in,
                   in_len, extra_in, extra_in_len, ad, ad_len);
}

int chacha20_poly1305_open_gather(const uint8_t *key, uint8_t *out, const uint8_t *nonce,
                                  size_t nonce_len, const uint8_t *in, size_t in_len,
                                  const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                                  size_t ad_len, size_t tag_len) {
  return open_impl(key, tag_len, out, nonce, nonce_len, in, in_len, in_tag, in_tag_len, ad,
                   ad_len);
}

int aead_chacha20_poly1305_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                                        size_t *out_tag_len, size_t max_out_tag_len,
                                        const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                        size_t in_len, const uint8_t *extra_in,
                                        size_t extra_in_len, const uint8_t *ad, size_t ad_len) {
  return seal_impl(cp_state(ctx)->key, ctx->tag_len, out, out_tag, out_tag_len, max_out_tag_len,
                   nonce, nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len);
}

int aead_chacha20_poly1305_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out,
                                       const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                       size_t in_len, const uint8_t *in_tag, size_t in_tag_len,
                                       const uint8_t *ad, size_t ad_len) {
  return open_impl(cp_state(ctx)->key, ctx->tag_len, out, nonce, nonce_len, in, in_len, in_tag,
                   in_tag_len, ad, ad_len);
}

int aead_xchacha20_poly1305_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                                         size_t *out_tag_len, size_t max_out_tag_len,
                                         const uint8_t *nonce, size_t nonce_len,
                                         const uint8_t *in, size_t in_len,
                                         const uint8_t *extra_in, size_t extra_in_len,
                                         const uint8_t *ad, size_t ad_len) {
  // The length has to be tested here: seal_impl sees only the derived 12-byte nonce, so its own
  // test cannot notice a wrong caller length.
  if (nonce_len != 24) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  uint8_t subkey[32], nonce12[12];
  xchacha_subkey(subkey, nonce12, cp_state(ctx)->key, nonce);
  const int ok = seal_impl(subkey, ctx->tag_len, out, out_tag, out_tag_len, max_out_tag_len,
                           nonce12, sizeof(nonce12), in, in_len, extra_in, extra_in_len, ad,
                           ad_len);
  // The result is held in ok so that the subkey is wiped after success and failure alike. nonce12
  // holds just zeros and nonce bytes, not key material.
  ZIDUVUD_cleanse(subkey, sizeof(subkey));
  return ok;
}

int aead_xchacha20_poly1305_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out,
                                        const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                        size_t in_len, const uint8_t *in_tag, size_t in_tag_len,
                                        const uint8_t *ad, size_t ad_len) {
  if (nonce_len != 24) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  uint8_t subkey[32], nonce12[12];
  // Opening must derive the same subkey and short nonce as sealing did, so both go through this
  // helper.
  xchacha_subkey(subkey, nonce12, cp_state(ctx)->key, nonce);
  const int ok = open_impl(subkey, ctx->tag_len, out, nonce12, sizeof(nonce12), in, in_len,
                           in_tag, in_tag_len, ad, ad_len);
  ZIDUVUD_cleanse(subkey, sizeof(subkey));
  return ok;
}

}  // extern "C"

namespace {

// The initialiser is positional and follows evp_aead_st: key, nonce, overhead and tag sizes, id,
// then the extra-input flag. The null slots are init_with_direction, open, and the four from
// get_iv to deserialize_state.
constexpr EVP_AEAD kChaCha20Poly1305 = {
    32, 12, 16, 16, AEAD_CHACHA20_POLY1305_ID, 1, aead_chacha20_poly1305_init, nullptr,
    aead_chacha20_poly1305_cleanup, nullptr, aead_chacha20_poly1305_seal_scatter,
    aead_chacha20_poly1305_open_gather, nullptr, nullptr, nullptr, nullptr,
    aead_ctx_copy_state_trivial};

// Differs from the descriptor above in its 24-byte nonce, its id and its seal and open entries.
// The trivial state copy suffices for both because the state is a plain key array with no pointers
// or alignment needs.
constexpr EVP_AEAD kXChaCha20Poly1305 = {
    32, 24, 16, 16, AEAD_XCHACHA20_POLY1305_ID, 1, aead_chacha20_poly1305_init, nullptr,
    aead_chacha20_poly1305_cleanup, nullptr, aead_xchacha20_poly1305_seal_scatter,
    aead_xchacha20_poly1305_open_gather, nullptr, nullptr, nullptr, nullptr,
    aead_ctx_copy_state_trivial};

}  // namespace

extern "C" {
const EVP_AEAD *EVP_aead_chacha20_poly1305(void) { return &kChaCha20Poly1305; }
const EVP_AEAD *EVP_aead_xchacha20_poly1305(void) { return &kXChaCha20Poly1305; }
}
