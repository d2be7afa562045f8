/* RSA: the key record and its callback table, key checks, the private-key
 * operation (CRT, fault check, blinding), signature paddings (PKCS#1 v1.5,
 * PSS), encryption paddings (PKCS#1 v1.5 type 2, OAEP), key generation and
 * the PKCS#1 DER forms with the RSASSA-PSS parameters. Functions returning
 * int give 1 on success and 0 on failure unless noted. */
#ifndef QUZLC_RSA_H
#define QUZLC_RSA_H

#include <quzlc/base.h>
#include <quzlc/bn.h>
#include <quzlc/evp_md.h>
#include <quzlc/ex_data.h>
#include <quzlc/thread.h>

/* Gathers the RSA operations around one reference-counted key record that carries the key's
   integers, a table of replaceable callbacks and a cache of values derived from the integers. A
   key comes from a constructor, key generation or a DER parser, or is filled in later through the
   set0 functions. Signing and encryption calls take that record, and the raw ones also a padding
   code; the padding steps are exported separately for callers that build or check an encoded block
   themselves. PSS parameters travel with the key in a small tree of structures. */
QUZLC_BEGIN_DECLS

typedef struct rsa_st RSA;
/* Both names are needed before the bodies: the callbacks take an RSA pointer, while the key record
   points back at its callback table. */
typedef struct rsa_meth_st RSA_METHOD;
/* Left incomplete here, so including code can hold pointers to it but cannot size or open one. */
typedef struct bn_blinding_st BN_BLINDING;

/* Holds no algorithm parameters, so a mask generation function, which takes a hash as its
   parameter, needs the two-part structure below. */
typedef struct rsa_algor_identifier_st {
  int nid;
} RSA_ALGOR_IDENTIFIER;

typedef struct rsa_mga_identifier_st {
  RSA_ALGOR_IDENTIFIER *mask_gen;
  RSA_ALGOR_IDENTIFIER *one_way_hash;
} RSA_MGA_IDENTIFIER;

/* Boxes a number so that a pointer to it can be null, which keeps an absent field distinct from a
   stored 0. */
typedef struct rsa_integer_st {
  int64_t value;
} RSA_INTEGER;

/* A null member is a field left at its default. */
typedef struct rsassa_pss_params_st {
  /* RFC 8017 sets the defaults behind null members: SHA-1 here, and MGF1 with SHA-1 for the mask. */
  RSA_ALGOR_IDENTIFIER *hash_algor;
  RSA_MGA_IDENTIFIER *mask_gen_algor;
  /* The default is 20 bytes, so a null pointer and a stored 0 describe different salts. */
  RSA_INTEGER *salt_len;
  /* The standard defines only the value 1, which stands for the closing byte 0xbc of the encoded
     block. */
  RSA_INTEGER *trailer_field;
} RSASSA_PSS_PARAMS;

/* RSA_meth_new takes the flags, and the setters below cover the other members except size and
   private_transform, which are reached only by writing to the table itself. */
struct rsa_meth_st {
  void *app_data;
  int (*init)(RSA *rsa);
  int (*finish)(RSA *rsa);
  size_t (*size)(const RSA *rsa);
  int (*sign)(int type, const uint8_t *m, unsigned int m_length, uint8_t *sigret,
              unsigned int *siglen, const RSA *rsa);
  /* This callback and the next three share one signature, so the compiler does not notice when two
     of them are swapped. */
  int (*priv_enc)(int max_out, const uint8_t *from, uint8_t *to, RSA *rsa, int padding);
  int (*pub_dec)(int max_out, const uint8_t *from, uint8_t *to, RSA *rsa, int padding);
  int (*priv_dec)(int max_out, const uint8_t *from, uint8_t *to, RSA *rsa, int padding);
  int (*pub_enc)(int max_out, const uint8_t *from, uint8_t *to, RSA *rsa, int padding);
  /* One len describes both buffers and there is no padding code, so padding has to be dealt with
     outside this callback. */
  int (*private_transform)(RSA *rsa, uint8_t *out, const uint8_t *in, size_t len);
  int flags;
};

