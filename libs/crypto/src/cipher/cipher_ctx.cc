// The generic cipher layer: contexts over descriptors, block buffering,
// PKCS#7 padding (removed in constant time) and the unusable-after-failure
// rule.
#include <limits.h>

#include <quzlc/cipher.h>
#include <quzlc/obj.h>

#include "cipher/cipher_internal.h"
#include "core/constant_time.h"

#define PUT_NULL() ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER)

namespace quzlc::cipher {

// Returns 0xff for valid padding and 0 otherwise, with *out_pad then 0. For a 16-byte block ending
// in 4, first_pad is 12 and bytes 12 to 15 must all be 4. A last byte of 16 makes the whole block
// padding; 0 or 17 is refused.
uint8_t pkcs7_padding_ok(const uint8_t *block, unsigned block_size, unsigned *out_pad) {
  const unsigned n = block[block_size - 1];
  crypto_word_t good = ~constant_time_is_zero_w(n) & ~constant_time_lt_w(block_size, n);
  // Every byte of the last n must equal n; all bytes are read whatever n is.
  // For n > block_size the subtraction wraps and no byte is in the pad; good
  // is already false then. The barriers keep the compiler from folding the
  // secret threshold into the loop counter.
  const crypto_word_t first_pad = value_barrier((crypto_word_t)block_size - n);
  for (unsigned i = 0; i < block_size; i++) {
    const crypto_word_t in_pad = constant_time_ge_w(value_barrier((crypto_word_t)i), first_pad);
    good &= ~in_pad | constant_time_eq_w(block[i], n);
  }
  *out_pad = (unsigned)constant_time_select_w(good, n, 0);
  return (uint8_t)good;
}

}  // namespace quzlc::cipher

namespace {

// Overwrites the pointers as well, so a cipher state must be released before this. The context
// stays unusable until an init succeeds.
void clear_ctx(EVP_CIPHER_CTX *ctx) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->unusable = 1;
}

// The descriptor's cleanup runs first because it may still need the state that is freed next. A
// context without a cipher skips it.
void release_state(EVP_CIPHER_CTX *ctx) {
  if (ctx->cipher != nullptr && ctx->cipher->cleanup != nullptr) ctx->cipher->cleanup(ctx);
  ZIDUVUD_free(ctx->cipher_state);  // wipes the block
  ctx->cipher_state = nullptr;
}

// The mask works as a remainder only for powers of two, hence the check: 37 & 15 = 5. A block size
// of 1 gives 0, so stream ciphers don't buffer.
unsigned block_remainder(const EVP_CIPHER_CTX *ctx, unsigned n) {
  QUZLC_CHECK(ctx->cipher->block_size != 0);
  QUZLC_CHECK((ctx->cipher->block_size & (ctx->cipher->block_size - 1)) == 0);
  return n & (ctx->cipher->block_size - 1);
}

// What the calls after the first update ask of the context: there is one, an
// earlier failure has not left it unusable, and it has a cipher. Records the
// error when not.
bool ready_ctx(const EVP_CIPHER_CTX *ctx) {
  if (ctx == nullptr) {
    PUT_NULL();
    return false;
  }
  if (ctx->unusable) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return false;
  }
  if (ctx->cipher == nullptr) {
    PUT_NULL();
    return false;
  }
  return true;
}

// The last output of a cipher that does its own buffering: a negative
// answer is a failure.
int custom_final(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len) {
  const int r = ctx->cipher->cipher(ctx, out, nullptr, 0);
  if (r < 0) return 0;
  *out_len = r;
  return 1;
}

}  // namespace

