// Internal interface of the elliptic-curve code: fixed-width field elements,
// scalars and points, the curve method record, the group and key records,
// and the routines the methods share. Not installed.
#pragma once

#include <string.h>

#include <quzlc/ec.h>
#include <quzlc/thread.h>

#include "bn/internal.h"

// Lays out the records the curve code passes around and the function tables through which it
// reaches one curve's arithmetic. A key or point holds a group, the group holds its method, and
// the method works on fixed-size structs of words that carry neither a length nor a curve. So the
// same group must go with a value through each call, and two values can be combined only when they
// belong to one group. The limit of 66 bytes fits a 521-bit field element: 521 / 8 = 65.1, rounded
// up.
#define EC_MAX_BYTES 66
#ifndef ERR_R_EC_LIB
// The fallbacks stand after the includes so that a definition from a header wins; moved above
// them, they would be set first.
#define ERR_R_EC_LIB ERR_LIB_EC
#endif
#ifndef ERR_R_BN_LIB
#define ERR_R_BN_LIB ERR_LIB_BN
#endif
#ifndef NID_X9_62_prime_field
#define NID_X9_62_prime_field 406
#endif
// With 64-bit words, 66 bytes need nine: eight hold only 64 bytes, nine hold 72.
#define EC_MAX_WORDS 9

// The word helpers (constant_time_*, crypto_word_t) of the core.
using namespace quzlc;

