// The HKDF member (RFC 5869): extract-and-expand, extract only and expand
// only, with its controls and string controls.
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/kdf.h>
#include <quzlc/mem.h>

#include "evp/internal.h"

namespace {

// Derives bytes with HKDF behind the generic key-context interface, gathering all settings in one
// record per context before the derive call. Typed setters and text options both pass through the
// context's control call, and the control handler stores what they carry here. The record owns its
// three byte buffers, while the digest pointer is borrowed. A digest and a non-empty key must be
// set before deriving; salt and info may stay empty.
struct HkdfPkeyState {
  int mode;
  const EVP_MD *md;
  uint8_t *key;
  size_t key_len;
  uint8_t *salt;
  size_t salt_len;
  uint8_t *info;
  size_t info_len;
};

int hkdf_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<HkdfPkeyState *>(ZIDUVUD_zalloc(sizeof(HkdfPkeyState)));
  if (st == nullptr) return 0;
  ctx->data = st;
  return 1;
}

void hkdf_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<HkdfPkeyState *>(ctx->data);
  if (st == nullptr) return;
  ZIDUVUD_free(st->key);
  ZIDUVUD_free(st->salt);
  ZIDUVUD_free(st->info);
  ZIDUVUD_free(st);
  // Clearing the pointer makes a second cleanup return early instead of freeing the record twice.
  ctx->data = nullptr;
}

// The output becomes (null, 0) before anything can fail, so a caller that stops halfway still
// holds a pair it can free. A zero length succeeds without allocating.
bool hkdf_pkey_dup_bytes(const uint8_t *in, size_t len, uint8_t **out, size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  if (len == 0) return true;
  *out = static_cast<uint8_t *>(ZIDUVUD_memdup(in, len));
  if (*out == nullptr) return false;
  *out_len = len;
  return true;
}

// Deep copy, so freeing one context leaves the other's buffers intact. If one copy fails the chain
// stops, and dst keeps a partly filled state that hkdf_pkey_cleanup can release.
int hkdf_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  if (!hkdf_pkey_init(dst)) return 0;
  auto *s = static_cast<HkdfPkeyState *>(src->data);
  auto *d = static_cast<HkdfPkeyState *>(dst->data);
  d->mode = s->mode;
  d->md = s->md;
  return hkdf_pkey_dup_bytes(s->key, s->key_len, &d->key, &d->key_len) &&
         hkdf_pkey_dup_bytes(s->salt, s->salt_len, &d->salt, &d->salt_len) &&
         hkdf_pkey_dup_bytes(s->info, s->info_len, &d->info, &d->info_len);
}

int hkdf_pkey_derive(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len) {
  auto *st = static_cast<HkdfPkeyState *>(ctx->data);
  if (st->md == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  const size_t md_size = EVP_MD_size(st->md);
  if (md_size == 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
    return 0;
  }
  if (st->key_len == 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (out == nullptr) {
    // Only extraction has a natural output size, the digest's: with a 32-byte digest a size query
    // stores 32. In the other modes the caller picks the length, so *out_len is left alone.
    if (st->mode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) *out_len = md_size;
    return 1;
  }
  switch (st->mode) {
    case EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND:
      return HKDF(out, *out_len, st->md, st->key, st->key_len, st->salt, st->salt_len, st->info,
                  st->info_len);
    case EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY:
      // Extraction yields a whole digest, so 20 bytes offered for a 32-byte digest are refused
      // before anything is written.
      if (*out_len < md_size) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
        return 0;
      }
      return HKDF_extract(out, out_len, st->md, st->key, st->key_len, st->salt, st->salt_len);
    case EVP_PKEY_HKDEF_MODE_EXPAND_ONLY:
      // The key is used directly as the pseudorandom key, and a salt that was set plays no part.
      return HKDF_expand(out, *out_len, st->md, st->key, st->key_len, st->info, st->info_len);
    default:
      ZIDUVUD_PUT_ERROR(EVP, ERR_R_INTERNAL_ERROR);
      return 0;
  }
}

int hkdf_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2) {
  auto *st = static_cast<HkdfPkeyState *>(ctx->data);
  switch (type) {
    case EVP_PKEY_CTRL_HKDF_MODE:
      if (p1 < 0 || p1 > 2) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
        return 0;
      }
      st->mode = p1;
      return 1;
    case EVP_PKEY_CTRL_HKDF_MD: {
      const EVP_MD *md = static_cast<const EVP_MD *>(p2);
      if (md == nullptr || EVP_MD_size(md) == 0) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
        return 0;
      }
      // HKDF runs HMAC over a hash of fixed output length, which an extendable-output function
      // lacks. A refusal keeps the digest set earlier.
      if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return 0;
      }
      st->md = md;
      return 1;
    }
    case EVP_PKEY_CTRL_HKDF_KEY:
    case EVP_PKEY_CTRL_HKDF_SALT: {
      const CBS *in = static_cast<const CBS *>(p2);
      uint8_t **dst = type == EVP_PKEY_CTRL_HKDF_KEY ? &st->key : &st->salt;
      size_t *dst_len = type == EVP_PKEY_CTRL_HKDF_KEY ? &st->key_len : &st->salt_len;
      // CBS_stow releases the old bytes and takes a fresh copy.
      return CBS_stow(in, dst, dst_len);
    }
    case EVP_PKEY_CTRL_HKDF_INFO: {
      const CBS *in = static_cast<const CBS *>(p2);
      const size_t add = CBS_len(in);
      if (add == 0) return 1;
      // Info accumulates: 4 bytes followed by 6 give one 10-byte buffer, oldest first. The old
      // buffer is freed only after it has been copied, and a failed allocation leaves it whole.
      auto *grown = static_cast<uint8_t *>(ZIDUVUD_malloc(st->info_len + add));
      if (grown == nullptr) return 0;
      if (st->info_len != 0) memcpy(grown, st->info, st->info_len);
      memcpy(grown + st->info_len, CBS_data(in), add);
      ZIDUVUD_free(st->info);
      st->info = grown;
      st->info_len += add;
      return 1;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// The CBS lives in this stack frame and only borrows data, so the control handler has to copy the
// bytes before it returns, as its key, salt and info cases do.
int hkdf_pkey_bytes_ctrl(EVP_PKEY_CTX *ctx, int cmd, const uint8_t *data, size_t len) {
  CBS cbs;
  CBS_init(&cbs, data, len);
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_HKDF, EVP_PKEY_OP_DERIVE, cmd, 0, &cbs);
}