extern "C" {

EVP_CIPHER_CTX *EVP_CIPHER_CTX_new(void) {
  auto *ctx = static_cast<EVP_CIPHER_CTX *>(ZIDUVUD_zalloc(sizeof(EVP_CIPHER_CTX)));
  // Zeroed memory alone would pass as usable; the mark makes an update before init fail.
  if (ctx != nullptr) ctx->unusable = 1;
  return ctx;
}

// Reads nothing of the old contents, so it suits raw memory. A context that holds a cipher state
// needs EVP_CIPHER_CTX_cleanup instead, since the pointer is lost here.
void EVP_CIPHER_CTX_init(EVP_CIPHER_CTX *ctx) { clear_ctx(ctx); }

// Leaves the context as good as new, ready for another init; the EVP_CIPHER_CTX object itself is
// not freed, which is left to EVP_CIPHER_CTX_free.
int EVP_CIPHER_CTX_cleanup(EVP_CIPHER_CTX *ctx) {
  if (ctx == nullptr) {
    PUT_NULL();
    return 0;
  }
  release_state(ctx);
  clear_ctx(ctx);
  return 1;
}

int EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX *ctx) { return EVP_CIPHER_CTX_cleanup(ctx); }

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx) {
  if (ctx == nullptr) return;
  EVP_CIPHER_CTX_cleanup(ctx);
  ZIDUVUD_free(ctx);
}

// The source is checked before out is touched, so a refused source leaves out as it was. After
// that, out loses its old contents even if the copy fails.
int EVP_CIPHER_CTX_copy(EVP_CIPHER_CTX *out, const EVP_CIPHER_CTX *in) {
  if (in == nullptr || in->cipher == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INPUT_NOT_INITIALIZED);
    return 0;
  }
  if (in->unusable) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (out == nullptr) {
    PUT_NULL();
    return 0;
  }
  EVP_CIPHER_CTX_cleanup(out);
  memcpy(out, in, sizeof(*out));
  if (in->cipher_state != nullptr && in->cipher->ctx_size != 0) {
    // The memcpy made both contexts point to one state. Out needs its own block, or cleaning up
    // both would free the same memory twice.
    out->cipher_state = ZIDUVUD_memdup(in->cipher_state, in->cipher->ctx_size);
    if (out->cipher_state == nullptr) {
      // Without a cipher, a later cleanup won't call the descriptor on a missing state, and the
      // update calls refuse the context.
      out->cipher = nullptr;
      return 0;
    }
  }
  // Some states can't be moved as plain bytes. AES-CCM, for one, places its record by the address
  // of the block, which may differ in the copy.
  if (in->cipher->flags & EVP_CIPH_CUSTOM_COPY) {
    if (!in->cipher->ctrl(const_cast<EVP_CIPHER_CTX *>(in), EVP_CTRL_COPY, 0, out)) {
      ZIDUVUD_free(out->cipher_state);
      out->cipher_state = nullptr;
      out->cipher = nullptr;
      return 0;
    }
  }
  return 1;
}