extern "C" {

// An integer modulo the group order, least significant word first. It has the same layout as
// EC_FELEM but is a type of its own, so the compiler rejects a scalar where a field element is
// expected, and the reverse. A 256-bit order needs only the low four words.
typedef struct {
  BN_ULONG words[EC_MAX_WORDS];
} EC_SCALAR;

// An element of the coordinate field in whatever form the group's method keeps. In Montgomery form
// the words are not the plain value: one on P-256 is 2^256 mod p, not 1. Convert through the
// group's routines rather than reading or writing the words directly.
typedef struct {
  BN_ULONG words[EC_MAX_WORDS];
} EC_FELEM;

// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
typedef struct {
  // One point has many such triples, so comparing words does not compare points. For x = 3, y = 5,
  // both (3, 5, 1) and (12, 40, 2) stand for it, as 12 / 4 = 3 and 40 / 8 = 5.
  EC_FELEM X, Y, Z;
} EC_JACOBIAN;

// There is no Z here, so the point at infinity has no representation; code that may meet it has to
// stay in Jacobian form or handle it before converting.
typedef struct {
  EC_FELEM X, Y;
} EC_AFFINE;

// Comb table of one point: comb[j - 1] = sum of bit t of j times 2^(t*s) P.
typedef struct {
  // Entries run over j = 1 to 31. j = 0 would be the point at infinity, which EC_AFFINE cannot
  // express, so it is left out and the index is one lower than j. For j = 5, binary 101, comb[4]
  // is P + 2^(2s) P.
  EC_AFFINE comb[(1 << 5) - 1];
} EC_PRECOMP;

// The operations of one curve implementation. Optional members may be null.
struct ec_method_st {
  // Dividing by Z^2 and Z^3 takes a field inversion, which does not exist for Z = 0; the int
  // result leaves room to report that.
  int (*point_get_affine_coordinates)(const EC_GROUP *, const EC_JACOBIAN *, EC_FELEM *x,
                                      EC_FELEM *y);
  // Both arrays hold num elements. Taking them together allows one inversion to be shared: invert
  // the product of the Z values, then peel off each inverse by multiplications. A single Z = 0
  // would make that whole product zero.
  int (*jacobian_to_affine_batch)(const EC_GROUP *group, EC_AFFINE *out, const EC_JACOBIAN *in,
                                  size_t num);
  void (*add)(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a, const EC_JACOBIAN *b);
  void (*dbl)(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a);
  void (*mul)(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p,
              const EC_SCALAR *scalar);
  // Takes no point because the generator is fixed for the group, which is what makes tables
  // computed ahead of time possible.
  void (*mul_base)(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *scalar);
  void (*mul_batch)(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p0,
                    const EC_SCALAR *scalar0, const EC_JACOBIAN *p1, const EC_SCALAR *scalar1,
                    const EC_JACOBIAN *p2, const EC_SCALAR *scalar2);
  // A multiple of the generator plus a multiple of p, the sum u1 G + u2 Q that ECDSA verification
  // needs.
  void (*mul_public)(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *g_scalar,
                     const EC_JACOBIAN *p, const EC_SCALAR *p_scalar);
  // points and scalars are parallel arrays of num entries. Among the multiplication members this
  // is the one with an int result, so its callers have a failure to handle.
  int (*mul_public_batch)(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *g_scalar,
                          const EC_JACOBIAN *points, const EC_SCALAR *scalars, size_t num);
  // The table holds affine points, so building it includes conversions that have no result for the
  // point at infinity.
  int (*init_precomp)(const EC_GROUP *group, EC_PRECOMP *out, const EC_JACOBIAN *p);
  void (*mul_precomp)(const EC_GROUP *group, EC_JACOBIAN *r, const EC_PRECOMP *p0,
                      const EC_SCALAR *scalar0, const EC_PRECOMP *p1, const EC_SCALAR *scalar1,
                      const EC_PRECOMP *p2, const EC_SCALAR *scalar2);
  // For a method in Montgomery form the operands are aR and bR and the result is abR, so chains of
  // products stay in that form without conversions.
  void (*felem_mul)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b);
  void (*felem_sqr)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a);
  // No buffer limit is passed in, so the caller must supply enough room for the group's field;
  // EC_MAX_BYTES covers the largest.
  void (*felem_to_bytes)(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                         const EC_FELEM *in);
  // Unlike the conversion to bytes this can fail: for P-256, a 32-byte string can encode a number
  // from p up to 2^256 - 1, which is not a reduced field element.
  int (*felem_from_bytes)(const EC_GROUP *group, EC_FELEM *out, const uint8_t *in, size_t len);
  void (*felem_reduce)(const EC_GROUP *group, EC_FELEM *out, const BN_ULONG *words, size_t num);
  // The exponent is an ordinary integer of num_exp words, not a field element. With p - 2 as
  // exponent the power is the inverse of a, and a = 0 gives 0.
  void (*felem_exp)(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a, const BN_ULONG *exp,
                    size_t num_exp);
  // Zero has no inverse, and the void result cannot say so: inv0 maps 0 to 0. A caller for whom
  // zero is an error must test for it separately.
  void (*scalar_inv0_montgomery)(const EC_GROUP *group, EC_SCALAR *out, const EC_SCALAR *in);
  int (*scalar_to_montgomery_inv_vartime)(const EC_GROUP *group, EC_SCALAR *out,
                                          const EC_SCALAR *in);
  // The affine x is X / Z^2, so a comparison can be done without inversion by testing r Z^2
  // against X.
  int (*cmp_x_coordinate)(const EC_GROUP *group, const EC_JACOBIAN *p, const EC_SCALAR *r);
};

// The coordinates alone do not say which curve they lie on, so the point keeps its group beside
// them.
struct ec_point_st {
  EC_GROUP *group;  // a share of the group (EC_GROUP_dup)
  EC_JACOBIAN jacobian;
};

