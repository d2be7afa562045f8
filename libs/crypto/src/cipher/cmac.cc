// CMAC (SP 800-38B) over a CBC-mode cipher context: the chaining value of the
// context carries the running CBC-MAC; the last block of the data fed so far
// is always held back for the final step.
#include <quzlc/cmac.h>

#include "cipher/internal.h"

// Computes a MAC by encrypting the message in CBC mode from a zero IV and discarding every output
// block but the last. CMAC_Init derives two subkeys from an encrypted zero block, CMAC_Update
// chains full blocks through the cipher context while buffering the newest bytes, and CMAC_Final
// masks the buffered block with one subkey and encrypts it into the tag. Init has to come first,
// and CMAC_Reset starts another message under the same key. AES_CMAC runs the whole sequence on a
// stack context.
struct cmac_ctx_st {
  EVP_CIPHER_CTX cipher_ctx;
  uint8_t k1[16];
  uint8_t k2[16];
  uint8_t block[16];
  // Valid bytes in block: 0 until data arrives, then 1 up to the cipher's block size.
  unsigned block_used;
};

namespace {

// Doubling in GF(2^b): shift left by one bit, reduce with 0x87 (b = 128) or
// 0x1B (b = 64) when the top bit falls out; without a branch on the key.
void binary_field_mul_x(uint8_t out[16], const uint8_t in[16], unsigned block_size) {
  // 0xff when the top input bit is set, else 0. With 16-byte blocks, an input of 0x80 followed by
  // zeros gives fifteen zero bytes and a final 0x87.
  const uint8_t msb_mask = (uint8_t)(0u - (in[0] >> 7));
  for (unsigned i = 0; i + 1 < block_size; i++) out[i] = (uint8_t)(in[i] << 1 | in[i + 1] >> 7);
  const uint8_t poly = block_size == 16 ? 0x87 : 0x1b;
  out[block_size - 1] = (uint8_t)((in[block_size - 1] << 1) ^ (poly & msb_mask));
}

void cmac_cleanup(CMAC_CTX *ctx) {
  EVP_CIPHER_CTX_cleanup(&ctx->cipher_ctx);
  ZIDUVUD_cleanse(ctx->k1, sizeof(ctx->k1));
  ZIDUVUD_cleanse(ctx->k2, sizeof(ctx->k2));
  ZIDUVUD_cleanse(ctx->block, sizeof(ctx->block));
}

}  // namespace