/* The full layout is visible to including code, so adding, removing or reordering members breaks
   callers built against the old one. */
struct rsa_st {
  const RSA_METHOD *meth;
  BIGNUM *n;
  /* Can be absent, since RSA_new_private_key_no_e takes only n and d; code that reads it has to
     allow for null. */
  BIGNUM *e;
  /* Undoes e modulo n. With p = 61, q = 53 and e = 17, n is 3233 and d can be 2753. */
  BIGNUM *d;
  BIGNUM *p;
  BIGNUM *q;
  /* The CRT exponents are d reduced modulo p - 1 and q - 1: 2753 mod 60 = 53 and 2753 mod 52 = 49. */
  BIGNUM *dmp1;
  BIGNUM *dmq1;
  /* The inverse of q modulo p: for q = 53 and p = 61 it is 38, as 53 * 38 = 2014 = 33 * 61 + 1. */
  BIGNUM *iqmp;
  /* A null pointer means that no PSS parameters are attached, which differs from a structure with
     null members, where the defaults apply. */
  RSASSA_PSS_PARAMS *pss_params;
  CRYPTO_EX_DATA ex_data;
  /* RSA_up_ref adds a holder and RSA_free drops one. Holders share the one record, so a change
     made through one pointer is seen through the others. */
  CRYPTO_refcount_t references;
  int flags;
  CRYPTO_MUTEX lock;
  /* Derived values, built under lock and released by every setter. */
  BN_MONT_CTX *mont_n;
  /* A Montgomery context belongs to a single modulus; one kept after p or q changed would give
     wrong results. */
  BN_MONT_CTX *mont_p;
  BN_MONT_CTX *mont_q;
  BIGNUM *d_fixed;
  BIGNUM *dmp1_fixed;
  BIGNUM *dmq1_fixed;
  BIGNUM *iqmp_mont;
  size_t num_blindings;
  /* A blinding pairs a factor that hides the input of the private-key operation with one that
     removes it from the result. Having several lets concurrent operations avoid sharing one; the
     flag bytes that follow go with these entries by index. */
  BN_BLINDING **blindings;
  uint8_t *blindings_inuse;
  /* A forked child inherits a copy of the parent's blindings. Comparing this number with the
     current fork generation tells whether they date from before the fork. */
  uint64_t blinding_fork_generation;
  unsigned private_key_frozen : 1;
};

/* Each flag is one bit, so flags combine by OR: an opaque key without e has 0x01 | 0x40 = 0x41. */
#define RSA_FLAG_OPAQUE_KEY 0x01
#define RSA_FLAG_BLINDING_OFF 0x08
#define RSA_FLAG_NO_E 0x40
#define RSA_FLAG_LARGE_E 0x80

/* Callers and method callbacks exchange these codes as plain int, so the values must stay as they
   are, gaps included. */
#define RSA_PKCS1_PADDING 1
#define RSA_NO_PADDING 3
#define RSA_PKCS1_OAEP_PADDING 4
#define RSA_PKCS1_PSS_PADDING 6
/* Second spellings of the same numbers; a switch cannot list both spellings of one padding as
   separate cases. */
#define RSA_PADDING_PKCS1 RSA_PKCS1_PADDING
#define RSA_PADDING_NONE RSA_NO_PADDING
#define RSA_PADDING_OAEP RSA_PKCS1_OAEP_PADDING
#define RSA_PADDING_PSS RSA_PKCS1_PSS_PADDING

/* PSS salt lengths: -1 the digest length, -2 the largest (signing) or any
 * (verifying). */
#define RSA_PSS_SALTLEN_DIGEST (-1)
/* For a 2048-bit key and SHA-256 the largest salt is 256 - 32 - 2 = 222 bytes, against 32 for the
   digest length. */
#define RSA_PSS_SALTLEN_AUTO (-2)

/* 65537, that is 2^16 + 1. With only two bits set, raising to it takes 16 squarings and one
   multiplication. */
#define RSA_F4 0x10001

