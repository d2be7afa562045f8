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

struct HmacPkeyKey {
  uint8_t *key;
  size_t key_len;
};

struct HmacPkeyState {
  const EVP_MD *md;
  HmacPkeyKey key;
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
  if (sst->key.key_len != 0) {
    dst_st->key.key = static_cast<uint8_t *>(ZIDUVUD_memdup(sst->key.key, sst->key.key_len));
    if (dst_st->key.key == nullptr) return 0;
    dst_st->key.key_len = sst->key.key_len;
  }
  return HMAC_CTX_copy_ex(&dst_st->ctx, &sst->ctx);
}

int hmac_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int, void *p2) {
  auto *st = static_cast<HmacPkeyState *>(ctx->data);
  switch (type) {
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

void hmac_asn1_free(EVP_PKEY *pkey) {
  auto *key = static_cast<HmacPkeyKey *>(pkey->key);
  if (key == nullptr) return;
  ZIDUVUD_free(key->key);
  ZIDUVUD_free(key);
}

int hmac_asn1_size(const EVP_PKEY *) { return EVP_MAX_MD_SIZE; }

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
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    hmac_pkey_ctrl, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

const EVP_PKEY_ASN1_METHOD hmac_asn1_meth = {
    EVP_PKEY_HMAC, hmac_asn1_free, nullptr, nullptr, nullptr, nullptr,
    nullptr, hmac_asn1_size, nullptr, nullptr, nullptr, nullptr, nullptr,
    {0}, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

HMAC_CTX *evp_pkey_ctx_hmac(EVP_PKEY_CTX *pctx) { return hmac_pkey_hmac_ctx(pctx); }

// Keys the context's HMAC with the envelope's key bytes and the digest.
int evp_pkey_ctx_hmac_start(EVP_PKEY_CTX *pctx, const EVP_MD *md) {
  HMAC_CTX *hctx = hmac_pkey_hmac_ctx(pctx);
  const HmacPkeyKey *key =
      pctx->pkey != nullptr ? static_cast<const HmacPkeyKey *>(pctx->pkey->key) : nullptr;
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
  auto *key = static_cast<HmacPkeyKey *>(ZIDUVUD_zalloc(sizeof(HmacPkeyKey)));
  if (ret == nullptr || key == nullptr) {
    ZIDUVUD_free(key);
    EVP_PKEY_free(ret);
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
    return nullptr;
  }
  if (mac_key_len != 0) {
    key->key = static_cast<uint8_t *>(ZIDUVUD_memdup(mac_key, mac_key_len));
    if (key->key == nullptr) {
      ZIDUVUD_free(key);
      EVP_PKEY_free(ret);
      ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
      return nullptr;
    }
    key->key_len = mac_key_len;
  }
  evp_pkey_set0(ret, &hmac_asn1_meth, key);
  return ret;
}
