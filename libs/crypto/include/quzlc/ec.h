/* Elliptic curves over prime fields: groups (the built-in curves and custom
 * ones), points and their SEC 1 encodings, EC keys and their DER forms,
 * ECDSA with its DER signature and ECDH. */
#ifndef QUZLC_EC_H
#define QUZLC_EC_H

#include <quzlc/base.h>
#include <quzlc/bio.h>
#include <quzlc/bn.h>
#include <quzlc/ex_data.h>
#include <quzlc/evp_md.h>

// Declares the elliptic curve interface in layers: a group fixes the curve, points belong to a
// group, and a key joins a group with a private scalar and a public point. Signing, verification
// and key agreement then work on keys. A group must therefore exist before any point is made, and
// a key needs its group before its key values are set or generated. Groups come from the built-in
// accessors, from a NID, from DER, or from raw curve numbers followed by a generator. Failures are
// reported under three separate error libraries, for curves, ECDSA and ECDH.
QUZLC_BEGIN_DECLS

typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;
typedef struct ec_method_st EC_METHOD;
typedef struct ec_key_st EC_KEY;
typedef struct ec_key_method_st EC_KEY_METHOD;
typedef struct ecdsa_sig_st ECDSA_SIG;

// Two plain integers with no link to a curve or key. For a valid signature both lie in 1..n-1,
// where n is the group order.
struct ecdsa_sig_st {
  BIGNUM *r;
  BIGNUM *s;
};

/* The leading byte of SEC 1 encodings. */
typedef enum {
  // The low bit of the real leading byte carries the parity of y: 02 for even, 03 for odd. Only x
  // follows, so a P-256 point takes 1 + 32 = 33 bytes.
  POINT_CONVERSION_COMPRESSED = 2,
  // Both coordinates follow at full field width: 1 + 32 + 32 = 65 bytes for P-256, and 1 + 66 + 66
  // = 133 for P-521.
  POINT_CONVERSION_UNCOMPRESSED = 4,
  // Holds both coordinates and the parity bit as well, so the leading byte is 06 or 07 and the
  // length equals the uncompressed one.
  POINT_CONVERSION_HYBRID = 6
} point_conversion_form_t;

// One entry of EC_get_builtin_curves: the curve's NID and its description
// ("NIST P-256", "secp256k1", ...).
typedef struct {
  // The value to pass to EC_GROUP_new_by_curve_name.
  int nid;
  const char *description;
} EC_BUILTIN_CURVE;
// A second spelling of the same type, so the two names can be mixed freely.
typedef EC_BUILTIN_CURVE EC_builtin_curve;

// Values for the asn1_flag setters: 1 identifies the curve by its object identifier, 0 stands for
// spelled-out parameters.
#define OPENSSL_EC_NAMED_CURVE 1
#define OPENSSL_EC_EXPLICIT_CURVE 0
// This and the next value are bits of the enc_flags mask for private key encoding. Both together,
// 1 | 2 = 3, leave out the parameters as well as the public key, and a reader must then get the
// curve from elsewhere.
#define EC_PKEY_NO_PARAMETERS 0x001
#define EC_PKEY_NO_PUBKEY 0x002
#define ECDSA_FLAG_OPAQUE 1