/* Reasons of library 4 ("RSA routines"). */
#define RSA_R_BAD_ENCODING 100
#define RSA_R_BAD_E_VALUE 101
/* Reason numbers are unique only within a library: 102 is also EVP_R_DECODE_ERROR below, and the
   library number tells them apart. */
#define RSA_R_BAD_FIXED_HEADER_DECRYPT 102
#define RSA_R_BAD_PAD_BYTE_COUNT 103
#define RSA_R_BAD_RSA_PARAMETERS 104
#define RSA_R_BAD_SIGNATURE 105
#define RSA_R_BAD_VERSION 106
#define RSA_R_BLOCK_TYPE_IS_NOT_01 107
#define RSA_R_CRT_VALUES_INCORRECT 111
#define RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN 112
#define RSA_R_DATA_TOO_LARGE 113
#define RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE 114
#define RSA_R_DATA_TOO_LARGE_FOR_MODULUS 115
#define RSA_R_DATA_TOO_SMALL 116
#define RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY 118
/* The relation holds modulo p - 1 and q - 1: 17 * 2753 = 46801 leaves 1 when divided by 60 and by
   52. */
#define RSA_R_D_E_NOT_CONGRUENT_TO_1 119
#define RSA_R_EMPTY_PUBLIC_KEY 120
#define RSA_R_ENCODE_ERROR 121
#define RSA_R_FIRST_OCTET_INVALID 122
#define RSA_R_INTERNAL_ERROR 124
#define RSA_R_INVALID_MESSAGE_LENGTH 125
#define RSA_R_KEY_SIZE_TOO_SMALL 126
#define RSA_R_LAST_OCTET_INVALID 127
#define RSA_R_MODULUS_TOO_LARGE 128
#define RSA_R_NO_PUBLIC_EXPONENT 130
#define RSA_R_NULL_BEFORE_BLOCK_MISSING 131
#define RSA_R_N_NOT_EQUAL_P_Q 132
#define RSA_R_OAEP_DECODING_ERROR 133
#define RSA_R_OUTPUT_BUFFER_TOO_SMALL 135
#define RSA_R_PADDING_CHECK_FAILED 136
#define RSA_R_PKCS_DECODING_ERROR 137
#define RSA_R_SLEN_CHECK_FAILED 138
#define RSA_R_SLEN_RECOVERY_FAILED 139
#define RSA_R_TOO_MANY_ITERATIONS 141
#define RSA_R_UNKNOWN_ALGORITHM_TYPE 142
#define RSA_R_UNKNOWN_PADDING_TYPE 143
#define RSA_R_VALUE_MISSING 144
#define RSA_R_PUBLIC_KEY_VALIDATION_FAILED 146
#define RSA_R_MISMATCHED_SIGNATURE 248

/* Reasons of library 6 used by the PSS parameter codec and restricted keys. */
#define EVP_R_DECODE_ERROR 102
/* The reason 102 just above is also defined in pqdsa.h, under an #ifndef. Both definitions have to
   stay identical, or including the two headers together becomes a conflicting redefinition. */
#define EVP_R_UNSUPPORTED_ALGORITHM 128
#define EVP_R_INVALID_PSS_MD 500
#define EVP_R_INVALID_PSS_SALT_LEN 501
#define EVP_R_INVALID_PSS_TRAILER_FIELD 502

/* Creation and release. */
QUZLC_EXPORT RSA *RSA_new(void);
QUZLC_EXPORT RSA *RSA_new_method(const ENGINE *engine);
QUZLC_EXPORT RSA *RSA_new_method_no_e(const ENGINE *engine, const BIGNUM *n);
QUZLC_EXPORT RSA *RSA_new_public_key(const BIGNUM *n, const BIGNUM *e);
/* A large e makes the public operation costly: a 2048-bit exponent needs about 2047 squarings,
   against 16 for 65537. */
QUZLC_EXPORT RSA *RSA_new_public_key_large_e(const BIGNUM *n, const BIGNUM *e);
/* Eight arguments of one type follow each other, so a swap compiles unnoticed. Exchanging p and q
   alone is already wrong, because iqmp is the inverse of q modulo p and not the reverse. */
