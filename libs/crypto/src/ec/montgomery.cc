// The generic method: field elements in Montgomery form modulo p, Jacobian
// addition and doubling, conversion to affine form (one inversion, or one
// for a whole batch), the inversion-free x-coordinate test of ECDSA
// verification, and the method table that serves every curve without a
// tuned implementation.
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

extern "C" {

// Supplies the field and point arithmetic that the method table at the end hands to callers
// through group->meth. Elements stay in Montgomery form; the simple byte routines work on plain
// values, and the mont ones convert around them. A point (X, Y, Z) stands for (X/Z^2, Y/Z^3), with
// Z = 0 for infinity, so addition and doubling need no inversion and the affine conversions pay
// for it. Addition hands equal points over to doubling, and the x comparison mixes plain and
// Montgomery values to avoid inverting.
void ec_GFp_mont_felem_mul(const EC_GROUP *group, EC_FELEM *r, const EC_FELEM *a,
                           const EC_FELEM *b) {
  bn_mod_mul_montgomery_small(r->words, a->words, b->words, group->field.N.width, &group->field);
}

void ec_GFp_mont_felem_sqr(const EC_GROUP *group, EC_FELEM *r, const EC_FELEM *a) {
  bn_mod_mul_montgomery_small(r->words, a->words, a->words, group->field.N.width, &group->field);
}

// Writes the words as they stand, without leaving Montgomery form. The length is that of p, so
// leading zero bytes are kept: 1 under a 256-bit p comes out as 32 bytes.
void ec_GFp_simple_felem_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                                  const EC_FELEM *in) {
  size_t len = BN_num_bytes(&group->field.N);
  bn_words_to_big_endian(out, len, in->words, group->field.N.width);
  *out_len = len;
}

int ec_GFp_simple_felem_from_bytes(const EC_GROUP *group, EC_FELEM *out, const uint8_t *in,
                                   size_t len) {
  if (len != static_cast<size_t>(BN_num_bytes(&group->field.N))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return 0;
  }
  bn_big_endian_to_words(out->words, group->field.N.width, in, len);
  // Values of p and above are refused, not reduced, so an element has one accepted encoding. out
  // has been written by then and must not be used after a 0.
  if (!bn_less_than_words(out->words, group->field.N.d, group->field.N.width)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return 0;
  }
  return 1;
}

static void ec_mont_from_montgomery(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *in) {
  const size_t width = group->field.N.width;
  if (width > EC_MAX_WORDS) abort();
  // The reduction works in place on a double-width input, hence the copy with a zero upper half.
  // Reducing a R this way gives a.
  BN_ULONG tmp[EC_MAX_WORDS * 2] = {0};
  memcpy(tmp, in->words, width * sizeof(BN_ULONG));
  bn_from_montgomery_in_place(out->words, width, tmp, 2 * width, &group->field);
  ZIDUVUD_cleanse(tmp, 2 * width * sizeof(BN_ULONG));
}

void ec_GFp_mont_felem_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                                const EC_FELEM *in) {
  EC_FELEM tmp;
  ec_mont_from_montgomery(group, &tmp, in);
  ec_GFp_simple_felem_to_bytes(group, out, out_len, &tmp);
}

int ec_GFp_mont_felem_from_bytes(const EC_GROUP *group, EC_FELEM *out, const uint8_t *in,
                                 size_t len) {
  // The range check has to see the plain value, so the conversion comes after it.
  if (!ec_GFp_simple_felem_from_bytes(group, out, in, len)) return 0;
  bn_to_montgomery_small(out->words, out->words, group->field.N.width, &group->field);
  return 1;
}

void ec_GFp_mont_felem_reduce(const EC_GROUP *group, EC_FELEM *out, const BN_ULONG *words,
                              size_t num) {
  const size_t width = group->field.N.width;
  // The limit on num keeps the copy inside tmp; shorter inputs are extended with zero words.
  if (width > EC_MAX_WORDS || num > 2 * width) abort();
  BN_ULONG tmp[EC_MAX_WORDS * 2] = {0};
  memcpy(tmp, words, num * sizeof(BN_ULONG));
  bn_from_montgomery_in_place(out->words, width, tmp, 2 * width, &group->field);
  ZIDUVUD_cleanse(tmp, 2 * width * sizeof(BN_ULONG));
  // value R^-1, then times R^2 twice: value R.
  bn_to_montgomery_small(out->words, out->words, width, &group->field);
  bn_to_montgomery_small(out->words, out->words, width, &group->field);
}