// The generator is embedded by value and is itself an EC_POINT with a group pointer. A plain copy
// of this struct would therefore copy that pointer too, so duplicating or freeing a group has to
// treat it with care.
struct ec_group_st {
  const EC_METHOD *meth;
  // Its Z is the field's one in the method's form (ec_felem_one).
  EC_POINT generator;
  // Both moduli are kept as Montgomery contexts, so the constants for reduction are ready for each
  // product. For the P-256 field the low word of p is 2^64 - 1, that is -1, which makes the word
  // constant -1/p mod 2^64 equal to 1.
  BN_MONT_CTX order;
  BN_MONT_CTX field;
  // Coefficients of y^2 = x^3 + a x + b, stored like other field elements in the method's form.
  EC_FELEM a, b;
  const char *description;
  int curve_name;
  // Use oid_len for the length, never a string function: encoded identifiers may contain zero
  // bytes, as that of 1.3.132.0.34 does.
  uint8_t oid[9];
  uint8_t oid_len;
  // Must agree with a. When a = -3, the doubling term 3X^2 + aZ^4 factors into 3(X - Z^2)(X +
  // Z^2), which saves work: X = 5, Z = 1 gives 75 - 3 = 72 and 3 * 4 * 6 = 72. With another a the
  // factored form gives wrong points.
  int a_is_minus3;
  // Setting the curve takes only p, a and b, so a group can have a curve before it has an order;
  // scalar arithmetic depends on the order.
  int has_order;
  // Matters when an x coordinate is compared modulo the order n. If p > n, an x from n to p - 1
  // wraps: with p = 23 and n = 19, r = 2 matches x = 2 and x = 21, while r = 5 matches only x = 5,
  // since 24 is not below p.
  int field_greater_than_order;
  point_conversion_form_t conv_form;
  int is_mutable;
};

// The BIGNUM points at words inside the same object. A byte copy of the struct would leave the
// copy's bignum reading the original's scalar, so it has to be set up in place, and scalar must
// not be freed or moved while bignum is in use.
typedef struct {
  BIGNUM bignum;  // read-only view of scalar's words
  EC_SCALAR scalar;
} EC_PRIVATE_SCALAR;

// The public and private halves are separate pointers, so a key can carry one without the other;
// check the half you need. pub_key also has its own group pointer, which must name the same curve
// as group.
struct ec_key_st {
  EC_GROUP *group;
  EC_POINT *pub_key;
  EC_PRIVATE_SCALAR *priv_key;
  unsigned int enc_flag;
  point_conversion_form_t conv_form;
  // Holders share one object, so a change made through one pointer is seen through the others.
  CRYPTO_refcount_t references;
  const EC_KEY_METHOD *meth;
  int decoded_from_explicit_params;
  CRYPTO_EX_DATA ex_data;
};

struct ec_key_method_st {
  int (*init)(EC_KEY *key);
  void (*finish)(EC_KEY *key);
  // k_inv and r both come from one nonce and belong together. A nonce must serve one signature
  // only: two different digests signed with the same nonce and key let the private key be
  // computed.
  int (*sign)(int type, const uint8_t *digest, int digest_len, uint8_t *sig,
              unsigned int *siglen, const BIGNUM *k_inv, const BIGNUM *r, EC_KEY *eckey);
  // Takes the same inputs as sign but returns r and s as an object instead of writing encoded
  // bytes.
  ECDSA_SIG *(*do_sign)(const uint8_t *digest, int digest_len, const BIGNUM *in_kinv,
                        const BIGNUM *in_r, EC_KEY *eckey);
  int flags;
};

// The field operations and point formulas through which the shared routines
// of the NIST curves (nistp.cc) reach one curve.
typedef struct {
  // The functions below take bare uint64_t pointers, so this is the only record of how long each
  // array is: every coordinate passed in or out must have this many limbs.
  size_t felem_num_limbs;
  size_t felem_num_bits;
  void (*felem_add)(uint64_t *c, const uint64_t *a, const uint64_t *b);
  void (*felem_sub)(uint64_t *c, const uint64_t *a, const uint64_t *b);
  void (*felem_mul)(uint64_t *c, const uint64_t *a, const uint64_t *b);
  void (*felem_sqr)(uint64_t *c, const uint64_t *a);
  void (*felem_neg)(uint64_t *c, const uint64_t *a);
  uint64_t (*felem_nz)(const uint64_t *a);
  // One in the curve's own form, needed as Z when an affine point is lifted to Jacobian
  // coordinates; a literal 1 would be wrong in Montgomery form.
  const uint64_t *felem_one;
  void (*point_dbl)(uint64_t *x_out, uint64_t *y_out, uint64_t *z_out, const uint64_t *x_in,
                    const uint64_t *y_in, const uint64_t *z_in);
  // mixed says that the second point is affine, with z2 equal to one, so the products with z2 can
  // be skipped. Setting it for a point with another Z gives a wrong sum.
  void (*point_add)(uint64_t *x3, uint64_t *y3, uint64_t *z3, const uint64_t *x1,
                    const uint64_t *y1, const uint64_t *z1, const int mixed, const uint64_t *x2,
                    const uint64_t *y2, const uint64_t *z2);
  // A flat pointer without size or layout: the table and the code that indexes it have to change
  // together.
  const uint64_t *scalar_mul_base_table;
} ec_nistp_meth;

