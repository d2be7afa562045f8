// The AES cipher descriptors: ECB, CBC, CTR, OFB, CFB-1/8/128, XTS, key wrap
// and GCM, with their operations. Descriptors are filled once per process and
// shared; the key state records the implementation chosen at key setup.
#include <quzlc/rand.h>
#include <sys/random.h>

#include <quzlc/thread.h>

#include "cipher/cipher_internal.h"

namespace {

using quzlc::aes_use_hw;
using quzlc::aes_use_vpaes;

// Offers AES in its various modes to the generic cipher context, as descriptors that pair a
// key-setup function with a data function. Setup stores the key schedule in cipher_state, together
// with function pointers in the modes that choose an implementation themselves, and the data
// functions work from that state. Chaining values and partial-block positions live in the
// context's iv, buf and num, which lets a message be split over calls. XTS, key wrap and GCM
// manage their own IVs, so key and IV may arrive in separate init calls. XTS and GCM also need
// their ctrl function run with EVP_CTRL_INIT before the first setup.
struct EvpAesKey {
  AES_KEY ks;
  block128_f block;
  // One pointer slot is enough because a descriptor has one mode. Null tells the data function to
  // fall back to the single-block function.
  union {
    cbc128_f cbc;
    ctr128_f ctr;
  } stream;
};

EvpAesKey *aes_state(EVP_CIPHER_CTX *ctx) { return static_cast<EvpAesKey *>(ctx->cipher_state); }

int aes_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  (void)iv;
  EvpAesKey *dat = aes_state(ctx);
  const uint32_t mode = ctx->cipher->flags & EVP_CIPH_MODE_MASK;
  const int bits = (int)ctx->key_length * 8;
  int ret;
  // Cleared first because not every path below sets it: the portable branch has no CTR bulk
  // routine, and aes_ctr_cipher relies on finding null then.
  dat->stream.cbc = nullptr;
  // Of the modes served here, ECB and CBC alone run the block cipher backwards. CTR and OFB
  // decrypt by producing the same keystream again, so they take the encryption schedule in both
  // directions.
  if ((mode == EVP_CIPH_ECB_MODE || mode == EVP_CIPH_CBC_MODE) && !enc) {
    if (aes_use_hw()) {
      ret = aes_hw_set_decrypt_key(key, bits, &dat->ks);
      dat->block = aes_hw_decrypt;
      if (mode == EVP_CIPH_CBC_MODE) dat->stream.cbc = aes_hw_cbc_encrypt;
    } else if (aes_use_vpaes()) {
      ret = vpaes_set_decrypt_key(key, bits, &dat->ks);
      dat->block = vpaes_decrypt;
      if (mode == EVP_CIPH_CBC_MODE) dat->stream.cbc = vpaes_cbc_encrypt;
    } else {
      ret = aes_nohw_set_decrypt_key(key, (unsigned)bits, &dat->ks);
      dat->block = aes_nohw_decrypt;
      if (mode == EVP_CIPH_CBC_MODE) dat->stream.cbc = aes_nohw_cbc_encrypt;
    }
  } else if (aes_use_hw()) {
    ret = aes_hw_set_encrypt_key(key, bits, &dat->ks);
    dat->block = aes_hw_encrypt;
    if (mode == EVP_CIPH_CBC_MODE) dat->stream.cbc = aes_hw_cbc_encrypt;
    else if (mode == EVP_CIPH_CTR_MODE) dat->stream.ctr = aes_hw_ctr32_encrypt_blocks;
  } else if (aes_use_vpaes()) {
    ret = vpaes_set_encrypt_key(key, bits, &dat->ks);
    dat->block = vpaes_encrypt;
    if (mode == EVP_CIPH_CBC_MODE) dat->stream.cbc = vpaes_cbc_encrypt;
    else if (mode == EVP_CIPH_CTR_MODE) dat->stream.ctr = vpaes_ctr32_encrypt_blocks;
  } else {
    ret = aes_nohw_set_encrypt_key(key, (unsigned)bits, &dat->ks);
    dat->block = aes_nohw_encrypt;
    if (mode == EVP_CIPH_CBC_MODE) dat->stream.cbc = aes_nohw_cbc_encrypt;
  }
  if (ret < 0) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_AES_KEY_SETUP_FAILED);
    return 0;
  }
  return 1;
}