// Can be called in steps: first the cipher, then settings through ctrl, then key and IV with a
// null cipher. Passing a cipher drops the old state, key and padding setting; a null cipher keeps
// them. An enc of -1 keeps the direction.
int EVP_CipherInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *engine,
                      const uint8_t *key, const uint8_t *iv, int enc) {
  (void)engine;
  if (ctx == nullptr) {
    PUT_NULL();
    return 0;
  }
  if (enc != -1) ctx->encrypting = enc != 0;
  if (cipher != nullptr) {
    if (ctx->cipher != nullptr) {
      // The cleanup zeroes the whole context, including the direction just set above, so it is
      // carried across.
      const int encrypting = ctx->encrypting;
      EVP_CIPHER_CTX_cleanup(ctx);
      ctx->encrypting = encrypting;
    }
    ctx->cipher = cipher;
    if (cipher->ctx_size != 0) {
      ctx->cipher_state = ZIDUVUD_malloc(cipher->ctx_size);
      if (ctx->cipher_state == nullptr) {
        ctx->cipher = nullptr;
        return 0;
      }
    } else {
      ctx->cipher_state = nullptr;
    }
    ctx->key_length = cipher->key_length;
    ctx->flags = 0;
    // Lets the descriptor fill in its defaults before init or any other ctrl sees the fresh state.
    if (cipher->flags & EVP_CIPH_CTRL_INIT) {
      if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_INIT, 0, nullptr)) {
        ZIDUVUD_free(ctx->cipher_state);
        ctx->cipher_state = nullptr;
        ctx->cipher = nullptr;
        ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INITIALIZATION_ERROR);
        return 0;
      }
    }
  } else if (ctx->cipher == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_NO_CIPHER_SET);
    return 0;
  }
  QUZLC_CHECK(ctx->cipher->block_size == 1 || ctx->cipher->block_size == 8 ||
              ctx->cipher->block_size == 16);
  if (!(ctx->cipher->flags & EVP_CIPH_CUSTOM_IV)) {
    switch (ctx->cipher->flags & EVP_CIPH_MODE_MASK) {
      case EVP_CIPH_STREAM_CIPHER:
      case EVP_CIPH_ECB_MODE:
        break;
      case EVP_CIPH_CFB_MODE:
        ctx->num = 0;
        [[fallthrough]];
      case EVP_CIPH_CBC_MODE:
        QUZLC_CHECK(EVP_CIPHER_CTX_iv_length(ctx) <= sizeof(ctx->iv));
        // A null IV goes back to the one given last, so the same context can start another message
        // from its original IV. The chaining value in ctx->iv has moved on by then.
        if (iv != nullptr) memcpy(ctx->original_iv, iv, EVP_CIPHER_CTX_iv_length(ctx));
        memcpy(ctx->iv, ctx->original_iv, EVP_CIPHER_CTX_iv_length(ctx));
        break;
      case EVP_CIPH_CTR_MODE:
      case EVP_CIPH_OFB_MODE:
        // Here no original is kept: with a null IV, ctx->iv stays as the last message left it, and
        // just the position within the key stream block is reset.
        ctx->num = 0;
        if (iv != nullptr) memcpy(ctx->iv, iv, EVP_CIPHER_CTX_iv_length(ctx));
        break;
      default:
        return 0;
    }
  }
  // Without EVP_CIPH_ALWAYS_CALL_INIT, a call with no key has done its work above by reloading the
  // IV. Ciphers that store the IV themselves need the call to receive it.
  if (key != nullptr || (ctx->cipher->flags & EVP_CIPH_ALWAYS_CALL_INIT)) {
    if (!ctx->cipher->init(ctx, key, iv, ctx->encrypting)) return 0;
  }
  // Reached only when every step succeeded: leftovers of an earlier message are dropped and an
  // earlier failure is forgiven.
  ctx->buf_len = 0;
  ctx->final_held = 0;
  ctx->unusable = 0;
  return 1;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl,
                       const uint8_t *key, const uint8_t *iv) {
  return EVP_CipherInit_ex(ctx, cipher, impl, key, iv, 1);
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl,
                       const uint8_t *key, const uint8_t *iv) {
  return EVP_CipherInit_ex(ctx, cipher, impl, key, iv, 0);
}

int EVP_CipherInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key,
                   const uint8_t *iv, int enc) {
  // Wipes without freeing, so the context may be raw memory. With a null cipher the context is
  // kept and just gets a new key or IV.
  if (cipher != nullptr && ctx != nullptr) EVP_CIPHER_CTX_init(ctx);
  return EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc);
}

int EVP_EncryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key,
                    const uint8_t *iv) {
  return EVP_CipherInit(ctx, cipher, key, iv, 1);
}

int EVP_DecryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key,
                    const uint8_t *iv) {
  return EVP_CipherInit(ctx, cipher, key, iv, 0);
}

