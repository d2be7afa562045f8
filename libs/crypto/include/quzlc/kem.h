/* Key-encapsulation keys and the descriptors of the ML-KEM parameter sets, as
 * the key envelope layer uses them: a KEM_KEY bound to a KEM descriptor, whose
 * method table runs key generation from a seed, encapsulation and
 * decapsulation. Method slots and key functions return 1 on success, 0 on
 * failure. */
#ifndef QUZLC_KEM_H
#define QUZLC_KEM_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

#define NID_MLKEM512 988
#define NID_MLKEM768 989
#define NID_MLKEM1024 990
#define EVP_PKEY_KEM 970

typedef struct {
  int (*keygen_deterministic)(uint8_t *public_key, size_t *public_len, uint8_t *secret_key, size_t *secret_len,
                              const uint8_t *seed);
  int (*encaps_deterministic)(uint8_t *ciphertext, size_t *ciphertext_len, uint8_t *shared_secret,
                              size_t *shared_secret_len, const uint8_t *public_key, const uint8_t *seed);
  int (*encaps)(uint8_t *ciphertext, size_t *ciphertext_len, uint8_t *shared_secret, size_t *shared_secret_len,
                const uint8_t *public_key);
  int (*decaps)(uint8_t *shared_secret, size_t *shared_secret_len, const uint8_t *ciphertext,
                const uint8_t *secret_key);
} KEM_METHOD;

typedef struct {
  int nid;
  const uint8_t *oid; /* DER contents of the object identifier */
  uint8_t oid_len;
  const char *name;
  size_t public_key_len;
  size_t secret_key_len;
  size_t ciphertext_len;
  size_t shared_secret_len;
  size_t keygen_seed_len;
  size_t encaps_seed_len;
  const KEM_METHOD *method;
} KEM;

typedef struct {
  const KEM *kem;
  uint8_t *public_key;
  uint8_t *secret_key;
  uint8_t *seed; /* the seed the pair came from; null for imported raw keys */
} KEM_KEY;

/* The key envelope's encoding method of KEM keys (type EVP_PKEY_KEM). */
typedef struct evp_pkey_asn1_method_st KEM_ASN1_METHOD;

/* The descriptor of NID 988, 989 or 990 (filled once), or null. */
QUZLC_EXPORT const KEM *KEM_find_kem_by_nid(int nid);
/* The ASN.1 method record shared by the three sets, or null for other NIDs. */
QUZLC_EXPORT const KEM_ASN1_METHOD *KEM_find_asn1_by_nid(int nid);

/* A zero-filled key, or null when memory runs out. */
QUZLC_EXPORT KEM_KEY *KEM_KEY_new(void);
/* Binds the key to the descriptor and allocates (unwritten) key buffers. */
QUZLC_EXPORT int KEM_KEY_init(KEM_KEY *key, const KEM *kem);
QUZLC_EXPORT void KEM_KEY_free(KEM_KEY *key);
QUZLC_EXPORT const uint8_t *KEM_KEY_get0_secret_key(const KEM_KEY *key);
/* The descriptor the key is bound to. */
QUZLC_EXPORT const KEM *KEM_KEY_get0_kem(const KEM_KEY *key);
/* Derives the pair from a keygen_seed_len-byte seed into a key that has a
 * descriptor and no key buffers yet; keeps a copy of the seed. */
QUZLC_EXPORT int KEM_KEY_set_raw_keypair_from_seed(KEM_KEY *key, const CBS *seed);
/* Replace one half of a key bound to a descriptor by a copy of its
 * descriptor's length of bytes. */
QUZLC_EXPORT int KEM_KEY_set_raw_public_key(KEM_KEY *key, const uint8_t *in);
QUZLC_EXPORT int KEM_KEY_set_raw_secret_key(KEM_KEY *key, const uint8_t *in);
/* Both halves at once; a failed copy resets the whole key (descriptor
 * cleared, every buffer freed) and gives 0. */
QUZLC_EXPORT int KEM_KEY_set_raw_key(KEM_KEY *key, const uint8_t *in_public,
                                     const uint8_t *in_secret);
/* The FIPS 203 key checks: the public key's encoding (every coefficient
 * below q), then, when a secret key is present, the hash of the public key
 * it embeds and a pairwise encapsulation and decapsulation. 1 valid, 0
 * otherwise with the failing step's reason. */
QUZLC_EXPORT int KEM_check_key(const KEM_KEY *key);

QUZLC_END_DECLS

#endif /* QUZLC_KEM_H */
