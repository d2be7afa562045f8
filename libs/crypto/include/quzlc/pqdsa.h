/* The ML-DSA key object and the descriptors of the three parameter sets,
 * through which the key envelope layer reaches ML-DSA. */
#ifndef QUZLC_PQDSA_H
#define QUZLC_PQDSA_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

#define NID_MLDSA44 994
#define NID_MLDSA65 995
#define NID_MLDSA87 996
#define EVP_PKEY_PQDSA 993

/* Reasons of the public-key library (ERR_LIB_EVP) used by the key object. */
#ifndef EVP_R_DECODE_ERROR
#define EVP_R_DECODE_ERROR 102
#endif
#ifndef EVP_R_INVALID_BUFFER_SIZE
#define EVP_R_INVALID_BUFFER_SIZE 137
#endif

/* Seven operations of one parameter set; each returns 1 or 0. */
typedef struct {
  int (*keypair)(uint8_t *public_key, uint8_t *private_key, uint8_t *seed);
  int (*keypair_internal)(uint8_t *public_key, uint8_t *private_key, const uint8_t *seed);
  int (*sign)(const uint8_t *private_key, uint8_t *sig, size_t *sig_len, const uint8_t *message,
              size_t message_len, const uint8_t *ctx, size_t ctx_len);
  int (*extmu_sign)(const uint8_t *private_key, uint8_t *sig, size_t *sig_len, const uint8_t *mu,
                    size_t mu_len);
  int (*verify)(const uint8_t *public_key, const uint8_t *sig, size_t sig_len, const uint8_t *message,
                size_t message_len, const uint8_t *ctx, size_t ctx_len);
  int (*extmu_verify)(const uint8_t *public_key, const uint8_t *sig, size_t sig_len, const uint8_t *mu,
                      size_t mu_len);
  int (*pack_pk_from_sk)(uint8_t *public_key, const uint8_t *private_key);
} PQDSA_METHOD;

typedef struct {
  int nid;
  const uint8_t *oid;
  uint8_t oid_len;
  const char *name;
  size_t public_key_len;
  size_t private_key_len;
  size_t signature_len;
  size_t keygen_seed_len;
  size_t sign_seed_len;
  size_t external_mu_len;
  const PQDSA_METHOD *method;
} PQDSA;

typedef struct {
  const PQDSA *pqdsa;
  uint8_t *public_key;
  uint8_t *private_key;
  uint8_t *seed;
} PQDSA_KEY;

/* The key envelope's encoding method of ML-DSA keys (type 993). */
typedef struct evp_pkey_asn1_method_st PQDSA_ASN1_METHOD;

QUZLC_EXPORT PQDSA_KEY *PQDSA_KEY_new(void);
QUZLC_EXPORT void PQDSA_KEY_free(PQDSA_KEY *key);
QUZLC_EXPORT int PQDSA_KEY_init(PQDSA_KEY *key, const PQDSA *pqdsa);
/* The descriptor the key is bound to (null for a null key). */
QUZLC_EXPORT const PQDSA *PQDSA_KEY_get0_dsa(const PQDSA_KEY *key);
QUZLC_EXPORT const PQDSA *PQDSA_find_dsa_by_nid(int nid);
QUZLC_EXPORT const PQDSA_ASN1_METHOD *PQDSA_find_asn1_by_nid(int nid);
QUZLC_EXPORT int PQDSA_KEY_set_raw_keypair_from_seed(PQDSA_KEY *key, CBS *seed);
QUZLC_EXPORT int PQDSA_KEY_set_raw_private_key(PQDSA_KEY *key, CBS *private_key);
QUZLC_EXPORT int PQDSA_KEY_set_raw_public_key(PQDSA_KEY *key, CBS *public_key);
QUZLC_EXPORT int PQDSA_KEY_set_raw_keypair_from_both(PQDSA_KEY *key, CBS *seed, CBS *private_key);

QUZLC_END_DECLS

#endif /* QUZLC_PQDSA_H */
