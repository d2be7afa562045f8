// ChaCha20-Poly1305 for the streaming cipher interface: additional data with
// a null output, then the text in any number of pieces, then the final call
// that produces (encrypting) or checks (decrypting) the tag.
#include <limits.h>
#include <stddef.h>

#include <quzlc/cipher.h>

#include "aead/chacha_internal.h"
#include "aead/internal.h"
#include "core/internal.h"

using namespace quzlc;

namespace {

// Keeps one message's cipher and Poly1305 state between calls, so that text can arrive in pieces
// of uneven length. Init stores key and nonce, and the first do_cipher call derives the Poly1305
// key from block 0 and sets the counter to 1. Later calls are told apart by null pointers: no
// output means additional data, no input means finish. Text passes through
// cipher_chacha20_do_cipher, which saves a partly used keystream block. The ctrl function clears a
// new context, repairs a copied one, and moves tags in and out.
struct ChaChaPolyCipherCtx {
  uint8_t key[32];
  uint32_t counter;
  uint8_t nonce[12];
  uint8_t buf[64];     // keystream block at `counter` when used is 1..63
  uint32_t used;       // bytes of buf already consumed
  uint8_t ks_nonce[12];
  uint8_t tag_len;
  uint8_t tag[16];
  uint64_t aad_len;
  uint64_t text_len;
  int mac_started;
  int aad_pending;
  poly1305_state poly;
};
static_assert(sizeof(ChaChaPolyCipherCtx) == 688, "cipher context size");

// Bytes of the Poly1305 working record at the 64-byte aligned position of
// the opaque area (at most this many fit whatever the area's alignment).
constexpr size_t kPolyRecord = sizeof(poly1305_state) - 63;

// Rounds the address up to a multiple of 64: 0x1010 gives 0x1040, and 0x1040 stays as it is.
uint8_t *poly_record(poly1305_state *st) {
  const uintptr_t p = (uintptr_t)&(*st)[0];
  return reinterpret_cast<uint8_t *>((p + 63) & ~(uintptr_t)63);
}

ChaChaPolyCipherCtx *cp_ctx(const EVP_CIPHER_CTX *ctx) {
  return static_cast<ChaChaPolyCipherCtx *>(ctx->cipher_state);
}

void poly_pad(ChaChaPolyCipherCtx *c, uint64_t len) {
  static const uint8_t zeros[16] = {};
  if (len % 16 != 0) CRYPTO_poly1305_update(&c->poly, zeros, 16 - (size_t)(len % 16));
}

}  // namespace

extern "C" {

// XORs the keystream, continuing exactly where the previous piece stopped.
void cipher_chacha20_do_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in,
                               size_t len) {
  ChaChaPolyCipherCtx *c = cp_ctx(ctx);
  if (c->used > 0) {
    while (c->used < 64 && len > 0) {
      *out++ = *in++ ^ c->buf[c->used++];
      len--;
    }
    // The counter moves on only once the saved block is used up; until then it still names the
    // block in buf.
    if (c->used == 64) {
      c->used = 0;
      c->counter++;
    }
  }
  while (len >= 64) {
    size_t blocks = len / 64;
    // Caps one call at 2^28 blocks, or 2^34 bytes; the loop handles the rest.
    if (blocks > (size_t{1} << 28)) blocks = size_t{1} << 28;
    CRYPTO_chacha_20(out, in, blocks * 64, c->key, c->ks_nonce, c->counter);
    c->counter += (uint32_t)blocks;  // wraps with the nonce fixed
    out += blocks * 64;
    in += blocks * 64;
    len -= blocks * 64;
  }
  // A tail needs a whole saved block. After 100 bytes from a block boundary, one full block is
  // done, used is 36 and the next call resumes at buf[36].
  if (len > 0) {
    memset(c->buf, 0, sizeof(c->buf));
    CRYPTO_chacha_20(c->buf, c->buf, sizeof(c->buf), c->key, c->ks_nonce, c->counter);
    for (size_t i = 0; i < len; i++) out[i] = in[i] ^ c->buf[i];
    c->used = (uint32_t)len;
  }
}

// A null key or iv keeps the stored one, so the two may be set in separate calls. Clearing
// mac_started makes the next do_cipher call set up Poly1305 afresh.
int cipher_chacha20_poly1305_init(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv,
                                  int) {
  ChaChaPolyCipherCtx *c = cp_ctx(ctx);
  c->aad_len = 0;
  c->text_len = 0;
  c->mac_started = 0;
  c->aad_pending = 0;
  if (key != nullptr) memcpy(c->key, key, 32);
  if (iv != nullptr) {
    c->counter = 0;
    memcpy(c->nonce, iv, 12);
    memcpy(c->ks_nonce, iv, 12);
  }
  c->used = 0;
  return 1;
}

