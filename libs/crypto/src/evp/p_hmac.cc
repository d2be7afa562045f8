// HMAC keys in the envelope: the key record, EVP_PKEY_new_mac_key, and the
// HMAC member whose state holds the HMAC context that digest signing feeds
// (the digest layer's HMAC mode reaches it through the key context's
// operations).
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/hmac.h>
#include <quzlc/mem.h>

#include "evp/internal.h"

namespace {

struct HmacPkeyState {
  const EVP_MD *md;
  HMAC_KEY key;
  HMAC_CTX ctx;
};

int hmac_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<HmacPkeyState *>(ZIDUVUD_zalloc(sizeof(HmacPkeyState)));
  if (st == nullptr) return 0;
  HMAC_CTX_init(&st->ctx);
  ctx->data = st;
  return 1;
}

void hmac_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<HmacPkeyState *>(ctx->data);
  if (st == nullptr) return;
  HMAC_CTX_cleanup(&st->ctx);
  ZIDUVUD_free(st->key.key);
  ZIDUVUD_free(st);
  ctx->data = nullptr;
}

int hmac_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  if (!hmac_pkey_init(dst)) return 0;
  auto *sst = static_cast<HmacPkeyState *>(src->data);
  auto *dst_st = static_cast<HmacPkeyState *>(dst->data);
  dst_st->md = sst->md;
  return HMAC_KEY_copy(&dst_st->key, &sst->key) && HMAC_CTX_copy_ex(&dst_st->ctx, &sst->ctx);
}

int hmac_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2) {
  auto *st = static_cast<HmacPkeyState *>(ctx->data);
  switch (type) {
    case EVP_PKEY_CTRL_HMAC_KEY:
      if (static_cast<unsigned>(p1) > 32767) return -2;
      return HMAC_KEY_set(&st->key, static_cast<const uint8_t *>(p2), static_cast<size_t>(p1));
    case EVP_PKEY_CTRL_MD:
      st->md = static_cast<const EVP_MD *>(p2);
      return 1;
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD **>(p2) = st->md;
      return 1;
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return -2;
  }
}

int hmac_pkey_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value) {
  if (value == nullptr) return 0;
  if (strcmp(type, "key") == 0) {
    // A longer text is cut to the longest key the key control takes.
    const size_t len = ZIDUVUD_strnlen(value, 32767);
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_HMAC, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_HMAC_KEY,
                             static_cast<int>(len), const_cast<char *>(value));
  }
  if (strcmp(type, "hexkey") == 0) {
    size_t len = 0;
    uint8_t *bytes = ZIDUVUD_hexstr2buf(value, &len);
    if (bytes == nullptr) return 0;
    const int ret = EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_HMAC, EVP_PKEY_OP_KEYGEN,
                                      EVP_PKEY_CTRL_HMAC_KEY, static_cast<int>(len), bytes);
    ZIDUVUD_free(bytes);
    return ret;
  }
  return -2;
}

// Wraps the context's key bytes (set by the key control); draws nothing.
int hmac_pkey_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  if (pkey == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const auto *st = static_cast<const HmacPkeyState *>(ctx->data);
  if (st == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATON_NOT_INITIALIZED);
    return 0;
  }
  HMAC_KEY *key = HMAC_KEY_new();
  if (key == nullptr || !HMAC_KEY_copy(key, &st->key)) {
    ZIDUVUD_free(key);
    return 0;
  }
  evp_pkey_set0(pkey, &hmac_asn1_meth, key);
  return 1;
}

void hmac_asn1_free(EVP_PKEY *pkey) {
  auto *key = static_cast<HMAC_KEY *>(pkey->key);
  if (key == nullptr) return;
  ZIDUVUD_free(key->key);
  ZIDUVUD_free(key);
}

int hmac_asn1_size(const EVP_PKEY *) { return EVP_MAX_MD_SIZE; }

// Raw private keys: any length, the empty one included; an envelope that
// already holds a key is not overwritten. Neither call pushes an error.
int hmac_asn1_set_priv_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (pkey->key != nullptr) return 0;
  HMAC_KEY *key = HMAC_KEY_new();
  if (key == nullptr || !HMAC_KEY_set(key, in, len)) {
    ZIDUVUD_free(key);
    return 0;
  }
  pkey->key = key;
  return 1;
}