// Also the engine of block decryption, since EVP_DecryptUpdate calls it and the descriptor knows
// the direction. Whole blocks are passed on and a remainder waits in ctx->buf. Output can exceed
// in_len by up to a block less one byte: with 15 bytes waiting, 1 byte of input writes 16.
int EVP_EncryptUpdate(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len, const uint8_t *in,
                      int in_len) {
  if (ctx == nullptr) {
    PUT_NULL();
    return 0;
  }
  if (ctx->unusable) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  // Set before the work and cleared on each successful return, so any failure on the way leaves
  // the context unusable without its own code.
  ctx->unusable = 1;
  if (ctx->cipher == nullptr) {
    PUT_NULL();
    return 0;
  }
  const int bl = (int)ctx->cipher->block_size;
  // The output may include bytes buffered earlier, so its length could pass INT_MAX though in_len
  // does not.
  if (bl > 1 && in_len > INT_MAX - bl) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_OVERFLOW);
    return 0;
  }
  if (ctx->cipher->flags & EVP_CIPH_FLAG_CUSTOM_CIPHER) {
    // The descriptor gets the call as it came, even with null pointers, which AES-CCM uses to take
    // the length and the additional data. It answers with a byte count, so 0 is success here,
    // unlike in the calls below.
    const int r = ctx->cipher->cipher(ctx, out, in, (size_t)in_len);
    if (r < 0) return 0;
    *out_len = r;
    ctx->unusable = 0;
    return 1;
  }
  if (in_len <= 0) {
    *out_len = 0;
    if (in_len == 0) {
      ctx->unusable = 0;
      return 1;
    }
    return 0;
  }
  // With nothing waiting and whole blocks only, the input goes straight through without a copy.
  if (ctx->buf_len == 0 && block_remainder(ctx, (unsigned)in_len) == 0) {
    if (ctx->cipher->cipher(ctx, out, in, (size_t)in_len)) {
      *out_len = in_len;
      ctx->unusable = 0;
      return 1;
    }
    *out_len = 0;
    return 0;
  }
  int i = ctx->buf_len;
  if (i != 0) {
    // Still short of a block: with 5 bytes waiting and 10 coming, 15 are kept and nothing is
    // written.
    if (in_len < bl - i) {
      memcpy(&ctx->buf[i], in, (size_t)in_len);
      ctx->buf_len += in_len;
      *out_len = 0;
      ctx->unusable = 0;
      return 1;
    }
    // Completes the waiting block first. With 5 waiting and 30 coming, 11 bytes go here, 16 of the
    // other 19 are processed directly and 3 are kept.
    const int j = bl - i;
    memcpy(&ctx->buf[i], in, (size_t)j);
    if (!ctx->cipher->cipher(ctx, out, ctx->buf, (size_t)bl)) return 0;
    in_len -= j;
    in += j;
    out += bl;
    *out_len = bl;
  } else {
    *out_len = 0;
  }
  i = (int)block_remainder(ctx, (unsigned)in_len);
  in_len -= i;
  if (in_len > 0) {
    if (!ctx->cipher->cipher(ctx, out, in, (size_t)in_len)) return 0;
    *out_len += in_len;
  }
  if (i != 0) memcpy(ctx->buf, &in[in_len], (size_t)i);
  ctx->buf_len = i;
  ctx->unusable = 0;
  return 1;
}

// Writes the padded last block. It leaves buf_len alone, so the context needs a new init before
// the next message.
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len) {
  if (!ready_ctx(ctx)) return 0;
  if (ctx->cipher->flags & EVP_CIPH_FLAG_CUSTOM_CIPHER) return custom_final(ctx, out, out_len);
  const unsigned b = ctx->cipher->block_size;
  if (b == 1) {
    *out_len = 0;
    return 1;
  }
  const unsigned bl = (unsigned)ctx->buf_len;
  // Without padding, leftover bytes can't be processed, so the total input must be a multiple of
  // the block size.
  if (ctx->flags & EVP_CIPH_NO_PADDING) {
    if (bl != 0) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH);
      return 0;
    }
    *out_len = 0;
    return 1;
  }
  // n runs from 1 to b: 13 waiting bytes get three bytes of 3, and an empty buffer becomes a full
  // block of 16s. The last byte thus holds a pad length in every case.
  const unsigned n = b - bl;
  for (unsigned i = bl; i < b; i++) ctx->buf[i] = (uint8_t)n;
  if (!ctx->cipher->cipher(ctx, out, ctx->buf, b)) return 0;
  *out_len = (int)b;
  return 1;
}