void ec_GFp_mont_felem_exp(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a,
                           const BN_ULONG *exp, size_t num_exp) {
  bn_mod_exp_mont_small(out->words, a->words, group->field.N.width, exp, num_exp, &group->field);
}

// z^(p - 2): the inverse of a non-zero z by Fermat (the exponent is public).
static void ec_mont_felem_inv0(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a) {
  const BIGNUM *p = &group->field.N;
  QUZLC_CHECK(p->width <= EC_MAX_WORDS);
  BN_ULONG p_minus_two[EC_MAX_WORDS];
  memcpy(p_minus_two, p->d, p->width * sizeof(BN_ULONG));
  // Subtracts 2 across the words. Word 0 borrows when it is 0 or 1, and the borrow travels on
  // through words that are 0: low words (1, 0, 5) become (2^64 - 1, 2^64 - 1, 4).
  BN_ULONG borrow = p_minus_two[0] < 2;
  p_minus_two[0] -= 2;
  for (int i = 1; i < p->width && borrow; i++) {
    borrow = p_minus_two[i] == 0;
    p_minus_two[i]--;
  }
  // A zero input gives 0 rather than an error, so both callers rule it out first.
  ec_GFp_mont_felem_exp(group, out, a, p_minus_two, p->width);
}

int ec_GFp_mont_point_get_affine_coordinates(const EC_GROUP *group, const EC_JACOBIAN *point,
                                             EC_FELEM *x, EC_FELEM *y) {
  if (group->field.N.width <= 0 || constant_time_declassify_int(
                                       ec_GFp_simple_is_at_infinity(group, point))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  EC_FELEM z1, z2;
  // z2 holds Z^-1 and z1 holds Z^-2; z1 becomes Z^-3 when y is wanted. Passing a null y saves two
  // multiplications.
  ec_mont_felem_inv0(group, &z2, &point->Z);
  ec_GFp_mont_felem_sqr(group, &z1, &z2);
  if (x != nullptr) ec_GFp_mont_felem_mul(group, x, &point->X, &z1);
  if (y != nullptr) {
    ec_GFp_mont_felem_mul(group, &z1, &z1, &z2);
    ec_GFp_mont_felem_mul(group, y, &point->Y, &z1);
  }
  return 1;
}

// Inverts the product of all Z once and peels off the single inverses from the last point to the
// first. in and out must not overlap, because out[i].X serves as scratch while in is still being
// read.
int ec_GFp_mont_jacobian_to_affine_batch(const EC_GROUP *group, EC_AFFINE *out,
                                         const EC_JACOBIAN *in, size_t num) {
  if (num == 0) return 1;
  // Prefix products of the Z coordinates in out[i].X.
  out[0].X = in[0].Z;
  for (size_t i = 1; i < num; i++) {
    ec_GFp_mont_felem_mul(group, &out[i].X, &out[i - 1].X, &in[i].Z);
  }
  // In a prime field the full product is 0 exactly when some Z is 0, so one test covers the batch.
  // A single point at infinity fails the whole call and leaves prefix products in out.
  if (group->field.N.width <= 0 ||
      constant_time_declassify_int(!ec_felem_non_zero_mask(group, &out[num - 1].X))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  EC_FELEM zinvprod;
  ec_mont_felem_inv0(group, &zinvprod, &out[num - 1].X);
  // Counts down through 0; i then wraps to the largest size_t, which is not below num, and the
  // loop ends.
  for (size_t i = num - 1; i < num; i--) {
    EC_FELEM zinv, zinv2;
    if (i == 0) {
      zinv = zinvprod;
    } else {
      // zinvprod is the inverse of Z0...Zi here. Times the prefix up to i - 1 it gives Zi^-1;
      // times Zi it becomes the inverse that the next pass needs. That prefix is still intact,
      // since out[i - 1].X is replaced by its result one pass later.
      ec_GFp_mont_felem_mul(group, &zinv, &zinvprod, &out[i - 1].X);
      ec_GFp_mont_felem_mul(group, &zinvprod, &zinvprod, &in[i].Z);
    }
    ec_GFp_mont_felem_sqr(group, &zinv2, &zinv);
    ec_GFp_mont_felem_mul(group, &out[i].X, &in[i].X, &zinv2);
    ec_GFp_mont_felem_mul(group, &out[i].Y, &in[i].Y, &zinv2);
    ec_GFp_mont_felem_mul(group, &out[i].Y, &out[i].Y, &zinv);
  }
  return 1;
}

// Infinity needs no special case: Z3 = (Y + Z)^2 - Y^2 - Z^2 = 2YZ is 0 when Z is. Results are
// collected in locals and stored last, so r may be a, as the multiplication loops require.
void ec_GFp_mont_dbl(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *a) {
  if (group->a_is_minus3) {
    // dbl-2001-b, 3M + 5S.
    EC_FELEM delta, gamma, beta, ftmp, ftmp2, tmptmp, alpha, fourbeta;
    ec_GFp_mont_felem_sqr(group, &delta, &a->Z);
    ec_GFp_mont_felem_sqr(group, &gamma, &a->Y);
    ec_GFp_mont_felem_mul(group, &beta, &a->X, &gamma);
    // With a = -3, 3X^2 + aZ^4 factors into 3(X - Z^2)(X + Z^2), a single product. The factor 3 is
    // applied to X + Z^2 by additions.
    ec_felem_sub(group, &ftmp, &a->X, &delta);
    ec_felem_add(group, &ftmp2, &a->X, &delta);
    ec_felem_add(group, &tmptmp, &ftmp2, &ftmp2);
    ec_felem_add(group, &ftmp2, &ftmp2, &tmptmp);
    ec_GFp_mont_felem_mul(group, &alpha, &ftmp, &ftmp2);
    EC_FELEM x_out, y_out, z_out;
    ec_GFp_mont_felem_sqr(group, &x_out, &alpha);
    ec_felem_add(group, &fourbeta, &beta, &beta);
    ec_felem_add(group, &fourbeta, &fourbeta, &fourbeta);
    ec_felem_add(group, &tmptmp, &fourbeta, &fourbeta);
    ec_felem_sub(group, &x_out, &x_out, &tmptmp);
    // delta is reused for Y^2 + Z^2, the part to take off (Y + Z)^2. This must follow the
    // computation of alpha, which needs the plain Z^2.
    ec_felem_add(group, &delta, &gamma, &delta);
    ec_felem_add(group, &ftmp, &a->Y, &a->Z);
    ec_GFp_mont_felem_sqr(group, &z_out, &ftmp);
    ec_felem_sub(group, &z_out, &z_out, &delta);
    ec_felem_sub(group, &y_out, &fourbeta, &x_out);
    // Doubling once before the squaring and once after gives 2(2Y^2)^2 = 8Y^4, the last term of
    // Y3.
    ec_felem_add(group, &gamma, &gamma, &gamma);
    ec_GFp_mont_felem_sqr(group, &gamma, &gamma);
    ec_GFp_mont_felem_mul(group, &y_out, &alpha, &y_out);
    ec_felem_add(group, &gamma, &gamma, &gamma);
    ec_felem_sub(group, &y_out, &y_out, &gamma);
    r->X = x_out;
    r->Z = z_out;
    r->Y = y_out;
  } else {
    // dbl-2007-bl, 1M + 8S and a product by a.
    EC_FELEM xx, yy, yyyy, zz;
    ec_GFp_mont_felem_sqr(group, &xx, &a->X);
    ec_GFp_mont_felem_sqr(group, &yy, &a->Y);
    ec_GFp_mont_felem_sqr(group, &yyyy, &yy);
    ec_GFp_mont_felem_sqr(group, &zz, &a->Z);
    EC_FELEM s;
    // (X + Y^2)^2 - X^2 - Y^4 = 2XY^2, so a squaring replaces a product; the doubling below makes
    // it S = 4XY^2.
    ec_felem_add(group, &s, &a->X, &yy);
    ec_GFp_mont_felem_sqr(group, &s, &s);
    ec_felem_sub(group, &s, &s, &xx);
    ec_felem_sub(group, &s, &s, &yyyy);
    ec_felem_add(group, &s, &s, &s);
    EC_FELEM m;
    ec_GFp_mont_felem_sqr(group, &m, &zz);
    ec_GFp_mont_felem_mul(group, &m, &group->a, &m);
    ec_felem_add(group, &m, &m, &xx);
    ec_felem_add(group, &m, &m, &xx);
    ec_felem_add(group, &m, &m, &xx);
    EC_FELEM x_out, y_out, z_out;
    ec_GFp_mont_felem_sqr(group, &x_out, &m);
    ec_felem_sub(group, &x_out, &x_out, &s);
    ec_felem_sub(group, &x_out, &x_out, &s);
    ec_felem_add(group, &z_out, &a->Y, &a->Z);
    ec_GFp_mont_felem_sqr(group, &z_out, &z_out);
    ec_felem_sub(group, &z_out, &z_out, &yy);
    ec_felem_sub(group, &z_out, &z_out, &zz);
    ec_felem_add(group, &yyyy, &yyyy, &yyyy);
    ec_felem_add(group, &yyyy, &yyyy, &yyyy);
    ec_felem_add(group, &yyyy, &yyyy, &yyyy);
    ec_felem_sub(group, &y_out, &s, &x_out);
    ec_GFp_mont_felem_mul(group, &y_out, &y_out, &m);
    ec_felem_sub(group, &y_out, &y_out, &yyyy);
    r->X = x_out;
    r->Z = z_out;
    r->Y = y_out;
  }
}

void ec_GFp_mont_add(const EC_GROUP *group, EC_JACOBIAN *out, const EC_JACOBIAN *a,
                     const EC_JACOBIAN *b) {
  if (a == b) {
    ec_GFp_mont_dbl(group, out, a);
    return;
  }
  // add-2007-bl.
  EC_FELEM x_out, y_out, z_out;
  BN_ULONG z1nz = ec_felem_non_zero_mask(group, &a->Z);
  BN_ULONG z2nz = ec_felem_non_zero_mask(group, &b->Z);
  EC_FELEM z1z1, z2z2, u1, s1, t, u2, h, z1z1z1, s2, r;
  ec_GFp_mont_felem_sqr(group, &z1z1, &a->Z);
  ec_GFp_mont_felem_sqr(group, &z2z2, &b->Z);
  ec_GFp_mont_felem_mul(group, &u1, &a->X, &z2z2);
  // (Z1 + Z2)^2 - Z1^2 - Z2^2 = 2 Z1 Z2, which times h is Z3.
  ec_felem_add(group, &t, &a->Z, &b->Z);
  ec_GFp_mont_felem_sqr(group, &t, &t);
  ec_felem_sub(group, &t, &t, &z1z1);
  ec_felem_sub(group, &t, &t, &z2z2);
  ec_GFp_mont_felem_mul(group, &s1, &b->Z, &z2z2);
  ec_GFp_mont_felem_mul(group, &s1, &s1, &a->Y);
  ec_GFp_mont_felem_mul(group, &u2, &b->X, &z1z1);
  // u1 and u2 are the two x coordinates over a common denominator, so for finite points h is 0
  // exactly when the affine x agree. A point plus its negative has h = 0 and thus Z3 = 0,
  // infinity, with no further handling.
  ec_felem_sub(group, &h, &u2, &u1);
  BN_ULONG xneq = ec_felem_non_zero_mask(group, &h);
  ec_GFp_mont_felem_mul(group, &z_out, &h, &t);
  ec_GFp_mont_felem_mul(group, &z1z1z1, &a->Z, &z1z1);
  ec_GFp_mont_felem_mul(group, &s2, &b->Y, &z1z1z1);
  ec_felem_sub(group, &r, &s2, &s1);
  ec_felem_add(group, &r, &r, &r);
  BN_ULONG yneq = ec_felem_non_zero_mask(group, &r);
  // The one branch on point values: the same finite point twice. Callers on
  // secret points never reach it but with negligible probability.
  if (constant_time_declassify_int((~xneq & ~yneq & z1nz & z2nz) != 0)) {
    // The general formula would give h = r = 0 and so Z3 = 0, infinity instead of 2P. The two Z
    // masks keep operands at infinity out of this branch.
    ec_GFp_mont_dbl(group, out, a);
    return;
  }
  EC_FELEM i, j, v;
  ec_felem_add(group, &i, &h, &h);
  ec_GFp_mont_felem_sqr(group, &i, &i);
  ec_GFp_mont_felem_mul(group, &j, &h, &i);
  ec_GFp_mont_felem_mul(group, &v, &u1, &i);
  ec_GFp_mont_felem_sqr(group, &x_out, &r);
  ec_felem_sub(group, &x_out, &x_out, &j);
  ec_felem_sub(group, &x_out, &x_out, &v);
  ec_felem_sub(group, &x_out, &x_out, &v);
  ec_felem_sub(group, &y_out, &v, &x_out);
  ec_GFp_mont_felem_mul(group, &y_out, &y_out, &r);
  EC_FELEM s1j;
  ec_GFp_mont_felem_mul(group, &s1j, &s1, &j);
  ec_felem_sub(group, &y_out, &y_out, &s1j);
  ec_felem_sub(group, &y_out, &y_out, &s1j);
  // The computed sum has no meaning when an operand is infinity, so it is replaced by mask: Z1 = 0
  // gives b, then Z2 = 0 gives a. A coordinate of out is written after the last read of that
  // coordinate from a and b, so out may be either operand.
  ec_felem_select(group, &x_out, z1nz, &x_out, &b->X);
  ec_felem_select(group, &out->X, z2nz, &x_out, &a->X);
  ec_felem_select(group, &y_out, z1nz, &y_out, &b->Y);
  ec_felem_select(group, &out->Y, z2nz, &y_out, &a->Y);
  ec_felem_select(group, &z_out, z1nz, &z_out, &b->Z);
  ec_felem_select(group, &out->Z, z2nz, &z_out, &a->Z);
}

int ec_GFp_mont_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p,
                                 const EC_SCALAR *r) {
  // The shortcut below relies on p > n and on equal word counts. Other groups compute the affine x
  // with an inversion and compare it after reduction.
  if (!group->field_greater_than_order || group->field.N.width != group->order.N.width) {
    if (ec_GFp_simple_is_at_infinity(group, p)) return 0;
    EC_SCALAR x;
    return ec_get_x_coordinate_as_scalar(group, &x, p) &&
           ec_scalar_equal_vartime(group, &x, r);
  }
  // x(p) mod n = r, with p > n and p < 2n, means X = r Z^2 or X = (r + n) Z^2
  // (r + n < p): no inversion.
  const int width = group->field.N.width;
  if (width <= 0 || ec_GFp_simple_is_at_infinity(group, p)) return 0;
  EC_FELEM r_Z2, Z2_mont, X;
  ec_GFp_mont_felem_mul(group, &Z2_mont, &p->Z, &p->Z);
  // r (plain) times Z^2 (Montgomery) is r Z^2 in plain form.
  static_assert(sizeof(EC_FELEM) == sizeof(EC_SCALAR), "scalar and element sizes");
  memcpy(&r_Z2, r, sizeof(r_Z2));
  ec_GFp_mont_felem_mul(group, &r_Z2, &r_Z2, &Z2_mont);
  // X leaves Montgomery form to match the plain r Z^2.
  ec_mont_from_montgomery(group, &X, &p->X);
  if (CRYPTO_memcmp(&r_Z2.words, &X.words, width * sizeof(BN_ULONG)) == 0) return 1;
  // r + n, when it is below p, is the other candidate.
  BN_ULONG carry = bn_add_words(r_Z2.words, r->words, group->order.N.d, width);
  // With toy values p = 23 and n = 19, r = 2 also allows x = 21, while r = 5 gives 24, which is
  // not below p, so x = 5 was its one candidate. A carry means the sum outgrew the words, and so p
  // as well.
  if (carry == 0 && bn_less_than_words(r_Z2.words, group->field.N.d, width)) {
    ec_GFp_mont_felem_mul(group, &r_Z2, &r_Z2, &Z2_mont);
    if (CRYPTO_memcmp(&r_Z2.words, &X.words, width * sizeof(BN_ULONG)) == 0) return 1;
  }
  return 0;
}

static const EC_METHOD *ec_mont_method_build() {
  static EC_METHOD meth;
  meth.point_get_affine_coordinates = ec_GFp_mont_point_get_affine_coordinates;
  meth.jacobian_to_affine_batch = ec_GFp_mont_jacobian_to_affine_batch;
  meth.add = ec_GFp_mont_add;
  meth.dbl = ec_GFp_mont_dbl;
  meth.mul = ec_GFp_mont_mul;
  meth.mul_base = ec_GFp_mont_mul_base;
  meth.mul_batch = ec_GFp_mont_mul_batch;
  // Null sends ec_point_mul_scalar_public to mul_public_batch with one point.
  meth.mul_public = nullptr;
  meth.mul_public_batch = ec_GFp_mont_mul_public_batch;
  meth.init_precomp = ec_GFp_mont_init_precomp;
  meth.mul_precomp = ec_GFp_mont_mul_precomp;
  meth.felem_mul = ec_GFp_mont_felem_mul;
  meth.felem_sqr = ec_GFp_mont_felem_sqr;
  meth.felem_to_bytes = ec_GFp_mont_felem_to_bytes;
  meth.felem_from_bytes = ec_GFp_mont_felem_from_bytes;
  meth.felem_reduce = ec_GFp_mont_felem_reduce;
  meth.felem_exp = ec_GFp_mont_felem_exp;
  meth.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  meth.scalar_to_montgomery_inv_vartime = ec_simple_scalar_to_montgomery_inv_vartime;
  meth.cmp_x_coordinate = ec_GFp_mont_cmp_x_coordinate;
  return &meth;
}

const EC_METHOD *EC_GFp_mont_method(void) {
  // C++ runs this initialiser once, even when first calls race, so the table is complete before a
  // caller sees it.
  static const EC_METHOD *const meth = ec_mont_method_build();
  return meth;
}

}  // extern "C"