/* Reasons of library 15. */
#define EC_R_BUFFER_TOO_SMALL 100
// The numbering has gaps, such as 101 to 106. Values end up inside packed error codes, so
// renumbering an entry would change what existing comparisons match.
#define EC_R_COORDINATES_OUT_OF_RANGE 101
#define EC_R_INCOMPATIBLE_OBJECTS 106
#define EC_R_INVALID_COMPRESSED_POINT 107
#define EC_R_INVALID_COMPRESSION_BIT 108
#define EC_R_INVALID_ENCODING 109
#define EC_R_INVALID_FIELD 110
#define EC_R_INVALID_FORM 111
#define EC_R_INVALID_GROUP_ORDER 112
#define EC_R_INVALID_PRIVATE_KEY 113
#define EC_R_MISSING_PARAMETERS 114
#define EC_R_MISSING_PRIVATE_KEY 115
// The point at infinity has no affine x and y, so it needs its own reason wherever coordinates are
// asked for.
#define EC_R_POINT_AT_INFINITY 119
#define EC_R_POINT_IS_NOT_ON_CURVE 120
#define EC_R_UNKNOWN_GROUP 123
#define EC_R_DECODE_ERROR 128
#define EC_R_ENCODE_ERROR 129
#define EC_R_GROUP_MISMATCH 130
#define EC_R_INVALID_COFACTOR 131
#define EC_R_PUBLIC_KEY_VALIDATION_FAILED 132
#define EC_R_INVALID_SCALAR 133
/* Reasons of library 26. */
#define ECDSA_R_BAD_SIGNATURE 100
// A reason number is unique only within its library. 101 packs to 0x0f000065 for EC, 0x1a000065
// for ECDSA and 0x1b000065 for ECDH, so compare the library too.
#define ECDSA_R_MISSING_PARAMETERS 101
#define ECDSA_R_NOT_IMPLEMENTED 103
#define ECDSA_R_ENCODE_ERROR 105
#define ECDSA_R_TOO_MANY_ITERATIONS 106
#define ECDSA_R_MISMATCHED_SIGNATURE 205
/* Reasons of library 27. */
#define ECDH_R_NO_PRIVATE_VALUE 101
#define ECDH_R_POINT_ARITHMETIC_FAILURE 102
#define ECDH_R_UNKNOWN_DIGEST_LENGTH 103

/* Groups. */
QUZLC_EXPORT const EC_GROUP *EC_group_p224(void);
// The built-in groups are handed out as const, while the setters further down take a non-const
// EC_GROUP. A caller who wants to change the conversion form, seed or flag needs a group of its
// own.
QUZLC_EXPORT const EC_GROUP *EC_group_p256(void);
QUZLC_EXPORT const EC_GROUP *EC_group_p384(void);
QUZLC_EXPORT const EC_GROUP *EC_group_p521(void);
QUZLC_EXPORT const EC_GROUP *EC_group_secp256k1(void);
QUZLC_EXPORT const EC_GROUP *EC_group_brainpoolP224r1(void);
QUZLC_EXPORT const EC_GROUP *EC_group_brainpoolP256r1(void);
QUZLC_EXPORT const EC_GROUP *EC_group_brainpoolP320r1(void);
QUZLC_EXPORT const EC_GROUP *EC_group_brainpoolP384r1(void);
QUZLC_EXPORT const EC_GROUP *EC_group_brainpoolP512r1(void);
QUZLC_EXPORT EC_GROUP *EC_GROUP_new_by_curve_name(int nid);
// The choice for callers that go on to modify the group with the setters below.
QUZLC_EXPORT EC_GROUP *EC_GROUP_new_by_curve_name_mutable(int nid);
// Describes only the equation y^2 = x^3 + ax + b over the integers mod p. Such a group has no
// generator or order until EC_GROUP_set_generator is called, and scalar work on the base point
// depends on both.
QUZLC_EXPORT EC_GROUP *EC_GROUP_new_curve_GFp(const BIGNUM *p, const BIGNUM *a, const BIGNUM *b,
                                              BN_CTX *ctx);
// The generator is itself a point of this group, which fixes the order of calls: create the group,
// create the point on it, set its coordinates, then pass it here.
QUZLC_EXPORT int EC_GROUP_set_generator(EC_GROUP *group, const EC_POINT *generator,
                                        const BIGNUM *order, const BIGNUM *cofactor);