QUZLC_EXPORT RSA *RSA_new_private_key(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d,
                                      const BIGNUM *p, const BIGNUM *q, const BIGNUM *dmp1,
                                      const BIGNUM *dmq1, const BIGNUM *iqmp);
QUZLC_EXPORT RSA *RSA_new_private_key_large_e(const BIGNUM *n, const BIGNUM *e,
                                              const BIGNUM *d, const BIGNUM *p,
                                              const BIGNUM *q, const BIGNUM *dmp1,
                                              const BIGNUM *dmq1, const BIGNUM *iqmp);
/* Without the primes, the private-key operation has to work modulo the full n instead of doing two
   exponentiations of half the size. */
QUZLC_EXPORT RSA *RSA_new_private_key_no_crt(const BIGNUM *n, const BIGNUM *e,
                                             const BIGNUM *d);
/* Without e, a private-key result cannot be checked by applying the public operation to it. */
QUZLC_EXPORT RSA *RSA_new_private_key_no_e(const BIGNUM *n, const BIGNUM *d);
QUZLC_EXPORT void RSA_free(RSA *rsa);
QUZLC_EXPORT int RSA_up_ref(RSA *rsa);

/* Accessors (borrowed) and ownership-taking setters. */
QUZLC_EXPORT const BIGNUM *RSA_get0_n(const RSA *rsa);
/* The pointer dies with the key or with the setter that replaces the member, so a caller that
   needs the value longer must duplicate it. */
QUZLC_EXPORT const BIGNUM *RSA_get0_e(const RSA *rsa);
QUZLC_EXPORT const BIGNUM *RSA_get0_d(const RSA *rsa);
QUZLC_EXPORT const BIGNUM *RSA_get0_p(const RSA *rsa);
QUZLC_EXPORT const BIGNUM *RSA_get0_q(const RSA *rsa);
QUZLC_EXPORT const BIGNUM *RSA_get0_dmp1(const RSA *rsa);
QUZLC_EXPORT const BIGNUM *RSA_get0_dmq1(const RSA *rsa);
QUZLC_EXPORT const BIGNUM *RSA_get0_iqmp(const RSA *rsa);
QUZLC_EXPORT void RSA_get0_key(const RSA *rsa, const BIGNUM **out_n, const BIGNUM **out_e,
                               const BIGNUM **out_d);
QUZLC_EXPORT void RSA_get0_factors(const RSA *rsa, const BIGNUM **out_p, const BIGNUM **out_q);
QUZLC_EXPORT void RSA_get0_crt_params(const RSA *rsa, const BIGNUM **out_dmp1,
                                      const BIGNUM **out_dmq1, const BIGNUM **out_iqmp);
QUZLC_EXPORT const RSASSA_PSS_PARAMS *RSA_get0_ssa_pss_params(const RSA *rsa);
QUZLC_EXPORT const void *RSA_get0_pss_params(const RSA *rsa);
/* After success the caller must neither free nor alter the numbers: a change made behind the
   setter's back would leave the derived values stale. */
QUZLC_EXPORT int RSA_set0_key(RSA *rsa, BIGNUM *n, BIGNUM *e, BIGNUM *d);
/* The CRT values belong to one ordered pair of primes, so replacing the primes calls for matching
   values through RSA_set0_crt_params. */
QUZLC_EXPORT int RSA_set0_factors(RSA *rsa, BIGNUM *p, BIGNUM *q);
QUZLC_EXPORT int RSA_set0_crt_params(RSA *rsa, BIGNUM *dmp1, BIGNUM *dmq1, BIGNUM *iqmp);

