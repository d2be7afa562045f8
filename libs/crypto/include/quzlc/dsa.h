/* The Digital Signature Algorithm (FIPS 186): the DSA record, parameter and
 * key generation, signing and verification of digests, DSA_SIG, the DER
 * forms of signatures, keys and parameters, and the conversion to DH. */
#ifndef QUZLC_DSA_H
#define QUZLC_DSA_H

#include <stdio.h>

#include <quzlc/base.h>
#include <quzlc/bn.h>
#include <quzlc/dh.h>
#include <quzlc/ex_data.h>
#include <quzlc/thread.h>

/* Declares a C interface in which one DSA record carries the domain parameters, the key pair and
   cached arithmetic state, while a DSA_SIG carries only the signature pair. Work runs in a fixed
   order: parameters are generated, parsed or set first, a key is added to the same record, and
   digests are then signed or verified against it. The caller hashes the message beforehand, as
   these calls take a digest. Each DER object has a CBS/CBB pair of functions and a d2i/i2d pair
   that works on plain buffers. */
QUZLC_BEGIN_DECLS

typedef struct dsa_st DSA;
typedef struct DSA_SIG_st DSA_SIG;

/* The layout is visible to callers, so adding, removing or reordering a field changes the binary
   interface and every user must be rebuilt. */
struct dsa_st {
  BIGNUM *p;
  BIGNUM *q;
  BIGNUM *g;
  BIGNUM *pub_key;
  /* The secret exponent x, with pub_key = g^x mod p. A record that only verifies can do without
     it. */
  BIGNUM *priv_key;
  CRYPTO_MUTEX method_mont_lock;
  /* A Montgomery context depends on its modulus. Code that replaces p or q must not leave a
     context built from the old value here, or later exponentiations would use the wrong modulus. */
  BN_MONT_CTX *method_mont_p;
  BN_MONT_CTX *method_mont_q;
  CRYPTO_refcount_t references;
  CRYPTO_EX_DATA ex_data;
};

/* The pair names neither key nor parameters, so the caller must keep track of which DSA record it
   belongs to. In a valid signature both numbers lie in 1..q-1. */
struct DSA_SIG_st {
  BIGNUM *r;
  BIGNUM *s;
};

/* Reasons of library 10. */
#define DSA_R_BAD_Q_VALUE 100
#define DSA_R_MISSING_PARAMETERS 101
#define DSA_R_MODULUS_TOO_LARGE 102
/* Value 103 is not assigned in this list. Reasons start at 100, clear of the common ones at 65 to
   69 in err.h, and mean something only together with library 10: ERR_PACK(10, 104) is 0x0a000068. */
#define DSA_R_BAD_VERSION 104
#define DSA_R_DECODE_ERROR 105
#define DSA_R_ENCODE_ERROR 106
#define DSA_R_INVALID_PARAMETERS 107
#define DSA_R_TOO_MANY_ITERATIONS 108

QUZLC_EXPORT DSA *DSA_new(void);
QUZLC_EXPORT void DSA_free(DSA *dsa);
QUZLC_EXPORT int DSA_up_ref(DSA *dsa);
/* The get0 calls lend a pointer into the record. The caller must not free it or use it after the
   record is gone. */
QUZLC_EXPORT const BIGNUM *DSA_get0_p(const DSA *dsa);
QUZLC_EXPORT const BIGNUM *DSA_get0_q(const DSA *dsa);
QUZLC_EXPORT const BIGNUM *DSA_get0_g(const DSA *dsa);
QUZLC_EXPORT const BIGNUM *DSA_get0_pub_key(const DSA *dsa);
QUZLC_EXPORT const BIGNUM *DSA_get0_priv_key(const DSA *dsa);
QUZLC_EXPORT void DSA_get0_pqg(const DSA *dsa, const BIGNUM **out_p, const BIGNUM **out_q,
                               const BIGNUM **out_g);
QUZLC_EXPORT void DSA_get0_key(const DSA *dsa, const BIGNUM **out_pub_key,
                               const BIGNUM **out_priv_key);
/* On success the record takes over the numbers passed in, so the caller frees them only after a
   failure. */
QUZLC_EXPORT int DSA_set0_key(DSA *dsa, BIGNUM *pub_key, BIGNUM *priv_key);
QUZLC_EXPORT int DSA_set0_pqg(DSA *dsa, BIGNUM *p, BIGNUM *q, BIGNUM *g);
QUZLC_EXPORT unsigned DSA_bits(const DSA *dsa);
/* Upper bound of a DER signature, not its exact length. With a 256-bit q each INTEGER takes up to
   2 + 33 bytes, so the result is 2 + 35 + 35 = 72. */
