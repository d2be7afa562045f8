// Scalars modulo the group order: conversions, reduction, sums, Montgomery
// products and inverses, random draws, the ECDSA digest truncation and the
// comparisons of a point with a scalar. Constant time in the values except
// the _vartime routines and the x-coordinate comparison (public inputs).
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

extern "C" {

int ec_bignum_to_scalar(const EC_GROUP *group, EC_SCALAR *out, const BIGNUM *in) {
  // The BIGNUM is copied into exactly the order's width; no reduction.
  const BIGNUM *order = &group->order.N;
  // The verdict alone is public: a key or nonce out of range is refused. The
  // copy records its own reason first (a negative number, one too wide).
  if (!bn_copy_words(out->words, order->width, in) ||
      !constant_time_declassify_int(bn_less_than_words(out->words, order->d, order->width))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  return 1;
}

int ec_scalar_from_bytes(const EC_GROUP *group, EC_SCALAR *out, const uint8_t *in, size_t len) {
  const BIGNUM *order = &group->order.N;
  if (len != static_cast<size_t>(BN_num_bytes(order))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  QUZLC_CHECK(len <= static_cast<size_t>(order->width) * sizeof(BN_ULONG));
  bn_big_endian_to_words(out->words, order->width, in, len);
  if (!constant_time_declassify_int(bn_less_than_words(out->words, order->d, order->width))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_SCALAR);
    return 0;
  }
  return 1;
}

void ec_scalar_to_bytes(const EC_GROUP *group, uint8_t *out, size_t *out_len,
                        const EC_SCALAR *in) {
  size_t len = BN_num_bytes(&group->order.N);
  bn_words_to_big_endian(out, len, in->words, group->order.N.width);
  *out_len = len;
}

int ec_scalar_is_zero(const EC_GROUP *group, const EC_SCALAR *a) {
  BN_ULONG mask = 0;
  for (int i = 0; i < group->order.N.width; i++) mask |= a->words[i];
  return mask == 0;
}

int ec_scalar_equal_vartime(const EC_GROUP *group, const EC_SCALAR *a, const EC_SCALAR *b) {
  return memcmp(a->words, b->words, group->order.N.width * sizeof(BN_ULONG)) == 0;
}

void ec_scalar_reduce(const EC_GROUP *group, EC_SCALAR *out, const BN_ULONG *words, size_t num) {
  const size_t width = group->order.N.width;
  if (width > EC_MAX_WORDS || num > 2 * width) abort();
  // value R^-1 by the in-place reduction, then times R^2 R^-1.
  BN_ULONG tmp[EC_MAX_WORDS * 2] = {0};
  memcpy(tmp, words, num * sizeof(BN_ULONG));
  bn_from_montgomery_in_place(out->words, width, tmp, 2 * width, &group->order);
  ZIDUVUD_cleanse(tmp, 2 * width * sizeof(BN_ULONG));
  ec_scalar_to_montgomery(group, out, out);
}

void ec_scalar_add(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a, const EC_SCALAR *b) {
  const BIGNUM *order = &group->order.N;
  BN_ULONG tmp[EC_MAX_WORDS];
  bn_mod_add_words(r->words, a->words, b->words, order->d, tmp, order->width);
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
}

void ec_scalar_sub(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a, const EC_SCALAR *b) {
  const BIGNUM *order = &group->order.N;
  BN_ULONG tmp[EC_MAX_WORDS];
  bn_mod_sub_words(r->words, a->words, b->words, order->d, tmp, order->width);
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
}

void ec_scalar_neg(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a) {
  EC_SCALAR zero;
  memset(&zero, 0, sizeof(EC_SCALAR));
  ec_scalar_sub(group, r, &zero, a);
}

void ec_scalar_select(const EC_GROUP *group, EC_SCALAR *out, BN_ULONG mask, const EC_SCALAR *a,
                      const EC_SCALAR *b) {
  bn_select_words(out->words, mask, a->words, b->words, group->order.N.width);
}

void ec_scalar_to_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a) {
  const BIGNUM *order = &group->order.N;
  bn_to_montgomery_small(r->words, a->words, order->width, &group->order);
}

void ec_scalar_from_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a) {
  const size_t width = group->order.N.width;
  if (width > EC_MAX_WORDS) abort();
  BN_ULONG tmp[EC_MAX_WORDS * 2] = {0};
  memcpy(tmp, a->words, width * sizeof(BN_ULONG));
  bn_from_montgomery_in_place(r->words, width, tmp, 2 * width, &group->order);
  ZIDUVUD_cleanse(tmp, 2 * width * sizeof(BN_ULONG));
}