int hmac_asn1_get_priv_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const auto *key = static_cast<const HMAC_KEY *>(pkey->key);
  if (key == nullptr || out_len == nullptr) return 0;
  if (out != nullptr) {
    if (*out_len < key->key_len) return 0;
    if (key->key_len != 0) memcpy(out, key->key, key->key_len);
  }
  *out_len = key->key_len;
  return 1;
}

HMAC_CTX *hmac_pkey_hmac_ctx(EVP_PKEY_CTX *pctx) {
  if (pctx == nullptr || pctx->pmeth == nullptr || pctx->pmeth->pkey_id != EVP_PKEY_HMAC ||
      pctx->data == nullptr) {
    return nullptr;
  }
  return &static_cast<HmacPkeyState *>(pctx->data)->ctx;
}

}  // namespace

const EVP_PKEY_METHOD hmac_pkey_meth = {
    EVP_PKEY_HMAC, hmac_pkey_init, hmac_pkey_copy, hmac_pkey_cleanup,
    hmac_pkey_keygen, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    hmac_pkey_ctrl, hmac_pkey_ctrl_str,
    nullptr, nullptr, nullptr, nullptr,
};

const EVP_PKEY_ASN1_METHOD hmac_asn1_meth = {
    EVP_PKEY_HMAC, hmac_asn1_free, nullptr, nullptr, nullptr, nullptr,
    nullptr, hmac_asn1_size, nullptr, hmac_asn1_set_priv_raw, nullptr, hmac_asn1_get_priv_raw,
    nullptr,
    {0}, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

HMAC_CTX *evp_pkey_ctx_hmac(EVP_PKEY_CTX *pctx) { return hmac_pkey_hmac_ctx(pctx); }

// Keys the context's HMAC with the envelope's key bytes and the digest.
int evp_pkey_ctx_hmac_start(EVP_PKEY_CTX *pctx, const EVP_MD *md) {
  HMAC_CTX *hctx = hmac_pkey_hmac_ctx(pctx);
  const HMAC_KEY *key =
      pctx->pkey != nullptr ? static_cast<const HMAC_KEY *>(pctx->pkey->key) : nullptr;
  if (hctx == nullptr || key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  static_cast<HmacPkeyState *>(pctx->data)->md = md;
  // An empty key is (null, 0); HMAC wants a non-null pointer either way.
  static const uint8_t kEmpty[1] = {0};
  return HMAC_Init_ex(hctx, key->key != nullptr ? key->key : kEmpty, key->key_len, md, nullptr);
}

EVP_PKEY *EVP_PKEY_new_mac_key(int type, ENGINE *, const uint8_t *mac_key, size_t mac_key_len) {
  if (type != EVP_PKEY_HMAC) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return nullptr;
  }
  // A null key with a non-zero length is refused without an error.
  if (mac_key == nullptr && mac_key_len != 0) return nullptr;
  EVP_PKEY *ret = EVP_PKEY_new();
  HMAC_KEY *key = HMAC_KEY_new();
  if (ret == nullptr || key == nullptr || !HMAC_KEY_set(key, mac_key, mac_key_len)) {
    ZIDUVUD_free(key);
    EVP_PKEY_free(ret);
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
    return nullptr;
  }
  evp_pkey_set0(ret, &hmac_asn1_meth, key);
  return ret;
}

HMAC_KEY *HMAC_KEY_new(void) { return static_cast<HMAC_KEY *>(ZIDUVUD_zalloc(sizeof(HMAC_KEY))); }

int HMAC_KEY_set(HMAC_KEY *hkey, const uint8_t *in, size_t len) {
  if (hkey == nullptr) return 0;
  if (in != nullptr && len != 0) {
    // The old bytes go only once the copy exists, so a failure loses nothing.
    auto *copy = static_cast<uint8_t *>(ZIDUVUD_memdup(in, len));
    if (copy == nullptr) return 0;
    ZIDUVUD_free(hkey->key);
    hkey->key = copy;
    hkey->key_len = len;
    return 1;
  }
  ZIDUVUD_free(hkey->key);
  hkey->key = nullptr;
  hkey->key_len = 0;
  return 1;
}

int HMAC_KEY_copy(HMAC_KEY *dest, const HMAC_KEY *src) {
  if (dest == nullptr || src == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return HMAC_KEY_set(dest, src->key, src->key_len);
}