// Groups (ec.cc).
int ec_GFp_simple_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a,
                                  const BIGNUM *b, BN_CTX *ctx);
int ec_GFp_simple_group_get_curve(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b);
void ec_group_set_a_minus3(EC_GROUP *group);
EC_GROUP *ec_group_new_by_curve_name_nonfips(int nid);

// Field elements and points (point.cc).
int ec_bignum_to_felem(const EC_GROUP *group, EC_FELEM *out, const BIGNUM *in);
int ec_felem_to_bignum(const EC_GROUP *group, BIGNUM *out, const EC_FELEM *in);
void ec_felem_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                       const EC_FELEM *in);
int ec_felem_from_bytes(const EC_GROUP *group, EC_FELEM *out, const uint8_t *in, size_t len);
// Returns a pointer rather than a copy, so treat it as read-only and do not use it after the group
// is gone.
const EC_FELEM *ec_felem_one(const EC_GROUP *group);
// Addition, subtraction and negation need no knowledge of Montgomery form, since aR + bR = (a +
// b)R.
void ec_felem_add(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a, const EC_FELEM *b);
void ec_felem_sub(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a, const EC_FELEM *b);
// Zero needs attention: p - 0 is p, not a reduced value. The P-256 kernel's neg adds p only when 0
// - a borrows, so 0 stays 0.
void ec_felem_neg(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a);
BN_ULONG ec_felem_non_zero_mask(const EC_GROUP *group, const EC_FELEM *a);
// The mask must be all ones or all zeros. Anything between mixes the operands bit by bit: (a & m)
// | (b & ~m) with m = 0xF0, a = 0xAA, b = 0x55 is 0xA5, which is neither.
void ec_felem_select(const EC_GROUP *group, EC_FELEM *out, BN_ULONG mask, const EC_FELEM *a,
                     const EC_FELEM *b);
int ec_felem_equal(const EC_GROUP *group, const EC_FELEM *a, const EC_FELEM *b);
void ec_point_select(const EC_GROUP *group, EC_JACOBIAN *out, BN_ULONG mask,
                     const EC_JACOBIAN *a, const EC_JACOBIAN *b);
void ec_affine_select(const EC_GROUP *group, EC_AFFINE *out, BN_ULONG mask, const EC_AFFINE *a,
                      const EC_AFFINE *b);
void ec_precomp_select(const EC_GROUP *group, EC_PRECOMP *out, BN_ULONG mask,
                       const EC_PRECOMP *a, const EC_PRECOMP *b);
// Cannot fail, hence void: Z is simply set to one. The opposite direction needs an inversion.
void ec_affine_to_jacobian(const EC_GROUP *group, EC_JACOBIAN *out, const EC_AFFINE *p);
int ec_jacobian_to_affine(const EC_GROUP *group, EC_AFFINE *out, const EC_JACOBIAN *p);
int ec_jacobian_to_affine_batch(const EC_GROUP *group, EC_AFFINE *out, const EC_JACOBIAN *in,
                                size_t num);
int ec_point_set_affine_coordinates(const EC_GROUP *group, EC_AFFINE *out, const EC_FELEM *x,
                                    const EC_FELEM *y);