extern "C" {

CMAC_CTX *CMAC_CTX_new(void) {
  auto *ctx = static_cast<CMAC_CTX *>(ZIDUVUD_zalloc(sizeof(CMAC_CTX)));
  if (ctx != nullptr) EVP_CIPHER_CTX_init(&ctx->cipher_ctx);
  return ctx;
}

void CMAC_CTX_free(CMAC_CTX *ctx) {
  if (ctx == nullptr) return;
  cmac_cleanup(ctx);
  ZIDUVUD_free(ctx);
}

int CMAC_CTX_copy(CMAC_CTX *out, const CMAC_CTX *in) {
  if (!EVP_CIPHER_CTX_copy(&out->cipher_ctx, &in->cipher_ctx)) return 0;
  memcpy(out->k1, in->k1, 16);
  memcpy(out->k2, in->k2, 16);
  memcpy(out->block, in->block, 16);
  out->block_used = in->block_used;
  return 1;
}

EVP_CIPHER_CTX *CMAC_CTX_get0_cipher_ctx(CMAC_CTX *ctx) { return &ctx->cipher_ctx; }

int CMAC_Init(CMAC_CTX *ctx, const void *key, size_t key_len, const EVP_CIPHER *cipher,
              ENGINE *engine) {
  (void)engine;
  if (cipher == nullptr) return 0;
  const unsigned b = EVP_CIPHER_block_size(cipher);
  if ((b != 16 && b != 8) || EVP_CIPHER_key_length(cipher) != key_len) return 0;
  static const uint8_t kZero[16] = {};
  if (!EVP_EncryptInit_ex(&ctx->cipher_ctx, cipher, nullptr, static_cast<const uint8_t *>(key),
                          kZero))
    return 0;
  uint8_t l[16];
  // One encrypted zero block is the source of both subkeys. That call also moves the chaining
  // value on, so the second init puts the zero IV back, and its null cipher and key keep the
  // schedule.
  if (!EVP_Cipher(&ctx->cipher_ctx, l, kZero, b) ||
      !EVP_EncryptInit_ex(&ctx->cipher_ctx, nullptr, nullptr, nullptr, kZero)) {
    ZIDUVUD_cleanse(l, sizeof(l));
    return 0;
  }
  binary_field_mul_x(ctx->k1, l, b);
  binary_field_mul_x(ctx->k2, ctx->k1, b);
  ZIDUVUD_cleanse(l, sizeof(l));
  ctx->block_used = 0;
  return 1;
}

int CMAC_Reset(CMAC_CTX *ctx) {
  static const uint8_t kZero[16] = {};
  ctx->block_used = 0;
  return EVP_EncryptInit_ex(&ctx->cipher_ctx, nullptr, nullptr, nullptr, kZero);
}

int CMAC_Update(CMAC_CTX *ctx, const uint8_t *in, size_t in_len) {
  if (ctx->cipher_ctx.cipher == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Nothing to absorb (the input may then be null).
  if (in_len == 0) return 1;
  const size_t b = EVP_CIPHER_CTX_block_size(&ctx->cipher_ctx);
  QUZLC_CHECK(b <= 16);
  uint8_t scratch[16];
  if (ctx->block_used > 0) {
    size_t todo = b - ctx->block_used;
    if (in_len < todo) todo = in_len;
    memcpy(ctx->block + ctx->block_used, in, todo);
    in += todo;
    in_len -= todo;
    ctx->block_used += (unsigned)todo;
    // The block stays when the data ran out: it may be the last one.
    if (in_len == 0) return 1;
    QUZLC_CHECK(ctx->block_used == b);
    if (!EVP_Cipher(&ctx->cipher_ctx, scratch, ctx->block, b)) return 0;
  }
  // Strictly greater, so a message ending on a block boundary still leaves a full block behind:
  // with b = 16 and 32 bytes fed to an empty context, 16 are chained and 16 stay buffered.
  while (in_len > b) {
    if (!EVP_Cipher(&ctx->cipher_ctx, scratch, in, b)) return 0;
    in += b;
    in_len -= b;
  }
  memcpy(ctx->block, in, in_len);
  ctx->block_used = (unsigned)in_len;
  return 1;
}

int CMAC_Final(CMAC_CTX *ctx, uint8_t *out, size_t *out_len) {
  if (ctx->cipher_ctx.cipher == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const size_t b = EVP_CIPHER_CTX_block_size(&ctx->cipher_ctx);
  QUZLC_CHECK(b <= 16);
  *out_len = b;
  if (out == nullptr) return 1;
  const uint8_t *mask = ctx->k1;
  // A short or empty last block is filled with 0x80 and zeros and takes k2, while a full one takes
  // k1. The different masks keep a padded message apart from a full block that happens to hold the
  // same bytes.
  if (ctx->block_used != b) {
    ctx->block[ctx->block_used] = 0x80;
    memset(ctx->block + ctx->block_used + 1, 0, b - (ctx->block_used + 1));
    mask = ctx->k2;
  }
  for (size_t i = 0; i < b; i++) out[i] = ctx->block[i] ^ mask[i];
  // This folds in the chained blocks and advances the context, so a further message needs
  // CMAC_Reset first.
  return EVP_Cipher(&ctx->cipher_ctx, out, out, b);
}

int AES_CMAC(uint8_t out[16], const uint8_t *key, size_t key_len, const uint8_t *in,
             size_t in_len) {
  const EVP_CIPHER *cipher;
  switch (key_len) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: return 0;
  }
  CMAC_CTX ctx;
  memset(&ctx, 0, sizeof(ctx));
  EVP_CIPHER_CTX_init(&ctx.cipher_ctx);
  size_t len;
  const int ok = CMAC_Init(&ctx, key, key_len, cipher, nullptr) && CMAC_Update(&ctx, in, in_len) &&
                 CMAC_Final(&ctx, out, &len);
  cmac_cleanup(&ctx);
  return ok;
}

}  // extern "C"