QUZLC_EXPORT void EC_GROUP_free(EC_GROUP *group);
QUZLC_EXPORT EC_GROUP *EC_GROUP_dup(const EC_GROUP *group);
// Zero means the groups are equal, as with strcmp, so a bare truth test on the result detects a
// difference.
QUZLC_EXPORT int EC_GROUP_cmp(const EC_GROUP *a, const EC_GROUP *b, BN_CTX *ignored);
QUZLC_EXPORT const EC_POINT *EC_GROUP_get0_generator(const EC_GROUP *group);
QUZLC_EXPORT const BIGNUM *EC_GROUP_get0_order(const EC_GROUP *group);
// Bit length of the order, which bounds scalars and the r and s of signatures. Coordinates are
// sized by EC_GROUP_get_degree instead.
QUZLC_EXPORT int EC_GROUP_order_bits(const EC_GROUP *group);
QUZLC_EXPORT int EC_GROUP_get_order(const EC_GROUP *group, BIGNUM *order, BN_CTX *ctx);
QUZLC_EXPORT int EC_GROUP_get_cofactor(const EC_GROUP *group, BIGNUM *cofactor, BN_CTX *ctx);
QUZLC_EXPORT int EC_GROUP_get_curve_GFp(const EC_GROUP *group, BIGNUM *out_p, BIGNUM *out_a,
                                        BIGNUM *out_b, BN_CTX *ctx);
QUZLC_EXPORT int EC_GROUP_get_curve_name(const EC_GROUP *group);
// Bit length of the field. Round up to get the bytes per coordinate: (521 + 7) / 8 = 66 for P-521.
QUZLC_EXPORT unsigned EC_GROUP_get_degree(const EC_GROUP *group);
QUZLC_EXPORT void EC_GROUP_set_point_conversion_form(EC_GROUP *group,
                                                     point_conversion_form_t form);
QUZLC_EXPORT point_conversion_form_t EC_GROUP_get_point_conversion_form(const EC_GROUP *group);
QUZLC_EXPORT size_t EC_GROUP_set_seed(EC_GROUP *group, const unsigned char *p, size_t len);
// Lends the group's own bytes. The length has to be fetched separately through
// EC_GROUP_get_seed_len.
QUZLC_EXPORT unsigned char *EC_GROUP_get0_seed(const EC_GROUP *group);
QUZLC_EXPORT size_t EC_GROUP_get_seed_len(const EC_GROUP *group);
QUZLC_EXPORT void EC_GROUP_set_asn1_flag(EC_GROUP *group, int flag);
QUZLC_EXPORT int EC_GROUP_get_asn1_flag(const EC_GROUP *group);
QUZLC_EXPORT const EC_METHOD *EC_GROUP_method_of(const EC_GROUP *group);
QUZLC_EXPORT int EC_METHOD_get_field_type(const EC_METHOD *meth);
QUZLC_EXPORT const char *EC_curve_nid2nist(int nid);
QUZLC_EXPORT int EC_curve_nist2nid(const char *name);
// Returns the total number of curves whatever the array size, so a first call with a zero maximum
// tells how many entries to allocate.
QUZLC_EXPORT size_t EC_get_builtin_curves(EC_BUILTIN_CURVE *out_curves, size_t max_num_curves);

/* The method tables (for groups a caller attaches them to). */
QUZLC_EXPORT const EC_METHOD *EC_GFp_mont_method(void);
QUZLC_EXPORT const EC_METHOD *EC_GFp_nistp224_method(void);
QUZLC_EXPORT const EC_METHOD *EC_GFp_nistp256_method(void);
/* P-256 over the nistz256 word kernels: the built-in P-256 group's method. */
QUZLC_EXPORT const EC_METHOD *EC_GFp_nistz256_method(void);
/* P-384 over its word kernels: the built-in P-384 group's method. */
QUZLC_EXPORT const EC_METHOD *EC_GFp_nistp384_method(void);
/* P-521 over its word kernels: the built-in P-521 group's method. */
QUZLC_EXPORT const EC_METHOD *EC_GFp_nistp521_method(void);