void ec_set_to_safe_point(const EC_GROUP *group, EC_JACOBIAN *out);
// The coordinate lies below p, not below the order, so it has to be reduced to become a scalar.
int ec_get_x_coordinate_as_scalar(const EC_GROUP *group, EC_SCALAR *out, const EC_JACOBIAN *p);
int ec_get_x_coordinate_as_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                                 size_t max_out, const EC_JACOBIAN *p);
void ec_GFp_simple_point_init(EC_JACOBIAN *point);
void ec_GFp_simple_point_set_to_infinity(const EC_GROUP *group, EC_JACOBIAN *point);
void ec_GFp_simple_point_copy(EC_JACOBIAN *dest, const EC_JACOBIAN *src);
int ec_GFp_simple_is_at_infinity(const EC_GROUP *group, const EC_JACOBIAN *point);
// Multiplying the curve equation by Z^6 avoids the inversion: Y^2 = X^3 + a X Z^4 + b Z^6. With a
// = -1, b = 1, the triple (12, 40, 2) gives 1600 = 1728 - 192 + 64.
int ec_GFp_simple_is_on_curve(const EC_GROUP *group, const EC_JACOBIAN *point);
// Cross-multiplying compares without inversion: Xa Zb^2 with Xb Za^2, and Ya Zb^3 with Yb Za^3.
// Infinity has to be handled apart, since a zero Z makes terms vanish.
int ec_GFp_simple_points_equal(const EC_GROUP *group, const EC_JACOBIAN *a, const EC_JACOBIAN *b);
// Works in place: the inverse of (X, Y, Z) is (X, -Y, Z).
void ec_GFp_simple_invert(const EC_GROUP *group, EC_JACOBIAN *point);
// The form byte comes first, then x, and for the uncompressed form y: on P-256 that is 33 or 65
// bytes.
size_t ec_point_byte_len(const EC_GROUP *group, point_conversion_form_t form);
size_t ec_point_to_bytes(const EC_GROUP *group, const EC_AFFINE *point,
                         point_conversion_form_t form, uint8_t *buf, size_t max_out);
int ec_point_from_uncompressed(const EC_GROUP *group, EC_AFFINE *out, const uint8_t *in,
                               size_t len);

// Scalars (scalar.cc).
int ec_bignum_to_scalar(const EC_GROUP *group, EC_SCALAR *out, const BIGNUM *in);
int ec_scalar_from_bytes(const EC_GROUP *group, EC_SCALAR *out, const uint8_t *in, size_t len);
void ec_scalar_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                        const EC_SCALAR *in);
int ec_scalar_is_zero(const EC_GROUP *group, const EC_SCALAR *a);
int ec_scalar_equal_vartime(const EC_GROUP *group, const EC_SCALAR *a, const EC_SCALAR *b);
void ec_scalar_reduce(const EC_GROUP *group, EC_SCALAR *out, const BN_ULONG *words, size_t num);
void ec_scalar_add(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a, const EC_SCALAR *b);
void ec_scalar_sub(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a, const EC_SCALAR *b);
void ec_scalar_neg(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a);
void ec_scalar_select(const EC_GROUP *group, EC_SCALAR *out, BN_ULONG mask, const EC_SCALAR *a,
                      const EC_SCALAR *b);
void ec_scalar_to_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a);
void ec_scalar_from_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a);
// Yields a b / R. If just one operand is in Montgomery form, the result is already plain. Modulo
// 13 with R = 16, a = 5 becomes 2; 2 * 6 / 16 is 4, the same as 5 * 6 mod 13.
void ec_scalar_mul_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a,
                              const EC_SCALAR *b);
void ec_scalar_inv0_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a);
void ec_simple_scalar_inv0_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a);
int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a);
int ec_simple_scalar_to_montgomery_inv_vartime(const EC_GROUP *group, EC_SCALAR *r,
                                               const EC_SCALAR *a);
// Zero is excluded because neither a private key nor a nonce may be zero. The bound in
// additional_data[32] is not enforced by the language, so the caller must really supply 32 bytes.
int ec_random_nonzero_scalar(const EC_GROUP *group, EC_SCALAR *out,
                             const uint8_t additional_data[32]);
// ECDSA uses the leftmost bits of a digest longer than the order: with SHA-512 on P-256, the first
// 32 bytes count.
void digest_to_scalar(const EC_GROUP *group, EC_SCALAR *out, const uint8_t *digest,
                      size_t digest_len);
int ec_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p, const EC_SCALAR *r);
int ec_GFp_simple_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p,
                                   const EC_SCALAR *r);
