// EC points and field elements: the constant-time element arithmetic and
// selection every method shares, the curve test, point equality, the public
// point functions and the SEC 1 encodings (uncompressed, compressed, hybrid
// and the one-byte infinity).
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

extern "C" {

// Field elements.

int ec_bignum_to_felem(const EC_GROUP *group, EC_FELEM *out, const BIGNUM *in) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len = BN_num_bytes(&group->field.N);
  // The sign needs its own test, because a negative number is below p and would pass the
  // comparison. Padding then gives the fixed width the method expects: for a 66-byte field, 1
  // becomes 65 zero bytes and a 1.
  if (BN_is_negative(in) || BN_cmp(in, &group->field.N) >= 0 ||
      !BN_bn2bin_padded(bytes, len, in)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_COORDINATES_OUT_OF_RANGE);
    return 0;
  }
  return group->meth->felem_from_bytes(group, out, bytes, len);
}

// Goes through the big-endian byte form, so the caller gets the plain integer whatever
// representation the method keeps inside.
int ec_felem_to_bignum(const EC_GROUP *group, BIGNUM *out, const EC_FELEM *in) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len;
  group->meth->felem_to_bytes(group, bytes, &len, in);
  return BN_bin2bn(bytes, len, out) != nullptr;
}

void ec_felem_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                       const EC_FELEM *in) {
  group->meth->felem_to_bytes(group, out, out_len, in);
}

int ec_felem_from_bytes(const EC_GROUP *group, EC_FELEM *out, const uint8_t *in, size_t len) {
  return group->meth->felem_from_bytes(group, out, in, len);
}

// Borrows the generator's Z, which must therefore hold one in the method's own representation. The
// group's generator has to be set before anything calls this, and the pointer lives only as long
// as the group.
const EC_FELEM *ec_felem_one(const EC_GROUP *group) { return &group->generator.jacobian.Z; }

// Both inputs must already be below p, and the result is again below p. `tmp` is only scratch
// space for the word routine. Callers in this file pass the same element as input and output.
void ec_felem_add(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a, const EC_FELEM *b) {
  EC_FELEM tmp;
  bn_mod_add_words(out->words, a->words, b->words, group->field.N.d, tmp.words,
                   group->field.N.width);
}

void ec_felem_sub(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a, const EC_FELEM *b) {
  EC_FELEM tmp;
  bn_mod_sub_words(out->words, a->words, b->words, group->field.N.d, tmp.words,
                   group->field.N.width);
}

// Gives all ones for a non-zero element and 0 for zero, ready for use with AND and OR in place of
// branches. It relies on reduced input: the value p would count as non-zero.
BN_ULONG ec_felem_non_zero_mask(const EC_GROUP *group, const EC_FELEM *a) {
  BN_ULONG mask = 0;
  for (int i = 0; i < group->field.N.width; i++) mask |= a->words[i];
  return ~constant_time_is_zero_w(mask);
}

void ec_felem_neg(const EC_GROUP *group, EC_FELEM *out, const EC_FELEM *a) {
  // -0 = 0; otherwise p - a, which never borrows for a < p.
  BN_ULONG mask = ec_felem_non_zero_mask(group, a);
  // The mask is taken before this line because `out` may be `a`, as in `ec_GFp_simple_invert`, and
  // the subtraction then overwrites the input. With p = 23, 5 becomes 18, while 0 first becomes 23
  // and is masked back to 0.
  BN_ULONG borrow = bn_sub_words(out->words, group->field.N.d, a->words, group->field.N.width);
  QUZLC_CHECK_SECRET(borrow == 0);
  for (int i = 0; i < group->field.N.width; i++) out->words[i] &= mask;
}

// The mask must be all ones or all zeros, as `ec_felem_non_zero_mask` yields; any other value
// would mix bits of both elements.
void ec_felem_select(const EC_GROUP *group, EC_FELEM *out, BN_ULONG mask, const EC_FELEM *a,
                     const EC_FELEM *b) {
  bn_select_words(out->words, mask, a->words, b->words, group->field.N.width);
}

// Comparing words is enough because each residue has a single reduced form. `CRYPTO_memcmp` takes
// the same time wherever the first difference lies.
int ec_felem_equal(const EC_GROUP *group, const EC_FELEM *a, const EC_FELEM *b) {
  return CRYPTO_memcmp(a->words, b->words, group->field.N.width * sizeof(BN_ULONG)) == 0;
}

