// The AES-128-CCM AEADs with a 13-byte nonce and a 2-byte length field: the
// Bluetooth profiles (4- and 8-byte tags) and the Matter profile (16 bytes),
// over the CCM engine of the cipher area.
#include <stddef.h>

#include "aead/internal.h"
#include "cipher/ccm_internal.h"
#include "core/internal.h"

using namespace quzlc;

namespace {

// Implements three AES-128-CCM variants that differ only in tag length and share one init, seal
// and open. The state holds the key schedule and the CCM parameters, is filled once by ccm_init
// and is only read afterwards. Each seal or open works on a CCM128_STATE of its own on the stack
// and wipes it before returning. The constant tables at the end tie the functions to the EVP_AEAD
// interface, whose wrappers clear the output after a failure.
struct AesCcmState {
  AES_KEY ks;
  CCM128_CTX ccm;
};
// The 8 spare bytes leave room to move the state forward to an aligned address inside the
// context's area.
static_assert(sizeof(AesCcmState) + 8 <= EVP_AEAD_CTX_STATE_SIZE, "AES-CCM state too large");
static_assert(offsetof(AesCcmState, ks) == 0, "AES key schedule alignment");

AesCcmState *ccm_state(const EVP_AEAD_CTX *ctx) { return aead_aligned_state<AesCcmState>(ctx); }

// `M` is the tag length in bytes and `L` the width in bytes of the message length field.
int ccm_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len, size_t tag_len, unsigned M,
             unsigned L) {
  if (key_len != EVP_AEAD_key_length(ctx->aead)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_KEY_LENGTH);
    return 0;
  }
  // Only the default or exactly `M` is accepted; a shorter tag is refused rather than truncated,
  // unlike in the GCM variants.
  if (tag_len != EVP_AEAD_DEFAULT_TAG_LENGTH && tag_len != M) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TAG_TOO_LARGE);
    return 0;
  }
  // CCM allows even tag lengths from 4 to 16 and length fields of 2 to 8 bytes.
  if (M < 4 || M > 16 || (M & 1) != 0 || L < 2 || L > 8) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  AesCcmState *st = ccm_state(ctx);
  block128_f block;
  // The null argument is the GCM key, which CCM does not need. The call returns the counter-mode
  // routine and hands back the single-block one through `block`; both must match the schedule in
  // `ks`.
  st->ccm.ctr = aes_ctr_set_key(&st->ks, nullptr, &block, key, key_len);
  st->ccm.block = block;
  st->ccm.M = M;
  st->ccm.L = L;
  // Read by EVP_AEAD_CTX_open to split the tag from the ciphertext.
  ctx->tag_len = (uint8_t)M;
  return 1;
}

bool too_long(const CCM128_CTX &ccm, size_t in_len) {
  // With `L` 2, a length of 65535 shifted right by 16 gives 0 and passes, while 65536 gives 1 and
  // is refused. For `L` 8 the shift would be by 64 bits, which is undefined, so that case is
  // skipped first.
  return ccm.L < 8 && (uint64_t)in_len >> (8 * ccm.L) != 0;
}

}  // namespace

extern "C" {

int aead_aes_ccm_bluetooth_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                                size_t tag_len) {
  return ccm_init(ctx, key, key_len, tag_len, 4, 2);
}

int aead_aes_ccm_bluetooth_8_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                                  size_t tag_len) {
  return ccm_init(ctx, key, key_len, tag_len, 8, 2);
}

int aead_aes_ccm_matter_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                             size_t tag_len) {
  return ccm_init(ctx, key, key_len, tag_len, 16, 2);
}

// The state lies wholly inside the context and owns no memory, so there is nothing to release.
void aead_aes_ccm_cleanup(EVP_AEAD_CTX *) {}