/* Points. */
QUZLC_EXPORT EC_POINT *EC_POINT_new(const EC_GROUP *group);
QUZLC_EXPORT void EC_POINT_free(EC_POINT *point);
// Wipes the point's memory before releasing it, for points that depend on a secret, such as an
// ECDH result.
QUZLC_EXPORT void EC_POINT_clear_free(EC_POINT *point);
QUZLC_EXPORT int EC_POINT_copy(EC_POINT *dest, const EC_POINT *src);
QUZLC_EXPORT EC_POINT *EC_POINT_dup(const EC_POINT *src, const EC_GROUP *group);
QUZLC_EXPORT int EC_POINT_set_to_infinity(const EC_GROUP *group, EC_POINT *point);
QUZLC_EXPORT int EC_POINT_is_at_infinity(const EC_GROUP *group, const EC_POINT *point);
QUZLC_EXPORT int EC_POINT_is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx);
// Gives 0 for equal points, 1 for different ones and a negative value on error, so an error must
// not be read as a mere difference.
QUZLC_EXPORT int EC_POINT_cmp(const EC_GROUP *group, const EC_POINT *a, const EC_POINT *b,
                              BN_CTX *ctx);
QUZLC_EXPORT int EC_POINT_get_affine_coordinates_GFp(const EC_GROUP *group, const EC_POINT *point,
                                                     BIGNUM *x, BIGNUM *y, BN_CTX *ctx);
// Takes the same arguments as the GFp form above. Fails for the point at infinity.
QUZLC_EXPORT int EC_POINT_get_affine_coordinates(const EC_GROUP *group, const EC_POINT *point,
                                                 BIGNUM *x, BIGNUM *y, BN_CTX *ctx);
QUZLC_EXPORT int EC_POINT_set_affine_coordinates_GFp(const EC_GROUP *group, EC_POINT *point,
                                                     const BIGNUM *x, const BIGNUM *y, BN_CTX *ctx);
// Coordinates that do not satisfy the curve equation are refused, so check the result before using
// the point.
QUZLC_EXPORT int EC_POINT_set_affine_coordinates(const EC_GROUP *group, EC_POINT *point,
                                                 const BIGNUM *x, const BIGNUM *y, BN_CTX *ctx);
// An x on the curve generally has two roots, y and p - y. As p is odd, they differ in parity and
// y_bit picks one: with p = 23 and roots 7 and 16, bit 1 gives 7 and bit 0 gives 16.
QUZLC_EXPORT int EC_POINT_set_compressed_coordinates_GFp(const EC_GROUP *group, EC_POINT *point,
                                                         const BIGNUM *x, int y_bit, BN_CTX *ctx);
// With a null buf it returns the size needed. 0 signals failure, which no encoding can be confused
// with, as even infinity takes one byte.
QUZLC_EXPORT size_t EC_POINT_point2oct(const EC_GROUP *group, const EC_POINT *point,
                                       point_conversion_form_t form, uint8_t *buf, size_t max_out,
                                       BN_CTX *ctx);
QUZLC_EXPORT int EC_POINT_point2cbb(CBB *out, const EC_GROUP *group, const EC_POINT *point,
                                    point_conversion_form_t form, BN_CTX *ctx);
QUZLC_EXPORT int EC_POINT_oct2point(const EC_GROUP *group, EC_POINT *point, const uint8_t *buf,
                                    size_t len, BN_CTX *ctx);
// Reads the octet encoding as one big-endian number. The form byte of a finite point is not zero,
// so no leading bytes are lost on the way back.
QUZLC_EXPORT BIGNUM *EC_POINT_point2bn(const EC_GROUP *group, const EC_POINT *point,
                                       point_conversion_form_t form, BIGNUM *ret, BN_CTX *ctx);
QUZLC_EXPORT EC_POINT *EC_POINT_bn2point(const EC_GROUP *group, const BIGNUM *bn,
                                         EC_POINT *point, BN_CTX *ctx);
QUZLC_EXPORT int EC_POINT_add(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a,
                              const EC_POINT *b, BN_CTX *ctx);
