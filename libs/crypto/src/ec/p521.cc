// The P-521 method: field products, doubling and the arbitrary-point
// scalar multiplication on the P-521 word kernels (the MULX form chosen per
// call when BMI2 and ADX are there, else the `_alt` form), the addition,
// generator comb and public two-scalar product on the shared NIST-curve
// routines over `p521_methods()`. Field elements are plain residues of nine
// words (word 8 holds bits 512 to 520).
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "core/internal.h"
#include "ec/internal.h"
#include "ec/kernels/p256_kernels.h"
#include "ec/kernels/p521_kernels.h"
#include "ec/kernels/vartime_inverse.h"

namespace {

#include "ec/p521_table.inc"

// Plain 1 rather than a Montgomery form, since field elements here are ordinary residues; the
// shared routines receive it through `p521_methods()`.
const uint64_t kP521FieldOne[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

bool p521m_mulx() { return quzlc::p256f::use_mulx(); }

void p521_felem_add_wrapper(uint64_t *c, const uint64_t *a, const uint64_t *b) {
  bignum_add_p521(c, a, b);
}
void p521_felem_sub_wrapper(uint64_t *c, const uint64_t *a, const uint64_t *b) {
  bignum_sub_p521(c, a, b);
}
void p521_felem_neg_wrapper(uint64_t *c, const uint64_t *a) { bignum_neg_p521(c, a); }
// ORs all nine words with no early exit, so the running time does not depend on which word is set.
// The result is some non-zero word, not necessarily 1, and zero is recognised only when it is held
// as nine zero words, not as p itself.
uint64_t p521_felem_nz(const uint64_t *a) {
  uint64_t acc = 0;
  for (int i = 0; i < 9; i++) acc |= a[i];
  return acc;
}

void bignum_mul_p521_selector(uint64_t *z, const uint64_t *x, const uint64_t *y) {
  if (p521m_mulx()) {
    bignum_mul_p521(z, x, y);
  } else {
    bignum_mul_p521_alt(z, x, y);
  }
}
void bignum_sqr_p521_selector(uint64_t *z, const uint64_t *x) {
  if (p521m_mulx()) {
    bignum_sqr_p521(z, x);
  } else {
    bignum_sqr_p521_alt(z, x);
  }
}

// A point is one flat array of 27 words: X at 0, Y at 9, Z at 18. Callers pass the same array as
// input and output, so any kernel put here must allow the two to be the same.
void p521m_double27(uint64_t out[27], const uint64_t in[27]) {
  if (p521m_mulx()) {
    p521_jdouble(out, in);
  } else {
    p521_jdouble_alt(out, in);
  }
}

void p521_point_double(uint64_t *x_out, uint64_t *y_out, uint64_t *z_out, const uint64_t *x_in,
                       const uint64_t *y_in, const uint64_t *z_in) {
  uint64_t pt[27];
  ec_nistp_coordinates_to_point(pt, x_in, y_in, z_in, 9);
  p521m_double27(pt, pt);
  ec_nistp_point_to_coordinates(x_out, y_out, z_out, pt, 9);
}

// Adapts the shared addition to the signature the method table wants; `mixed` is handed on
// unchanged.
void p521_point_add(uint64_t *x3, uint64_t *y3, uint64_t *z3, const uint64_t *x1,
                    const uint64_t *y1, const uint64_t *z1, const int mixed, const uint64_t *x2,
                    const uint64_t *y2, const uint64_t *z2) {
  ec_nistp_point_add(p521_methods(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

// EC_FELEM to the kernel layout: words 0..7 and the low 16 bits of word 8.
void p521m_from_felem(uint64_t out[9], const EC_FELEM *in) {
  // Reads the first 66 bytes of the word array as a little-endian number, which matches the word
  // values only on a little-endian host.
  bignum_fromlebytes_p521(out, reinterpret_cast<const uint8_t *>(in->words));
}
// And back: all nine words cleared, then the 66 bytes written.
void p521m_to_felem(EC_FELEM *out, const uint64_t in[9]) {
  // The 66 bytes end two bytes into word 8, so the clearing gives its upper six bytes a defined
  // zero. Code that compares or ORs whole words, such as `ec_felem_equal`, needs that.
  memset(out->words, 0, 9 * sizeof(uint64_t));
  bignum_tolebytes_p521(reinterpret_cast<uint8_t *>(out->words), in);
}

void p521m_from_jacobian(uint64_t pt[27], const EC_JACOBIAN *p) {
  p521m_from_felem(pt, &p->X);
  p521m_from_felem(pt + 9, &p->Y);
  p521m_from_felem(pt + 18, &p->Z);
}

void p521m_to_jacobian(EC_JACOBIAN *out, const uint64_t pt[27]) {
  p521m_to_felem(&out->X, pt);
  p521m_to_felem(&out->Y, pt + 9);
  p521m_to_felem(&out->Z, pt + 18);
}

} // namespace

extern "C" {

const ec_nistp_meth *p521_methods(void) {
  // The initialiser is positional, so its order must follow the declaration of `ec_nistp_meth`.
  // Add, subtract and multiply share one signature, so swapping two of them would still compile.
  // The first two values are the word count and the field size in bits.
  static const ec_nistp_meth meth = {
      9,
      521,
      p521_felem_add_wrapper,
      p521_felem_sub_wrapper,
      bignum_mul_p521_selector,
      bignum_sqr_p521_selector,
      p521_felem_neg_wrapper,
      p521_felem_nz,
      kP521FieldOne,
      p521_point_double,
      p521_point_add,
      p521_g_pre_comp,
  };
  return &meth;
}

// Maps Jacobian (X, Y, Z) to x = X / Z^2 and y = Y / Z^3 with a single inversion. Infinity has Z =
// 0 and no affine form, so it fails with an error before either output is written. Either output
// may be null, which skips its work.
int ec_GFp_nistp521_point_get_affine_coordinates(const EC_GROUP *group, const EC_JACOBIAN *point,
                                                 EC_FELEM *x_out, EC_FELEM *y_out) {
  if (group->field.N.width <= 0 ||
      constant_time_declassify_int(ec_GFp_simple_is_at_infinity(group, point))) {
    // Whether the point is infinity becomes visible through the return value anyway, so the test
    // result is declassified before the branch.
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  uint64_t z[9], zinv[9], zinv2[9];
  p521m_from_felem(z, &point->Z);
  bignum_inv_p521(zinv, z);
  bignum_sqr_p521_selector(zinv2, zinv);
  if (x_out != nullptr) {
    uint64_t x[9];
    p521m_from_felem(x, &point->X);
    bignum_mul_p521_selector(x, x, zinv2);
    p521m_to_felem(x_out, x);
  }
  if (y_out != nullptr) {
    uint64_t y[9], zinv4[9];
    bignum_sqr_p521_selector(zinv4, zinv2);
    p521m_from_felem(y, &point->Y);
    // Y is multiplied by Z and then by Z^-4, which gives the needed Y * Z^-3. For example, with Z
    // = 2 the factors are 2 and 1/16, together 1/8.
    bignum_mul_p521_selector(y, y, z);
    bignum_mul_p521_selector(y, y, zinv4);
    p521m_to_felem(y_out, y);
  }
  return 1;
}

// Both inputs are loaded into local arrays and the sum is built in a third before `r` is written,
// so `r` may be the same object as `a` or `b`. The 0 passed for `mixed` selects the general case,
// as both points bring their own Z.
void ec_GFp_nistp521_add(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a,
                         const EC_JACOBIAN *b) {
  uint64_t p1[27], p2[27], out[27];
  p521m_from_jacobian(p1, a);
  p521m_from_jacobian(p2, b);
  ec_nistp_point_add(p521_methods(), out, out + 9, out + 18, p1, p1 + 9, p1 + 18, 0, p2, p2 + 9,
                     p2 + 18);
  p521m_to_jacobian(r, out);
}

void ec_GFp_nistp521_dbl(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a) {
  uint64_t pt[27];
  p521m_from_jacobian(pt, a);
  p521m_double27(pt, pt);
  p521m_to_jacobian(r, pt);
}

// The scalar goes to the kernel as its raw words, while the point is first converted to the
// 27-word layout. The two kernels take the same arguments and differ only in the CPU features they
// need.
void ec_GFp_nistp521_point_mul(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                               const EC_SCALAR *scalar) {
  uint64_t in[27], out[27];
  p521m_from_jacobian(in, p);
  if (p521m_mulx()) {
    p521_jscalarmul(out, scalar->words, in);
  } else {
    p521_jscalarmul_alt(out, scalar->words, in);
  }
  p521m_to_jacobian(r, out);
}

void ec_GFp_nistp521_point_mul_base(const EC_GROUP *, EC_JACOBIAN *r, const EC_SCALAR *scalar) {
  uint64_t out[27];
  ec_nistp_scalar_mul_base(p521_methods(), out, out + 9, out + 18, scalar);
  p521m_to_jacobian(r, out);
}

// Computes g_scalar * G + p_scalar * p in one call. Both scalars must be public values, as the
// name of the shared routine says.
void ec_GFp_nistp521_point_mul_public(const EC_GROUP *, EC_JACOBIAN *r,
                                      const EC_SCALAR *g_scalar, const EC_JACOBIAN *p,
                                      const EC_SCALAR *p_scalar) {
  uint64_t in[27], out[27] = {0};
  p521m_from_jacobian(in, p);
  ec_nistp_scalar_mul_public(p521_methods(), out, out + 9, out + 18, g_scalar, in, in + 9,
                             in + 18, p_scalar);
  p521m_to_jacobian(r, out);
}

void ec_GFp_nistp521_felem_mul(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a,
                               const EC_FELEM *b) {
  uint64_t x[9], y[9], z[9];
  p521m_from_felem(x, a);
  p521m_from_felem(y, b);
  bignum_mul_p521_selector(z, x, y);
  p521m_to_felem(r, z);
}

void ec_GFp_nistp521_felem_sqr(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a) {
  uint64_t x[9], z[9];
  p521m_from_felem(x, a);
  bignum_sqr_p521_selector(z, x);
  p521m_to_felem(r, z);
}

// s^-1 in Montgomery form for verification (s is public): the binary
// extended Euclidean inverse rather than the constant-time exponentiation.
static int ec_GFp_nistp521_scalar_to_montgomery_inv_vartime(const EC_GROUP *group,
                                                         EC_SCALAR *out,
                                                         const EC_SCALAR *in) {
  // The inverse below is instantiated for exactly nine words and reads that many from the order
  // and from the input, so a group of another width must stop here.
  QUZLC_CHECK(group->order.N.width == 9);
  uint64_t inv[9];
  // A failed inversion returns 0 before `out` is touched, so the caller must check the result.
  if (!quzlc::ecvt::mod_inverse_vartime<9>(inv, in->words, group->order.N.d))
    return 0;
  // The whole scalar is cleared first so that any words beyond the nine copied are zero. The
  // conversion then runs in place and leaves s^-1 * R modulo the order.
  memset(out->words, 0, sizeof(out->words));
  memcpy(out->words, inv, sizeof(inv));
  bn_to_montgomery_small(out->words, out->words, 9, &group->order);
  return 1;
}

static const EC_METHOD *ec_p521_method_build() {
  // Static storage starts zeroed, so hooks not assigned below stay null.
  // `jacobian_to_affine_batch` is one of them, and `ec_jacobian_to_affine_batch` tests for that
  // before calling.
  static EC_METHOD meth;
  meth.point_get_affine_coordinates = ec_GFp_nistp521_point_get_affine_coordinates;
  meth.add = ec_GFp_nistp521_add;
  meth.dbl = ec_GFp_nistp521_dbl;
  meth.mul = ec_GFp_nistp521_point_mul;
  meth.mul_base = ec_GFp_nistp521_point_mul_base;
  meth.mul_public = ec_GFp_nistp521_point_mul_public;
  meth.felem_mul = ec_GFp_nistp521_felem_mul;
  meth.felem_sqr = ec_GFp_nistp521_felem_sqr;
  meth.felem_to_bytes = ec_GFp_simple_felem_to_bytes;
  meth.felem_from_bytes = ec_GFp_simple_felem_from_bytes;
  meth.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  meth.scalar_to_montgomery_inv_vartime = ec_GFp_nistp521_scalar_to_montgomery_inv_vartime;
  meth.cmp_x_coordinate = ec_GFp_simple_cmp_x_coordinate;
  return &meth;
}

const EC_METHOD *EC_GFp_nistp521_method(void) {
  // The initialiser of a function-local static runs once even when threads race to it, so the
  // table is complete before any caller can see it.
  static const EC_METHOD *const meth = ec_p521_method_build();
  return meth;
}

} // extern "C"