QUZLC_EXPORT int DSA_size(const DSA *dsa);
QUZLC_EXPORT int DSA_get_ex_new_index(long argl, void *argp, void *unused, void *dup_unused,
                                      CRYPTO_EX_free *free_func);
QUZLC_EXPORT int DSA_set_ex_data(DSA *dsa, int idx, void *arg);
QUZLC_EXPORT void *DSA_get_ex_data(const DSA *dsa, int idx);
QUZLC_EXPORT DSA *DSAparams_dup(const DSA *dsa);
/* Prints the key's private part, public value and parameters (as
 * EVP_PKEY_print_private); the file form does not close the file. */
typedef struct bio_st BIO;
QUZLC_EXPORT int DSA_print(BIO *bio, const DSA *dsa, int indent);
QUZLC_EXPORT int DSA_print_fp(FILE *fp, const DSA *dsa, int indent);
QUZLC_EXPORT DH *DSA_dup_DH(const DSA *dsa);

QUZLC_EXPORT int DSA_generate_parameters_ex(DSA *dsa, unsigned bits, const uint8_t *seed,
                                            size_t seed_len, int *out_counter,
                                            unsigned long *out_h, BN_GENCB *cb);
/* Needs p, q and g in the record already, since the public value is computed from them. */
QUZLC_EXPORT int DSA_generate_key(DSA *dsa);

QUZLC_EXPORT DSA_SIG *DSA_SIG_new(void);
QUZLC_EXPORT void DSA_SIG_free(DSA_SIG *sig);
QUZLC_EXPORT void DSA_SIG_get0(const DSA_SIG *sig, const BIGNUM **out_r, const BIGNUM **out_s);
QUZLC_EXPORT int DSA_SIG_set0(DSA_SIG *sig, BIGNUM *r, BIGNUM *s);
QUZLC_EXPORT DSA_SIG *DSA_do_sign(const uint8_t *digest, size_t digest_len, const DSA *dsa);
/* 1 valid, 0 invalid, -1 error. */
QUZLC_EXPORT int DSA_do_verify(const uint8_t *digest, size_t digest_len, const DSA_SIG *sig,
                               const DSA *dsa);
/* Keeps the verdict apart from the return value: the call can succeed and still set *out_valid to
   0 for a wrong signature. */
QUZLC_EXPORT int DSA_do_check_signature(int *out_valid, const uint8_t *digest, size_t digest_len,
                                        const DSA_SIG *sig, const DSA *dsa);
/* There is no capacity argument, so out_sig must have room for DSA_size(dsa) bytes. The length
   actually written goes to *out_siglen. */
QUZLC_EXPORT int DSA_sign(int type, const uint8_t *digest, size_t digest_len, uint8_t *out_sig,
                          unsigned int *out_siglen, const DSA *dsa);
/* Compare the result with 1: the error value -1 also counts as true in a plain if. */
QUZLC_EXPORT int DSA_verify(int type, const uint8_t *digest, size_t digest_len,
                            const uint8_t *sig, size_t sig_len, const DSA *dsa);
QUZLC_EXPORT int DSA_check_signature(int *out_valid, const uint8_t *digest, size_t digest_len,
                                     const uint8_t *sig, size_t sig_len, const DSA *dsa);

QUZLC_EXPORT DSA_SIG *DSA_SIG_parse(CBS *cbs);
QUZLC_EXPORT int DSA_SIG_marshal(CBB *cbb, const DSA_SIG *sig);
QUZLC_EXPORT DSA_SIG *d2i_DSA_SIG(DSA_SIG **out_sig, const uint8_t **inp, long len);
/* With a null outp the i2d calls only report the length, which lets the caller size a buffer
   before writing. */
QUZLC_EXPORT int i2d_DSA_SIG(const DSA_SIG *in, uint8_t **outp);
QUZLC_EXPORT DSA *DSA_parse_public_key(CBS *cbs);
QUZLC_EXPORT int DSA_marshal_public_key(CBB *cbb, const DSA *dsa);
QUZLC_EXPORT DSA *d2i_DSAPublicKey(DSA **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_DSAPublicKey(const DSA *in, uint8_t **outp);
QUZLC_EXPORT DSA *DSA_parse_parameters(CBS *cbs);
QUZLC_EXPORT int DSA_marshal_parameters(CBB *cbb, const DSA *dsa);
QUZLC_EXPORT DSA *d2i_DSAparams(DSA **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_DSAparams(const DSA *in, uint8_t **outp);
QUZLC_EXPORT DSA *DSA_parse_private_key(CBS *cbs);
QUZLC_EXPORT int DSA_marshal_private_key(CBB *cbb, const DSA *dsa);
QUZLC_EXPORT DSA *d2i_DSAPrivateKey(DSA **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_DSAPrivateKey(const DSA *in, uint8_t **outp);

QUZLC_END_DECLS

#endif /* QUZLC_DSA_H */
