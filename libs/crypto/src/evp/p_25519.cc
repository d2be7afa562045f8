// The Ed25519 and X25519 members and encoding methods (raw 32-byte keys).
#include <string.h>

#include <quzlc/curve25519.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>

#include "evp/internal.h"

extern "C" {

namespace {

// --- Ed25519. ----------------------------------------------------------------

int ed25519_pkey_copy(EVP_PKEY_CTX *, EVP_PKEY_CTX *) { return 1; }

int ed25519_pkey_keygen(EVP_PKEY_CTX *, EVP_PKEY *pkey) {
  auto *key = static_cast<ED25519_KEY *>(ZIDUVUD_malloc(sizeof(ED25519_KEY)));
  if (key == nullptr) return 0;
  uint8_t seed[ED25519_SEED_LEN];
  RAND_bytes(seed, sizeof(seed));
  uint8_t pub[32];
  ED25519_keypair_from_seed(pub, key->key, seed);
  ZIDUVUD_cleanse(seed, sizeof(seed));
  key->has_private = 1;
  evp_pkey_set0(pkey, &ed25519_asn1_meth, key);
  return 1;
}

int ed25519_pkey_sign_message(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *siglen,
                              const uint8_t *tbs, size_t tbslen) {
  const ED25519_KEY *key =
      ctx->pkey != nullptr ? static_cast<const ED25519_KEY *>(ctx->pkey->key) : nullptr;
  if (key == nullptr || !key->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (sig == nullptr) {
    *siglen = 64;
    return 1;
  }
  if (*siglen < 64) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (!ED25519_sign(sig, tbs, tbslen, key->key)) return 0;
  *siglen = 64;
  return 1;
}

int ed25519_pkey_verify_message(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t siglen,
                                const uint8_t *tbs, size_t tbslen) {
  const ED25519_KEY *key =
      ctx->pkey != nullptr ? static_cast<const ED25519_KEY *>(ctx->pkey->key) : nullptr;
  if (key == nullptr || siglen != 64 || !ED25519_verify(tbs, tbslen, sig, key->key + 32)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_SIGNATURE);
    return 0;
  }
  return 1;
}

void ed25519_asn1_free(EVP_PKEY *pkey) {
  if (pkey->key != nullptr) {
    ZIDUVUD_cleanse(pkey->key, sizeof(ED25519_KEY));
    ZIDUVUD_free(pkey->key);
  }
}

// The seed's public half is recomputed, so the record is always a pair.
int ed25519_asn1_set_priv_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != ED25519_SEED_LEN) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  auto *key = static_cast<ED25519_KEY *>(ZIDUVUD_malloc(sizeof(ED25519_KEY)));
  if (key == nullptr) return 0;
  uint8_t pub[32];
  ED25519_keypair_from_seed(pub, key->key, in);
  key->has_private = 1;
  evp_pkey_set0(pkey, &ed25519_asn1_meth, key);
  return 1;
}

int ed25519_asn1_set_pub_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != ED25519_PUBLIC_KEY_LEN) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  auto *key = static_cast<ED25519_KEY *>(ZIDUVUD_zalloc(sizeof(ED25519_KEY)));
  if (key == nullptr) return 0;
  memcpy(key->key + 32, in, 32);
  key->has_private = 0;
  evp_pkey_set0(pkey, &ed25519_asn1_meth, key);
  return 1;
}

int ed25519_asn1_get_priv_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const ED25519_KEY *key = static_cast<const ED25519_KEY *>(pkey->key);
  if (key == nullptr || !key->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (out == nullptr) {
    *out_len = ED25519_SEED_LEN;
    return 1;
  }
  if (*out_len < ED25519_SEED_LEN) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->key, ED25519_SEED_LEN);
  *out_len = ED25519_SEED_LEN;
  return 1;
}

int ed25519_asn1_get_pub_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const ED25519_KEY *key = static_cast<const ED25519_KEY *>(pkey->key);
  if (key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->key + 32, 32);
  *out_len = 32;
  return 1;
}

int ed25519_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const ED25519_KEY *ka = static_cast<const ED25519_KEY *>(a->key);
  const ED25519_KEY *kb = static_cast<const ED25519_KEY *>(b->key);
  if (ka == nullptr || kb == nullptr) return 0;
  return memcmp(ka->key + 32, kb->key + 32, 32) == 0;
}

int ed25519_asn1_size(const EVP_PKEY *) { return 64; }
int ed25519_asn1_bits(const EVP_PKEY *) { return 253; }

// --- X25519. -----------------------------------------------------------------

int x25519_pkey_copy(EVP_PKEY_CTX *, EVP_PKEY_CTX *) { return 1; }