void ec_point_select(const EC_GROUP *group, EC_JACOBIAN *out, BN_ULONG mask,
                     const EC_JACOBIAN *a, const EC_JACOBIAN *b) {
  ec_felem_select(group, &out->X, mask, &a->X, &b->X);
  ec_felem_select(group, &out->Y, mask, &a->Y, &b->Y);
  ec_felem_select(group, &out->Z, mask, &a->Z, &b->Z);
}

void ec_affine_select(const EC_GROUP *group, EC_AFFINE *out, BN_ULONG mask, const EC_AFFINE *a,
                      const EC_AFFINE *b) {
  ec_felem_select(group, &out->X, mask, &a->X, &b->X);
  ec_felem_select(group, &out->Y, mask, &a->Y, &b->Y);
}

// Walks the whole comb whichever table is chosen, so the memory access pattern does not reveal the
// mask.
void ec_precomp_select(const EC_GROUP *group, EC_PRECOMP *out, BN_ULONG mask,
                       const EC_PRECOMP *a, const EC_PRECOMP *b) {
  for (size_t i = 0; i < sizeof(out->comb) / sizeof(out->comb[0]); i++) {
    ec_affine_select(group, &out->comb[i], mask, &a->comb[i], &b->comb[i]);
  }
}

void ec_affine_to_jacobian(const EC_GROUP *group, EC_JACOBIAN *out, const EC_AFFINE *p) {
  out->X = p->X;
  out->Y = p->Y;
  out->Z = *ec_felem_one(group);
}

// The result must be checked: a method such as the P-521 one returns 0 for infinity and leaves
// `out` unwritten.
int ec_jacobian_to_affine(const EC_GROUP *group, EC_AFFINE *out, const EC_JACOBIAN *p) {
  return group->meth->point_get_affine_coordinates(group, p, &out->X, &out->Y);
}

// Batch conversion is an optional hook. The P-521 table leaves it null, so calling this for that
// curve gives an error, not a slower fallback.
int ec_jacobian_to_affine_batch(const EC_GROUP *group, EC_AFFINE *out, const EC_JACOBIAN *in,
                                size_t num) {
  if (group->meth->jacobian_to_affine_batch == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  return group->meth->jacobian_to_affine_batch(group, out, in, num);
}

// Accepts a coordinate pair only if it satisfies the curve equation, which makes this the gate the
// decoders and the public setters pass through. Infinity cannot be expressed here.
int ec_point_set_affine_coordinates(const EC_GROUP *group, EC_AFFINE *out, const EC_FELEM *x,
                                    const EC_FELEM *y) {
  void (*const felem_mul)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b) =
      group->meth->felem_mul;
  void (*const felem_sqr)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a) =
      group->meth->felem_sqr;
  // y^2 = x^3 + a x + b = (x^2 + a) x + b.
  EC_FELEM lhs, rhs;
  felem_sqr(group, &lhs, y);
  felem_sqr(group, &rhs, x);
  // On the toy curve a = 1, b = 1, p = 23 with the point (3, 10): 9 + 1 = 10, times 3 is 30 = 7,
  // plus 1 is 8. The left side is 100 = 8, so the point is accepted.
  ec_felem_add(group, &rhs, &rhs, &group->a);
  felem_mul(group, &rhs, &rhs, x);
  ec_felem_add(group, &rhs, &rhs, &group->b);
  if (!ec_felem_equal(group, &lhs, &rhs)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_IS_NOT_ON_CURVE);
    // A caller that ignores the result holds the generator, never the
    // attacker's point.
    if (group->has_order) {
      out->X = group->generator.jacobian.X;
      out->Y = group->generator.jacobian.Y;
    }
    // Without an order the generator is not used as a substitute and `out` stays as it was, so the
    // caller must not read it after a failure.
    return 0;
  }
  out->X = *x;
  out->Y = *y;
  return 1;
}

// Leaves a valid value in an output after a failed parse: the generator if the group has its
// order, else infinity. Either one passes `ec_GFp_simple_is_on_curve`.
void ec_set_to_safe_point(const EC_GROUP *group, EC_JACOBIAN *out) {
  if (group->has_order) {
    ec_GFp_simple_point_copy(out, &group->generator.jacobian);
  } else {
    ec_GFp_simple_point_set_to_infinity(group, out);
  }
}