// The extra input parameters are unnamed because CCM does not take any; EVP_AEAD_CTX_seal_scatter
// refuses extra input before it gets here.
int aead_aes_ccm_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                              size_t *out_tag_len, size_t max_out_tag_len, const uint8_t *nonce,
                              size_t nonce_len, const uint8_t *in, size_t in_len,
                              const uint8_t *, size_t, const uint8_t *ad, size_t ad_len) {
  const AesCcmState *st = ccm_state(ctx);
  if (too_long(st->ccm, in_len)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < st->ccm.M) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len != EVP_AEAD_nonce_length(ctx->aead)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  CCM128_STATE state;
  // The tag is computed over the plaintext, so this must come before the encryption: when sealing
  // in place, `out` is `in` and the plaintext is then overwritten.
  if (!ccm128_init_state(&st->ccm, &state, &st->ks, nonce, nonce_len, ad, ad_len, in_len) ||
      !ccm128_compute_mac(&st->ccm, &state, &st->ks, out_tag, st->ccm.M, in, in_len)) {
    ZIDUVUD_cleanse(&state, sizeof(state));
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  ccm128_encrypt(&st->ccm, &state, &st->ks, out, in, in_len);
  ZIDUVUD_cleanse(&state, sizeof(state));
  *out_tag_len = st->ccm.M;
  return 1;
}

int aead_aes_ccm_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out, const uint8_t *nonce,
                             size_t nonce_len, const uint8_t *in, size_t in_len,
                             const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                             size_t ad_len) {
  const AesCcmState *st = ccm_state(ctx);
  if (too_long(st->ccm, in_len)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (nonce_len != EVP_AEAD_nonce_length(ctx->aead)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  // Requires the full tag, so the comparison below reads exactly `M` bytes of `in_tag`.
  if (in_tag_len != st->ccm.M) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  CCM128_STATE state;
  // Sized for the largest `M`, 16.
  uint8_t tag[16];
  if (!ccm128_init_state(&st->ccm, &state, &st->ks, nonce, nonce_len, ad, ad_len, in_len)) {
    ZIDUVUD_cleanse(&state, sizeof(state));
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  // Counter mode is its own inverse, so the encrypt routine also decrypts. It runs before the tag
  // check because the MAC covers the plaintext; EVP_AEAD_CTX_open_gather wipes `out` if a later
  // step fails.
  ccm128_encrypt(&st->ccm, &state, &st->ks, out, in, in_len);
  if (!ccm128_compute_mac(&st->ccm, &state, &st->ks, tag, st->ccm.M, out, in_len)) {
    ZIDUVUD_cleanse(&state, sizeof(state));
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  // The result is kept so that the state and the computed tag are wiped on both outcomes.
  const bool bad = aead_tag_mismatch(tag, in_tag, st->ccm.M);
  ZIDUVUD_cleanse(&state, sizeof(state));
  ZIDUVUD_cleanse(tag, sizeof(tag));
  if (bad) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

}  // extern "C"

namespace {

// The numbers are key length 16, nonce length 13, then overhead and longest tag, both 4 here. The
// 0 after the id says that extra input is not supported. A plain byte copy of the state works as
// it holds no owned memory.
constexpr EVP_AEAD kAes128CcmBluetooth = {
    16, 13, 4, 4, AEAD_AES_128_CCM_BLUETOOTH_ID, 0, aead_aes_ccm_bluetooth_init, nullptr,
    aead_aes_ccm_cleanup, nullptr, aead_aes_ccm_seal_scatter, aead_aes_ccm_open_gather, nullptr,
    nullptr, nullptr, nullptr, aead_ctx_copy_state_trivial};
constexpr EVP_AEAD kAes128CcmBluetooth8 = {
    16, 13, 8, 8, AEAD_AES_128_CCM_BLUETOOTH_8_ID, 0, aead_aes_ccm_bluetooth_8_init, nullptr,
    aead_aes_ccm_cleanup, nullptr, aead_aes_ccm_seal_scatter, aead_aes_ccm_open_gather, nullptr,
    nullptr, nullptr, nullptr, aead_ctx_copy_state_trivial};
constexpr EVP_AEAD kAes128CcmMatter = {
    16, 13, 16, 16, AEAD_AES_128_CCM_MATTER_ID, 0, aead_aes_ccm_matter_init, nullptr,
    aead_aes_ccm_cleanup, nullptr, aead_aes_ccm_seal_scatter, aead_aes_ccm_open_gather, nullptr,
    nullptr, nullptr, nullptr, aead_ctx_copy_state_trivial};

}  // namespace

extern "C" {
// Returns a pointer to constant static data, which callers neither free nor change.
const EVP_AEAD *EVP_aead_aes_128_ccm_bluetooth(void) { return &kAes128CcmBluetooth; }
const EVP_AEAD *EVP_aead_aes_128_ccm_bluetooth_8(void) { return &kAes128CcmBluetooth8; }
const EVP_AEAD *EVP_aead_aes_128_ccm_matter(void) { return &kAes128CcmMatter; }
}