int aes_cbc_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  EvpAesKey *dat = aes_state(ctx);
  // The bulk routines take the direction as an argument, while the fallback has one function for
  // each. Either way ctx->iv ends up holding the last ciphertext block for the next call.
  if (dat->stream.cbc) (*dat->stream.cbc)(in, out, len, &dat->ks, ctx->iv, ctx->encrypting);
  else if (ctx->encrypting) CRYPTO_cbc128_encrypt(in, out, len, &dat->ks, ctx->iv, dat->block);
  else CRYPTO_cbc128_decrypt(in, out, len, &dat->ks, ctx->iv, dat->block);
  return 1;
}

int aes_ecb_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  EvpAesKey *dat = aes_state(ctx);
  for (size_t i = 0; i + 16 <= len; i += 16) (*dat->block)(in + i, out + i, &dat->ks);
  return 1;
}

int aes_hw_ecb_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  EvpAesKey *dat = aes_state(ctx);
  // Ignores dat->block and goes straight to the hardware routine, so ks must have been made by the
  // matching aes_hw key setup. The ECB getters pick this function by cpu_has_aesni while
  // aes_init_key asks aes_use_hw, and the two have to agree.
  if (len >= 16) aes_hw_ecb_encrypt(in, out, len, &dat->ks, ctx->encrypting);
  return 1;
}

int aes_ctr_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  EvpAesKey *dat = aes_state(ctx);
  // Both variants keep the current keystream block in ctx->buf and the number of its bytes already
  // used in ctx->num, so a message may be split at any byte.
  if (dat->stream.ctr)
    CRYPTO_ctr128_encrypt_ctr32(in, out, len, &dat->ks, ctx->iv, ctx->buf, &ctx->num,
                                dat->stream.ctr);
  else
    CRYPTO_ctr128_encrypt(in, out, len, &dat->ks, ctx->iv, ctx->buf, &ctx->num, dat->block);
  return 1;
}

int aes_ofb_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  EvpAesKey *dat = aes_state(ctx);
  CRYPTO_ofb128_encrypt(in, out, len, &dat->ks, ctx->iv, &ctx->num, dat->block);
  return 1;
}

// ---- CFB -------------------------------------------------------------------------

int aes_cfb_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  (void)iv;
  (void)enc;
  // CFB runs AES forwards in both directions, so the encryption schedule is right whatever enc
  // says. A null key leaves the existing schedule in place.
  if (key != nullptr)
    AES_set_encrypt_key(key, ctx->key_length * 8, static_cast<AES_KEY *>(ctx->cipher_state));
  return 1;
}

int aes_cfb1_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  if (in == nullptr || out == nullptr) return 0;
  const AES_KEY *key = static_cast<AES_KEY *>(ctx->cipher_state);
  // Bits, in pieces whose bit count cannot overflow.
  const size_t max_chunk = size_t(1) << 60;
  while (len > 0) {
    const size_t chunk = len < max_chunk ? len : max_chunk;
    int num = (int)ctx->num;
    // The routine counts bits: a full chunk of 2^60 bytes is 2^63 bits, which still fits a 64-bit
    // size_t.
    AES_cfb1_encrypt(in, out, chunk * 8, key, ctx->iv, &num, ctx->encrypting);
    ctx->num = (unsigned)num;
    len -= chunk;
    in += chunk;
    out += chunk;
  }
  return 1;
}

int aes_cfb8_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  if (in == nullptr || out == nullptr) return 0;
  int num = (int)ctx->num;
  AES_cfb8_encrypt(in, out, len, static_cast<AES_KEY *>(ctx->cipher_state), ctx->iv, &num,
                   ctx->encrypting);
  ctx->num = (unsigned)num;
  return 1;
}

int aes_cfb128_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  if (in == nullptr || out == nullptr) return 0;
  int num = (int)ctx->num;
  AES_cfb128_encrypt(in, out, len, static_cast<AES_KEY *>(ctx->cipher_state), ctx->iv, &num,
                     ctx->encrypting);
  ctx->num = (unsigned)num;
  return 1;
}

// ---- XTS -------------------------------------------------------------------------

struct EvpAesXtsCtx {
  // ks1 handles the data and follows the direction; ks2 makes the tweak and is an encryption
  // schedule both ways.
  AES_KEY ks1, ks2;
  // Its key pointers lead back into this same record and double as flags: key1 is non-null once a
  // key is set, key2 once an IV is set.
  XTS128_CONTEXT xts;
  uint8_t unit_done;
};

EvpAesXtsCtx *xts_state(EVP_CIPHER_CTX *ctx) {
  return static_cast<EvpAesXtsCtx *>(ctx->cipher_state);
}