QUZLC_EXPORT RSASSA_PSS_PARAMS *RSASSA_PSS_PARAMS_new(void);
QUZLC_EXPORT void RSASSA_PSS_PARAMS_free(RSASSA_PSS_PARAMS *params);
QUZLC_EXPORT RSA_ALGOR_IDENTIFIER *RSA_ALGOR_IDENTIFIER_new(void);
QUZLC_EXPORT void RSA_ALGOR_IDENTIFIER_free(RSA_ALGOR_IDENTIFIER *algor);
QUZLC_EXPORT RSA_MGA_IDENTIFIER *RSA_MGA_IDENTIFIER_new(void);
QUZLC_EXPORT void RSA_MGA_IDENTIFIER_free(RSA_MGA_IDENTIFIER *mga);
QUZLC_EXPORT RSA_INTEGER *RSA_INTEGER_new(void);
QUZLC_EXPORT void RSA_INTEGER_free(RSA_INTEGER *integer);

/* Methods. */
QUZLC_EXPORT RSA_METHOD *RSA_meth_new(const char *name, int flags);
/* Keys refer to their table by pointer, so it has to stay alive for as long as a key uses it. */
QUZLC_EXPORT void RSA_meth_free(RSA_METHOD *meth);
QUZLC_EXPORT int RSA_meth_set_init(RSA_METHOD *meth, int (*init)(RSA *rsa));
QUZLC_EXPORT int RSA_meth_set_finish(RSA_METHOD *meth, int (*finish)(RSA *rsa));
QUZLC_EXPORT int RSA_meth_set_sign(RSA_METHOD *meth,
                                   int (*sign)(int type, const uint8_t *m, unsigned int m_length,
                                               uint8_t *sigret, unsigned int *siglen,
                                               const RSA *rsa));
QUZLC_EXPORT int RSA_meth_set_priv_enc(RSA_METHOD *meth,
                                       int (*f)(int, const uint8_t *, uint8_t *, RSA *, int));
QUZLC_EXPORT int RSA_meth_set_pub_dec(RSA_METHOD *meth,
                                      int (*f)(int, const uint8_t *, uint8_t *, RSA *, int));
QUZLC_EXPORT int RSA_meth_set_priv_dec(RSA_METHOD *meth,
                                       int (*f)(int, const uint8_t *, uint8_t *, RSA *, int));
QUZLC_EXPORT int RSA_meth_set_pub_enc(RSA_METHOD *meth,
                                      int (*f)(int, const uint8_t *, uint8_t *, RSA *, int));
QUZLC_EXPORT int RSA_meth_set0_app_data(RSA_METHOD *meth, void *app_data);
QUZLC_EXPORT int RSA_set_method(RSA *rsa, const RSA_METHOD *meth);
QUZLC_EXPORT const RSA_METHOD *RSA_get_method(const RSA *rsa);
QUZLC_EXPORT const RSA_METHOD *RSA_get_default_method(void);
QUZLC_EXPORT int RSA_is_opaque(const RSA *rsa);

/* Flags and application data. */
QUZLC_EXPORT int RSA_flags(const RSA *rsa);
QUZLC_EXPORT void RSA_set_flags(RSA *rsa, int flags);
QUZLC_EXPORT int RSA_test_flags(const RSA *rsa, int flags);
/* Hands out the slot number that the next two functions take as idx. A slot is requested once for
   the program, not once per key. */
QUZLC_EXPORT int RSA_get_ex_new_index(long argl, void *argp, void *unused,
                                      void *dup_unused, CRYPTO_EX_free *free_func);
QUZLC_EXPORT int RSA_set_ex_data(RSA *rsa, int idx, void *arg);
QUZLC_EXPORT void *RSA_get_ex_data(const RSA *rsa, int idx);

/* Sizes: bytes and bits of n. */
QUZLC_EXPORT unsigned RSA_size(const RSA *rsa);
/* RSA_size is this number rounded up to whole bytes: 2041 and 2048 bits both give 256. */
QUZLC_EXPORT unsigned RSA_bits(const RSA *rsa);

/* Checks. */
QUZLC_EXPORT int RSA_check_key(const RSA *rsa);
QUZLC_EXPORT int RSA_check_fips(RSA *rsa);

/* Blinding. */
QUZLC_EXPORT int RSA_blinding_on(const RSA *rsa);
QUZLC_EXPORT void RSA_blinding_off_temp_for_mirt_compatibility(RSA *rsa);