// With padding on, the last whole block is held in ctx->final, as it may contain the padding and
// only the final call knows that it was the last. Output therefore lags by up to a block, and out
// needs room for in_len plus one block.
int EVP_DecryptUpdate(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len, const uint8_t *in,
                      int in_len) {
  if (!ready_ctx(ctx)) return 0;
  const unsigned b = ctx->cipher->block_size;
  if (b > 1 && in_len > INT_MAX - (int)b) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_OVERFLOW);
    return 0;
  }
  if (ctx->cipher->flags & EVP_CIPH_FLAG_CUSTOM_CIPHER) {
    const int r = ctx->cipher->cipher(ctx, out, in, (size_t)in_len);
    *out_len = r < 0 ? 0 : r;
    return r >= 0;
  }
  if (in_len <= 0) {
    *out_len = 0;
    return in_len == 0;
  }
  // With no padding to strip there is no reason to hold a block back.
  if (ctx->flags & EVP_CIPH_NO_PADDING) return EVP_EncryptUpdate(ctx, out, out_len, in, in_len);
  bool fix_len = false;
  // More input has come, so the held block was not the last and goes out ahead of the new data.
  if (ctx->final_held) {
    memcpy(out, ctx->final, b);
    out += b;
    fix_len = true;
  }
  // The last whole block seen so far waits for the next update or the final.
  int keep = 0;
  // Something is held back only when the input ends on a block boundary; otherwise the last whole
  // block has bytes after it and can't be the last of the message.
  if (b > 1 && block_remainder(ctx, (unsigned)ctx->buf_len + (unsigned)in_len) == 0)
    keep = in_len < (int)b ? in_len : (int)b;
  if (!EVP_EncryptUpdate(ctx, out, out_len, in, in_len - keep)) return 0;
  ctx->final_held = 0;
  if (keep > 0) {
    int final_len;
    // Before this call the buffer is either empty with a whole block to come, or is filled up by
    // these bytes. 4 waiting and 28 coming: the first 12 complete one block for out, the last 16
    // go to ctx->final.
    if (!EVP_EncryptUpdate(ctx, ctx->final, &final_len, in + in_len - keep, keep)) return 0;
    QUZLC_CHECK(final_len == (int)b);
    QUZLC_CHECK(ctx->buf_len == 0);
    ctx->final_held = 1;
  }
  // The count from EVP_EncryptUpdate doesn't include the held block copied out above.
  if (fix_len) *out_len += (int)b;
  return 1;
}

// Removes the padding from the block EVP_DecryptUpdate held back and writes 0 to b - 1 bytes.
// *out_len is zeroed first, so the failures detected here report no output.
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len) {
  *out_len = 0;
  if (!ready_ctx(ctx)) return 0;
  if (ctx->cipher->flags & EVP_CIPH_FLAG_CUSTOM_CIPHER) return custom_final(ctx, out, out_len);
  const unsigned b = ctx->cipher->block_size;
  if (ctx->flags & EVP_CIPH_NO_PADDING) {
    if (ctx->buf_len) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH);
      return 0;
    }
    return 1;
  }
  if (b < 2) return 1;
  // Bytes in the buffer mean the input wasn't a multiple of the block size. No held block means no
  // input came at all, while padded encryption yields at least one block.
  if (ctx->buf_len || !ctx->final_held) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_WRONG_FINAL_BLOCK_LENGTH);
    return 0;
  }
  QUZLC_CHECK(b <= sizeof(ctx->final));
  // The padding is checked without branching on it; only the verdict decides.
  unsigned pad;
  const uint8_t good = quzlc::cipher::pkcs7_padding_ok(ctx->final, b, &pad);
  if (!good) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  // A good verdict guarantees a pad of 1 to b, so this can't wrap; a pad of 16 gives an empty
  // result.
  const unsigned n = b - pad;
  memcpy(out, ctx->final, n);
  *out_len = (int)n;
  return 1;
}