int aes_xts_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  EvpAesXtsCtx *x = xts_state(ctx);
  if (key == nullptr && iv == nullptr) return 1;
  if (key != nullptr) {
    const unsigned half = ctx->key_length / 2;
    // Equal halves would use one key for both data and tweak, which XTS does not permit. The check
    // comes before the schedules are touched, so a refused key leaves the old ones intact.
    if (CRYPTO_memcmp(key, key + half, half) == 0) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_XTS_DUPLICATED_KEYS);
      return 0;
    }
    if (enc) {
      AES_set_encrypt_key(key, half * 8, &x->ks1);
      x->xts.block1 = AES_encrypt;
    } else {
      AES_set_decrypt_key(key, half * 8, &x->ks1);
      x->xts.block1 = AES_decrypt;
    }
    AES_set_encrypt_key(key + half, half * 8, &x->ks2);
    x->xts.block2 = AES_encrypt;
    x->xts.key1 = &x->ks1;
  }
  if (iv != nullptr) {
    // key2 is set along with the IV and not with the key, so aes_xts_cipher refuses to run until
    // both have arrived, in whichever order.
    x->xts.key2 = &x->ks2;
    memcpy(ctx->iv, iv, 16);
  }
  x->unit_done = 0;
  return 1;
}

int aes_xts_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  EvpAesXtsCtx *x = xts_state(ctx);
  if (x->xts.key1 == nullptr || x->xts.key2 == nullptr || len < 16 || in == nullptr ||
      out == nullptr)
    return 0;
  // Each call is a complete data unit, so a second call under the same setup would repeat the
  // tweak sequence of the first. The flag is set only on success.
  if (x->unit_done) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_OPERATION);
    return 0;
  }
  // 2^24 bytes are 2^20 blocks of 16, the largest data unit XTS-AES allows; exactly that length
  // still passes.
  if (len > (size_t(1) << 24)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_XTS_DATA_UNIT_IS_TOO_LARGE);
    return 0;
  }
  if (quzlc::cpu_has_aesni()) {
    if (!aes_hw_xts_cipher(in, out, len, &x->ks1, &x->ks2, ctx->iv, ctx->encrypting)) return 0;
  } else if (!CRYPTO_xts128_encrypt(&x->xts, ctx->iv, in, out, len, ctx->encrypting)) {
    return 0;
  }
  x->unit_done = 1;
  return 1;
}

int aes_xts_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  (void)arg;
  EvpAesXtsCtx *x = xts_state(ctx);
  if (type == EVP_CTRL_INIT) {
    x->unit_done = 0;
    x->xts.key1 = x->xts.key2 = nullptr;
    return 1;
  }
  // The new context holds a byte copy of the state, so its key pointers still lead to the source's
  // schedules. They are redirected to its own, and the copy fails if a source pointer does not
  // lead into the source's own record.
  if (type == EVP_CTRL_COPY) {
    EvpAesXtsCtx *o = xts_state(static_cast<EVP_CIPHER_CTX *>(ptr));
    if (x->xts.key1 != nullptr) {
      if (x->xts.key1 != &x->ks1) return 0;
      o->xts.key1 = &o->ks1;
    }
    if (x->xts.key2 != nullptr) {
      if (x->xts.key2 != &x->ks2) return 0;
      o->xts.key2 = &o->ks2;
    }
    return 1;
  }
  return -1;
}

// ---- Key wrap --------------------------------------------------------------------

struct EvpAesWrapCtx {
  AES_KEY ks;
  const uint8_t *wrap_iv;
};

int aes_wrap_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  auto *w = static_cast<EvpAesWrapCtx *>(ctx->cipher_state);
  if (key == nullptr && iv == nullptr) return 1;
  if (key != nullptr) {
    if (enc) AES_set_encrypt_key(key, ctx->key_length * 8, &w->ks);
    else AES_set_decrypt_key(key, ctx->key_length * 8, &w->ks);
    // A new key without an IV goes back to the default value; an IV given alone keeps the key.
    if (iv == nullptr) w->wrap_iv = nullptr;
  }
  if (iv != nullptr) {
    memcpy(ctx->iv, iv, ctx->cipher->iv_length);
    w->wrap_iv = ctx->iv;
  }
  return 1;
}