// Writes x at the full field width with leading zeros kept, so the length depends on the group
// alone. Infinity fails inside the method call, and the null y argument tells the method to skip
// that coordinate.
int ec_get_x_coordinate_as_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                                 size_t max_out, const EC_JACOBIAN *p) {
  size_t len = BN_num_bytes(&group->field.N);
  QUZLC_CHECK(len <= EC_MAX_BYTES);
  if (max_out < len) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  EC_FELEM x;
  if (!group->meth->point_get_affine_coordinates(group, p, &x, nullptr)) return 0;
  ec_felem_to_bytes(group, out, out_len, &x);
  *out_len = len;
  return 1;
}

int ec_get_x_coordinate_as_scalar(const EC_GROUP *group, EC_SCALAR *out, const EC_JACOBIAN *p) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len;
  if (!ec_get_x_coordinate_as_bytes(group, bytes, &len, sizeof(bytes), p)) return 0;
  // p < 2n, so one conditional subtraction reduces x modulo n.
  const BIGNUM *order = &group->order.N;
  // One word more than the order has, so an x that does not fit the order's width still loads
  // completely. That top word serves as the carry of the subtraction. With p = 23 and n = 19, x =
  // 21 becomes 2, and x = 5 stays 5.
  BN_ULONG words[EC_MAX_WORDS + 1] = {0};
  bn_big_endian_to_words(words, order->width + 1, bytes, len);
  bn_reduce_once(out->words, words, /*carry=*/words[order->width], order->d, order->width);
  return 1;
}

// Jacobian points.

void ec_GFp_simple_point_init(EC_JACOBIAN *point) { memset(point, 0, sizeof(*point)); }

// Infinity is any point with Z = 0. Zeroing everything also gives X and Y defined values, and it
// is the same state `ec_GFp_simple_point_init` creates.
void ec_GFp_simple_point_set_to_infinity(const EC_GROUP *, EC_JACOBIAN *point) {
  memset(point, 0, sizeof(*point));
}

void ec_GFp_simple_point_copy(EC_JACOBIAN *dest, const EC_JACOBIAN *src) { *dest = *src; }

// Only Z decides; X and Y are not looked at. Z must be reduced, since p in place of 0 would not be
// recognised.
int ec_GFp_simple_is_at_infinity(const EC_GROUP *group, const EC_JACOBIAN *point) {
  BN_ULONG acc = 0;
  for (int i = 0; i < group->field.N.width; i++) acc |= point->Z.words[i];
  return acc == 0;
}

// Tests the equation in Jacobian form, so no inversion is needed. The work does not branch on the
// coordinates; only the public shape of the curve (`a_is_minus3`) picks a path.
int ec_GFp_simple_is_on_curve(const EC_GROUP *group, const EC_JACOBIAN *point) {
  void (*const felem_mul)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b) =
      group->meth->felem_mul;
  void (*const felem_sqr)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a) =
      group->meth->felem_sqr;
  // Y^2 = X^3 + a X Z^4 + b Z^6.
  EC_FELEM rh, tmp, Z4, Z6;
  felem_sqr(group, &rh, &point->X);
  felem_sqr(group, &tmp, &point->Z);
  felem_sqr(group, &Z4, &tmp);
  // `tmp` still holds Z^2 here, so Z^6 has to be formed before the branches below reuse it.
  felem_mul(group, &Z6, &Z4, &tmp);
  if (group->a_is_minus3) {
    // For a = -3 the term a * Z^4 takes two additions and a subtraction: 2 * Z^4, then 3 * Z^4,
    // then X^2 - 3 * Z^4. Multiplying by X afterwards yields the first two terms of the right side
    // together.
    ec_felem_add(group, &tmp, &Z4, &Z4);
    ec_felem_add(group, &tmp, &tmp, &Z4);
    ec_felem_sub(group, &rh, &rh, &tmp);
  } else {
    felem_mul(group, &tmp, &Z4, &group->a);
    ec_felem_add(group, &rh, &rh, &tmp);
  }
  felem_mul(group, &rh, &rh, &point->X);
  felem_mul(group, &tmp, &group->b, &Z6);
  ec_felem_add(group, &rh, &rh, &tmp);
  felem_sqr(group, &tmp, &point->Y);
  ec_felem_sub(group, &tmp, &tmp, &rh);
  BN_ULONG not_equal = ec_felem_non_zero_mask(group, &tmp);
  BN_ULONG not_infinity = ec_felem_non_zero_mask(group, &point->Z);
  // Infinity counts as on the curve whatever its X and Y hold. The answer is 0 only if Z is
  // non-zero and the two sides differ.
  return 1 & ~(not_infinity & not_equal);
}