// The direction is the one stored by the last init, so one caller can serve both.
int EVP_CipherUpdate(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len, const uint8_t *in,
                     int in_len) {
  if (ctx == nullptr) {
    PUT_NULL();
    return 0;
  }
  return ctx->encrypting ? EVP_EncryptUpdate(ctx, out, out_len, in, in_len)
                         : EVP_DecryptUpdate(ctx, out, out_len, in, in_len);
}

int EVP_CipherFinal_ex(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len) {
  if (ctx == nullptr) {
    PUT_NULL();
    return 0;
  }
  return ctx->encrypting ? EVP_EncryptFinal_ex(ctx, out, out_len)
                         : EVP_DecryptFinal_ex(ctx, out, out_len);
}

int EVP_CipherFinal(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len) {
  return EVP_CipherFinal_ex(ctx, out, out_len);
}
int EVP_EncryptFinal(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len) {
  return EVP_EncryptFinal_ex(ctx, out, out_len);
}
int EVP_DecryptFinal(EVP_CIPHER_CTX *ctx, uint8_t *out, int *out_len) {
  return EVP_DecryptFinal_ex(ctx, out, out_len);
}

// Goes straight to the descriptor, past the buffering, the padding and the unusable mark. The
// caller must pass lengths the cipher accepts, and the result has the descriptor's own meaning: a
// byte count or -1 for AES-CCM, for example.
int EVP_Cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t in_len) {
  if (ctx == nullptr || ctx->cipher == nullptr) {
    PUT_NULL();
    return 0;
  }
  return ctx->cipher->cipher(ctx, out, in, in_len);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX *ctx, int command, int arg, void *ptr) {
  if (ctx->cipher == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_NO_CIPHER_SET);
    return 0;
  }
  if (ctx->cipher->ctrl == nullptr) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_CTRL_NOT_IMPLEMENTED);
    return 0;
  }
  const int r = ctx->cipher->ctrl(ctx, command, arg, ptr);
  // A descriptor answers -1 for a command it doesn't know. Callers see 0 for that as for a refused
  // value, but only here is an error recorded.
  if (r == -1) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_CTRL_OPERATION_NOT_IMPLEMENTED);
    return 0;
  }
  return r;
}

// The setting lives in ctx->flags, which an init with a cipher resets, so this must come after
// that init.
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX *ctx, int pad) {
  if (pad) ctx->flags &= ~uint32_t(EVP_CIPH_NO_PADDING);
  else ctx->flags |= EVP_CIPH_NO_PADDING;
  return 1;
}

// Must come between the init that sets the cipher, which restores the default length, and the one
// that passes the key. Asking for the current length succeeds with any cipher.
int EVP_CIPHER_CTX_set_key_length(EVP_CIPHER_CTX *ctx, unsigned key_len) {
  if (ctx->key_length == key_len) return 1;
  if (key_len == 0 || !(ctx->cipher->flags & EVP_CIPH_VARIABLE_LENGTH)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_KEY_LENGTH);
    return 0;
  }
  ctx->key_length = key_len;
  return 1;
}

// Ignores its arguments; padding is switched through EVP_CIPHER_CTX_set_padding.
void EVP_CIPHER_CTX_set_flags(const EVP_CIPHER_CTX *ctx, uint32_t flags) {
  (void)ctx;
  (void)flags;
}