int aes_wrap_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  auto *w = static_cast<EvpAesWrapCtx *>(ctx->cipher_state);
  if (in == nullptr) return 0;
  if (ctx->encrypting) return AES_wrap_key(&w->ks, w->wrap_iv, out, in, len);
  uint8_t a[8];
  if (quzlc::cipher::aes_unwrap_key_inner(&w->ks, a, out, in, len) != 0) return -1;
  // Encryption hands a null wrap_iv on to AES_wrap_key, so this constant has to equal that
  // function's own default for a round trip to work.
  static const uint8_t kDefault[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
  // The recovered register is the integrity check of key wrap, compared in constant time. Since
  // out is filled before this point, its content counts only when the result is not -1.
  if (CRYPTO_memcmp(a, w->wrap_iv != nullptr ? w->wrap_iv : kDefault, 8) != 0) return -1;
  return (int)len - 8;
}

// ---- GCM -------------------------------------------------------------------------

struct EvpAesGcmCtx {
  GCM_CTX gcm;
  AES_KEY ks;
  int key_set;
  int iv_set;
  // Either ctx->iv or, for IVs longer than EVP_MAX_IV_LENGTH, a heap buffer that this record owns.
  uint8_t *iv_buf;
  int iv_len;
  int tag_len;
  // Nonzero once EVP_CTRL_AEAD_SET_IV_FIXED has succeeded; the two commands that build IVs per
  // record refuse to run without it.
  int iv_gen;
  ctr128_f ctr_fn;
};

// Eight spare bytes are enough because the allocation is 8-aligned already: a state at 0x1008
// moves up to 0x1010, and one at 0x1010 stays.
constexpr unsigned kGcmPadding = 8;

// The record sits at the first 16-byte-aligned address of the (8-aligned)
// state allocation.
EvpAesGcmCtx *gcm_state(EVP_CIPHER_CTX *ctx) {
  QUZLC_CHECK(ctx->cipher->ctx_size == sizeof(EvpAesGcmCtx) + kGcmPadding);
  char *ptr = static_cast<char *>(ctx->cipher_state);
  QUZLC_CHECK((uintptr_t)ptr % 8 == 0);
  ptr += (uintptr_t)ptr & 8;
  return reinterpret_cast<EvpAesGcmCtx *>(ptr);
}

// Draws the invocation part of a TLS-style IV from the operating system.
bool random_bytes(uint8_t *out, size_t len) { return RAND_bytes(out, len) == 1; }

int aes_gcm_init_key(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *iv, int enc) {
  (void)enc;
  EvpAesGcmCtx *g = gcm_state(ctx);
  if (key == nullptr && iv == nullptr) return 1;
  if (key != nullptr) {
    memset(&g->gcm, 0, sizeof(g->gcm));
    g->ctr_fn = aes_ctr_set_key(&g->ks, &g->gcm.key, nullptr, key, ctx->key_length);
    // An IV that came before the key has been waiting in iv_buf and can be applied now that the
    // hash key exists.
    if (iv == nullptr && g->iv_set) iv = g->iv_buf;
    if (iv != nullptr) {
      CRYPTO_gcm128_setiv(&g->gcm, &g->ks, iv, (size_t)g->iv_len);
      g->iv_set = 1;
    }
    g->key_set = 1;
  } else {
    // With a key present the IV takes effect at once; without one it can only be stored. An IV
    // given this way also ends IV generation, so the fixed part has to be set again before the
    // next EVP_CTRL_GCM_IV_GEN.
    if (g->key_set) CRYPTO_gcm128_setiv(&g->gcm, &g->ks, iv, (size_t)g->iv_len);
    else memcpy(g->iv_buf, iv, (size_t)g->iv_len);
    g->iv_set = 1;
    g->iv_gen = 0;
  }
  return 1;
}

void aes_gcm_cleanup(EVP_CIPHER_CTX *ctx) {
  EvpAesGcmCtx *g = gcm_state(ctx);
  ZIDUVUD_cleanse(&g->gcm, sizeof(g->gcm));
  // ctx->iv is part of the context and must not be freed. Pointing back at it afterwards keeps a
  // repeated cleanup from freeing the heap buffer twice.
  if (g->iv_buf != ctx->iv) {
    ZIDUVUD_free(g->iv_buf);
    g->iv_buf = ctx->iv;
  }
}

// Big-endian increment of 8 bytes that stops at the first byte that does not wrap: an ending of 01
// ff becomes 02 00, and eight bytes of 0xff become zero.
void ctr64_inc(uint8_t *counter) {
  for (int n = 7; n >= 0; n--)
    if (++counter[n] != 0) return;
}