// An unknown name gives -2, an unknown mode value 0, so a caller can tell the two apart.
int hkdf_pkey_ctrl_str(EVP_PKEY_CTX *ctx, const char *name, const char *value) {
  if (strcmp(name, "mode") == 0) {
    int mode;
    if (strcmp(value, "EXTRACT_AND_EXPAND") == 0) {
      mode = EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND;
    } else if (strcmp(value, "EXTRACT_ONLY") == 0) {
      mode = EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY;
    } else if (strcmp(value, "EXPAND_ONLY") == 0) {
      mode = EVP_PKEY_HKDEF_MODE_EXPAND_ONLY;
    } else {
      return 0;
    }
    return EVP_PKEY_CTX_hkdf_mode(ctx, mode);
  }
  if (strcmp(name, "md") == 0) {
    return EVP_PKEY_CTX_md(ctx, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_HKDF_MD, value);
  }
  const int cmd = strcmp(name, "salt") == 0 || strcmp(name, "hexsalt") == 0 ? EVP_PKEY_CTRL_HKDF_SALT
                  : strcmp(name, "key") == 0 || strcmp(name, "hexkey") == 0 ? EVP_PKEY_CTRL_HKDF_KEY
                  : strcmp(name, "info") == 0 || strcmp(name, "hexinfo") == 0
                      ? EVP_PKEY_CTRL_HKDF_INFO
                      : 0;
  if (cmd == 0) return -2;
  // Only six names get this far, so the prefix alone decides: hexkey with "0a0b" sets two bytes,
  // key with "0a0b" sets four characters.
  if (strncmp(name, "hex", 3) != 0) {
    return hkdf_pkey_bytes_ctrl(ctx, cmd, reinterpret_cast<const uint8_t *>(value),
                                ZIDUVUD_strnlen(value, 32767));
  }
  size_t len;
  uint8_t *bytes = ZIDUVUD_hexstr2buf(value, &len);
  if (bytes == nullptr) return 0;
  const int ret = hkdf_pkey_bytes_ctrl(ctx, cmd, bytes, len);
  ZIDUVUD_free(bytes);
  return ret;
}

}  // namespace

const EVP_PKEY_METHOD hkdf_pkey_meth = {
    EVP_PKEY_HKDF, hkdf_pkey_init, hkdf_pkey_copy, hkdf_pkey_cleanup,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, hkdf_pkey_derive, nullptr,
    hkdf_pkey_ctrl, hkdf_pkey_ctrl_str,
    nullptr, nullptr, nullptr, nullptr,
};

int EVP_PKEY_CTX_hkdf_mode(EVP_PKEY_CTX *ctx, int mode) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_HKDF, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_HKDF_MODE, mode,
                           nullptr);
}

// The cast only satisfies the void pointer parameter; the handler reads it back as const. The
// pointer itself is stored, so md must outlive its use by the context.
int EVP_PKEY_CTX_set_hkdf_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_HKDF, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_HKDF_MD, 0,
                           const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_set1_hkdf_key(EVP_PKEY_CTX *ctx, const uint8_t *key, size_t key_len) {
  return hkdf_pkey_bytes_ctrl(ctx, EVP_PKEY_CTRL_HKDF_KEY, key, key_len);
}

int EVP_PKEY_CTX_set1_hkdf_salt(EVP_PKEY_CTX *ctx, const uint8_t *salt, size_t salt_len) {
  return hkdf_pkey_bytes_ctrl(ctx, EVP_PKEY_CTRL_HKDF_SALT, salt, salt_len);
}

// Appends to earlier info, unlike the key and salt setters, which replace.
int EVP_PKEY_CTX_add1_hkdf_info(EVP_PKEY_CTX *ctx, const uint8_t *info, size_t info_len) {
  return hkdf_pkey_bytes_ctrl(ctx, EVP_PKEY_CTRL_HKDF_INFO, info, info_len);
}
