// The P-384 method: field products, doubling and the arbitrary-point
// scalar multiplication on the P-384 word kernels (the MULX form chosen per
// call when BMI2 and ADX are there, else the `_alt` form), the addition,
// generator comb and public two-scalar product on the shared NIST-curve
// routines over `p384_methods()`. Field elements in Montgomery form, R =
// 2^384, the group's field context's R.
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "core/internal.h"
#include "ec/internal.h"
#include "ec/kernels/p256_kernels.h"
#include "ec/kernels/p384_kernels.h"
#include "ec/kernels/vartime_inverse.h"

namespace {

#include "ec/p384_table.inc"

// 2^384 mod p: the Montgomery form of 1.
const uint64_t kP384FieldR[6] = {
    0xffffffff00000001u, 0x00000000ffffffffu, 1, 0, 0, 0};

// Each pair of kernels in this code is chosen through this one test. A MULX kernel run on a
// processor without those instructions would fault, so new call sites must go through it as well.
bool p384m_mulx() { return quzlc::p256f::use_mulx(); }

// Addition, subtraction, negation and the zero test have a single kernel form, so these wrappers
// make no processor check and only supply functions for the record's slots.
void p384_felem_add_wrapper(uint64_t *c, const uint64_t *a, const uint64_t *b) {
  bignum_add_p384(c, a, b);
}
void p384_felem_sub_wrapper(uint64_t *c, const uint64_t *a, const uint64_t *b) {
  bignum_sub_p384(c, a, b);
}
void p384_felem_neg_wrapper(uint64_t *c, const uint64_t *a) {
  bignum_neg_p384(c, a);
}
// Tells zero from nonzero by the words alone, so the element must be fully reduced: p itself would
// count as nonzero.
uint64_t p384_felem_nz(const uint64_t *a) { return bignum_nonzero_6(a); }

// Returns x y 2^-384 mod p. Two Montgomery operands give a Montgomery result, while one plain
// operand gives a plain one; ec_GFp_nistp384_cmp_x_coordinate uses the second case.
void bignum_montmul_p384_selector(uint64_t *z, const uint64_t *x,
                                  const uint64_t *y) {
  if (p384m_mulx()) {
    bignum_montmul_p384(z, x, y);
  } else {
    bignum_montmul_p384_alt(z, x, y);
  }
}
void bignum_montsqr_p384_selector(uint64_t *z, const uint64_t *x) {
  if (p384m_mulx()) {
    bignum_montsqr_p384(z, x);
  } else {
    bignum_montsqr_p384_alt(z, x);
  }
}
// Multiplies by 2^-384 mod p, which turns a Montgomery value into the plain integer needed for
// bytes and for comparison with a scalar.
void p384m_deamont(uint64_t z[6], const uint64_t x[6]) {
  if (p384m_mulx()) {
    bignum_deamont_p384(z, x);
  } else {
    bignum_deamont_p384_alt(z, x);
  }
}
// The inverse of p384m_deamont: multiplies by 2^384 mod p.
void p384m_tomont(uint64_t z[6], const uint64_t x[6]) {
  if (p384m_mulx()) {
    bignum_tomont_p384(z, x);
  } else {
    bignum_tomont_p384_alt(z, x);
  }
}

// A point is 18 consecutive words here: X at 0, Y at 6, Z at 12. Both callers pass the same buffer
// as input and output.
void p384m_double18(uint64_t out[18], const uint64_t in[18]) {
  if (p384m_mulx()) {
    p384_montjdouble(out, in);
  } else {
    p384_montjdouble_alt(out, in);
  }
}

void p384_point_double(uint64_t *x_out, uint64_t *y_out, uint64_t *z_out,
                       const uint64_t *x_in, const uint64_t *y_in,
                       const uint64_t *z_in) {
  // The record's slot takes three separate coordinates but the kernel wants one block, so the
  // point is packed into pt and unpacked afterwards. The outputs may therefore overlap the inputs.
  uint64_t pt[18];
  ec_nistp_coordinates_to_point(pt, x_in, y_in, z_in, 6);
  p384m_double18(pt, pt);
  ec_nistp_point_to_coordinates(x_out, y_out, z_out, pt, 6);
}

// Unlike doubling, addition has no kernel of its own here and runs on the shared formula, which
// gets its field functions from p384_methods().
void p384_point_add(uint64_t *x3, uint64_t *y3, uint64_t *z3,
                    const uint64_t *x1, const uint64_t *y1, const uint64_t *z1,
                    const int mixed, const uint64_t *x2, const uint64_t *y2,
                    const uint64_t *z2) {
  ec_nistp_point_add(p384_methods(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

// Packs the six low words of each coordinate into the 18-word layout that p384m_double18 and the
// scalar multiplication kernels take.
void p384m_from_jacobian(uint64_t pt[18], const EC_JACOBIAN *p) {
  bignum_littleendian_6(pt, p->X.words);
  bignum_littleendian_6(pt + 6, p->Y.words);
  bignum_littleendian_6(pt + 12, p->Z.words);
}

// Writes six words per coordinate and leaves any higher words of the EC_JACOBIAN as they were.
void p384m_to_jacobian(EC_JACOBIAN *out, const uint64_t pt[18]) {
  bignum_littleendian_6(out->X.words, pt);
  bignum_littleendian_6(out->Y.words, pt + 6);
  bignum_littleendian_6(out->Z.words, pt + 12);
}

} // namespace

extern "C" {

// The record is constant, so it holds the selector functions rather than the kernels, and the
// processor check happens inside each call. The entries are positional and must keep the field
// order of ec_nistp_meth.
const ec_nistp_meth *p384_methods(void) {
  static const ec_nistp_meth meth = {
      6,
      384,
      p384_felem_add_wrapper,
      p384_felem_sub_wrapper,
      bignum_montmul_p384_selector,
      bignum_montsqr_p384_selector,
      p384_felem_neg_wrapper,
      p384_felem_nz,
      kP384FieldR,
      p384_point_double,
      p384_point_add,
      p384_g_pre_comp,
  };
  return &meth;
}

int ec_GFp_nistp384_point_get_affine_coordinates(const EC_GROUP *group,
                                                 const EC_JACOBIAN *point,
                                                 EC_FELEM *x_out,
                                                 EC_FELEM *y_out) {
  // Infinity has Z = 0 and no affine form; it raises an error and leaves both outputs untouched.
  if (group->field.N.width <= 0 ||
      constant_time_declassify_int(
          ec_GFp_simple_is_at_infinity(group, point))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  // One inversion, of Z^2, serves both coordinates: x = X Z^-2 directly, and y = Y Z^-3 with Z^-3
  // formed as Z Z^-4. Either output pointer may be null to skip that coordinate.
  uint64_t z2[6], zinv2[6];
  bignum_montsqr_p384_selector(z2, point->Z.words);
  bignum_montinv_p384(zinv2, z2); // Z^-2, Montgomery form
  if (x_out != nullptr)
    bignum_montmul_p384_selector(x_out->words, point->X.words, zinv2);
  if (y_out != nullptr) {
    uint64_t zinv4[6];
    bignum_montsqr_p384_selector(zinv4, zinv2);
    // Y and Z are read from point after x_out has been written, so x_out must not overlap them.
    bignum_montmul_p384_selector(y_out->words, point->Y.words, point->Z.words);
    bignum_montmul_p384_selector(y_out->words, y_out->words, zinv4);
  }
  return 1;
}

void ec_GFp_nistp384_add(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a,
                         const EC_JACOBIAN *b) {
  // Working on local copies lets r be the same object as a or b. The 0 passed below asks for the
  // general addition, since b has its own Z.
  uint64_t p1[18], p2[18], out[18];
  p384m_from_jacobian(p1, a);
  p384m_from_jacobian(p2, b);
  ec_nistp_point_add(p384_methods(), out, out + 6, out + 12, p1, p1 + 6,
                     p1 + 12, 0, p2, p2 + 6, p2 + 12);
  p384m_to_jacobian(r, out);
}

void ec_GFp_nistp384_dbl(const EC_GROUP *, EC_JACOBIAN *r,
                         const EC_JACOBIAN *a) {
  uint64_t pt[18];
  p384m_from_jacobian(pt, a);
  // Calls the kernel directly, without the record, because the point is already in the packed
  // layout.
  p384m_double18(pt, pt);
  p384m_to_jacobian(r, pt);
}

void ec_GFp_nistp384_point_mul(const EC_GROUP *, EC_JACOBIAN *r,
                               const EC_JACOBIAN *p, const EC_SCALAR *scalar) {
  uint64_t in[18], out[18];
  p384m_from_jacobian(in, p);
  // The kernels read the scalar's words directly, so an arbitrary point does not pass through the
  // shared scalar multiplication used for the generator.
  if (p384m_mulx()) {
    p384_montjscalarmul(out, scalar->words, in);
  } else {
    p384_montjscalarmul_alt(out, scalar->words, in);
  }
  p384m_to_jacobian(r, out);
}

void ec_GFp_nistp384_point_mul_base(const EC_GROUP *, EC_JACOBIAN *r,
                                    const EC_SCALAR *scalar) {
  uint64_t out[18];
  ec_nistp_scalar_mul_base(p384_methods(), out, out + 6, out + 12, scalar);
  p384m_to_jacobian(r, out);
}

// Computes g_scalar G + p_scalar p and is meant for public scalars; secret ones go through the two
// single multiplications.
void ec_GFp_nistp384_point_mul_public(const EC_GROUP *, EC_JACOBIAN *r,
                                      const EC_SCALAR *g_scalar,
                                      const EC_JACOBIAN *p,
                                      const EC_SCALAR *p_scalar) {
  uint64_t in[18], out[18] = {0};
  p384m_from_jacobian(in, p);
  ec_nistp_scalar_mul_public(p384_methods(), out, out + 6, out + 12, g_scalar,
                             in, in + 6, in + 12, p_scalar);
  p384m_to_jacobian(r, out);
}

void ec_GFp_nistp384_mont_felem_to_bytes(const EC_GROUP *, uint8_t *out,
                                         size_t *out_len, const EC_FELEM *in) {
  uint64_t w[6];
  p384m_deamont(w, in->words);
  // Writes the value big-endian, so out needs room for 48 bytes. Byte 0 of w[0] lands in out[47];
  // for i = 9, byte 1 of w[1] lands in out[38].
  for (size_t i = 0; i < 48; i++)
    out[47 - i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
  *out_len = 48;
}

int ec_GFp_nistp384_mont_felem_from_bytes(const EC_GROUP *group, EC_FELEM *out,
                                          const uint8_t *in, size_t len) {
  // The generic parser leaves a plain value in out, so the conversion must follow and must run
  // exactly once. On failure the function stops before converting.
  if (!ec_GFp_simple_felem_from_bytes(group, out, in, len))
    return 0;
  p384m_tomont(out->words, out->words);
  return 1;
}

// Compares r with the affine x mod n without inverting Z. x is below p, r below n and p below 2n,
// so x must be r or r + n, and each candidate is multiplied by Z^2 and compared with X.
int ec_GFp_nistp384_cmp_x_coordinate(const EC_GROUP *group,
                                     const EC_JACOBIAN *p, const EC_SCALAR *r) {
  if (group->field.N.width <= 0 || ec_GFp_simple_is_at_infinity(group, p))
    return 0;
  uint64_t Z2[6], t[6], X[6];
  bignum_montmul_p384_selector(Z2, p->Z.words, p->Z.words);
  bignum_montmul_p384_selector(t, r->words, Z2); // plain r Z^2
  // X has to leave Montgomery form because t is already plain: the factor 2^384 in Z2 was
  // cancelled by the product with r.
  p384m_deamont(X, p->X.words);
  if (CRYPTO_memcmp(t, X, sizeof(t)) == 0)
    return 1;
  // The second candidate adds n and compares with p over the same six words, which needs equal
  // widths.
  QUZLC_CHECK(group->field.N.width == group->order.N.width);
  uint64_t r_plus_n[6];
  BN_ULONG carry = bn_add_words(r_plus_n, r->words, group->order.N.d, 6);
  // If r + n overflows 384 bits or reaches p, it is no field element, and the failed first
  // comparison stands.
  if (carry != 0 ||
      bn_cmp_words_consttime(r_plus_n, 6, group->field.N.d, 6) >= 0)
    return 0;
  bignum_montmul_p384_selector(t, r_plus_n, Z2);
  return CRYPTO_memcmp(t, X, sizeof(t)) == 0;
}

// s^-1 in Montgomery form for verification (s is public): the binary
// extended Euclidean inverse rather than the constant-time exponentiation.
static int ec_GFp_nistp384_scalar_to_montgomery_inv_vartime(const EC_GROUP *group,
                                                         EC_SCALAR *out,
                                                         const EC_SCALAR *in) {
  QUZLC_CHECK(group->order.N.width == 6);
  // The inverse goes to a local array first, so out keeps its value when the inversion reports
  // failure.
  uint64_t inv[6];
  if (!quzlc::ecvt::mod_inverse_vartime<6>(inv, in->words, group->order.N.d))
    return 0;
  // Clears the whole array first, since the copy fills just six words and the rest must not hold
  // old data.
  memset(out->words, 0, sizeof(out->words));
  memcpy(out->words, inv, sizeof(inv));
  bn_to_montgomery_small(out->words, out->words, 6, &group->order);
  return 1;
}

static const EC_METHOD *ec_p384_method_build() {
  static EC_METHOD meth;
  meth.point_get_affine_coordinates =
      ec_GFp_nistp384_point_get_affine_coordinates;
  // The batch and precomputation slots take the generic Montgomery functions. They can work on the
  // same elements as the functions here because both use R = 2^384.
  meth.jacobian_to_affine_batch = ec_GFp_mont_jacobian_to_affine_batch;
  meth.add = ec_GFp_nistp384_add;
  meth.dbl = ec_GFp_nistp384_dbl;
  meth.mul = ec_GFp_nistp384_point_mul;
  meth.mul_base = ec_GFp_nistp384_point_mul_base;
  meth.mul_batch = ec_GFp_mont_mul_batch;
  meth.mul_public = ec_GFp_nistp384_point_mul_public;
  meth.mul_public_batch = ec_GFp_mont_mul_public_batch;
  meth.init_precomp = ec_GFp_mont_init_precomp;
  meth.mul_precomp = ec_GFp_mont_mul_precomp;
  meth.felem_mul = ec_GFp_mont_felem_mul;
  meth.felem_sqr = ec_GFp_mont_felem_sqr;
  meth.felem_to_bytes = ec_GFp_nistp384_mont_felem_to_bytes;
  meth.felem_from_bytes = ec_GFp_nistp384_mont_felem_from_bytes;
  meth.felem_reduce = ec_GFp_mont_felem_reduce;
  meth.felem_exp = ec_GFp_mont_felem_exp;
  meth.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  meth.scalar_to_montgomery_inv_vartime = ec_GFp_nistp384_scalar_to_montgomery_inv_vartime;
  meth.cmp_x_coordinate = ec_GFp_nistp384_cmp_x_coordinate;
  return &meth;
}

const EC_METHOD *EC_GFp_nistp384_method(void) {
  // Initialised once, on the first call, even if several threads arrive together; later calls
  // return the same pointer.
  static const EC_METHOD *const meth = ec_p384_method_build();
  return meth;
}

} // extern "C"
