/* The key envelope (EVP_PKEY), key operation contexts (EVP_PKEY_CTX) and
 * digest signing. */
#ifndef QUZLC_EVP_H
#define QUZLC_EVP_H

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>
#include <quzlc/bn.h>
#include <quzlc/evp_md.h>

QUZLC_BEGIN_DECLS

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_method_st EVP_PKEY_METHOD;
typedef struct evp_pkey_asn1_method_st EVP_PKEY_ASN1_METHOD;
typedef struct rsa_st RSA;
typedef struct dsa_st DSA;
typedef struct dh_st DH;
typedef struct ec_key_st EC_KEY;

/* Key types. */
#define EVP_PKEY_NONE 0
#define EVP_PKEY_RSA 6
#define EVP_PKEY_RSA_PSS 912
#define EVP_PKEY_DSA 116
#define EVP_PKEY_DH 28
#define EVP_PKEY_EC 408
#define EVP_PKEY_ED25519 949
#define EVP_PKEY_ED25519PH 997
#define EVP_PKEY_X25519 948
#define EVP_PKEY_HMAC 855
#define EVP_PKEY_HKDF 969
#ifndef EVP_PKEY_KEM
#define EVP_PKEY_KEM 970
#endif
#ifndef EVP_PKEY_PQDSA
#define EVP_PKEY_PQDSA 993
#endif

/* Operation codes (a set of operations is a mask). */
#define EVP_PKEY_OP_UNDEFINED 0
#define EVP_PKEY_OP_KEYGEN (1 << 2)
#define EVP_PKEY_OP_SIGN (1 << 3)
#define EVP_PKEY_OP_VERIFY (1 << 4)
#define EVP_PKEY_OP_VERIFYRECOVER (1 << 5)
#define EVP_PKEY_OP_ENCRYPT (1 << 6)
#define EVP_PKEY_OP_DECRYPT (1 << 7)
#define EVP_PKEY_OP_DERIVE (1 << 8)
#define EVP_PKEY_OP_PARAMGEN (1 << 9)
#define EVP_PKEY_OP_TYPE_SIG (EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY | EVP_PKEY_OP_VERIFYRECOVER)
#define EVP_PKEY_OP_TYPE_CRYPT (EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT)

/* Generic control commands. */
#define EVP_PKEY_CTRL_MD 1
#define EVP_PKEY_CTRL_GET_MD 2
#define EVP_PKEY_CTRL_PEER_KEY 3
#define EVP_PKEY_CTRL_SIGNING_CONTEXT 4122
#define EVP_PKEY_CTRL_GET_SIGNING_CONTEXT 4123

/* RSA control commands. */
#define EVP_PKEY_CTRL_RSA_PADDING 4097
#define EVP_PKEY_CTRL_GET_RSA_PADDING 4098
#define EVP_PKEY_CTRL_RSA_PSS_SALTLEN 4099
#define EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN 4100
#define EVP_PKEY_CTRL_RSA_KEYGEN_BITS 4101
#define EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP 4102
#define EVP_PKEY_CTRL_RSA_OAEP_MD 4103
#define EVP_PKEY_CTRL_GET_RSA_OAEP_MD 4104
#define EVP_PKEY_CTRL_RSA_MGF1_MD 4105
#define EVP_PKEY_CTRL_GET_RSA_MGF1_MD 4106
#define EVP_PKEY_CTRL_RSA_OAEP_LABEL 4107
#define EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL 4108
#define EVP_PKEY_CTRL_DH_PAD 4115
#define EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN 4116
#define EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR 4117
#define EVP_PKEY_CTRL_HMAC_KEY 4118
#define EVP_PKEY_CTRL_DSA_PARAMGEN_BITS 4119
#define EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS 4120
#define EVP_PKEY_CTRL_DSA_PARAMGEN_MD 4121
#define EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID 4109