QUZLC_EXPORT int EC_POINT_dbl(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *ctx);
// Works in place: (x, y) becomes (x, p - y). Copy the point first if the old value is still
// needed.
QUZLC_EXPORT int EC_POINT_invert(const EC_GROUP *group, EC_POINT *a, BN_CTX *ctx);
// Computes g_scalar * G + p_scalar * p in one call. Either half can be left out with null
// arguments: a public key is the private scalar as g_scalar with p and p_scalar null.
QUZLC_EXPORT int EC_POINT_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar,
                              const EC_POINT *p, const BIGNUM *p_scalar, BN_CTX *ctx);

/* Keys. */
QUZLC_EXPORT EC_KEY *EC_KEY_new(void);
QUZLC_EXPORT EC_KEY *EC_KEY_new_method(const ENGINE *engine);
QUZLC_EXPORT EC_KEY *EC_KEY_new_by_curve_name(int nid);
QUZLC_EXPORT void EC_KEY_free(EC_KEY *key);
QUZLC_EXPORT EC_KEY *EC_KEY_dup(const EC_KEY *src);
// Shares the one object by adding a reference, so later changes show through every holder.
// EC_KEY_dup above gives an independent key instead.
QUZLC_EXPORT int EC_KEY_up_ref(EC_KEY *key);
QUZLC_EXPORT int EC_KEY_is_opaque(const EC_KEY *key);
QUZLC_EXPORT const EC_GROUP *EC_KEY_get0_group(const EC_KEY *key);
QUZLC_EXPORT int EC_KEY_set_group(EC_KEY *key, const EC_GROUP *group);
QUZLC_EXPORT const BIGNUM *EC_KEY_get0_private_key(const EC_KEY *key);
// The scalar stays the caller's, unlike with the set0 calls. Set the group first, because the
// range check needs its order.
QUZLC_EXPORT int EC_KEY_set_private_key(EC_KEY *key, const BIGNUM *priv);
QUZLC_EXPORT const EC_POINT *EC_KEY_get0_public_key(const EC_KEY *key);
QUZLC_EXPORT int EC_KEY_set_public_key(EC_KEY *key, const EC_POINT *pub);
QUZLC_EXPORT unsigned EC_KEY_get_enc_flags(const EC_KEY *key);
QUZLC_EXPORT void EC_KEY_set_enc_flags(EC_KEY *key, unsigned flags);
QUZLC_EXPORT point_conversion_form_t EC_KEY_get_conv_form(const EC_KEY *key);
QUZLC_EXPORT void EC_KEY_set_conv_form(EC_KEY *key, point_conversion_form_t form);
QUZLC_EXPORT void EC_KEY_set_asn1_flag(EC_KEY *key, int flag);
QUZLC_EXPORT int EC_KEY_decoded_from_explicit_params(const EC_KEY *key);
// Checks that the public point is on the curve and, when a private key is present, that it matches
// that scalar times the generator.
QUZLC_EXPORT int EC_KEY_check_key(const EC_KEY *key);
QUZLC_EXPORT int EC_KEY_check_fips(const EC_KEY *key);
QUZLC_EXPORT int EC_KEY_set_public_key_affine_coordinates(EC_KEY *key, const BIGNUM *x,
                                                          const BIGNUM *y);
// Allocates the buffer for the caller, who must free it. The return value is its length, 0 on
// failure.
QUZLC_EXPORT size_t EC_KEY_key2buf(const EC_KEY *key, point_conversion_form_t form,
                                   unsigned char **out_buf, BN_CTX *ctx);
// Needs a group in the key. The scalar is drawn below the group order and the public point is
// derived from it.
QUZLC_EXPORT int EC_KEY_generate_key(EC_KEY *key);
QUZLC_EXPORT int EC_KEY_generate_key_fips(EC_KEY *key);
QUZLC_EXPORT int EC_KEY_get_ex_new_index(long argl, void *argp, void *unused,
                                         void *dup_unused, CRYPTO_EX_free *free_func);