// Cross-multiplies instead of dividing: X_a * Z_b^2 is compared with X_b * Z_a^2, and Y_a * Z_b^3
// with Y_b * Z_a^3. Modulo 23, (3, 10, 1) and (12, 11, 2) are the same point: 3 * 4 = 12, and 10 *
// 8 = 80 = 11.
int ec_GFp_simple_points_equal(const EC_GROUP *group, const EC_JACOBIAN *a,
                               const EC_JACOBIAN *b) {
  void (*const felem_mul)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b) =
      group->meth->felem_mul;
  void (*const felem_sqr)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a) =
      group->meth->felem_sqr;
  EC_FELEM tmp1, tmp2, Za23, Zb23;
  const EC_FELEM *Za = &a->Z, *Zb = &b->Z;
  felem_sqr(group, &Zb23, Zb);
  felem_mul(group, &tmp1, &a->X, &Zb23);
  felem_sqr(group, &Za23, Za);
  felem_mul(group, &tmp2, &b->X, &Za23);
  ec_felem_sub(group, &tmp1, &tmp1, &tmp2);
  const BN_ULONG x_not_equal = ec_felem_non_zero_mask(group, &tmp1);
  felem_mul(group, &Zb23, &Zb23, Zb);
  felem_mul(group, &tmp1, &a->Y, &Zb23);
  felem_mul(group, &Za23, &Za23, Za);
  felem_mul(group, &tmp2, &b->Y, &Za23);
  ec_felem_sub(group, &tmp1, &tmp1, &tmp2);
  const BN_ULONG y_not_equal = ec_felem_non_zero_mask(group, &tmp1);
  const BN_ULONG x_and_y_equal = ~(x_not_equal | y_not_equal);
  const BN_ULONG a_not_infinity = ec_felem_non_zero_mask(group, Za);
  const BN_ULONG b_not_infinity = ec_felem_non_zero_mask(group, Zb);
  const BN_ULONG a_and_b_infinity = ~(a_not_infinity | b_not_infinity);
  // The infinity masks are needed because an all-zero point makes both products 0 and would seem
  // equal to every other point. Two infinities are equal, one infinity and a finite point are not,
  // and otherwise the coordinates decide.
  const BN_ULONG equal = a_and_b_infinity | (a_not_infinity & b_not_infinity & x_and_y_equal);
  return equal & 1;
}

// The negative of (x, y) is (x, -y), so X and Z stay. Infinity keeps Z = 0 and remains infinity.
void ec_GFp_simple_invert(const EC_GROUP *group, EC_JACOBIAN *point) {
  ec_felem_neg(group, &point->Y, &point->Y);
}

// Public point functions.