int x25519_pkey_keygen(EVP_PKEY_CTX *, EVP_PKEY *pkey) {
  auto *key = static_cast<X25519_KEY *>(ZIDUVUD_malloc(sizeof(X25519_KEY)));
  if (key == nullptr) return 0;
  X25519_keypair(key->pub, key->priv);
  key->has_private = 1;
  evp_pkey_set0(pkey, &x25519_asn1_meth, key);
  return 1;
}

int x25519_pkey_derive(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len) {
  if (ctx->pkey == nullptr || ctx->peerkey == nullptr || ctx->pkey->key == nullptr ||
      ctx->peerkey->key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_KEYS_NOT_SET);
    return 0;
  }
  const X25519_KEY *our = static_cast<const X25519_KEY *>(ctx->pkey->key);
  const X25519_KEY *peer = static_cast<const X25519_KEY *>(ctx->peerkey->key);
  if (!our->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (!X25519(out, our->priv, peer->pub)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PEER_KEY);
    return 0;
  }
  *out_len = 32;
  return 1;
}

int x25519_pkey_ctrl(EVP_PKEY_CTX *, int type, int, void *) {
  if (type == EVP_PKEY_CTRL_PEER_KEY) return 1;
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
  return 0;
}

void x25519_asn1_free(EVP_PKEY *pkey) {
  if (pkey->key != nullptr) {
    ZIDUVUD_cleanse(pkey->key, sizeof(X25519_KEY));
    ZIDUVUD_free(pkey->key);
  }
}

int x25519_asn1_set_priv_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  auto *key = static_cast<X25519_KEY *>(ZIDUVUD_malloc(sizeof(X25519_KEY)));
  if (key == nullptr) return 0;
  memcpy(key->priv, in, 32);
  X25519_public_from_private(key->pub, key->priv);
  key->has_private = 1;
  evp_pkey_set0(pkey, &x25519_asn1_meth, key);
  return 1;
}

int x25519_asn1_set_pub_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  auto *key = static_cast<X25519_KEY *>(ZIDUVUD_zalloc(sizeof(X25519_KEY)));
  if (key == nullptr) return 0;
  memcpy(key->pub, in, 32);
  key->has_private = 0;
  evp_pkey_set0(pkey, &x25519_asn1_meth, key);
  return 1;
}

int x25519_asn1_get_priv_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const X25519_KEY *key = static_cast<const X25519_KEY *>(pkey->key);
  if (key == nullptr || !key->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->priv, 32);
  *out_len = 32;
  return 1;
}

int x25519_asn1_get_pub_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const X25519_KEY *key = static_cast<const X25519_KEY *>(pkey->key);
  if (key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->pub, 32);
  *out_len = 32;
  return 1;
}

int x25519_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const X25519_KEY *ka = static_cast<const X25519_KEY *>(a->key);
  const X25519_KEY *kb = static_cast<const X25519_KEY *>(b->key);
  if (ka == nullptr || kb == nullptr) return 0;
  return memcmp(ka->pub, kb->pub, 32) == 0;
}

int x25519_asn1_size(const EVP_PKEY *) { return 32; }
int x25519_asn1_bits(const EVP_PKEY *) { return 253; }

}  // namespace

const EVP_PKEY_METHOD ed25519_pkey_meth = {
    EVP_PKEY_ED25519, nullptr, ed25519_pkey_copy, nullptr,
    ed25519_pkey_keygen, nullptr, nullptr, ed25519_pkey_sign_message,
    nullptr, nullptr, ed25519_pkey_verify_message, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
};

const EVP_PKEY_ASN1_METHOD ed25519_asn1_meth = {
    EVP_PKEY_ED25519,          ed25519_asn1_free,         ed25519_asn1_pub_cmp,
    nullptr,                   nullptr,                   nullptr,
    nullptr,                   ed25519_asn1_size,         ed25519_asn1_bits,
    ed25519_asn1_set_priv_raw, ed25519_asn1_set_pub_raw,  ed25519_asn1_get_priv_raw,
    ed25519_asn1_get_pub_raw,
};

const EVP_PKEY_METHOD x25519_pkey_meth = {
    EVP_PKEY_X25519, nullptr, x25519_pkey_copy, nullptr,
    x25519_pkey_keygen, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, x25519_pkey_derive, nullptr,
    x25519_pkey_ctrl, nullptr,
};

const EVP_PKEY_ASN1_METHOD x25519_asn1_meth = {
    EVP_PKEY_X25519,          x25519_asn1_free,         x25519_asn1_pub_cmp,
    nullptr,                  nullptr,                  nullptr,
    nullptr,                  x25519_asn1_size,         x25519_asn1_bits,
    x25519_asn1_set_priv_raw, x25519_asn1_set_pub_raw,  x25519_asn1_get_priv_raw,
    x25519_asn1_get_pub_raw,
};

}  // extern "C"