QUZLC_EXPORT int EC_KEY_set_ex_data(EC_KEY *key, int idx, void *arg);
QUZLC_EXPORT void *EC_KEY_get_ex_data(const EC_KEY *key, int idx);

/* Key methods. */
QUZLC_EXPORT const EC_KEY_METHOD *EC_KEY_ZiduVUD(void);
QUZLC_EXPORT const EC_KEY_METHOD *EC_KEY_get_default_method(void);
// Makes a separate table that starts from eckey_meth. Keys refer to their method by pointer, so
// the table must outlive the keys it is set on.
QUZLC_EXPORT EC_KEY_METHOD *EC_KEY_METHOD_new(const EC_KEY_METHOD *eckey_meth);
QUZLC_EXPORT void EC_KEY_METHOD_free(EC_KEY_METHOD *eckey_meth);
QUZLC_EXPORT int EC_KEY_set_method(EC_KEY *ec, const EC_KEY_METHOD *meth);
QUZLC_EXPORT const EC_KEY_METHOD *EC_KEY_get_method(const EC_KEY *ec);
QUZLC_EXPORT void EC_KEY_METHOD_set_init_quzlc(EC_KEY_METHOD *meth, int (*init)(EC_KEY *key),
                                               void (*finish)(EC_KEY *key));
// Installs two signing hooks, one writing DER bytes and one returning an ECDSA_SIG. They take the
// digest length as int, whereas ECDSA_sign takes size_t.
QUZLC_EXPORT void EC_KEY_METHOD_set_sign_quzlc(
    EC_KEY_METHOD *meth,
    int (*sign)(int type, const uint8_t *digest, int digest_len, uint8_t *sig,
                unsigned int *siglen, const BIGNUM *k_inv, const BIGNUM *r, EC_KEY *eckey),
    ECDSA_SIG *(*do_sign)(const uint8_t *digest, int digest_len, const BIGNUM *in_kinv,
                          const BIGNUM *in_r, EC_KEY *eckey));
QUZLC_EXPORT int EC_KEY_METHOD_set_flags(EC_KEY_METHOD *meth, int flags);