/* Padding. */
QUZLC_EXPORT int RSA_padding_add_PKCS1_type_1(uint8_t *to, size_t to_len, const uint8_t *from,
                                              size_t from_len);
/* A type 1 block is 00 01, at least eight ff bytes, 00 and the payload, so a 256-byte block
   carries at most 245 bytes. */
QUZLC_EXPORT int RSA_padding_check_PKCS1_type_1(uint8_t *out, size_t *out_len, size_t max_out,
                                                const uint8_t *from, size_t from_len);
QUZLC_EXPORT int RSA_padding_add_none(uint8_t *to, size_t to_len, const uint8_t *from,
                                      size_t from_len);
/* Hashes the seed followed by a four-byte counter from 0 upwards and cuts the joined output to
   len: 100 bytes with SHA-256 take four hashes, of which the last 28 bytes are dropped. */
QUZLC_EXPORT int PKCS1_MGF1(uint8_t *out, size_t len, const uint8_t *seed, size_t seed_len,
                            const EVP_MD *md);
/* Neither EM nor m_hash comes with a length: EM needs the full encoded size and m_hash the digest
   size of md. For 2048 bits, SHA-256 and a 32-byte salt, the 256 bytes are 223 masked ones, the
   32-byte hash and the trailer. */
QUZLC_EXPORT int RSA_padding_add_PKCS1_PSS_mgf1(const RSA *rsa, uint8_t *EM,
                                                const uint8_t *m_hash, const EVP_MD *md,
                                                const EVP_MD *mgf1_md, int salt_len);
QUZLC_EXPORT int RSA_verify_PKCS1_PSS_mgf1(const RSA *rsa, const uint8_t *m_hash,
                                           const EVP_MD *md, const EVP_MD *mgf1_md,
                                           const uint8_t *EM, int salt_len);
/* Two hashes and two bytes are overhead, so 256 bytes with SHA-256 leave 256 - 64 - 2 = 190 for
   the message. The label is not transmitted; both sides must supply the same one. */
QUZLC_EXPORT int RSA_padding_add_PKCS1_OAEP_mgf1(uint8_t *to, size_t to_len, const uint8_t *from,
                                                 size_t from_len, const uint8_t *label,
                                                 size_t label_len, const EVP_MD *md,
                                                 const EVP_MD *mgf1_md);
QUZLC_EXPORT int RSA_padding_check_PKCS1_OAEP_mgf1(uint8_t *out, size_t *out_len, size_t max_out,
                                                   const uint8_t *from, size_t from_len,
                                                   const uint8_t *label, size_t label_len,
                                                   const EVP_MD *md, const EVP_MD *mgf1_md);
/* Puts the DER header naming the hash before the digest: 19 + 32 = 51 bytes for SHA-256.
   is_alloced tells the caller whether the result must be freed. */
QUZLC_EXPORT int RSA_add_pkcs1_prefix(uint8_t **out_msg, size_t *out_msg_len, int *is_alloced,
                                      int hash_nid, const uint8_t *digest, size_t digest_len);

/* Signatures. out has room for RSA_size bytes. */
QUZLC_EXPORT int RSA_sign(int hash_nid, const uint8_t *digest, size_t digest_len, uint8_t *out,
                          unsigned *out_len, RSA *rsa);
QUZLC_EXPORT int RSA_verify(int hash_nid, const uint8_t *digest, size_t digest_len,
                            const uint8_t *sig, size_t sig_len, RSA *rsa);
QUZLC_EXPORT int RSA_sign_pss_mgf1(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                                   const uint8_t *digest, size_t digest_len, const EVP_MD *md,
                                   const EVP_MD *mgf1_md, int salt_len);
QUZLC_EXPORT int RSA_verify_pss_mgf1(RSA *rsa, const uint8_t *digest, size_t digest_len,
                                     const EVP_MD *md, const EVP_MD *mgf1_md, int salt_len,
                                     const uint8_t *sig, size_t sig_len);
/* Adds no hash header, so for an ordinary PKCS#1 v1.5 signature the caller prepares the input
   first, as RSA_add_pkcs1_prefix does. */
