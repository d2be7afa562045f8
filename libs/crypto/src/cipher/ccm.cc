// CCM over AES: the engine and the AES-CCM cipher descriptors of the
// streaming cipher interface (length, then additional data, then the whole
// message in one call).
#include <limits.h>
#include <stddef.h>

#include <quzlc/cipher.h>
#include <quzlc/mem.h>

#include "cipher/ccm_internal.h"
#include "core/internal.h"

using namespace quzlc;

extern "C" {

// Builds B0, encrypts it into state->cmac and runs the additional data through the CBC-MAC. It
// must come first for each message: ccm128_compute_mac goes on from this cmac, and both it and
// ccm128_encrypt reuse the nonce block, rewriting just its counter bytes. After a return of 0 the
// state may be half built and is not to be used.
int ccm128_init_state(const CCM128_CTX *ctx, CCM128_STATE *state, const AES_KEY *key,
                      const uint8_t *nonce, size_t nonce_len, const uint8_t *aad, size_t aad_len,
                      size_t msg_len) {
  const uint32_t M = ctx->M, L = ctx->L;
  // The length field is 2 to 8 bytes (every context is made so); said here,
  // the compiler sees that B0's length bytes stay inside the block.
  if (L < 2 || L > 8 || nonce_len != 15 - L) return 0;
  // With L = 2 the longest message is 65535 bytes: 65536 >> 16 is 1 and is refused. L = 8 is left
  // out because shifting 64 bits by 64 is undefined.
  if (L < 8 && (uint64_t)msg_len >> (8 * L) != 0) return 0;

  // B0: flags, nonce, message length (big-endian, L bytes).
  memset(state->nonce, 0, sizeof(state->nonce));
  // With additional data, M = 16 and L = 2 this is 64 | (7 << 3) | 1 = 0x79.
  state->nonce[0] = (uint8_t)((aad_len > 0 ? 64 : 0) | (((M - 2) / 2) << 3) | (L - 1));
  memcpy(state->nonce + 1, nonce, nonce_len);
  for (uint32_t i = 0; i < L; i++) {
    state->nonce[15 - i] = (uint8_t)((uint64_t)msg_len >> (8 * i));
  }
  ctx->block(state->nonce, state->cmac, key);
  uint64_t blocks = 1;

  if (aad_len > 0) {
    // Length prefix, then the data, XORed into the MAC block by block.
    uint8_t prefix[10];
    size_t prefix_len;
    // Lengths from 0xff00 up take a longer form, so a first byte of 0xff can't be mistaken for a
    // two-byte length. 20 bytes of data get the prefix 00 14.
    if (aad_len < 0xff00) {
      prefix[0] = (uint8_t)(aad_len >> 8);
      prefix[1] = (uint8_t)aad_len;
      prefix_len = 2;
    } else if ((uint64_t)aad_len <= 0xffffffffu) {
      prefix[0] = 0xff;
      prefix[1] = 0xfe;
      store_be32(prefix + 2, (uint32_t)aad_len);
      prefix_len = 6;
    } else {
      prefix[0] = 0xff;
      prefix[1] = 0xff;
      store_be64(prefix + 2, (uint64_t)aad_len);
      prefix_len = 10;
    }
    size_t i = 0;
    // The prefix has at most 10 bytes, so i stays below 16 and the data continues in the same
    // block.
    for (size_t j = 0; j < prefix_len; j++) state->cmac[i++] ^= prefix[j];
    for (size_t j = 0; j < aad_len; j++) {
      state->cmac[i++] ^= aad[j];
      if (i == 16) {
        ctx->block(state->cmac, state->cmac, key);
        blocks++;
        i = 0;
      }
    }
    // Leaving the rest of cmac as it is amounts to zero padding. With 20 data bytes, the prefix
    // and 14 of them fill one block, the other 6 end here, and blocks is 3 counting B0.
    if (i > 0) {
      ctx->block(state->cmac, state->cmac, key);
      blocks++;
    }
  }

  // At most 2^61 block encryptions under one key per message.
  const uint64_t m = (uint64_t)msg_len;
  // Keeps m + 15 from wrapping.
  if (m >= UINT64_MAX - 15) return 0;
  // Each message block costs one encryption for the MAC and one for the counter, and the tag costs
  // one more. For m = 20: 35 >> 3 = 4, and 4 | 1 = 5, which is two, two and one.
  const uint64_t more = ((m + 15) >> 3) | 1;
  if (more > (uint64_t{1} << 61) - blocks) return 0;

  // The counter blocks A_i keep only L - 1 of the flags.
  state->nonce[0] &= 7;
  return 1;
}

// The input must be the plaintext, in one call, since the call uses up the cmac that
// ccm128_init_state left. It resets the counter bytes itself, so it may run before or after
// ccm128_encrypt.
int ccm128_compute_mac(const CCM128_CTX *ctx, CCM128_STATE *state, const AES_KEY *key,
                       uint8_t *out_tag, size_t tag_len, const uint8_t *in, size_t len) {
  if (tag_len != ctx->M) return 0;
  while (len >= 16) {
    xor16(state->cmac, state->cmac, in);
    ctx->block(state->cmac, state->cmac, key);
    in += 16;
    len -= 16;
  }
  if (len > 0) {
    for (size_t i = 0; i < len; i++) state->cmac[i] ^= in[i];
    ctx->block(state->cmac, state->cmac, key);
  }
  // A_0: the counter field all zero.
  for (uint32_t i = 0; i < ctx->L; i++) state->nonce[15 - i] = 0;
  alignas(16) uint8_t s0[16];
  ctx->block(state->nonce, s0, key);
  xor16(s0, s0, state->cmac);
  memcpy(out_tag, s0, tag_len);
  // s0 held the key stream block and then all 16 tag bytes, of which a smaller M gives out just
  // the first ones.
  ZIDUVUD_cleanse(s0, sizeof(s0));
  return 1;
}

// A_0 is kept for the tag, so the data starts at counter 1. As long as len is the length given to
// ccm128_init_state, the counter fits its L bytes: with L = 2, 65535 bytes need counters 1 to
// 4096.
void ccm128_encrypt(const CCM128_CTX *ctx, CCM128_STATE *state, const AES_KEY *key, uint8_t *out,
                    const uint8_t *in, size_t len) {
  // A_1.
  for (uint32_t i = 0; i < ctx->L; i++) state->nonce[15 - i] = 0;
  state->nonce[15] = 1;
  alignas(16) uint8_t ecount[16] = {};
  unsigned num = 0;
  if (ctx->ctr != nullptr) {
    CRYPTO_ctr128_encrypt_ctr32(in, out, len, key, state->nonce, ecount, &num, ctx->ctr);
  } else {
    CRYPTO_ctr128_encrypt(in, out, len, key, state->nonce, ecount, &num, ctx->block);
  }
  ZIDUVUD_cleanse(ecount, sizeof(ecount));
}

}  // extern "C"