EC_POINT *EC_POINT_new(const EC_GROUP *group) {
  if (group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  auto *ret = static_cast<EC_POINT *>(ZIDUVUD_malloc(sizeof(EC_POINT)));
  if (ret == nullptr) return nullptr;
  // The point holds its own group reference, which `EC_POINT_free` releases. If taking it fails,
  // the half-built point is freed directly, as there is no group to release yet.
  ret->group = EC_GROUP_dup(group);
  if (ret->group == nullptr) {
    ZIDUVUD_free(ret);
    return nullptr;
  }
  // A new point starts as infinity, because zeroed coordinates mean Z = 0.
  ec_GFp_simple_point_init(&ret->jacobian);
  return ret;
}

void EC_POINT_free(EC_POINT *point) {
  if (point == nullptr) return;
  EC_GROUP_free(point->group);
  ZIDUVUD_free(point);
}

void EC_POINT_clear_free(EC_POINT *point) { EC_POINT_free(point); }

// Copies coordinates only; `dest` keeps its own group object, which is why the groups have to
// match. `EC_GROUP_cmp` returns 0 for equal groups, so any other value is an error.
int EC_POINT_copy(EC_POINT *dest, const EC_POINT *src) {
  if (EC_GROUP_cmp(dest->group, src->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  if (dest == src) return 1;
  ec_GFp_simple_point_copy(&dest->jacobian, &src->jacobian);
  return 1;
}

// The copy is created on `group`, and fails if the group of `a` differs from it. The caller owns
// the result. A null `a` returns null without queuing an error.
EC_POINT *EC_POINT_dup(const EC_POINT *a, const EC_GROUP *group) {
  if (a == nullptr) return nullptr;
  EC_POINT *ret = EC_POINT_new(group);
  if (ret == nullptr || !EC_POINT_copy(ret, a)) {
    EC_POINT_free(ret);
    return nullptr;
  }
  return ret;
}

int EC_POINT_set_to_infinity(const EC_GROUP *group, EC_POINT *point) {
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  ec_GFp_simple_point_set_to_infinity(group, &point->jacobian);
  return 1;
}

// A group mismatch also returns 0, the same value as for a finite point; only the error queue
// tells the two apart.
int EC_POINT_is_at_infinity(const EC_GROUP *group, const EC_POINT *point) {
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  return ec_GFp_simple_is_at_infinity(group, &point->jacobian);
}

int EC_POINT_is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *) {
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  return ec_GFp_simple_is_on_curve(group, &point->jacobian);
}

// Follows the comparison convention, the reverse of `ec_GFp_simple_points_equal`: 0 for equal, 1
// for different, -1 for mismatched groups. A plain truth test would therefore treat an error as
// "different".
int EC_POINT_cmp(const EC_GROUP *group, const EC_POINT *a, const EC_POINT *b, BN_CTX *) {
  if (EC_GROUP_cmp(group, a->group, nullptr) != 0 ||
      EC_GROUP_cmp(group, b->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return -1;
  }
  return ec_GFp_simple_points_equal(group, &a->jacobian, &b->jacobian) ? 0 : 1;
}

int EC_POINT_get_affine_coordinates_GFp(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x,
                                        BIGNUM *y, BN_CTX *) {
  if (group->meth->point_get_affine_coordinates == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  EC_FELEM x_felem, y_felem;
  // A null `x` or `y` is passed on as a null element, so an unwanted coordinate is neither
  // computed nor converted. Infinity fails here. x is converted before y, so x may already be
  // written when the y conversion fails.
  if (!group->meth->point_get_affine_coordinates(group, &point->jacobian,
                                                 x == nullptr ? nullptr : &x_felem,
                                                 y == nullptr ? nullptr : &y_felem) ||
      (x != nullptr && !ec_felem_to_bignum(group, x, &x_felem)) ||
      (y != nullptr && !ec_felem_to_bignum(group, y, &y_felem))) {
    return 0;
  }
  return 1;
}

int EC_POINT_get_affine_coordinates(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x,
                                    BIGNUM *y, BN_CTX *ctx) {
  return EC_POINT_get_affine_coordinates_GFp(group, point, x, y, ctx);
}

// A group mismatch or a null coordinate leaves `point` unchanged. Once parsing starts, any failure
// replaces its old value through `ec_set_to_safe_point`.
int EC_POINT_set_affine_coordinates_GFp(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x,
                                        const BIGNUM *y, BN_CTX *) {
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  if (x == nullptr || y == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  EC_FELEM x_felem, y_felem;
  EC_AFFINE affine;
  if (!ec_bignum_to_felem(group, &x_felem, x) || !ec_bignum_to_felem(group, &y_felem, y) ||
      !ec_point_set_affine_coordinates(group, &affine, &x_felem, &y_felem)) {
    ec_set_to_safe_point(group, &point->jacobian);
    return 0;
  }
  ec_affine_to_jacobian(group, &point->jacobian, &affine);
  return 1;
}

int EC_POINT_set_affine_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x,
                                    const BIGNUM *y, BN_CTX *ctx) {
  return EC_POINT_set_affine_coordinates_GFp(group, point, x, y, ctx);
}

// All three points must belong to the given group, because the method works on bare coordinates
// and has no means of noticing a mixture of curves.
int EC_POINT_add(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b,
                 BN_CTX *) {
  if (EC_GROUP_cmp(group, r->group, nullptr) != 0 ||
      EC_GROUP_cmp(group, a->group, nullptr) != 0 ||
      EC_GROUP_cmp(group, b->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  group->meth->add(group, &r->jacobian, &a->jacobian, &b->jacobian);
  return 1;
}

int EC_POINT_dbl(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *) {
  if (EC_GROUP_cmp(group, r->group, nullptr) != 0 ||
      EC_GROUP_cmp(group, a->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  group->meth->dbl(group, &r->jacobian, &a->jacobian);
  return 1;
}

int EC_POINT_invert(const EC_GROUP *group, EC_POINT *a, BN_CTX *) {
  if (EC_GROUP_cmp(group, a->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  ec_GFp_simple_invert(group, &a->jacobian);
  return 1;
}

// Encodings.

size_t ec_point_byte_len(const EC_GROUP *group, point_conversion_form_t form) {
  if (form != POINT_CONVERSION_COMPRESSED && form != POINT_CONVERSION_UNCOMPRESSED &&
      form != POINT_CONVERSION_HYBRID) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_FORM);
    return 0;
  }
  const size_t field_len = BN_num_bytes(&group->field.N);
  size_t output_len = 1 /* type byte */ + field_len;
  if (form != POINT_CONVERSION_COMPRESSED) output_len += field_len;
  return output_len;
}

// Writes the type byte, then X, then either Y or only its parity. The affine input cannot stand
// for infinity, so `EC_POINT_point2oct` handles that case first.
size_t ec_point_to_bytes(const EC_GROUP *group, const EC_AFFINE *point,
                         point_conversion_form_t form, uint8_t *buf, size_t max_out) {
  size_t output_len = ec_point_byte_len(group, form);
  if (output_len == 0) return 0;
  if (max_out < output_len) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  size_t field_len;
  ec_felem_to_bytes(group, buf + 1, &field_len, &point->X);
  if (form == POINT_CONVERSION_UNCOMPRESSED) {
    ec_felem_to_bytes(group, buf + 1 + field_len, &field_len, &point->Y);
    buf[0] = form;
  } else {
    // Y goes to a side buffer because a compressed output has no room for it. The encoding is
    // big-endian, so the last byte carries the parity: the type byte is 2 or 3 compressed and 6 or
    // 7 hybrid, the odd value meaning odd y.
    uint8_t y_buf[EC_MAX_BYTES];
    ec_felem_to_bytes(group, y_buf, &field_len, &point->Y);
    buf[0] = form + (y_buf[field_len - 1] & 1);
    if (form == POINT_CONVERSION_HYBRID) memcpy(buf + 1 + field_len, y_buf, field_len);
  }
  return output_len;
}

int ec_point_from_uncompressed(const EC_GROUP *group, EC_AFFINE *out, const uint8_t *in,
                               size_t len) {
  const size_t field_len = BN_num_bytes(&group->field.N);
  // The length is tested first, so an empty input never has its first byte read. It must match
  // exactly; trailing bytes are rejected.
  if (len != 1 + 2 * field_len || in[0] != POINT_CONVERSION_UNCOMPRESSED) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_ENCODING);
    return 0;
  }
  EC_FELEM x, y;
  if (!ec_felem_from_bytes(group, &x, in + 1, field_len) ||
      !ec_felem_from_bytes(group, &y, in + 1 + field_len, field_len) ||
      !ec_point_set_affine_coordinates(group, out, &x, &y)) {
    return 0;
  }
  return 1;
}

size_t EC_POINT_point2oct(const EC_GROUP *group, const EC_POINT *point,
                          point_conversion_form_t form, uint8_t *buf, size_t max_out, BN_CTX *) {
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  // Infinity is always the single byte 0, and `form` is not examined for it. A null `buf` asks
  // only for the length, here and for finite points below.
  if (ec_GFp_simple_is_at_infinity(group, &point->jacobian)) {
    if (buf == nullptr) return 1;
    if (max_out < 1) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_BUFFER_TOO_SMALL);
      return 0;
    }
    buf[0] = 0;
    return 1;
  }
  if (buf == nullptr) return ec_point_byte_len(group, form);
  EC_AFFINE affine;
  if (!ec_jacobian_to_affine(group, &affine, &point->jacobian)) return 0;
  return ec_point_to_bytes(group, &affine, form, buf, max_out);
}

int EC_POINT_point2cbb(CBB *out, const EC_GROUP *group, const EC_POINT *point,
                       point_conversion_form_t form, BN_CTX *ctx) {
  // The first call only measures, the second writes straight into the space reserved in the CBB.
  // The lengths must agree, or the reserved bytes would not all be filled.
  size_t len = EC_POINT_point2oct(group, point, form, nullptr, 0, ctx);
  if (len == 0) return 0;
  uint8_t *p;
  return CBB_add_space(out, &p, len) &&
         EC_POINT_point2oct(group, point, form, p, len, ctx) == len;
}

// Dispatches on the first byte and accepts only the exact length for each form. A hybrid,
// uncompressed or off-curve failure overwrites `point` with the safe value, while an empty input,
// a bad infinity encoding or an unknown form leaves it as it was.
int EC_POINT_oct2point(const EC_GROUP *group, EC_POINT *point, const uint8_t *buf, size_t len,
                       BN_CTX *ctx) {
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  if (len == 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  const uint8_t form = buf[0];
  if (form == 0) {
    if (len != 1) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_ENCODING);
      return 0;
    }
    ec_GFp_simple_point_set_to_infinity(group, &point->jacobian);
    return 1;
  }
  const size_t field_len = BN_num_bytes(&group->field.N);
  // Clearing the low bit folds 6 and 7 into the hybrid form.
  if ((form & ~1u) == POINT_CONVERSION_HYBRID) {
    EC_FELEM x, y;
    EC_AFFINE affine;
    // Index 2 * field_len is the last byte of Y, whose low bit must repeat the parity in the type
    // byte. The length test comes first, so that byte exists when it is read.
    if (len != 1 + 2 * field_len || (form & 1) != (buf[2 * field_len] & 1)) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_ENCODING);
      ec_set_to_safe_point(group, &point->jacobian);
      return 0;
    }
    if (!ec_felem_from_bytes(group, &x, buf + 1, field_len) ||
        !ec_felem_from_bytes(group, &y, buf + 1 + field_len, field_len) ||
        !ec_point_set_affine_coordinates(group, &affine, &x, &y)) {
      ec_set_to_safe_point(group, &point->jacobian);
      return 0;
    }
    ec_affine_to_jacobian(group, &point->jacobian, &affine);
    return 1;
  }
  // A type byte of 5 also enters here, and `ec_point_from_uncompressed` rejects it because it
  // wants exactly 4.
  if ((form & ~1u) == POINT_CONVERSION_UNCOMPRESSED) {
    EC_AFFINE affine;
    if (!ec_point_from_uncompressed(group, &affine, buf, len)) {
      ec_set_to_safe_point(group, &point->jacobian);
      return 0;
    }
    ec_affine_to_jacobian(group, &point->jacobian, &affine);
    return 1;
  }
  const int y_bit = form & 1;
  if ((form & ~1u) != POINT_CONVERSION_COMPRESSED || len != 1 + field_len) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_ENCODING);
    return 0;
  }
  // `new_ctx` stays null when the caller supplied a context, so the cleanup frees only one made
  // here.
  BN_CTX *new_ctx = nullptr;
  if (ctx == nullptr) {
    ctx = new_ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *x = BN_CTX_get(ctx);
  if (x == nullptr || !BN_bin2bn(buf + 1, field_len, x)) goto err;
  // The callee repeats this range check but reports a different reason; testing here makes an
  // oversized x in an encoding an encoding error.
  if (BN_ucmp(x, &group->field.N) >= 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_ENCODING);
    goto err;
  }
  ret = EC_POINT_set_compressed_coordinates_GFp(group, point, x, y_bit, ctx);