int aes_gcm_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  EvpAesGcmCtx *g = gcm_state(ctx);
  switch (type) {
    case EVP_CTRL_INIT:
      g->key_set = 0;
      g->iv_set = 0;
      g->iv_len = (int)ctx->cipher->iv_length;
      g->iv_buf = ctx->iv;
      g->tag_len = -1;
      g->iv_gen = 0;
      return 1;

    case EVP_CTRL_GET_IVLEN:
      *static_cast<int *>(ptr) = g->iv_len;
      return 1;

    case EVP_CTRL_AEAD_SET_IVLEN:
      if (arg <= 0) return 0;
      // A long IV that outgrows iv_len gets a new buffer, a short one returns to ctx->iv, and a
      // long one that is no longer than before keeps its heap buffer. The test uses iv_len because
      // EVP_CTRL_COPY duplicates just that many bytes, so more capacity cannot be assumed. Old IV
      // bytes are not carried into a new buffer, so set the length before the IV.
      if (arg > EVP_MAX_IV_LENGTH && arg > g->iv_len) {
        uint8_t *buf = static_cast<uint8_t *>(ZIDUVUD_malloc((size_t)arg));
        if (buf == nullptr) return 0;
        if (g->iv_buf != ctx->iv) ZIDUVUD_free(g->iv_buf);
        g->iv_buf = buf;
      } else if (arg <= EVP_MAX_IV_LENGTH && g->iv_buf != ctx->iv) {
        ZIDUVUD_free(g->iv_buf);
        g->iv_buf = ctx->iv;
      }
      g->iv_len = arg;
      return 1;

    case EVP_CTRL_AEAD_SET_TAG:
      if (arg <= 0 || arg > 16 || ctx->encrypting) return 0;
      memcpy(ctx->buf, ptr, (size_t)arg);
      g->tag_len = arg;
      return 1;

    case EVP_CTRL_AEAD_GET_TAG:
      // tag_len stays negative until the finishing call of an encryption has stored the tag. An
      // arg below 16 yields a truncated tag, its first bytes.
      if (arg <= 0 || arg > 16 || !ctx->encrypting || g->tag_len < 0) return 0;
      memcpy(ptr, ctx->buf, (size_t)arg);
      return 1;

    case EVP_CTRL_AEAD_SET_IV_FIXED:
      if (arg == -1) {
        memcpy(g->iv_buf, ptr, (size_t)g->iv_len);
        g->iv_gen = 1;
        return 1;
      }
      // Asks for at least 4 fixed bytes and leaves at least 8 for the part that varies; with a
      // 12-byte IV only arg = 4 passes.
      if (arg < 4 || g->iv_len - arg < 8) return 0;
      memcpy(g->iv_buf, ptr, (size_t)arg);
      // The encrypting side starts the varying part at a random value and counts up from there.
      // The decrypting side receives it with each record through EVP_CTRL_GCM_SET_IV_INV.
      if (ctx->encrypting && !random_bytes(g->iv_buf + arg, (size_t)(g->iv_len - arg))) return 0;
      g->iv_gen = 1;
      return 1;

    case EVP_CTRL_GCM_IV_GEN:
      // The current IV is installed and its last arg bytes are handed out before the counter moves
      // on, so the caller sends the value really in use. Requiring 8 bytes keeps the increment
      // inside the buffer. An arg out of range yields the whole IV.
      if (g->iv_gen == 0 || g->key_set == 0 || g->iv_len < 8) return 0;
      CRYPTO_gcm128_setiv(&g->gcm, &g->ks, g->iv_buf, (size_t)g->iv_len);
      if (arg <= 0 || arg > g->iv_len) arg = g->iv_len;
      memcpy(ptr, g->iv_buf + g->iv_len - arg, (size_t)arg);
      // The explicit part of the next record's IV.
      ctr64_inc(g->iv_buf + g->iv_len - 8);
      g->iv_set = 1;
      return 1;

    case EVP_CTRL_GCM_SET_IV_INV:
      if (g->iv_gen == 0 || g->key_set == 0 || arg <= 0 || arg > g->iv_len || ctx->encrypting)
        return 0;
      memcpy(g->iv_buf + g->iv_len - arg, ptr, (size_t)arg);
      CRYPTO_gcm128_setiv(&g->gcm, &g->ks, g->iv_buf, (size_t)g->iv_len);
      g->iv_set = 1;
      return 1;

    case EVP_CTRL_COPY: {
      EVP_CIPHER_CTX *out = static_cast<EVP_CIPHER_CTX *>(ptr);
      // The destination's state is a byte copy, possibly at another
      // alignment: copy the record again to its aligned place.
      EvpAesGcmCtx *o = gcm_state(out);
      memcpy(o, g, sizeof(*g));
      if (g->iv_buf == ctx->iv) {
        o->iv_buf = out->iv;
      } else {
        o->iv_buf = static_cast<uint8_t *>(ZIDUVUD_memdup(g->iv_buf, (size_t)g->iv_len));
        if (o->iv_buf == nullptr) {
          // Drops the pointer borrowed from the source, so that cleaning up the failed copy cannot
          // free the source's buffer.
          o->iv_buf = out->iv;
          return 0;
        }
      }
      return 1;
    }

    default:
      return -1;
  }
}