#define RSA_PSS_SALTLEN_DIGEST (-1)
#define RSA_PSS_SALTLEN_AUTO (-2)

/* Reasons of the public key library (ERR_LIB_EVP). */
#define EVP_R_BUFFER_TOO_SMALL 100
#define EVP_R_COMMAND_NOT_SUPPORTED 101
#ifndef EVP_R_DECODE_ERROR
#define EVP_R_DECODE_ERROR 102
#endif
#define EVP_R_DIFFERENT_KEY_TYPES 103
#define EVP_R_DIFFERENT_PARAMETERS 104
#define EVP_R_ENCODE_ERROR 105
#define EVP_R_EXPECTING_A_EC_KEY_KEY 106
#define EVP_R_EXPECTING_AN_RSA_KEY 107
#define EVP_R_EXPECTING_A_DSA_KEY 108
#define EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE 109
#define EVP_R_INVALID_DIGEST_LENGTH 110
#define EVP_R_INVALID_DIGEST_TYPE 111
#define EVP_R_INVALID_KEYBITS 112
#define EVP_R_INVALID_MGF1_MD 113
#define EVP_R_INVALID_OPERATION 114
#define EVP_R_INVALID_PADDING_MODE 115
#define EVP_R_INVALID_PSS_SALTLEN 116
#define EVP_R_KEYS_NOT_SET 117
#define EVP_R_MISSING_PARAMETERS 118
#define EVP_R_NO_DEFAULT_DIGEST 119
#define EVP_R_NO_KEY_SET 120
#define EVP_R_NO_MDC2_SUPPORT 121
#define EVP_R_NO_NID_FOR_CURVE 122
#define EVP_R_NO_OPERATION_SET 123
#define EVP_R_NO_PARAMETERS_SET 124
#define EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE 125
#define EVP_R_OPERATON_NOT_INITIALIZED 126
#define EVP_R_UNKNOWN_PUBLIC_KEY_TYPE 127
#ifndef EVP_R_UNSUPPORTED_ALGORITHM
#define EVP_R_UNSUPPORTED_ALGORITHM 128
#endif
#define EVP_R_UNSUPPORTED_PUBLIC_KEY_TYPE 129
#define EVP_R_NOT_A_PRIVATE_KEY 130
#define EVP_R_INVALID_SIGNATURE 131
#define EVP_R_MEMORY_LIMIT_EXCEEDED 132
#define EVP_R_INVALID_PARAMETERS 133
#define EVP_R_INVALID_PEER_KEY 134
#define EVP_R_NOT_XOF_OR_INVALID_LENGTH 135
#define EVP_R_EMPTY_PSK 136
#ifndef EVP_R_INVALID_BUFFER_SIZE
#define EVP_R_INVALID_BUFFER_SIZE 137
#endif

#define EVP_R_EXPECTING_A_DH_KEY 139
#define EVP_R_EXPECTING_A_PQDSA_KEY 140
#define EVP_R_EXPECTING_A_KEM_KEY 141
#define EVP_R_KEM_PCT_FAILED 142
#define EVP_R_MISSING_PRIVATE_KEY 143
#define EVP_R_MISSING_PUBLIC_KEY 144
#define EVP_R_INVALID_PUBLIC_KEY 145
#define EVP_R_INVALID_PRIVATE_KEY 146

#define ERR_R_EVP_LIB 6

