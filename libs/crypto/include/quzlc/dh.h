/* Finite-field Diffie-Hellman: the DH record (p, g, optional subgroup order
 * q and a key pair), the built-in groups (RFC 7919 ffdhe, RFC 3526 MODP,
 * RFC 5114 2048/256), parameter generation, checks, key generation, the
 * shared secret in three forms and the PKCS #3 DHParameter DER form. */
#ifndef QUZLC_DH_H
#define QUZLC_DH_H

#include <quzlc/base.h>
#include <quzlc/bn.h>
#include <quzlc/evp_md.h>
#include <quzlc/thread.h>

/* A DH record gets its group from a built-in getter, from generation, from DER or from numbers the
   caller hands over; it then gets a key pair and combines its private key with a peer's public
   value. Records are reference counted, and the Montgomery context for p is cached in the record
   behind a lock. */
QUZLC_BEGIN_DECLS

typedef struct dh_st DH;

struct dh_st {
  BIGNUM *p;
  BIGNUM *g;
  /* Null when the subgroup order is not known. */
  BIGNUM *q;
  BIGNUM *pub_key;
  BIGNUM *priv_key;
  /* Length of the private key in bits. */
  unsigned priv_length;
  CRYPTO_MUTEX method_mont_p_lock;
  /* Derived from p, so it must not outlive a change of p. */
  BN_MONT_CTX *method_mont_p;
  CRYPTO_refcount_t references;
};

/* DH_check flags. */
#define DH_CHECK_P_NOT_PRIME 0x01
/* The flags are bits and can combine: 0x12 reports both a p that is not a safe prime and a q that
   is not prime. */
#define DH_CHECK_P_NOT_SAFE_PRIME 0x02
#define DH_CHECK_NOT_SUITABLE_GENERATOR 0x08
#define DH_CHECK_Q_NOT_PRIME 0x10
#define DH_CHECK_INVALID_Q_VALUE 0x20
/* DH_check_pub_key flags. */
#define DH_CHECK_PUBKEY_TOO_SMALL 0x1
/* Valid values lie in 2..p-2. For p = 23, 1 is too small and 22 too large; with q = 11, 5 is
   invalid because 5^11 mod 23 is 22, not 1. */
#define DH_CHECK_PUBKEY_TOO_LARGE 0x2
#define DH_CHECK_PUBKEY_INVALID 0x4

#define DH_GENERATOR_2 2
#define DH_GENERATOR_5 5

/* Reasons of library 5. */
#define DH_R_BAD_GENERATOR 100
#define DH_R_INVALID_PUBKEY 101
#define DH_R_MODULUS_TOO_LARGE 102
#define DH_R_NO_PRIVATE_VALUE 103
#define DH_R_DECODE_ERROR 104
#define DH_R_ENCODE_ERROR 105
#define DH_R_INVALID_NID 106
#define DH_R_INVALID_PARAMETERS 107

QUZLC_EXPORT DH *DH_new(void);
QUZLC_EXPORT void DH_free(DH *dh);
QUZLC_EXPORT int DH_up_ref(DH *dh);
/* The get0 getters lend pointers that the record still owns; callers must not free them. */
QUZLC_EXPORT const BIGNUM *DH_get0_p(const DH *dh);
QUZLC_EXPORT const BIGNUM *DH_get0_q(const DH *dh);
QUZLC_EXPORT const BIGNUM *DH_get0_g(const DH *dh);
QUZLC_EXPORT const BIGNUM *DH_get0_pub_key(const DH *dh);
QUZLC_EXPORT const BIGNUM *DH_get0_priv_key(const DH *dh);
QUZLC_EXPORT void DH_get0_pqg(const DH *dh, const BIGNUM **out_p, const BIGNUM **out_q,
                              const BIGNUM **out_g);
QUZLC_EXPORT void DH_get0_key(const DH *dh, const BIGNUM **out_pub_key,
                              const BIGNUM **out_priv_key);
/* Takes ownership of the numbers on success. The order is p, q, g while the struct has p, g, q,
   and the compiler cannot notice a swap. */
QUZLC_EXPORT int DH_set0_pqg(DH *dh, BIGNUM *p, BIGNUM *q, BIGNUM *g);
QUZLC_EXPORT int DH_set0_key(DH *dh, BIGNUM *pub_key, BIGNUM *priv_key);
QUZLC_EXPORT int DH_set_length(DH *dh, unsigned priv_length);
QUZLC_EXPORT void DH_clear_flags(DH *dh, int flags);
QUZLC_EXPORT int DH_bits(const DH *dh);
QUZLC_EXPORT unsigned DH_num_bits(const DH *dh);
/* In bytes, where DH_bits counts bits: 256 for a 2048-bit p. */
QUZLC_EXPORT int DH_size(const DH *dh);

QUZLC_EXPORT DH *DH_get_rfc7919_2048(void);
QUZLC_EXPORT DH *DH_get_rfc7919_3072(void);
QUZLC_EXPORT DH *DH_get_rfc7919_4096(void);
QUZLC_EXPORT DH *DH_get_rfc7919_8192(void);
QUZLC_EXPORT DH *DH_new_by_nid(int nid);
QUZLC_EXPORT DH *DH_get_2048_256(void);
QUZLC_EXPORT BIGNUM *BN_get_rfc3526_prime_1536(BIGNUM *ret);
QUZLC_EXPORT BIGNUM *BN_get_rfc3526_prime_2048(BIGNUM *ret);
QUZLC_EXPORT BIGNUM *BN_get_rfc3526_prime_3072(BIGNUM *ret);
QUZLC_EXPORT BIGNUM *BN_get_rfc3526_prime_4096(BIGNUM *ret);
QUZLC_EXPORT BIGNUM *BN_get_rfc3526_prime_6144(BIGNUM *ret);
QUZLC_EXPORT BIGNUM *BN_get_rfc3526_prime_8192(BIGNUM *ret);
QUZLC_EXPORT DH *DHparams_dup(const DH *dh);

QUZLC_EXPORT int DH_generate_parameters_ex(DH *dh, int prime_bits, int generator, BN_GENCB *cb);
/* The return value says whether the check could run; the verdict is in out_flags, so test both. */
QUZLC_EXPORT int DH_check(const DH *dh, int *out_flags);
QUZLC_EXPORT int DH_check_pub_key(const DH *dh, const BIGNUM *pub_key, int *out_flags);
QUZLC_EXPORT int DH_generate_key(DH *dh);
/* Bytes written (the shared value without leading zeros), or -1. */
QUZLC_EXPORT int DH_compute_key(uint8_t *out, const BIGNUM *peers_key, DH *dh);
/* DH_size bytes, or -1. */
QUZLC_EXPORT int DH_compute_key_padded(uint8_t *out, const BIGNUM *peers_key, DH *dh);
/* Writes a digest, not DH_size bytes: SHA-256 needs max_out_len of at least 32. */
QUZLC_EXPORT int DH_compute_key_hashed(DH *dh, uint8_t *out, size_t *out_len,
                                       size_t max_out_len, const BIGNUM *peers_key,
                                       const EVP_MD *digest);

QUZLC_EXPORT DH *DH_parse_parameters(CBS *cbs);
/* The PKCS #3 form has no field for q, so a group such as DH_get_2048_256 loses it in a round
   trip. */
QUZLC_EXPORT int DH_marshal_parameters(CBB *cbb, const DH *dh);
QUZLC_EXPORT DH *d2i_DHparams(DH **ret, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_DHparams(const DH *in, uint8_t **outp);

QUZLC_END_DECLS

#endif /* QUZLC_DH_H */
