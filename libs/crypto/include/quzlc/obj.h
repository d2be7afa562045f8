/* Object identifiers: the built-in table that maps each NID to its short
 * name, long name and identifier, lookups by any of them, objects added at
 * run time, the ASN1_OBJECT record and its DER forms, and the table that
 * ties a signature algorithm to its digest and key type. */
#ifndef QUZLC_OBJ_H
#define QUZLC_OBJ_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

typedef struct bio_st BIO;

/* One object: names and the contents octets of its identifier (the DER
 * value without tag and length). Built-in objects have flags 0 and are never
 * freed or copied. */
typedef struct asn1_object_st {
  const char *sn;
  const char *ln;
  int nid;
  int length;
  const unsigned char *data;
  int flags;
} ASN1_OBJECT;

/* Ownership bits of flags. */
#define ASN1_OBJECT_FLAG_DYNAMIC 0x01
#define ASN1_OBJECT_FLAG_DYNAMIC_STRINGS 0x04
#define ASN1_OBJECT_FLAG_DYNAMIC_DATA 0x08

#define NID_undef 0
#define SN_undef "UNDEF"
#define LN_undef "undefined"
#define NID_md5 4
#define NID_rsaEncryption 6
#define NID_md5WithRSAEncryption 8
#define NID_des_ecb 29
#define NID_des_cbc 31
#define NID_des_ede_ecb 32
#define NID_des_ede3_ecb 33
#define NID_des_ede_cbc 43
#define NID_des_ede3_cbc 44
#define NID_sha1 64
#define NID_sha1WithRSAEncryption 65
#define NID_dsa_2 67
#define NID_dsaWithSHA1_2 70
#define NID_dsaWithSHA1 113
#define NID_dsa 116
#define NID_md4 257
#define NID_md4WithRSAEncryption 396
#define NID_X9_62_id_ecPublicKey 408
#define NID_X9_62_prime256v1 415
#define NID_ecdsa_with_SHA1 416
#define NID_sha256WithRSAEncryption 668
#define NID_sha384WithRSAEncryption 669
#define NID_sha512WithRSAEncryption 670
#define NID_sha224WithRSAEncryption 671
#define NID_sha256 672
#define NID_sha384 673
#define NID_sha512 674
#define NID_sha224 675
#define NID_secp224r1 713
#define NID_secp384r1 715
#define NID_secp521r1 716
#define NID_ecdsa_with_SHA224 793
#define NID_ecdsa_with_SHA256 794
#define NID_ecdsa_with_SHA384 795
#define NID_ecdsa_with_SHA512 796
#define NID_dsa_with_SHA224 802
#define NID_dsa_with_SHA256 803
#define NID_hmac 855
#define NID_cmac 894
#define NID_mgf1 911
#define NID_rsassaPss 912
#define NID_rsaesOaep 919
#define NID_dhpublicnumber 920
#define NID_X25519 948
#define NID_ED25519 949
#define NID_chacha20_poly1305 950
#define NID_sha512_256 962
#define NID_hkdf 969
#define NID_kem 970
#define NID_ffdhe2048 976
#define NID_ffdhe4096 977
#define NID_sha512_224 978
#define NID_ffdhe3072 983
#define NID_ffdhe8192 984
#define NID_PQDSA 993
#define NID_ED25519ph 997

/* Reasons of library 8 (object identifier routines). */
#define OBJ_R_UNKNOWN_NID 100
#define OBJ_R_INVALID_OID_STRING 101
/* Reasons of library 12 (ASN.1) pushed here. */
#define ASN1_R_ILLEGAL_OBJECT 134
#define ASN1_R_INVALID_OBJECT_ENCODING 146
#define ASN1_R_STRING_TOO_LONG 173

/* NID lookups. The results are shared: callers never free them. */
QUZLC_EXPORT const ASN1_OBJECT *OBJ_nid2obj(int nid);
QUZLC_EXPORT const char *OBJ_nid2sn(int nid);
QUZLC_EXPORT const char *OBJ_nid2ln(int nid);
QUZLC_EXPORT const ASN1_OBJECT *OBJ_get_undef(void);
QUZLC_EXPORT int OBJ_nid2cbb(CBB *out, int nid);

/* Lookups by identifier or name: NID_undef when nothing matches. */
QUZLC_EXPORT int OBJ_obj2nid(const ASN1_OBJECT *obj);
QUZLC_EXPORT int OBJ_cbs2nid(const CBS *cbs);
QUZLC_EXPORT int OBJ_sn2nid(const char *short_name);
QUZLC_EXPORT int OBJ_ln2nid(const char *long_name);
QUZLC_EXPORT int OBJ_txt2nid(const char *s);

QUZLC_EXPORT ASN1_OBJECT *OBJ_txt2obj(const char *s, int dont_search_names);
QUZLC_EXPORT int OBJ_obj2txt(char *out, int out_len, const ASN1_OBJECT *obj,
                             int always_return_oid);
QUZLC_EXPORT ASN1_OBJECT *OBJ_dup(const ASN1_OBJECT *obj);
QUZLC_EXPORT int OBJ_cmp(const ASN1_OBJECT *a, const ASN1_OBJECT *b);
QUZLC_EXPORT const uint8_t *OBJ_get0_data(const ASN1_OBJECT *obj);
QUZLC_EXPORT size_t OBJ_length(const ASN1_OBJECT *obj);

/* Registers an object under the next free NID (from 1000 up) and returns
 * it, or 0. Registered objects live until the process ends. */
QUZLC_EXPORT int OBJ_create(const char *oid, const char *short_name, const char *long_name);
QUZLC_EXPORT void OBJ_cleanup(void);

QUZLC_EXPORT int OBJ_find_sigid_algs(int sign_nid, int *out_digest_nid, int *out_pkey_nid);
QUZLC_EXPORT int OBJ_find_sigid_by_algs(int *out_sign_nid, int digest_nid, int pkey_nid);

QUZLC_EXPORT ASN1_OBJECT *ASN1_OBJECT_new(void);
QUZLC_EXPORT void ASN1_OBJECT_free(ASN1_OBJECT *obj);
QUZLC_EXPORT ASN1_OBJECT *ASN1_OBJECT_create(int nid, const uint8_t *data, size_t len,
                                             const char *sn, const char *ln);
QUZLC_EXPORT int i2d_ASN1_OBJECT(const ASN1_OBJECT *in, uint8_t **outp);
QUZLC_EXPORT ASN1_OBJECT *d2i_ASN1_OBJECT(ASN1_OBJECT **out, const uint8_t **inp, long len);
QUZLC_EXPORT ASN1_OBJECT *c2i_ASN1_OBJECT(ASN1_OBJECT **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2t_ASN1_OBJECT(char *buf, int buf_len, const ASN1_OBJECT *obj);
QUZLC_EXPORT int i2a_ASN1_OBJECT(BIO *bp, const ASN1_OBJECT *obj);

QUZLC_END_DECLS

#endif /* QUZLC_OBJ_H */