// ---- Cipher descriptors --------------------------------------------------------

namespace {

// L and M are the settings made through ctrl; params holds the copy the engine works with, taken
// over in cipher_aes_ccm_init. The flags record which steps are done for the current message;
// key_set alone outlasts it.
struct CipherAesCcmCtx {
  AES_KEY ks;
  CCM128_CTX params;
  CCM128_STATE state;
  uint8_t key_set, iv_set, tag_set, len_set, ccm_started;
  int L, M;
  uint64_t message_len;
  uint8_t tag[16];
  // Room for the longest nonce, 15 - L bytes with L = 2.
  uint8_t nonce[13];
};

constexpr unsigned kCcmPadding = 8;

// The record sits at the first 16-byte aligned address of the 8-byte aligned
// cipher data.
CipherAesCcmCtx *ccm_record(const EVP_CIPHER_CTX *ctx) {
  QUZLC_CHECK(ctx->cipher->ctx_size == sizeof(CipherAesCcmCtx) + kCcmPadding);
  char *ptr = static_cast<char *>(ctx->cipher_state);
  QUZLC_CHECK((uintptr_t)ptr % 8 == 0);
  // An address ending in hex 8 moves up by 8 and one ending in 0 stays; kCcmPadding provides the
  // room for the move.
  ptr += (uintptr_t)ptr & 8;
  return reinterpret_cast<CipherAesCcmCtx *>(ptr);
}

bool valid_params(int M, int L) { return M >= 4 && M <= 16 && M % 2 == 0 && L >= 2 && L <= 8; }

void clear_message_flags(CipherAesCcmCtx *c) {
  c->iv_set = 0;
  c->tag_set = 0;
  c->len_set = 0;
  c->ccm_started = 0;
}

}  // namespace