// Tests X = x Z^2 and Y = y Z^3. A zero Z must count as unequal, because an affine point is never
// infinity.
int ec_affine_jacobian_equal(const EC_GROUP *group, const EC_AFFINE *a, const EC_JACOBIAN *b);

// Scalar multiplication wrappers (mul.cc).
int ec_point_mul_no_self_test(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar,
                              const EC_POINT *p, const BIGNUM *p_scalar, BN_CTX *ctx);
// Returns int although the method's mul is void, so callers of the wrapper must check the result
// before using r.
int ec_point_mul_scalar(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                        const EC_SCALAR *scalar);
int ec_point_mul_scalar_base(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *scalar);
int ec_point_mul_scalar_batch(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p0,
                              const EC_SCALAR *scalar0, const EC_JACOBIAN *p1,
                              const EC_SCALAR *scalar1, const EC_JACOBIAN *p2,
                              const EC_SCALAR *scalar2);
int ec_point_mul_scalar_public(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *g_scalar,
                               const EC_JACOBIAN *p, const EC_SCALAR *p_scalar);
int ec_point_mul_scalar_public_batch(const EC_GROUP *group, EC_JACOBIAN *r,
                                     const EC_SCALAR *g_scalar, const EC_JACOBIAN *points,
                                     const EC_SCALAR *scalars, size_t num);
// Pays off when one point is multiplied by several scalars, as the table is built once and then
// reused.
int ec_init_precomp(const EC_GROUP *group, EC_PRECOMP *out, const EC_JACOBIAN *p);
int ec_point_mul_scalar_precomp(const EC_GROUP *group, EC_JACOBIAN *r, const EC_PRECOMP *p0,
                                const EC_SCALAR *scalar0, const EC_PRECOMP *p1,
                                const EC_SCALAR *scalar1, const EC_PRECOMP *p2,
                                const EC_SCALAR *scalar2);
// Signed digits can run one place past the scalar's top bit: 7 has three bits but is 8 - 1, digits
// -1, 0, 0, 1 from the lowest. out therefore needs bits + 1 entries.
void ec_compute_wNAF(const EC_GROUP *group, int8_t *out, const EC_SCALAR *scalar, size_t bits,
                     int w);

// The generic Montgomery-form method (montgomery.cc, mont_mul.cc).
void ec_GFp_mont_felem_mul(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b);
void ec_GFp_mont_felem_sqr(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a);
void ec_GFp_mont_felem_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                                const EC_FELEM *in);
int ec_GFp_mont_felem_from_bytes(const EC_GROUP *group, EC_FELEM *out, const uint8_t *in,
                                 size_t len);
void ec_GFp_simple_felem_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                                  const EC_FELEM *in);
int ec_GFp_simple_felem_from_bytes(const EC_GROUP *group, EC_FELEM *out, const uint8_t *in,
                                   size_t len);
void ec_GFp_mont_felem_reduce(const EC_GROUP *group, EC_FELEM *out, const BN_ULONG *words,
                              size_t num);
void ec_GFp_mont_felem_exp(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a,
                           const BN_ULONG *exp, size_t num_exp);
void ec_GFp_mont_add(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a,
                     const EC_JACOBIAN *b);
void ec_GFp_mont_dbl(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a);
int ec_GFp_mont_point_get_affine_coordinates(const EC_GROUP *group, const EC_JACOBIAN *point,
                                             EC_FELEM *x, EC_FELEM *y);
int ec_GFp_mont_jacobian_to_affine_batch(const EC_GROUP *group, EC_AFFINE *out,
                                         const EC_JACOBIAN *in, size_t num);
int ec_GFp_mont_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p,
                                 const EC_SCALAR *r);
void ec_GFp_mont_mul(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                     const EC_SCALAR *scalar);
void ec_GFp_mont_mul_base(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *scalar);
void ec_GFp_mont_mul_batch(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p0,
                           const EC_SCALAR *scalar0, const EC_JACOBIAN *p1,
                           const EC_SCALAR *scalar1, const EC_JACOBIAN *p2,
                           const EC_SCALAR *scalar2);