err:
  BN_CTX_end(ctx);
  BN_CTX_free(new_ctx);
  return ret;
}

// Recovers y from x by a modular square root and then picks the root with the wanted parity. It
// needs x in [0, p), since the modular additions below expect reduced operands.
int EC_POINT_set_compressed_coordinates_GFp(const EC_GROUP *group, EC_POINT *point,
                                            const BIGNUM *x, int y_bit, BN_CTX *ctx) {
  if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  if (BN_is_negative(x) || BN_cmp(x, &group->field.N) >= 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_COMPRESSED_POINT);
    return 0;
  }
  const BIGNUM *field = &group->field.N;
  // Any non-zero value counts as 1, so the later comparisons with `BN_is_odd` are between 0 and 1.
  y_bit = (y_bit != 0);
  // This also drops errors the caller had queued earlier, so the queue inspected after the square
  // root holds only errors raised from here on.
  ERR_clear_error();
  BN_CTX *new_ctx = nullptr;
  if (ctx == nullptr) {
    ctx = new_ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp1 = BN_CTX_get(ctx);
  BIGNUM *tmp2 = BN_CTX_get(ctx);
  BIGNUM *a = BN_CTX_get(ctx);
  BIGNUM *b = BN_CTX_get(ctx);
  BIGNUM *y = BN_CTX_get(ctx);
  // Once `BN_CTX_get` fails, later calls on that context fail too, so testing the last pointer
  // covers all five.
  if (y == nullptr || !EC_GROUP_get_curve_GFp(group, nullptr, a, b, ctx)) goto err;
  // tmp1 := x^3 + a x + b.
  if (!BN_mod_sqr(tmp2, x, field, ctx) || !BN_mod_mul(tmp1, tmp2, x, field, ctx)) goto err;
  if (group->a_is_minus3) {
    // 3x is built as 2x + x and subtracted from x^3, which equals adding a * x when a = -3.
    if (!bn_mod_lshift1_consttime(tmp2, x, field, ctx) ||
        !bn_mod_add_consttime(tmp2, tmp2, x, field, ctx) ||
        !bn_mod_sub_consttime(tmp1, tmp1, tmp2, field, ctx)) {
      goto err;
    }
  } else {
    if (!BN_mod_mul(tmp2, a, x, field, ctx) || !bn_mod_add_consttime(tmp1, tmp1, tmp2, field, ctx)) {
      goto err;
    }
  }
  if (!bn_mod_add_consttime(tmp1, tmp1, b, field, ctx)) goto err;
  // About half of all x values have no matching y. That case is reported as an invalid point, and
  // any other failure of the square root as a BIGNUM library error.
  if (!BN_mod_sqrt(y, tmp1, field, ctx)) {
    uint32_t err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_BN && ERR_GET_REASON(err) == BN_R_NOT_A_SQUARE) {
      ERR_clear_error();
      ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_COMPRESSED_POINT);
    } else {
      ZIDUVUD_PUT_ERROR(EC, ERR_R_BN_LIB);
    }
    goto err;
  }
  // The roots are y and p - y, and as p is odd they differ in parity: with p = 23, the roots 5 and
  // 18. For y = 0 there is no odd partner, so a parity bit of 1 is an error there.
  if (y_bit != BN_is_odd(y)) {
    if (BN_is_zero(y)) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_COMPRESSION_BIT);
      goto err;
    }
    if (!BN_usub(y, field, y)) goto err;
  }
  if (y_bit != BN_is_odd(y)) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_INTERNAL_ERROR);
    goto err;
  }
  // The setter checks the curve equation again on the recovered pair and is the first step here
  // that writes to `point`.
  if (!EC_POINT_set_affine_coordinates_GFp(group, point, x, y, ctx)) goto err;
  ret = 1;