void ec_scalar_mul_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a,
                              const EC_SCALAR *b) {
  const BIGNUM *order = &group->order.N;
  bn_mod_mul_montgomery_small(r->words, a->words, b->words, order->width, &group->order);
}

void ec_simple_scalar_inv0_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a) {
  const BIGNUM *order = &group->order.N;
  if (order->width > EC_MAX_WORDS) abort();
  // a^(n - 2) by Fermat: n is prime.
  BN_ULONG n_minus_2[EC_MAX_WORDS];
  memcpy(n_minus_2, order->d, order->width * sizeof(BN_ULONG));
  const BN_ULONG two = 2;
  BN_ULONG borrow = n_minus_2[0] < two;
  n_minus_2[0] -= two;
  for (int i = 1; i < order->width && borrow; i++) {
    borrow = n_minus_2[i] == 0;
    n_minus_2[i]--;
  }
  bn_mod_exp_mont_small(r->words, a->words, order->width, n_minus_2, order->width,
                        &group->order);
}

int ec_simple_scalar_to_montgomery_inv_vartime(const EC_GROUP *group, EC_SCALAR *r,
                                               const EC_SCALAR *a) {
  if (ec_scalar_is_zero(group, a)) return 0;
  // a is in normal form: inv0 gives a^-1 R^2, one reduction a^-1 R.
  group->meth->scalar_inv0_montgomery(group, r, a);
  ec_scalar_from_montgomery(group, r, r);
  return 1;
}

void ec_scalar_inv0_montgomery(const EC_GROUP *group, EC_SCALAR *r, const EC_SCALAR *a) {
  group->meth->scalar_inv0_montgomery(group, r, a);
}

int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP *group, EC_SCALAR *r,
                                        const EC_SCALAR *a) {
  return group->meth->scalar_to_montgomery_inv_vartime(group, r, a);
}

int ec_random_nonzero_scalar(const EC_GROUP *group, EC_SCALAR *out,
                             const uint8_t additional_data[32]) {
  const BIGNUM *order = &group->order.N;
  return bn_rand_range_words(out->words, 1, order->d, order->width, additional_data);
}

void digest_to_scalar(const EC_GROUP *group, EC_SCALAR *out, const uint8_t *digest,
                      size_t digest_len) {
  QUZLC_CHECK(group->has_order);
  const BIGNUM *order = &group->order.N;
  size_t num_bits = BN_num_bits(order);
  // The leftmost bits of the digest, as many as the order has.
  size_t num_bytes = (num_bits + 7) / 8;
  if (digest_len > num_bytes) digest_len = num_bytes;
  bn_big_endian_to_words(out->words, order->width, digest, digest_len);
  if (8 * digest_len > num_bits) {
    bn_rshift_words(out->words, out->words, 8 - (num_bits & 0x7), order->width);
  }
  // Below 2^num_bits, hence below 2n: one conditional subtraction.
  BN_ULONG tmp[EC_MAX_WORDS];
  bn_reduce_once_in_place(out->words, 0 /* no carry */, order->d, tmp, order->width);
}

int ec_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p, const EC_SCALAR *r) {
  return group->meth->cmp_x_coordinate(group, p, r);
}

int ec_GFp_simple_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p,
                                   const EC_SCALAR *r) {
  if (ec_GFp_simple_is_at_infinity(group, p)) return 0;
  EC_SCALAR x;
  return ec_get_x_coordinate_as_scalar(group, &x, p) && ec_scalar_equal_vartime(group, &x, r);
}

int ec_affine_jacobian_equal(const EC_GROUP *group, const EC_AFFINE *a, const EC_JACOBIAN *b) {
  void (*const felem_mul)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b) =
      group->meth->felem_mul;
  void (*const felem_sqr)(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a) =
      group->meth->felem_sqr;
  EC_FELEM tmp, Zb2;
  felem_sqr(group, &Zb2, &b->Z);
  felem_mul(group, &tmp, &a->X, &Zb2);
  ec_felem_sub(group, &tmp, &tmp, &b->X);
  const BN_ULONG x_not_equal = ec_felem_non_zero_mask(group, &tmp);
  felem_mul(group, &Zb2, &Zb2, &b->Z);
  felem_mul(group, &tmp, &a->Y, &Zb2);
  ec_felem_sub(group, &tmp, &tmp, &b->Y);
  const BN_ULONG y_not_equal = ec_felem_non_zero_mask(group, &tmp);
  const BN_ULONG b_not_infinity = ec_felem_non_zero_mask(group, &b->Z);
  return 1 & ~(x_not_equal | y_not_equal) & b_not_infinity;
}

}  // extern "C"