int EVP_add_cipher_alias(const char *a, const char *b) {
  (void)a;
  (void)b;
  return 1;
}

const EVP_CIPHER *EVP_CIPHER_CTX_cipher(const EVP_CIPHER_CTX *ctx) { return ctx->cipher; }
int EVP_CIPHER_CTX_nid(const EVP_CIPHER_CTX *ctx) { return ctx->cipher->nid; }
int EVP_CIPHER_CTX_encrypting(const EVP_CIPHER_CTX *ctx) { return ctx->encrypting; }
unsigned EVP_CIPHER_CTX_block_size(const EVP_CIPHER_CTX *ctx) { return ctx->cipher->block_size; }
unsigned EVP_CIPHER_CTX_key_length(const EVP_CIPHER_CTX *ctx) { return ctx->key_length; }

// For GCM and CCM the length is a setting of the context, so the descriptor is asked through ctrl:
// a fresh AES-CCM context answers 7. If that fails, the descriptor's fixed value is returned.
unsigned EVP_CIPHER_CTX_iv_length(const EVP_CIPHER_CTX *ctx) {
  const uint32_t mode = ctx->cipher->flags & EVP_CIPH_MODE_MASK;
  if (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE) {
    int len;
    if (ctx->cipher->ctrl == nullptr) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_CTRL_NOT_IMPLEMENTED);
    } else {
      const int r = ctx->cipher->ctrl(const_cast<EVP_CIPHER_CTX *>(ctx), EVP_CTRL_GET_IVLEN, 0, &len);
      if (r == 1) return (unsigned)len;
      if (r == -1) ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_CTRL_OPERATION_NOT_IMPLEMENTED);
    }
  }
  return ctx->cipher->iv_length;
}

void *EVP_CIPHER_CTX_get_app_data(const EVP_CIPHER_CTX *ctx) { return ctx->app_data; }
void EVP_CIPHER_CTX_set_app_data(EVP_CIPHER_CTX *ctx, void *data) { ctx->app_data = data; }
// The mode shares a word with the flags, so it is masked out here and read through
// EVP_CIPHER_CTX_mode.
uint32_t EVP_CIPHER_CTX_flags(const EVP_CIPHER_CTX *ctx) {
  return ctx->cipher->flags & ~uint32_t(EVP_CIPH_MODE_MASK);
}
uint32_t EVP_CIPHER_CTX_mode(const EVP_CIPHER_CTX *ctx) {
  return ctx->cipher->flags & EVP_CIPH_MODE_MASK;
}

int EVP_CIPHER_nid(const EVP_CIPHER *cipher) { return cipher->nid; }
unsigned EVP_CIPHER_block_size(const EVP_CIPHER *cipher) { return cipher->block_size; }
unsigned EVP_CIPHER_key_length(const EVP_CIPHER *cipher) { return cipher->key_length; }
// The default of the descriptor; a length changed on a context shows only in
// EVP_CIPHER_CTX_iv_length.
unsigned EVP_CIPHER_iv_length(const EVP_CIPHER *cipher) {
  return cipher == nullptr ? 0 : cipher->iv_length;
}
uint32_t EVP_CIPHER_flags(const EVP_CIPHER *cipher) {
  return cipher->flags & ~uint32_t(EVP_CIPH_MODE_MASK);
}
uint32_t EVP_CIPHER_mode(const EVP_CIPHER *cipher) { return cipher->flags & EVP_CIPH_MODE_MASK; }
const char *EVP_CIPHER_name(const EVP_CIPHER *cipher) {
  return cipher == nullptr ? nullptr : OBJ_nid2sn(cipher->nid);
}

// True only when the processor offers all three features together.
int EVP_has_aes_hardware(void) {
  return quzlc::cpu_has_aesni() && quzlc::cpu_has_fxsr() && quzlc::cpu_has_pclmul();
}

}  // extern "C"