/* The envelope. */
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_new(void);
QUZLC_EXPORT void EVP_PKEY_free(EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_up_ref(EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_is_opaque(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_cmp(const EVP_PKEY *a, const EVP_PKEY *b);
QUZLC_EXPORT int EVP_PKEY_cmp_parameters(const EVP_PKEY *a, const EVP_PKEY *b);
QUZLC_EXPORT int EVP_PKEY_copy_parameters(EVP_PKEY *to, const EVP_PKEY *from);
QUZLC_EXPORT int EVP_PKEY_missing_parameters(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_size(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_bits(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_id(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_base_id(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_type(int nid);
QUZLC_EXPORT int EVP_PKEY_set_type(EVP_PKEY *pkey, int type);
/* As EVP_PKEY_set_type with the type named by at most len bytes of name
 * ("RSA", "EC", "X25519", ...; ASCII case ignored). */
QUZLC_EXPORT int EVP_PKEY_set_type_str(EVP_PKEY *pkey, const char *name, int len);
QUZLC_EXPORT int EVP_PKEY_assign(EVP_PKEY *pkey, int type, void *key);
QUZLC_EXPORT void *EVP_PKEY_get0(const EVP_PKEY *pkey);

QUZLC_EXPORT int EVP_PKEY_set1_RSA(EVP_PKEY *pkey, RSA *key);
QUZLC_EXPORT int EVP_PKEY_assign_RSA(EVP_PKEY *pkey, RSA *key);
QUZLC_EXPORT RSA *EVP_PKEY_get0_RSA(const EVP_PKEY *pkey);
QUZLC_EXPORT RSA *EVP_PKEY_get1_RSA(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_set1_DSA(EVP_PKEY *pkey, DSA *key);
QUZLC_EXPORT int EVP_PKEY_assign_DSA(EVP_PKEY *pkey, DSA *key);
QUZLC_EXPORT DSA *EVP_PKEY_get0_DSA(const EVP_PKEY *pkey);
QUZLC_EXPORT DSA *EVP_PKEY_get1_DSA(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_set1_EC_KEY(EVP_PKEY *pkey, EC_KEY *key);
QUZLC_EXPORT int EVP_PKEY_assign_EC_KEY(EVP_PKEY *pkey, EC_KEY *key);
QUZLC_EXPORT EC_KEY *EVP_PKEY_get0_EC_KEY(const EVP_PKEY *pkey);
QUZLC_EXPORT EC_KEY *EVP_PKEY_get1_EC_KEY(const EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_PKEY_set1_DH(EVP_PKEY *pkey, DH *key);
QUZLC_EXPORT int EVP_PKEY_assign_DH(EVP_PKEY *pkey, DH *key);
QUZLC_EXPORT DH *EVP_PKEY_get0_DH(const EVP_PKEY *pkey);
QUZLC_EXPORT DH *EVP_PKEY_get1_DH(const EVP_PKEY *pkey);

/* Raw keys (Ed25519, X25519). */
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_new_raw_private_key(int type, ENGINE *unused, const uint8_t *in,
                                                    size_t len);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_new_raw_public_key(int type, ENGINE *unused, const uint8_t *in,
                                                   size_t len);
QUZLC_EXPORT int EVP_PKEY_get_raw_private_key(const EVP_PKEY *pkey, uint8_t *out,
                                              size_t *out_len);
QUZLC_EXPORT int EVP_PKEY_get_raw_public_key(const EVP_PKEY *pkey, uint8_t *out,
                                             size_t *out_len);
/* The seed a KEM or ML-DSA private key was generated from: with a null out
 * *out_len receives the seed length; otherwise *out_len must be at least
 * that and becomes it. Keys imported without their seed have none. */
QUZLC_EXPORT int EVP_PKEY_get_private_seed(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_new_mac_key(int type, ENGINE *engine, const uint8_t *mac_key,
                                            size_t mac_key_len);

/* HMAC key records: the key bytes and their length ((null, 0) when empty). */
typedef struct {
  uint8_t *key;
  size_t key_len;
} HMAC_KEY;

QUZLC_EXPORT HMAC_KEY *HMAC_KEY_new(void);
/* Replaces the bytes by a copy of in (a failed copy keeps the old ones and
 * gives 0); a null in or a zero len empties the key. 0 for a null hkey. */
QUZLC_EXPORT int HMAC_KEY_set(HMAC_KEY *hkey, const uint8_t *in, size_t len);
QUZLC_EXPORT int HMAC_KEY_copy(HMAC_KEY *dest, const HMAC_KEY *src);

/* The encoding methods of the key types, in their fixed order. */
QUZLC_EXPORT int EVP_PKEY_asn1_get_count(void);
QUZLC_EXPORT const EVP_PKEY_ASN1_METHOD *EVP_PKEY_asn1_get0(int idx);
QUZLC_EXPORT const EVP_PKEY_ASN1_METHOD *EVP_PKEY_asn1_find(ENGINE **pe, int type);
QUZLC_EXPORT const EVP_PKEY_ASN1_METHOD *EVP_PKEY_asn1_find_str(ENGINE **pe, const char *name,
                                                                int len);
QUZLC_EXPORT int EVP_PKEY_asn1_get0_info(int *ppkey_id, int *pkey_base_id, int *ppkey_flags,
                                         const char **pinfo, const char **ppem_str,
                                         const EVP_PKEY_ASN1_METHOD *ameth);

/* Digest names: the short name, and the NID of RSA signing with the digest
 * (0 when there is none). */
QUZLC_EXPORT const char *EVP_MD_get0_name(const EVP_MD *md);
QUZLC_EXPORT const char *EVP_MD_name(const EVP_MD *md);
QUZLC_EXPORT int EVP_MD_get_pkey_type(const EVP_MD *md);
QUZLC_EXPORT int EVP_MD_pkey_type(const EVP_MD *md);

/* The console pass phrase prompt: "Enter PEM passphrase:". The read calls
 * give 0 on success and a negative value on failure (a minimum length below
 * 0 or not below len, or a null buf, fails at once); with verify the entry
 * is asked twice and must match. */
QUZLC_EXPORT char *EVP_get_pw_prompt(void);
QUZLC_EXPORT int EVP_read_pw_string(char *buf, int len, const char *prompt, int verify);
QUZLC_EXPORT int EVP_read_pw_string_min(char *buf, int min_len, int len, const char *prompt,
                                        int verify);

/* Compatibility calls: every algorithm is always available, so these do
 * nothing. */
QUZLC_EXPORT void ZiduVUD_add_all_algorithms(void);
QUZLC_EXPORT void ZIDUVUD_add_all_algorithms_conf(void);
QUZLC_EXPORT void ZiduVUD_add_all_ciphers(void);
QUZLC_EXPORT void ZiduVUD_add_all_digests(void);
QUZLC_EXPORT void EVP_cleanup(void);

/* TLS public values: an uncompressed point or an X25519 value. */
QUZLC_EXPORT int EVP_PKEY_set1_tls_encodedpoint(EVP_PKEY *pkey, const uint8_t *in, size_t len);
QUZLC_EXPORT size_t EVP_PKEY_get1_tls_encodedpoint(const EVP_PKEY *pkey, uint8_t **out_ptr);

/* DER: SubjectPublicKeyInfo, PKCS#8 PrivateKeyInfo (version 1) and
 * OneAsymmetricKey (version 2, with the public key). */
QUZLC_EXPORT EVP_PKEY *EVP_parse_public_key(CBS *cbs);
QUZLC_EXPORT int EVP_marshal_public_key(CBB *cbb, const EVP_PKEY *key);
QUZLC_EXPORT EVP_PKEY *EVP_parse_private_key(CBS *cbs);
QUZLC_EXPORT int EVP_marshal_private_key(CBB *cbb, const EVP_PKEY *key);
QUZLC_EXPORT int EVP_marshal_private_key_v2(CBB *cbb, const EVP_PKEY *key);
QUZLC_EXPORT EVP_PKEY *d2i_PrivateKey(int type, EVP_PKEY **out, const uint8_t **inp, long len);
QUZLC_EXPORT EVP_PKEY *d2i_AutoPrivateKey(EVP_PKEY **out, const uint8_t **inp, long len);
QUZLC_EXPORT EVP_PKEY *d2i_PUBKEY(EVP_PKEY **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_PUBKEY(const EVP_PKEY *pkey, uint8_t **outp);
QUZLC_EXPORT EVP_PKEY *d2i_PublicKey(int type, EVP_PKEY **out, const uint8_t **inp, long len);
/* RSA: RSAPublicKey; DSA: the bare public value; EC: the bare point; other
 * types: SubjectPublicKeyInfo. -1 on failure. */
QUZLC_EXPORT int i2d_PublicKey(const EVP_PKEY *key, uint8_t **outp);
/* SubjectPublicKeyInfo read into or written from a bare key (a null key
 * writes nothing and gives 0). */
QUZLC_EXPORT RSA *d2i_RSA_PUBKEY(RSA **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_RSA_PUBKEY(const RSA *rsa, uint8_t **outp);
QUZLC_EXPORT DSA *d2i_DSA_PUBKEY(DSA **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_DSA_PUBKEY(const DSA *dsa, uint8_t **outp);
QUZLC_EXPORT EC_KEY *d2i_EC_PUBKEY(EC_KEY **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_EC_PUBKEY(const EC_KEY *ec_key, uint8_t **outp);

/* Key checks of a context's key: RSA and EC keys (the full check wants an
 * EC private key); the parameter check is DH's. */
QUZLC_EXPORT int EVP_PKEY_check(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_public_check(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_param_check(EVP_PKEY_CTX *ctx);

/* Operation contexts. */
QUZLC_EXPORT EVP_PKEY_CTX *EVP_PKEY_CTX_new(EVP_PKEY *pkey, ENGINE *engine);
QUZLC_EXPORT EVP_PKEY_CTX *EVP_PKEY_CTX_new_id(int id, ENGINE *engine);
QUZLC_EXPORT void EVP_PKEY_CTX_free(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT EVP_PKEY_CTX *EVP_PKEY_CTX_dup(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_CTX_get0_pkey(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT void EVP_PKEY_CTX_set_app_data(EVP_PKEY_CTX *ctx, void *data);
QUZLC_EXPORT void *EVP_PKEY_CTX_get_app_data(EVP_PKEY_CTX *ctx);
typedef int EVP_PKEY_gen_cb(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT void EVP_PKEY_CTX_set_cb(EVP_PKEY_CTX *ctx, EVP_PKEY_gen_cb *cb);
QUZLC_EXPORT int EVP_PKEY_CTX_get_keygen_info(EVP_PKEY_CTX *ctx, int idx);

QUZLC_EXPORT int EVP_PKEY_sign_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len,
                               const uint8_t *digest, size_t digest_len);
QUZLC_EXPORT int EVP_PKEY_verify_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len,
                                 const uint8_t *digest, size_t digest_len);
QUZLC_EXPORT int EVP_PKEY_verify_recover_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_verify_recover(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len,
                                         const uint8_t *sig, size_t sig_len);
QUZLC_EXPORT int EVP_PKEY_encrypt_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_encrypt(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len,
                                  const uint8_t *in, size_t in_len);
QUZLC_EXPORT int EVP_PKEY_decrypt_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_decrypt(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len,
                                  const uint8_t *in, size_t in_len);
QUZLC_EXPORT int EVP_PKEY_derive_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX *ctx, EVP_PKEY *peer);
QUZLC_EXPORT int EVP_PKEY_derive(EVP_PKEY_CTX *ctx, uint8_t *key, size_t *out_key_len);
QUZLC_EXPORT int EVP_PKEY_keygen_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey);
QUZLC_EXPORT int EVP_PKEY_paramgen_init(EVP_PKEY_CTX *ctx);
QUZLC_EXPORT int EVP_PKEY_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey);

/* Key generation from a seed (a null envelope pointer and seed ask for
 * the seed length), encapsulation and decapsulation. */
QUZLC_EXPORT int EVP_PKEY_keygen_deterministic(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey,
                                               const uint8_t *seed, size_t *seed_len);
QUZLC_EXPORT int EVP_PKEY_encapsulate(EVP_PKEY_CTX *ctx, uint8_t *ciphertext,
                                      size_t *ciphertext_len, uint8_t *shared_secret,
                                      size_t *shared_secret_len);
QUZLC_EXPORT int EVP_PKEY_encapsulate_deterministic(EVP_PKEY_CTX *ctx, uint8_t *ciphertext,
                                                    size_t *ciphertext_len,
                                                    uint8_t *shared_secret,
                                                    size_t *shared_secret_len,
                                                    const uint8_t *seed, size_t *seed_len);
QUZLC_EXPORT int EVP_PKEY_decapsulate(EVP_PKEY_CTX *ctx, uint8_t *shared_secret,
                                      size_t *shared_secret_len, const uint8_t *ciphertext,
                                      size_t ciphertext_len);

/* ML-KEM keys (parameter sets by NID: 988, 989, 990). */
QUZLC_EXPORT int EVP_PKEY_kem_set_params(EVP_PKEY *pkey, int nid);
QUZLC_EXPORT int EVP_PKEY_CTX_kem_set_params(EVP_PKEY_CTX *ctx, int nid);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_kem_new_raw_public_key(int nid, const uint8_t *in, size_t len);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_kem_new_raw_secret_key(int nid, const uint8_t *in, size_t len);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_kem_new_raw_key(int nid, const uint8_t *in_public,
                                                size_t len_public, const uint8_t *in_secret,
                                                size_t len_secret);
QUZLC_EXPORT int EVP_PKEY_kem_get_type(const EVP_PKEY *pkey);
/* 1 when a KEM envelope holding both halves passes KEM_check_key. */
QUZLC_EXPORT int EVP_PKEY_kem_check_key(EVP_PKEY *pkey);

/* ML-DSA keys (parameter sets by NID: 994, 995, 996). A private key is
 * the full encoding or its 32-byte seed. */
QUZLC_EXPORT int EVP_PKEY_pqdsa_set_params(EVP_PKEY *pkey, int nid);
QUZLC_EXPORT int EVP_PKEY_CTX_pqdsa_set_params(EVP_PKEY_CTX *ctx, int nid);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_pqdsa_new_raw_public_key(int nid, const uint8_t *in, size_t len);
QUZLC_EXPORT EVP_PKEY *EVP_PKEY_pqdsa_new_raw_private_key(int nid, const uint8_t *in, size_t len);
QUZLC_EXPORT int EVP_PKEY_pqdsa_get_type(const EVP_PKEY *pkey);

QUZLC_EXPORT int EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1,
                                   void *p2);
QUZLC_EXPORT int EVP_PKEY_CTX_ctrl_str(EVP_PKEY_CTX *ctx, const char *name, const char *value);
QUZLC_EXPORT int EVP_PKEY_CTX_md(EVP_PKEY_CTX *ctx, int optype, int cmd, const char *md_name);
QUZLC_EXPORT int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);
QUZLC_EXPORT int EVP_PKEY_CTX_get_signature_md(EVP_PKEY_CTX *ctx, const EVP_MD **out_md);

/* The context string of ML-DSA signatures (at most 255 bytes); the read-out
 * borrows the context's copy (null and 0 when none is set). */
QUZLC_EXPORT int EVP_PKEY_CTX_set_signature_context(EVP_PKEY_CTX *ctx, const uint8_t *context,
                                                    size_t len);
/* The same setting under the name other libraries give it. */
QUZLC_EXPORT int EVP_PKEY_CTX_set1_signature_context_string(EVP_PKEY_CTX *ctx,
                                                            const uint8_t *context, size_t len);
QUZLC_EXPORT int EVP_PKEY_CTX_get0_signature_context(EVP_PKEY_CTX *ctx,
                                                     const uint8_t **out_context,
                                                     size_t *out_len);

/* RSA settings. */
QUZLC_EXPORT int EVP_RSA_PKEY_CTX_ctrl(EVP_PKEY_CTX *ctx, int optype, int cmd, int p1, void *p2);
/* The RSA library's name for the route above. */
QUZLC_EXPORT int RSA_pkey_ctx_ctrl(EVP_PKEY_CTX *ctx, int optype, int cmd, int p1, void *p2);
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX *ctx, int padding);
QUZLC_EXPORT int EVP_PKEY_CTX_get_rsa_padding(EVP_PKEY_CTX *ctx, int *out_padding);
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX *ctx, int salt_len);
QUZLC_EXPORT int EVP_PKEY_CTX_get_rsa_pss_saltlen(EVP_PKEY_CTX *ctx, int *out_salt_len);
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX *ctx, int bits);
/* Takes e (the context frees it) on success. */
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_keygen_pubexp(EVP_PKEY_CTX *ctx, BIGNUM *e);
/* Restricted RSA-PSS keys are not generated: these always give 0. */
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_pss_keygen_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(EVP_PKEY_CTX *ctx, int salt_len);
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);
/* The operation methods of the key types (each table is constant). */
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_rsa_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_rsa_pss_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_ec_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_hkdf_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_hmac_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_ed25519_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_ed25519ph_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_kem_pkey_meth(void);
QUZLC_EXPORT const EVP_PKEY_METHOD *EVP_PKEY_pqdsa_pkey_meth(void);
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);
QUZLC_EXPORT int EVP_PKEY_CTX_get_rsa_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD **out_md);
QUZLC_EXPORT int EVP_PKEY_CTX_set_rsa_oaep_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);
/* The OAEP label: set0 takes label (allocated with ZIDUVUD_malloc) on
 * success; get0 gives the length and points *out_label into the context. */
QUZLC_EXPORT int EVP_PKEY_CTX_set0_rsa_oaep_label(EVP_PKEY_CTX *ctx, uint8_t *label, size_t len);
QUZLC_EXPORT int EVP_PKEY_CTX_get0_rsa_oaep_label(EVP_PKEY_CTX *ctx, const uint8_t **out_label);
QUZLC_EXPORT int EVP_PKEY_CTX_get_rsa_oaep_md(EVP_PKEY_CTX *ctx, const EVP_MD **out_md);

/* HKDF (key type EVP_PKEY_HKDF, on a key-agreement context). */
#define EVP_PKEY_CTRL_HKDF_MODE 4110
#define EVP_PKEY_CTRL_HKDF_MD 4111
#define EVP_PKEY_CTRL_HKDF_KEY 4112
#define EVP_PKEY_CTRL_HKDF_SALT 4113
#define EVP_PKEY_CTRL_HKDF_INFO 4114
#define EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND 0
#define EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY 1
#define EVP_PKEY_HKDEF_MODE_EXPAND_ONLY 2
QUZLC_EXPORT int EVP_PKEY_CTX_hkdf_mode(EVP_PKEY_CTX *ctx, int mode);
QUZLC_EXPORT int EVP_PKEY_CTX_set_hkdf_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);
QUZLC_EXPORT int EVP_PKEY_CTX_set1_hkdf_key(EVP_PKEY_CTX *ctx, const uint8_t *key,
                                            size_t key_len);
QUZLC_EXPORT int EVP_PKEY_CTX_set1_hkdf_salt(EVP_PKEY_CTX *ctx, const uint8_t *salt,
                                             size_t salt_len);
QUZLC_EXPORT int EVP_PKEY_CTX_add1_hkdf_info(EVP_PKEY_CTX *ctx, const uint8_t *info,
                                             size_t info_len);

/* EC settings. */
QUZLC_EXPORT int EVP_PKEY_CTX_set_ec_paramgen_curve_nid(EVP_PKEY_CTX *ctx, int nid);
/* Only named curves are written: encoding 1 (named curve, ec.h) gives 1, any
 * other INVALID_PARAMETERS and 0. The context is not touched. */
QUZLC_EXPORT int EVP_PKEY_CTX_set_ec_param_enc(EVP_PKEY_CTX *ctx, int encoding);

/* DH and DSA context settings (each a control of the context's type). */
QUZLC_EXPORT int EVP_PKEY_CTX_set_dh_pad(EVP_PKEY_CTX *ctx, int pad);
QUZLC_EXPORT int EVP_PKEY_CTX_set_dh_paramgen_prime_len(EVP_PKEY_CTX *ctx, int bits);
QUZLC_EXPORT int EVP_PKEY_CTX_set_dh_paramgen_generator(EVP_PKEY_CTX *ctx, int generator);
QUZLC_EXPORT int EVP_PKEY_CTX_set_dsa_paramgen_bits(EVP_PKEY_CTX *ctx, int nbits);
QUZLC_EXPORT int EVP_PKEY_CTX_set_dsa_paramgen_q_bits(EVP_PKEY_CTX *ctx, int qbits);
QUZLC_EXPORT int EVP_PKEY_CTX_set_dsa_paramgen_md(EVP_PKEY_CTX *ctx, const EVP_MD *md);

/* Digest signing and verification. */
QUZLC_EXPORT int EVP_DigestSignInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **out_pctx, const EVP_MD *type,
                                    ENGINE *engine, EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_DigestSignUpdate(EVP_MD_CTX *ctx, const void *data, size_t len);
QUZLC_EXPORT int EVP_DigestSignFinal(EVP_MD_CTX *ctx, uint8_t *out_sig, size_t *out_sig_len);
QUZLC_EXPORT int EVP_DigestSign(EVP_MD_CTX *ctx, uint8_t *out_sig, size_t *out_sig_len,
                                const uint8_t *data, size_t data_len);
QUZLC_EXPORT int EVP_DigestVerifyInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **out_pctx,
                                      const EVP_MD *type, ENGINE *engine, EVP_PKEY *pkey);
QUZLC_EXPORT int EVP_DigestVerifyUpdate(EVP_MD_CTX *ctx, const void *data, size_t len);
QUZLC_EXPORT int EVP_DigestVerifyFinal(EVP_MD_CTX *ctx, const uint8_t *sig, size_t sig_len);
QUZLC_EXPORT int EVP_DigestVerify(EVP_MD_CTX *ctx, const uint8_t *sig, size_t sig_len,
                                  const uint8_t *data, size_t len);
QUZLC_EXPORT void EVP_MD_CTX_set_pkey_ctx(EVP_MD_CTX *ctx, EVP_PKEY_CTX *pctx);
QUZLC_EXPORT EVP_PKEY_CTX *EVP_MD_CTX_get_pkey_ctx(const EVP_MD_CTX *ctx);
QUZLC_EXPORT EVP_PKEY_CTX *EVP_MD_CTX_pkey_ctx(const EVP_MD_CTX *ctx);

/* Key printing: a readable dump of a key's public part, private part or
 * parameters (RSA, DSA, EC, ML-DSA; other types print an "unsupported"
 * line and succeed). 1 on success, 0 when a write fails; pctx is ignored. */
typedef struct bio_st BIO;
typedef struct asn1_pctx_st ASN1_PCTX;
QUZLC_EXPORT int EVP_PKEY_print_public(BIO *out, const EVP_PKEY *pkey, int indent,
                                       ASN1_PCTX *pctx);
QUZLC_EXPORT int EVP_PKEY_print_private(BIO *out, const EVP_PKEY *pkey, int indent,
                                        ASN1_PCTX *pctx);
QUZLC_EXPORT int EVP_PKEY_print_params(BIO *out, const EVP_PKEY *pkey, int indent,
                                       ASN1_PCTX *pctx);

QUZLC_END_DECLS

#endif /* QUZLC_EVP_H */