err:
  BN_CTX_end(ctx);
  BN_CTX_free(new_ctx);
  return ret;
}

// Treats the octet encoding as one big-endian integer. A null `ret` makes `BN_bin2bn` allocate the
// result, which the caller then owns. No leading byte is lost for finite points, whose type byte
// is non-zero; infinity becomes the number 0.
BIGNUM *EC_POINT_point2bn(const EC_GROUP *group, const EC_POINT *point,
                          point_conversion_form_t form, BIGNUM *ret, BN_CTX *ctx) {
  size_t buf_len = EC_POINT_point2oct(group, point, form, nullptr, 0, ctx);
  if (buf_len == 0) return nullptr;
  auto *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(buf_len));
  if (buf == nullptr) {
    ZIDUVUD_PUT_ERROR(ASN1, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (EC_POINT_point2oct(group, point, form, buf, buf_len, ctx) != buf_len) {
    ZIDUVUD_free(buf);
    return nullptr;
  }
  ret = BN_bin2bn(buf, buf_len, ret);
  ZIDUVUD_free(buf);
  return ret;
}

EC_POINT *EC_POINT_bn2point(const EC_GROUP *group, const BIGNUM *bn, EC_POINT *point,
                            BN_CTX *ctx) {
  if (group == nullptr || bn == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  size_t buf_len = BN_num_bytes(bn);
  // Zero has no bytes as a BIGNUM, yet infinity is encoded as one zero byte. Raising the length to
  // 1 lets the number 0 decode to infinity, the inverse of `EC_POINT_point2bn`.
  if (buf_len == 0) buf_len = 1;
  auto *buf = static_cast<uint8_t *>(ZIDUVUD_zalloc(buf_len));
  if (buf == nullptr) return nullptr;
  if (!BN_bn2bin_padded(buf, buf_len, bn)) {
    ZIDUVUD_free(buf);
    return nullptr;
  }
  // Decodes into the caller's point if there is one, otherwise into a new one that the caller will
  // own.
  EC_POINT *ret = point;
  if (ret == nullptr && (ret = EC_POINT_new(group)) == nullptr) {
    ZIDUVUD_free(buf);
    return nullptr;
  }
  if (!EC_POINT_oct2point(group, ret, buf, buf_len, ctx)) {
    // Only a point allocated here is freed on failure; one passed in still belongs to the caller.
    if (point == nullptr) EC_POINT_free(ret);
    ZIDUVUD_free(buf);
    return nullptr;
  }
  ZIDUVUD_free(buf);
  return ret;
}

}  // extern "C"