int cipher_chacha20_poly1305_do_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in,
                                       size_t len) {
  ChaChaPolyCipherCtx *c = cp_ctx(ctx);
  // Setup waits until data arrives, when key and nonce are both expected to be in place. Text
  // starts at counter 1 because block 0 supplied the Poly1305 key.
  if (!c->mac_started) {
    uint8_t poly_key[32] = {};
    CRYPTO_chacha_20(poly_key, poly_key, sizeof(poly_key), c->key, c->ks_nonce, 0);
    CRYPTO_poly1305_init(&c->poly, poly_key);
    ZIDUVUD_cleanse(poly_key, sizeof(poly_key));
    c->counter = 1;
    c->used = 0;
    c->aad_len = 0;
    c->text_len = 0;
    c->mac_started = 1;
  }
  // Finishing closes the additional data if no text did so, then pads the text and appends both
  // lengths. It returns len, or -1 if the tag check fails.
  if (in == nullptr) {
    if (c->aad_pending) {
      poly_pad(c, c->aad_len);
      c->aad_pending = 0;
    }
    poly_pad(c, c->text_len);
    uint8_t lengths[16];
    memcpy(lengths, &c->aad_len, 8);
    memcpy(lengths + 8, &c->text_len, 8);
    CRYPTO_poly1305_update(&c->poly, lengths, sizeof(lengths));
    uint8_t tag[16];
    CRYPTO_poly1305_finish(&c->poly, tag);
    c->mac_started = 0;
    int result = (int)len;
    if (ctx->encrypting) {
      memcpy(c->tag, tag, sizeof(tag));
    } else if (c->tag_len == 0 || aead_tag_mismatch(tag, c->tag, c->tag_len)) {
      result = -1;
    }
    ZIDUVUD_cleanse(tag, sizeof(tag));
    return result;
  }
  // The return value is an int, so a longer piece could not be reported.
  if (len > INT_MAX) return -1;
  if (out == nullptr) {
    CRYPTO_poly1305_update(&c->poly, in, len);
    c->aad_len += len;
    c->aad_pending = 1;
    return (int)len;
  }
  // Pieces of additional data are joined without padding, and the first text piece closes them
  // once: 13 bytes in total get 3 zeros.
  if (c->aad_pending) {
    poly_pad(c, c->aad_len);
    c->aad_pending = 0;
  }
  // Poly1305 must see ciphertext: the output when encrypting, and the input when decrypting,
  // before an in-place call overwrites it.
  if (ctx->encrypting) {
    cipher_chacha20_do_cipher(ctx, out, in, len);
    CRYPTO_poly1305_update(&c->poly, out, len);
  } else {
    CRYPTO_poly1305_update(&c->poly, in, len);
    cipher_chacha20_do_cipher(ctx, out, in, len);
  }
  c->text_len += len;
  return (int)len;
}

void cipher_chacha20_poly1305_cleanup(EVP_CIPHER_CTX *ctx) {
  if (ctx->cipher_state != nullptr) ZIDUVUD_cleanse(ctx->cipher_state, sizeof(ChaChaPolyCipherCtx));
}

int cipher_chacha20_poly1305_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  ChaChaPolyCipherCtx *c = cp_ctx(ctx);
  switch (type) {
    case EVP_CTRL_INIT:
      if (c == nullptr) {
        ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INITIALIZATION_ERROR);
        return 0;
      }
      // Fresh cipher data is not zeroed by the layer: clear all of it.
      memset(c, 0, sizeof(*c));
      return 1;
    case EVP_CTRL_COPY: {
      // The layer copied the bytes; the Poly1305 record sits at the 64-byte
      // aligned position of each area, which may differ.
      if (c->mac_started) {
        auto *dst = cp_ctx(static_cast<EVP_CIPHER_CTX *>(ptr));
        // If the source record starts 16 bytes into its area and the destination's belongs at 48,
        // the copied bytes are in the wrong place. Taking the record from the source again puts it
        // where the destination will look.
        memmove(poly_record(&dst->poly), poly_record(&c->poly), kPolyRecord);
      }
      return 1;
    }
    case EVP_CTRL_AEAD_SET_IVLEN:
      return arg == 12 ? 1 : 0;
    case EVP_CTRL_AEAD_GET_TAG:
      if (arg < 1 || arg > 16 || !ctx->encrypting) return 0;
      memcpy(ptr, c->tag, (size_t)arg);
      return 1;
    case EVP_CTRL_AEAD_SET_TAG:
      if (arg < 1 || arg > 16 || ctx->encrypting) return 0;
      // A null pointer sets only the expected length and leaves the stored tag bytes alone.
      if (ptr != nullptr) memcpy(c->tag, ptr, (size_t)arg);
      c->tag_len = (uint8_t)arg;
      return 1;
    default:
      return -1;
  }
}

}  // extern "C"

namespace {

constexpr uint32_t kFlags = EVP_CIPH_STREAM_CIPHER | EVP_CIPH_ALWAYS_CALL_INIT |
                            EVP_CIPH_CUSTOM_IV | EVP_CIPH_CTRL_INIT |
                            EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_FLAG_AEAD_CIPHER |
                            EVP_CIPH_CUSTOM_COPY;
static_assert(kFlags == 0x1f80, "descriptor flags");

constexpr EVP_CIPHER kChaCha20Poly1305Cipher = {
    950, 1, 32, 12, sizeof(ChaChaPolyCipherCtx), kFlags, cipher_chacha20_poly1305_init,
    cipher_chacha20_poly1305_do_cipher, cipher_chacha20_poly1305_cleanup,
    cipher_chacha20_poly1305_ctrl};

}  // namespace

extern "C" const EVP_CIPHER *EVP_chacha20_poly1305(void) { return &kChaCha20Poly1305Cipher; }