/* DER forms. */
QUZLC_EXPORT EC_KEY *EC_KEY_parse_private_key(CBS *cbs, const EC_GROUP *group);
QUZLC_EXPORT int EC_KEY_marshal_private_key(CBB *cbb, const EC_KEY *key, unsigned enc_flags);
QUZLC_EXPORT EC_GROUP *EC_KEY_parse_curve_name(CBS *cbs);
QUZLC_EXPORT int EC_KEY_marshal_curve_name(CBB *cbb, const EC_GROUP *group);
QUZLC_EXPORT EC_GROUP *EC_KEY_parse_parameters(CBS *cbs);
QUZLC_EXPORT EC_GROUP *EC_KEY_parse_parameters_and_type(CBS *cbs, int *out_curve_type);
QUZLC_EXPORT EC_KEY *d2i_ECPrivateKey(EC_KEY **out_key, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_ECPrivateKey(const EC_KEY *key, uint8_t **outp);
QUZLC_EXPORT EC_KEY *d2i_ECParameters(EC_KEY **out_key, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_ECParameters(const EC_KEY *key, uint8_t **outp);
QUZLC_EXPORT EC_GROUP *d2i_ECPKParameters(EC_GROUP **out_group, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_ECPKParameters(const EC_GROUP *group, uint8_t **outp);
QUZLC_EXPORT EC_GROUP *d2i_ECPKParameters_bio(BIO *bio, EC_GROUP **out_group);
QUZLC_EXPORT int i2d_ECPKParameters_bio(BIO *bio, const EC_GROUP *group);
// The bare point octets do not name a curve, so *keyp must already be a key with its group set.
QUZLC_EXPORT EC_KEY *o2i_ECPublicKey(EC_KEY **keyp, const uint8_t **inp, long len);
QUZLC_EXPORT int i2o_ECPublicKey(const EC_KEY *key, uint8_t **outp);
QUZLC_EXPORT int ECPKParameters_print(BIO *bio, const EC_GROUP *group, int offset);

/* ECDSA. */
QUZLC_EXPORT ECDSA_SIG *ECDSA_SIG_new(void);
QUZLC_EXPORT void ECDSA_SIG_free(ECDSA_SIG *sig);
QUZLC_EXPORT const BIGNUM *ECDSA_SIG_get0_r(const ECDSA_SIG *sig);
QUZLC_EXPORT const BIGNUM *ECDSA_SIG_get0_s(const ECDSA_SIG *sig);
QUZLC_EXPORT void ECDSA_SIG_get0(const ECDSA_SIG *sig, const BIGNUM **out_r, const BIGNUM **out_s);
// Takes over r and s on success. After a failure they still belong to the caller.
QUZLC_EXPORT int ECDSA_SIG_set0(ECDSA_SIG *sig, BIGNUM *r, BIGNUM *s);
QUZLC_EXPORT ECDSA_SIG *ECDSA_SIG_parse(CBS *cbs);
QUZLC_EXPORT ECDSA_SIG *ECDSA_SIG_from_bytes(const uint8_t *in, size_t in_len);
QUZLC_EXPORT int ECDSA_SIG_marshal(CBB *cbb, const ECDSA_SIG *sig);
QUZLC_EXPORT int ECDSA_SIG_to_bytes(uint8_t **out_bytes, size_t *out_len, const ECDSA_SIG *sig);
// Takes the order's length in bytes. For 32, each INTEGER may need a leading zero byte, giving 2 +
// 33 = 35, and the whole SEQUENCE 2 + 35 + 35 = 72.
QUZLC_EXPORT size_t ECDSA_SIG_max_len(size_t order_len);
QUZLC_EXPORT ECDSA_SIG *d2i_ECDSA_SIG(ECDSA_SIG **out, const uint8_t **inp, long len);
QUZLC_EXPORT int i2d_ECDSA_SIG(const ECDSA_SIG *sig, uint8_t **outp);
QUZLC_EXPORT size_t ECDSA_size(const EC_KEY *key);
// No capacity is passed, so sig must have room for ECDSA_size(key) bytes. The DER length varies
// from one signature to the next, so use *sig_len afterwards.
QUZLC_EXPORT int ECDSA_sign(int type, const uint8_t *digest, size_t digest_len, uint8_t *sig,
                            unsigned int *sig_len, const EC_KEY *key);
QUZLC_EXPORT int ECDSA_verify(int type, const uint8_t *digest, size_t digest_len,
                              const uint8_t *sig, size_t sig_len, const EC_KEY *key);
QUZLC_EXPORT ECDSA_SIG *ECDSA_do_sign(const uint8_t *digest, size_t digest_len, const EC_KEY *key);
QUZLC_EXPORT int ECDSA_do_verify(const uint8_t *digest, size_t digest_len, const ECDSA_SIG *sig,
                                 const EC_KEY *key);
// With a known nonce k anyone can solve s = (e + r * d) / k mod n for the private key d. That
// limits this call to test vectors with throwaway keys.
QUZLC_EXPORT ECDSA_SIG *ECDSA_sign_with_nonce_and_leak_private_key_for_testing(
    const uint8_t *digest, size_t digest_len, const EC_KEY *eckey, const uint8_t *nonce,
    size_t nonce_len);

/* ECDH. */
QUZLC_EXPORT int ECDH_compute_shared_secret(uint8_t *buf, size_t *buflen, const EC_POINT *pub_key,
                                            const EC_KEY *priv_key);
// Hashes the shared x coordinate rather than returning it. The digest is chosen by out_len, so
// only lengths of supported SHA-2 outputs work, for example 32 for SHA-256.
QUZLC_EXPORT int ECDH_compute_key_fips(uint8_t *out, size_t out_len, const EC_POINT *pub_key,
                                       const EC_KEY *priv_key);

QUZLC_END_DECLS

#endif /* QUZLC_EC_H */