extern "C" {

// Key and nonce may come in separate calls. Both branches copy L and M into params, so sizes
// changed between the two still take effect; sizes changed after the nonce don't reach params, and
// the engine then refuses the mismatch. The nonce is read as 15 - L bytes.
int cipher_aes_ccm_init(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int) {
  CipherAesCcmCtx *c = ccm_record(ctx);
  if (key == nullptr && iv == nullptr) return 1;
  if (key != nullptr) {
    block128_f block;
    c->params.ctr = aes_ctr_set_key(&c->ks, nullptr, &block, key, ctx->key_length);
    c->params.block = block;
    if (!valid_params(c->M, c->L)) return 0;
    c->params.M = (uint32_t)c->M;
    c->params.L = (uint32_t)c->L;
    c->key_set = 1;
  }
  if (iv != nullptr) {
    if (!valid_params(c->M, c->L)) return 0;
    c->params.M = (uint32_t)c->M;
    c->params.L = (uint32_t)c->L;
    memcpy(c->nonce, iv, (size_t)(15 - c->L));
    c->iv_set = 1;
  }
  return 1;
}

// The arguments select the step: no out and no in sets the message length, no out takes additional
// data, and both pointers process the message. Key, nonce and length must be set before the
// message, and for decryption the expected tag too. Failure is -1, because 0 is a valid byte
// count.
int cipher_aes_ccm_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  CipherAesCcmCtx *c = ccm_record(ctx);
  if (in == nullptr && out != nullptr) return 0;  // final: everything is done
  if (!c->iv_set || !c->key_set || len > INT_MAX) return -1;
  if (out == nullptr && in == nullptr) {
    c->message_len = len;
    c->len_set = 1;
    return (int)len;
  }
  if (out == nullptr) {
    // Additional data.
    if (len > 0 && !c->len_set) return -1;
    // Each call here starts again from B0, so the additional data has to come in one piece.
    if (!ccm128_init_state(&c->params, &c->state, &c->ks, c->nonce, (size_t)(15 - c->L), in, len,
                           (size_t)c->message_len)) {
      return -1;
    }
    c->ccm_started = 1;
    return (int)len;
  }
  if (!ctx->encrypting && !c->tag_set) return -1;
  if (!c->len_set) return -1;
  // The whole message comes in this call; another length would authenticate
  // a message that B0 does not describe.
  if (len != c->message_len) return -1;
  if (!c->ccm_started) {
    if (!ccm128_init_state(&c->params, &c->state, &c->ks, c->nonce, (size_t)(15 - c->L), nullptr,
                           0, (size_t)c->message_len)) {
      return -1;
    }
    c->ccm_started = 1;
  }
  if (ctx->encrypting) {
    // The MAC is taken first: when out and in are the same buffer, encrypting would overwrite the
    // plaintext it needs.
    if (!ccm128_compute_mac(&c->params, &c->state, &c->ks, c->tag, (size_t)c->M, in, len)) {
      return -1;
    }
    ccm128_encrypt(&c->params, &c->state, &c->ks, out, in, len);
    c->tag_set = 1;
    return (int)len;
  }
  // Decryption goes the other way round, as the MAC covers the plaintext, which exists only after
  // this call.
  ccm128_encrypt(&c->params, &c->state, &c->ks, out, in, len);
  uint8_t tag[16];
  const int ok = ccm128_compute_mac(&c->params, &c->state, &c->ks, tag, (size_t)c->M, out, len) &&
                 CRYPTO_memcmp(tag, c->tag, (size_t)c->M) == 0;
  ZIDUVUD_cleanse(tag, sizeof(tag));
  if (!ok) {
    // Plaintext whose tag did not match must not stay with the caller.
    ZIDUVUD_cleanse(out, len);
    return -1;
  }
  // The next message needs a new nonce, length and tag; the key stays. When encrypting, this waits
  // until the tag has been fetched.
  clear_message_flags(c);
  return (int)len;
}

