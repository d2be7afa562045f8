// DES and triple-DES cipher descriptors. Key setup checks neither parity nor
// weak keys; ECB processes whole blocks only (the cipher layer buffers the
// rest); CBC chains through the context's IV.
#include <quzlc/cipher.h>
#include <quzlc/des.h>

#include "cipher/internal.h"

namespace {

// Both the two-key and three-key variants fill all three schedules, so the cipher functions below
// need not know which key length was used.
struct Des3 {
  DES_key_schedule ks[3];
};

int des_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  (void)iv;
  (void)enc;
  // One schedule serves both directions, so enc is ignored here; the cipher functions pass
  // ctx->encrypting on each call instead.
  DES_set_key_ex(key, static_cast<DES_key_schedule *>(ctx->cipher_state));
  return 1;
}

int des_ecb_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  const auto *ks = static_cast<const DES_key_schedule *>(ctx->cipher_state);
  // Testing i + 8 <= len keeps the last block inside the input: a len of 20 handles offsets 0 and
  // 8 and leaves the final 4 output bytes unwritten. A len below 8 does nothing and still returns
  // 1.
  for (size_t i = 0; i + 8 <= len; i += 8) DES_ecb_encrypt_ex(in + i, out + i, ks, ctx->encrypting);
  return 1;
}

int des_cbc_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  DES_ncbc_encrypt_ex(in, out, len, static_cast<const DES_key_schedule *>(ctx->cipher_state),
                      ctx->iv, ctx->encrypting);
  return 1;
}

int des_ede3_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  (void)iv;
  (void)enc;
  auto *d = static_cast<Des3 *>(ctx->cipher_state);
  // The 24-byte key is split at offsets 0, 8 and 16, one schedule per 8 bytes.
  DES_set_key_ex(key, &d->ks[0]);
  DES_set_key_ex(key + 8, &d->ks[1]);
  DES_set_key_ex(key + 16, &d->ks[2]);
  return 1;
}

int des_ede_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  (void)iv;
  (void)enc;
  auto *d = static_cast<Des3 *>(ctx->cipher_state);
  DES_set_key_ex(key, &d->ks[0]);
  DES_set_key_ex(key + 8, &d->ks[1]);
  // The first key half is used again as the third key, because a 16-byte key has nothing at key +
  // 16. The result has the same layout as des_ede3_init_key leaves.
  DES_set_key_ex(key, &d->ks[2]);
  return 1;
}

int des_ede_ecb_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  const auto *d = static_cast<const Des3 *>(ctx->cipher_state);
  // The schedules go in the same order for both directions; only ctx->encrypting tells them apart.
  for (size_t i = 0; i + 8 <= len; i += 8)
    DES_ecb3_encrypt_ex(in + i, out + i, &d->ks[0], &d->ks[1], &d->ks[2], ctx->encrypting);
  return 1;
}

int des_ede_cbc_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  const auto *d = static_cast<const Des3 *>(ctx->cipher_state);
  DES_ede3_cbc_encrypt_ex(in, out, len, &d->ks[0], &d->ks[1], &d->ks[2], ctx->iv,
                          ctx->encrypting);
  return 1;
}

// Three 128-byte schedules must pack into 384 bytes with no padding.
static_assert(sizeof(DES_key_schedule) == 128 && sizeof(Des3) == 384, "DES state sizes");

const EVP_CIPHER kDesEcb = {29, 8, 8, 0, sizeof(DES_key_schedule), EVP_CIPH_ECB_MODE,
                            des_init_key, des_ecb_cipher, nullptr, nullptr};
const EVP_CIPHER kDesCbc = {31, 8, 8, 8, sizeof(DES_key_schedule), EVP_CIPH_CBC_MODE,
                            des_init_key, des_cbc_cipher, nullptr, nullptr};
// The key length of 16 must stay paired with des_ede_init_key, since des_ede3_init_key reads 24
// bytes.
const EVP_CIPHER kDesEde = {32, 8, 16, 0, sizeof(Des3), EVP_CIPH_ECB_MODE,
                            des_ede_init_key, des_ede_ecb_cipher, nullptr, nullptr};
const EVP_CIPHER kDesEde3 = {33, 8, 24, 0, sizeof(Des3), EVP_CIPH_ECB_MODE,
                             des_ede3_init_key, des_ede_ecb_cipher, nullptr, nullptr};
const EVP_CIPHER kDesEdeCbc = {43, 8, 16, 8, sizeof(Des3), EVP_CIPH_CBC_MODE,
                               des_ede_init_key, des_ede_cbc_cipher, nullptr, nullptr};
const EVP_CIPHER kDesEde3Cbc = {44, 8, 24, 8, sizeof(Des3), EVP_CIPH_CBC_MODE,
                                des_ede3_init_key, des_ede_cbc_cipher, nullptr, nullptr};

}  // namespace

extern "C" {
// The getters return pointers to constants with static lifetime, so callers must not free them.
const EVP_CIPHER *EVP_des_ecb(void) { return &kDesEcb; }
const EVP_CIPHER *EVP_des_cbc(void) { return &kDesCbc; }
const EVP_CIPHER *EVP_des_ede(void) { return &kDesEde; }
const EVP_CIPHER *EVP_des_ede3(void) { return &kDesEde3; }
const EVP_CIPHER *EVP_des_ede_cbc(void) { return &kDesEdeCbc; }
const EVP_CIPHER *EVP_des_ede3_cbc(void) { return &kDesEde3Cbc; }
// Returns the same descriptor as EVP_des_ede3, so the two pointers compare equal.
const EVP_CIPHER *EVP_des_ede3_ecb(void) { return &kDesEde3; }
}  // extern "C"