int aes_gcm_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  EvpAesGcmCtx *g = gcm_state(ctx);
  // Byte counts are returned as int with -1 for failure, so a longer input could not be reported.
  if (!g->key_set || !g->iv_set || len > 0x7fffffff) return -1;
  if (in != nullptr) {
    // Input without an output buffer is additional data, which GCM takes before any message data.
    // A null input finishes the message instead.
    if (out == nullptr) {
      if (!CRYPTO_gcm128_aad(&g->gcm, in, len)) return -1;
    } else if (ctx->encrypting) {
      const int ok = g->ctr_fn ? CRYPTO_gcm128_encrypt_ctr32(&g->gcm, &g->ks, in, out, len, g->ctr_fn)
                               : CRYPTO_gcm128_encrypt(&g->gcm, &g->ks, in, out, len);
      if (!ok) return -1;
    } else {
      // Plaintext is written before the tag has been checked, so it may be used only after the
      // finishing call returns 0.
      const int ok = g->ctr_fn ? CRYPTO_gcm128_decrypt_ctr32(&g->gcm, &g->ks, in, out, len, g->ctr_fn)
                               : CRYPTO_gcm128_decrypt(&g->gcm, &g->ks, in, out, len);
      if (!ok) return -1;
    }
    return (int)len;
  }
  if (ctx->encrypting) {
    CRYPTO_gcm128_tag(&g->gcm, ctx->buf, 16);
    g->tag_len = 16;
    // The IV is spent. Clearing the flag makes further calls fail until another IV is set, which
    // keeps two messages from sharing a keystream.
    g->iv_set = 0;
    return 0;
  }
  if (g->tag_len < 0) return -1;
  if (!CRYPTO_gcm128_finish(&g->gcm, ctx->buf, (size_t)g->tag_len)) return -1;
  g->iv_set = 0;
  return 0;
}

// ---- Descriptor tables -----------------------------------------------------------

constexpr uint32_t kGcmFlags = EVP_CIPH_CUSTOM_COPY | EVP_CIPH_FLAG_AEAD_CIPHER |
                               EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_CTRL_INIT |
                               EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_GCM_MODE;
// Pins the combined value, so a changed or dropped flag fails the build.
// EVP_CIPH_FLAG_CUSTOM_CIPHER goes with cipher functions that return a byte count or -1; XTS lacks
// it because aes_xts_cipher returns 1 or 0.
static_assert(kGcmFlags == 0x1F86, "GCM descriptor flags");
constexpr uint32_t kXtsFlags = EVP_CIPH_CUSTOM_COPY | EVP_CIPH_CTRL_INIT | EVP_CIPH_CUSTOM_IV |
                               EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_XTS_MODE;
static_assert(kXtsFlags == 0x1387, "XTS descriptor flags");
constexpr uint32_t kWrapFlags = EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_CUSTOM_IV |
                                EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_WRAP_MODE;
static_assert(kWrapFlags == 0x58A, "wrap descriptor flags");

// Runs under CRYPTO_once through the getters, so no caller of a getter sees a half-filled
// descriptor.
void fill(EVP_CIPHER *c, int nid, unsigned block, unsigned key, unsigned iv, unsigned ctx_size,
          uint32_t flags, decltype(EVP_CIPHER::init) init, decltype(EVP_CIPHER::cipher) cipher,
          decltype(EVP_CIPHER::cleanup) cleanup, decltype(EVP_CIPHER::ctrl) ctrl) {
  memset(c, 0, sizeof(*c));
  c->nid = nid;
  c->block_size = block;
  c->key_length = key;
  c->iv_length = iv;
  c->ctx_size = ctx_size;
  c->flags = flags;
  c->init = init;
  c->cipher = cipher;
  c->cleanup = cleanup;
  c->ctrl = ctrl;
}

}  // namespace