int cipher_aes_ccm_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  CipherAesCcmCtx *c = ccm_record(ctx);
  switch (type) {
    case EVP_CTRL_INIT:
      // The memory comes from malloc, so the flags must be cleared before anything reads them. The
      // defaults give a 7-byte nonce and a 14-byte tag.
      ZIDUVUD_cleanse(c, sizeof(*c));
      c->L = 8;
      c->M = 14;
      c->message_len = 0;
      return 1;
    case EVP_CTRL_COPY: {
      // The cipher layer copied the bytes; the destination's record may sit
      // at another alignment.
      auto *out = static_cast<EVP_CIPHER_CTX *>(ptr);
      memmove(ccm_record(out), c, sizeof(*c));
      return 1;
    }
    case EVP_CTRL_AEAD_SET_IVLEN:
      if (arg < 7 || arg > 13) return 0;
      // A longer nonce leaves less room for the length: 12 bytes give L = 3 and messages of up to
      // 16777215 bytes.
      c->L = 15 - arg;
      return 1;
    case EVP_CTRL_AEAD_GET_TAG:
      if (!ctx->encrypting || !c->tag_set || arg != c->M) return 0;
      memcpy(ptr, c->tag, (size_t)c->M);
      clear_message_flags(c);
      return 1;
    case EVP_CTRL_AEAD_SET_TAG:
      if (arg < 4 || arg > 16 || arg % 2 != 0) return 0;
      // When encrypting, this call may set just the tag length, with a null pointer.
      if (ctx->encrypting && ptr != nullptr) return 0;
      if (ptr != nullptr) {
        memcpy(c->tag, ptr, (size_t)arg);
        c->tag_set = 1;
      }
      c->M = arg;
      return 1;
    case EVP_CTRL_CCM_SET_L:
      if (arg < 2 || arg > 8) return 0;
      c->L = arg;
      return 1;
    case EVP_CTRL_GET_IVLEN:
      *static_cast<int *>(ptr) = 15 - c->L;
      return 1;
    default:
      return -1;
  }
}

}  // extern "C"

namespace {

// These flags make EVP_CipherInit_ex run EVP_CTRL_INIT for the defaults, leave the nonce to
// cipher_aes_ccm_init and call that even without a key; they also make a context copy go through
// EVP_CTRL_COPY.
constexpr uint32_t kCcmFlags = EVP_CIPH_CUSTOM_COPY | EVP_CIPH_FLAG_AEAD_CIPHER |
                               EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_CTRL_INIT |
                               EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CCM_MODE;
static_assert(kCcmFlags == 0x1f88, "CCM descriptor flags");

// The state size must be exactly this sum, as ccm_record checks it on every access.
constexpr EVP_CIPHER kAes128Ccm = {896, 1, 16, 13, sizeof(CipherAesCcmCtx) + kCcmPadding,
                                   kCcmFlags, cipher_aes_ccm_init, cipher_aes_ccm_cipher, nullptr,
                                   cipher_aes_ccm_ctrl};
constexpr EVP_CIPHER kAes192Ccm = {899, 1, 24, 13, sizeof(CipherAesCcmCtx) + kCcmPadding,
                                   kCcmFlags, cipher_aes_ccm_init, cipher_aes_ccm_cipher, nullptr,
                                   cipher_aes_ccm_ctrl};
constexpr EVP_CIPHER kAes256Ccm = {902, 1, 32, 13, sizeof(CipherAesCcmCtx) + kCcmPadding,
                                   kCcmFlags, cipher_aes_ccm_init, cipher_aes_ccm_cipher, nullptr,
                                   cipher_aes_ccm_ctrl};

}  // namespace

extern "C" {
const EVP_CIPHER *EVP_aes_128_ccm(void) { return &kAes128Ccm; }
const EVP_CIPHER *EVP_aes_192_ccm(void) { return &kAes192Ccm; }
const EVP_CIPHER *EVP_aes_256_ccm(void) { return &kAes256Ccm; }
}
