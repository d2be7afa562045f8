// Records of the key envelope layer: the envelope, the operation context,
// and the per-type operation and encoding method tables.
#pragma once

#include <quzlc/bn.h>
#include <quzlc/evp.h>

extern "C" {

struct evp_pkey_asn1_method_st {
  int pkey_id;
  // Releases the held key (cleansing secrets where the type has them).
  void (*pkey_free)(EVP_PKEY *pkey);
  // 1 equal, 0 different; null when the type cannot compare public keys.
  int (*pub_cmp)(const EVP_PKEY *a, const EVP_PKEY *b);
  int (*param_missing)(const EVP_PKEY *pkey);
  int (*param_copy)(EVP_PKEY *to, const EVP_PKEY *from);
  int (*param_cmp)(const EVP_PKEY *a, const EVP_PKEY *b);
  int (*pkey_opaque)(const EVP_PKEY *pkey);
  int (*pkey_size)(const EVP_PKEY *pkey);
  int (*pkey_bits)(const EVP_PKEY *pkey);
  int (*set_priv_raw)(EVP_PKEY *pkey, const uint8_t *in, size_t len);
  int (*set_pub_raw)(EVP_PKEY *pkey, const uint8_t *in, size_t len);
  int (*get_priv_raw)(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len);
  int (*get_pub_raw)(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len);
  // The algorithm identifier's contents (none for types without one).
  uint8_t oid[11];
  uint8_t oid_len;
  // DER codecs: params is what follows the identifier in the
  // AlgorithmIdentifier, key the BIT STRING after its unused-bits byte or
  // the privateKey contents; pubkey the [1] publicKey contents or null.
  int (*pub_decode)(EVP_PKEY *out, CBS *oid, CBS *params, CBS *key);
  int (*pub_encode)(CBB *out, const EVP_PKEY *key);
  int (*priv_decode)(EVP_PKEY *out, CBS *oid, CBS *params, CBS *key, CBS *pubkey);
  int (*priv_encode)(CBB *out, const EVP_PKEY *key);
  int (*priv_encode_v2)(CBB *out, const EVP_PKEY *key);
  // The seed a private key was generated from (KEM and ML-DSA keys); a null
  // out asks for the length.
  int (*get_priv_seed)(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len);
};

struct evp_pkey_st {
  uint32_t references;
  int type;
  void *key;
  const EVP_PKEY_ASN1_METHOD *asn1_method;
};

struct evp_pkey_method_st {
  int pkey_id;
  int (*init)(EVP_PKEY_CTX *ctx);
  int (*copy)(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src);
  void (*cleanup)(EVP_PKEY_CTX *ctx);
  int (*keygen)(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey);
  int (*sign_init)(EVP_PKEY_CTX *ctx);
  int (*sign)(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *tbs,
              size_t tbs_len);
  int (*sign_message)(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *tbs,
                      size_t tbs_len);
  int (*verify_init)(EVP_PKEY_CTX *ctx);
  int (*verify)(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len, const uint8_t *tbs,
                size_t tbs_len);
  int (*verify_message)(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len,
                        const uint8_t *tbs, size_t tbs_len);
  int (*verify_recover)(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len, const uint8_t *sig,
                        size_t sig_len);
  int (*encrypt)(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len, const uint8_t *in,
                 size_t in_len);
  int (*decrypt)(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len, const uint8_t *in,
                 size_t in_len);
  int (*derive)(EVP_PKEY_CTX *ctx, uint8_t *key, size_t *key_len);
  int (*paramgen)(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey);
  int (*ctrl)(EVP_PKEY_CTX *ctx, int type, int p1, void *p2);
  int (*ctrl_str)(EVP_PKEY_CTX *ctx, const char *type, const char *value);
  int (*keygen_deterministic)(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey, const uint8_t *seed,
                              size_t *seed_len);
  int (*encapsulate_deterministic)(EVP_PKEY_CTX *ctx, uint8_t *ciphertext,
                                   size_t *ciphertext_len, uint8_t *shared_secret,
                                   size_t *shared_secret_len, const uint8_t *seed,
                                   size_t *seed_len);
  int (*encapsulate)(EVP_PKEY_CTX *ctx, uint8_t *ciphertext, size_t *ciphertext_len,
                     uint8_t *shared_secret, size_t *shared_secret_len);
  int (*decapsulate)(EVP_PKEY_CTX *ctx, uint8_t *shared_secret, size_t *shared_secret_len,
                     const uint8_t *ciphertext, size_t ciphertext_len);
};

struct evp_pkey_ctx_st {
  const EVP_PKEY_METHOD *pmeth;
  ENGINE *engine;
  EVP_PKEY *pkey;
  EVP_PKEY *peerkey;
  int operation;
  void *data;
  void *app_data;
  EVP_PKEY_gen_cb *pkey_gencb;
  int keygen_info[2];
};

// Binds a big-number generation callback to ctx's progress callback: each
// event is stored in keygen_info and the callback's result returned.
void evp_pkey_set_cb_translate(BN_GENCB *cb, EVP_PKEY_CTX *ctx);

// Installs key (may be null) with its method; releases what the envelope held.
void evp_pkey_set0(EVP_PKEY *pkey, const EVP_PKEY_ASN1_METHOD *method, void *key);
const EVP_PKEY_ASN1_METHOD *evp_pkey_asn1_find(int nid);

// Encoding methods.
extern const EVP_PKEY_ASN1_METHOD rsa_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD rsa_pss_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD ec_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD dsa_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD dh_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD ed25519_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD x25519_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD kem_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD pqdsa_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD hmac_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD ed25519ph_asn1_meth;

// Operation methods.
extern const EVP_PKEY_METHOD rsa_pkey_meth;
extern const EVP_PKEY_METHOD rsa_pss_pkey_meth;
extern const EVP_PKEY_METHOD ec_pkey_meth;
extern const EVP_PKEY_METHOD ed25519_pkey_meth;
extern const EVP_PKEY_METHOD x25519_pkey_meth;
extern const EVP_PKEY_METHOD kem_pkey_meth;
extern const EVP_PKEY_METHOD pqdsa_pkey_meth;
extern const EVP_PKEY_METHOD hmac_pkey_meth;
extern const EVP_PKEY_METHOD hkdf_pkey_meth;
extern const EVP_PKEY_METHOD ed25519ph_pkey_meth;
extern const EVP_PKEY_METHOD dsa_pkey_meth;
extern const EVP_PKEY_METHOD dh_pkey_meth;

// The HMAC context of an HMAC key context (null for other types), and its
// start with the envelope's key bytes and md.
HMAC_CTX *evp_pkey_ctx_hmac(EVP_PKEY_CTX *pctx);
int evp_pkey_ctx_hmac_start(EVP_PKEY_CTX *pctx, const EVP_MD *md);

// The argument of the OAEP label control: the label (the context takes
// it, allocated with ZIDUVUD_malloc) and its length.
struct EvpRsaOaepLabel {
  uint8_t *data;
  size_t len;
};

// The Ed25519 and X25519 key records.
typedef struct {
  uint8_t key[64];  // seed, then public key
  char has_private;
} ED25519_KEY;

typedef struct {
  uint8_t pub[32];
  uint8_t priv[32];
  char has_private;
} X25519_KEY;

}  // extern "C"