int ec_GFp_mont_init_precomp(const EC_GROUP *group, EC_PRECOMP *out, const EC_JACOBIAN *p);
void ec_GFp_mont_mul_precomp(const EC_GROUP *group, EC_JACOBIAN *r, const EC_PRECOMP *p0,
                             const EC_SCALAR *scalar0, const EC_PRECOMP *p1,
                             const EC_SCALAR *scalar1, const EC_PRECOMP *p2,
                             const EC_SCALAR *scalar2);
int ec_GFp_mont_mul_public_batch(const EC_GROUP *group, EC_JACOBIAN *r,
                                 const EC_SCALAR *g_scalar, const EC_JACOBIAN *points,
                                 const EC_SCALAR *scalars, size_t num);

// Shared routines of the NIST curves (nistp.cc).
void ec_GFp_nistp_recode_scalar_bits(crypto_word_t *sign, crypto_word_t *digit,
                                     crypto_word_t in);
void ec_nistp_point_double(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                           uint64_t *z_out, const uint64_t *x_in, const uint64_t *y_in,
                           const uint64_t *z_in);
void ec_nistp_point_add(const ec_nistp_meth *ctx, uint64_t *x3, uint64_t *y3, uint64_t *z3,
                        const uint64_t *x1, const uint64_t *y1, const uint64_t *z1,
                        const int mixed, const uint64_t *x2, const uint64_t *y2,
                        const uint64_t *z2);
void ec_nistp_scalar_mul(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                         uint64_t *z_out, const uint64_t *x_in, const uint64_t *y_in,
                         const uint64_t *z_in, const EC_SCALAR *scalar);
void ec_nistp_scalar_mul_base(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                              uint64_t *z_out, const EC_SCALAR *scalar);
void ec_nistp_scalar_mul_public(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                                uint64_t *z_out, const EC_SCALAR *g_scalar,
                                const uint64_t *x_p, const uint64_t *y_p, const uint64_t *z_p,
                                const EC_SCALAR *p_scalar);
// The separate limb count matters because EC_JACOBIAN spaces its coordinates nine words apart,
// while a packed array of 4-limb coordinates has them at 0, 4 and 8; one cannot be cast to the
// other.
void ec_nistp_point_to_coordinates(uint64_t *x_out, uint64_t *y_out, uint64_t *z_out,
                                   const uint64_t *in, size_t num_limbs_per_coord);
void ec_nistp_coordinates_to_point(uint64_t *out, const uint64_t *x_in, const uint64_t *y_in,
                                   const uint64_t *z_in, size_t num_limbs_per_coord);
void scalar_rwnaf(int16_t *out, size_t window_size, const EC_SCALAR *scalar, size_t scalar_bit_size);
const ec_nistp_meth *p256_methods(void);
const ec_nistp_meth *p384_methods(void);
const ec_nistp_meth *p521_methods(void);

// ECDSA and DER helpers (ecdsa.cc, ec_asn1.cc).
ECDSA_SIG *ecdsa_sign_with_nonce_for_known_answer_test(const uint8_t *digest, size_t digest_len,
                                                       const EC_KEY *eckey,
                                                       const uint8_t *nonce, size_t nonce_len);
// Hashes the input itself with md, unlike the known-answer signer above, which takes a finished
// digest. A given nonce makes the signature repeatable.
ECDSA_SIG *ecdsa_digestsign_no_self_test(const EVP_MD *md, const uint8_t *input, size_t in_len,
                                         const EC_KEY *eckey, const uint8_t *nonce,
                                         size_t nonce_len);
int ecdsa_do_verify_no_self_test(const uint8_t *digest, size_t digest_len, const ECDSA_SIG *sig,
                                 const EC_KEY *eckey);
int ecdsa_digestverify_no_self_test(const EVP_MD *md, const uint8_t *input, size_t in_len,
                                    const ECDSA_SIG *sig, const EC_KEY *eckey);
int integers_equal(const CBS *bytes, const BIGNUM *bn);

// Keys (ec_key.cc).
EC_PRIVATE_SCALAR *ec_key_new_private_scalar(const EC_GROUP *group);

}  // extern "C"