// One descriptor filled once per process under its own once-flag.
#define ONCE_DESCRIPTOR(getter, ...)                        \
  namespace {                                               \
  EVP_CIPHER getter##_storage;                              \
  CRYPTO_once_t getter##_once = CRYPTO_ONCE_INIT;           \
  void getter##_init(void) { fill(&getter##_storage, __VA_ARGS__); } \
  }                                                         \
  extern "C" const EVP_CIPHER *getter(void) {               \
    CRYPTO_once(&getter##_once, getter##_init);             \
    return &getter##_storage;                               \
  }

// The same for descriptors reached only through another getter.
#define ONCE_DESCRIPTOR_INTERNAL(getter, ...)               \
  namespace {                                               \
  EVP_CIPHER getter##_storage;                              \
  CRYPTO_once_t getter##_once = CRYPTO_ONCE_INIT;           \
  void getter##_init(void) { fill(&getter##_storage, __VA_ARGS__); } \
  const EVP_CIPHER *getter(void) {                          \
    CRYPTO_once(&getter##_once, getter##_init);             \
    return &getter##_storage;                               \
  }                                                         \
  }

// The arguments follow fill: nid, block size, key length, IV length and state size. CTR, OFB and
// GCM have block size 1 because they accept any length, and ECB has no IV. The XTS key length of
// 64 covers two 32-byte keys. The GCM state size includes kGcmPadding, and gcm_state checks for
// exactly that sum.
ONCE_DESCRIPTOR(EVP_aes_128_cbc, 419, 16, 16, 16, sizeof(EvpAesKey), EVP_CIPH_CBC_MODE, aes_init_key, aes_cbc_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_192_cbc, 423, 16, 24, 16, sizeof(EvpAesKey), EVP_CIPH_CBC_MODE, aes_init_key, aes_cbc_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_256_cbc, 427, 16, 32, 16, sizeof(EvpAesKey), EVP_CIPH_CBC_MODE, aes_init_key, aes_cbc_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_128_ctr, 904, 1, 16, 16, sizeof(EvpAesKey), EVP_CIPH_CTR_MODE, aes_init_key, aes_ctr_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_192_ctr, 905, 1, 24, 16, sizeof(EvpAesKey), EVP_CIPH_CTR_MODE, aes_init_key, aes_ctr_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_256_ctr, 906, 1, 32, 16, sizeof(EvpAesKey), EVP_CIPH_CTR_MODE, aes_init_key, aes_ctr_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_128_ofb, 420, 1, 16, 16, sizeof(EvpAesKey), EVP_CIPH_OFB_MODE, aes_init_key, aes_ofb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_192_ofb, 424, 1, 24, 16, sizeof(EvpAesKey), EVP_CIPH_OFB_MODE, aes_init_key, aes_ofb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_256_ofb, 428, 1, 32, 16, sizeof(EvpAesKey), EVP_CIPH_OFB_MODE, aes_init_key, aes_ofb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR_INTERNAL(aes_128_ecb_generic, 418, 16, 16, 0, sizeof(EvpAesKey), EVP_CIPH_ECB_MODE, aes_init_key, aes_ecb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR_INTERNAL(aes_192_ecb_generic, 422, 16, 24, 0, sizeof(EvpAesKey), EVP_CIPH_ECB_MODE, aes_init_key, aes_ecb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR_INTERNAL(aes_256_ecb_generic, 426, 16, 32, 0, sizeof(EvpAesKey), EVP_CIPH_ECB_MODE, aes_init_key, aes_ecb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR_INTERNAL(aes_hw_128_ecb, 418, 16, 16, 0, sizeof(EvpAesKey), EVP_CIPH_ECB_MODE, aes_init_key, aes_hw_ecb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR_INTERNAL(aes_hw_192_ecb, 422, 16, 24, 0, sizeof(EvpAesKey), EVP_CIPH_ECB_MODE, aes_init_key, aes_hw_ecb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR_INTERNAL(aes_hw_256_ecb, 426, 16, 32, 0, sizeof(EvpAesKey), EVP_CIPH_ECB_MODE, aes_init_key, aes_hw_ecb_cipher, nullptr, nullptr)
ONCE_DESCRIPTOR(EVP_aes_128_gcm, 895, 1, 16, 12, sizeof(EvpAesGcmCtx) + kGcmPadding, kGcmFlags, aes_gcm_init_key, aes_gcm_cipher, aes_gcm_cleanup, aes_gcm_ctrl)
ONCE_DESCRIPTOR(EVP_aes_192_gcm, 898, 1, 24, 12, sizeof(EvpAesGcmCtx) + kGcmPadding, kGcmFlags, aes_gcm_init_key, aes_gcm_cipher, aes_gcm_cleanup, aes_gcm_ctrl)
ONCE_DESCRIPTOR(EVP_aes_256_gcm, 901, 1, 32, 12, sizeof(EvpAesGcmCtx) + kGcmPadding, kGcmFlags, aes_gcm_init_key, aes_gcm_cipher, aes_gcm_cleanup, aes_gcm_ctrl)
ONCE_DESCRIPTOR(EVP_aes_256_xts, 914, 1, 64, 16, sizeof(EvpAesXtsCtx), kXtsFlags, aes_xts_init_key, aes_xts_cipher, nullptr, aes_xts_ctrl)
ONCE_DESCRIPTOR(EVP_aes_256_wrap, 790, 8, 32, 8, sizeof(EvpAesWrapCtx), kWrapFlags, aes_wrap_init_key, aes_wrap_cipher, nullptr, nullptr)

extern "C" {

// Both candidates share nid, sizes and key setup and differ only in the data function, so callers
// see the same cipher either way.
const EVP_CIPHER *EVP_aes_128_ecb(void) {
  return quzlc::cpu_has_aesni() ? aes_hw_128_ecb() : aes_128_ecb_generic();
}
const EVP_CIPHER *EVP_aes_192_ecb(void) {
  return quzlc::cpu_has_aesni() ? aes_hw_192_ecb() : aes_192_ecb_generic();
}
const EVP_CIPHER *EVP_aes_256_ecb(void) {
  return quzlc::cpu_has_aesni() ? aes_hw_256_ecb() : aes_256_ecb_generic();
}

}  // extern "C"

// CFB descriptors: constant data.
namespace {
// The initialisers are positional, so their order has to match the fields of EVP_CIPHER. The state
// is a bare AES_KEY, which is why the CFB functions cast cipher_state directly.
#define CFB_DESCRIPTOR(name, nid, key, fn)                                                 \
  const EVP_CIPHER name = {nid, 1, key, 16, sizeof(AES_KEY), EVP_CIPH_CFB_MODE, aes_cfb_init_key, \
                           fn, nullptr, nullptr};
CFB_DESCRIPTOR(k128cfb1, 650, 16, aes_cfb1_cipher)
CFB_DESCRIPTOR(k192cfb1, 651, 24, aes_cfb1_cipher)
CFB_DESCRIPTOR(k256cfb1, 652, 32, aes_cfb1_cipher)
CFB_DESCRIPTOR(k128cfb8, 653, 16, aes_cfb8_cipher)
CFB_DESCRIPTOR(k192cfb8, 654, 24, aes_cfb8_cipher)
CFB_DESCRIPTOR(k256cfb8, 655, 32, aes_cfb8_cipher)
CFB_DESCRIPTOR(k128cfb128, 421, 16, aes_cfb128_cipher)
CFB_DESCRIPTOR(k192cfb128, 425, 24, aes_cfb128_cipher)
CFB_DESCRIPTOR(k256cfb128, 429, 32, aes_cfb128_cipher)
}  // namespace

extern "C" {
const EVP_CIPHER *EVP_aes_128_cfb1(void) { return &k128cfb1; }
const EVP_CIPHER *EVP_aes_192_cfb1(void) { return &k192cfb1; }
const EVP_CIPHER *EVP_aes_256_cfb1(void) { return &k256cfb1; }
const EVP_CIPHER *EVP_aes_128_cfb8(void) { return &k128cfb8; }
const EVP_CIPHER *EVP_aes_192_cfb8(void) { return &k192cfb8; }
const EVP_CIPHER *EVP_aes_256_cfb8(void) { return &k256cfb8; }
const EVP_CIPHER *EVP_aes_128_cfb128(void) { return &k128cfb128; }
const EVP_CIPHER *EVP_aes_192_cfb128(void) { return &k192cfb128; }
const EVP_CIPHER *EVP_aes_256_cfb128(void) { return &k256cfb128; }
// Without a width in the name, CFB means full-block feedback: these getters return the very
// descriptors of the cfb128 ones.
const EVP_CIPHER *EVP_aes_128_cfb(void) { return &k128cfb128; }
const EVP_CIPHER *EVP_aes_192_cfb(void) { return &k192cfb128; }
const EVP_CIPHER *EVP_aes_256_cfb(void) { return &k256cfb128; }
}  // extern "C"