QUZLC_EXPORT int RSA_sign_raw(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                              const uint8_t *in, size_t in_len, int padding);
/* Hands back the recovered payload instead of comparing it. Success does not say that a particular
   message was signed; the caller must still compare out with the expected value. */
QUZLC_EXPORT int RSA_verify_raw(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                                const uint8_t *in, size_t in_len, int padding);

/* Encryption. */
QUZLC_EXPORT int RSA_encrypt(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                             const uint8_t *in, size_t in_len, int padding);
QUZLC_EXPORT int RSA_decrypt(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                             const uint8_t *in, size_t in_len, int padding);
/* Bytes written, or -1. */
QUZLC_EXPORT int RSA_public_encrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa,
                                    int padding);
/* Zero can be the length of an empty plaintext, so test for -1 and not for truth. No capacity is
   passed for the output buffer. */
QUZLC_EXPORT int RSA_private_decrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa,
                                     int padding);
QUZLC_EXPORT int RSA_private_encrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa,
                                     int padding);
QUZLC_EXPORT int RSA_public_decrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa,
                                    int padding);

/* Key generation. bits is rounded down to a multiple of 128. */
QUZLC_EXPORT int RSA_generate_key_ex(RSA *rsa, int bits, const BIGNUM *e_value, BN_GENCB *cb);
/* Has no exponent parameter, unlike RSA_generate_key_ex, for which a request of 3000 bits is
   rounded to 23 * 128 = 2944. */
QUZLC_EXPORT int RSA_generate_key_fips(RSA *rsa, int bits, BN_GENCB *cb);

/* PKCS#1 DER forms. */
QUZLC_EXPORT RSA *RSA_parse_public_key(CBS *cbs);
/* Takes a plain buffer, while the CBS form tracks its read position and so suits a key embedded in
   a larger structure. */
QUZLC_EXPORT RSA *RSA_public_key_from_bytes(const uint8_t *in, size_t in_len);
QUZLC_EXPORT int RSA_marshal_public_key(CBB *cbb, const RSA *rsa);
QUZLC_EXPORT int RSA_public_key_to_bytes(uint8_t **out_bytes, size_t *out_len, const RSA *rsa);
QUZLC_EXPORT RSA *RSA_parse_private_key(CBS *cbs);
QUZLC_EXPORT RSA *RSA_private_key_from_bytes(const uint8_t *in, size_t in_len);
QUZLC_EXPORT int RSA_marshal_private_key(CBB *cbb, const RSA *rsa);
QUZLC_EXPORT int RSA_private_key_to_bytes(uint8_t **out_bytes, size_t *out_len, const RSA *rsa);
/* By the d2i convention *inp moves past the bytes read, so a caller that still needs the start of
   the buffer passes a copy of the pointer. */
QUZLC_EXPORT RSA *d2i_RSAPublicKey(RSA **out, const uint8_t **inp, long len);
/* By the i2d convention the result is the encoded length, not 1, and a null outp asks for that
   length alone. */
QUZLC_EXPORT int i2d_RSAPublicKey(const RSA *in, uint8_t **outp);
QUZLC_EXPORT RSA *d2i_RSAPrivateKey(RSA **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_RSAPrivateKey(const RSA *in, uint8_t **outp);
QUZLC_EXPORT RSA *RSAPublicKey_dup(const RSA *rsa);
QUZLC_EXPORT RSA *RSAPrivateKey_dup(const RSA *rsa);

QUZLC_EXPORT int RSASSA_PSS_parse_params(CBS *params, RSASSA_PSS_PARAMS **pss_params);
QUZLC_EXPORT int RSASSA_PSS_PARAMS_create(const EVP_MD *sigmd, const EVP_MD *mgf1md, int saltlen,
                                          RSASSA_PSS_PARAMS **out_params);
QUZLC_EXPORT int RSASSA_PSS_PARAMS_get(const RSASSA_PSS_PARAMS *pss, const EVP_MD **md,
                                       const EVP_MD **mgf1md, int *saltlen);

QUZLC_END_DECLS

#endif /* QUZLC_RSA_H */
