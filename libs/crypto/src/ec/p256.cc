// P-256 in portable 64-bit arithmetic: four-word Montgomery field elements
// (R = 2^256, the representation of the generic Montgomery context, whose
// field slots this method shares), the shared NIST-curve point routines
// through the P-256 record, and the method's slots.
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

namespace {

#include "ec/p256_table.inc"

// Arithmetic modulo the P-256 prime on four little-endian 64-bit words, and the curve operations
// built on it. Field values stay in Montgomery form and below p, which the single final
// subtraction and the zero test both rely on. p256_methods() packs the field functions, the
// constant one and the generator table into a record. The point entry points copy coordinates out
// of EC_JACOBIAN, pass that record to the shared routines and copy the result back.
// EC_GFp_nistp256_method() publishes these entry points, with generic Montgomery functions in the
// field slots.
typedef uint64_t p256_felem[4];
typedef unsigned __int128 p256_u128;

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1, least significant word first. The all-ones low word is
// what lets fiat_p256_mul use t[0] itself as its reduction factor.
const uint64_t kP256Field[4] = {0xffffffffffffffffu, 0x00000000ffffffffu, 0,
                                0xffffffff00000001u};

// 2^256 mod p: one in Montgomery form.
const uint64_t kP256FieldR[4] = {0x0000000000000001u, 0xffffffff00000000u,
                                 0xffffffffffffffffu, 0x00000000fffffffeu};

// out = a - p when that does not borrow out of (carry, a), else a.
void p256_reduce_once(uint64_t out[4], const uint64_t a[4], uint64_t carry) {
  uint64_t t[4], borrow = 0;
  for (int i = 0; i < 4; i++) {
    p256_u128 d = static_cast<p256_u128>(a[i]) - kP256Field[i] - borrow;
    t[i] = static_cast<uint64_t>(d);
    // A negative difference wraps in 128 bits and sets the whole high half, so its lowest bit is
    // the borrow for the next word.
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  // (carry, a) - p borrows exactly when carry < borrow.
  uint64_t keep_a = 0u - (static_cast<uint64_t>(carry < borrow));
  // Selecting by mask keeps the choice free of a branch on the value. The difference sits in t, so
  // out may be the same array as a.
  for (int i = 0; i < 4; i++) out[i] = (a[i] & keep_a) | (t[i] & ~keep_a);
}

}  // namespace

extern "C" {

// With both inputs below p the sum is below 2p, so one conditional subtraction reduces it fully.
// The sum can pass 2^256, which is why the carry goes along as a fifth word.
void fiat_p256_add(uint64_t out[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t s[4], carry = 0;
  for (int i = 0; i < 4; i++) {
    p256_u128 t = static_cast<p256_u128>(a[i]) + b[i] + carry;
    s[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  p256_reduce_once(out, s, carry);
}

void fiat_p256_sub(uint64_t out[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t d[4], borrow = 0;
  for (int i = 0; i < 4; i++) {
    p256_u128 t = static_cast<p256_u128>(a[i]) - b[i] - borrow;
    d[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  // After a borrow, d holds a - b + 2^256, and adding p wraps it back into range; the last carry
  // cancels the borrow and is dropped. For a = 0, b = 1, d is 2^256 - 1 and the result is p - 1.
  uint64_t mask = 0u - borrow, carry = 0;
  for (int i = 0; i < 4; i++) {
    p256_u128 t = static_cast<p256_u128>(d[i]) + (kP256Field[i] & mask) + carry;
    out[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
}

// Zero maps to zero, not to p, because 0 - 0 does not borrow and so p is not added.
void fiat_p256_opp(uint64_t out[4], const uint64_t a[4]) {
  const uint64_t zero[4] = {0, 0, 0, 0};
  fiat_p256_sub(out, zero, a);
}

// Word-serial Montgomery product; -p^-1 = 1 mod 2^64.
void fiat_p256_mul(uint64_t out[4], const uint64_t a[4], const uint64_t b[4]) {
  // With b below p, t is below 2p after each round's shift: (2p + 2(2^64 - 1)p) / 2^64 = 2p. The
  // fifth word is then at most 1 and one subtraction at the end is enough. The factor a may be any
  // four-word value.
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; j++) {
      // This cannot overflow: (2^64 - 1)^2 + 2(2^64 - 1) = 2^128 - 1.
      p256_u128 v = static_cast<p256_u128>(a[i]) * b[j] + t[j] + carry;
      t[j] = static_cast<uint64_t>(v);
      carry = static_cast<uint64_t>(v >> 64);
    }
    p256_u128 v = static_cast<p256_u128>(t[4]) + carry;
    t[4] = static_cast<uint64_t>(v);
    t[5] = static_cast<uint64_t>(v >> 64);
    // Adding m p clears the low word, as p is -1 mod 2^64. With t[0] = 5, 5(2^64 - 1) + 5 = 5 *
    // 2^64, which leaves word 0 and carry 5.
    const uint64_t m = t[0];
    carry = 0;
    for (int j = 0; j < 4; j++) {
      p256_u128 w = static_cast<p256_u128>(m) * kP256Field[j] + t[j] + carry;
      t[j] = static_cast<uint64_t>(w);
      carry = static_cast<uint64_t>(w >> 64);
    }
    v = static_cast<p256_u128>(t[4]) + carry;
    t[4] = static_cast<uint64_t>(v);
    // Added rather than assigned, since t[5] may already hold the carry from the a[i] * b pass.
    t[5] += static_cast<uint64_t>(v >> 64);
    // t[0] is zero now: shift one word down.
    t[0] = t[1];
    t[1] = t[2];
    t[2] = t[3];
    t[3] = t[4];
    t[4] = t[5];
    t[5] = 0;
  }
  p256_reduce_once(out, t, t[4]);
}

// Squaring in place works because fiat_p256_mul writes out only after its last read of a and b;
// p256_square_n depends on this.
void fiat_p256_square(uint64_t out[4], const uint64_t a[4]) { fiat_p256_mul(out, a, a); }

// The result is any nonzero word, not necessarily 1. It is a correct zero test only for reduced
// values, since p itself would read as nonzero.
uint64_t fiat_p256_nz(const uint64_t a[4]) { return a[0] | a[1] | a[2] | a[3]; }

void fiat_p256_point_double(uint64_t *x_out, uint64_t *y_out, uint64_t *z_out,
                            const uint64_t *x_in, const uint64_t *y_in, const uint64_t *z_in) {
  ec_nistp_point_double(p256_methods(), x_out, y_out, z_out, x_in, y_in, z_in);
}

void fiat_p256_point_add(uint64_t *x3, uint64_t *y3, uint64_t *z3, const uint64_t *x1,
                         const uint64_t *y1, const uint64_t *z1, const int mixed,
                         const uint64_t *x2, const uint64_t *y2, const uint64_t *z2) {
  ec_nistp_point_add(p256_methods(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

// The initialiser is positional, so its order must follow the fields of ec_nistp_meth: word count,
// bit size, field functions, one, point functions, table.
const ec_nistp_meth *p256_methods(void) {
  static const ec_nistp_meth meth = {
      4,
      256,
      fiat_p256_add,
      fiat_p256_sub,
      fiat_p256_mul,
      fiat_p256_square,
      fiat_p256_opp,
      fiat_p256_nz,
      kP256FieldR,
      fiat_p256_point_double,
      fiat_p256_point_add,
      fiat_p256_g_pre_comp,
  };
  return &meth;
}

static void p256_from_jacobian(uint64_t x[4], uint64_t y[4], uint64_t z[4],
                               const EC_JACOBIAN *p) {
  memcpy(x, p->X.words, 32);
  memcpy(y, p->Y.words, 32);
  memcpy(z, p->Z.words, 32);
}

// Writes just the low four words of each coordinate; higher words of the EC_JACOBIAN keep their
// former contents.
static void p256_to_jacobian(EC_JACOBIAN *out, const uint64_t x[4], const uint64_t y[4],
                             const uint64_t z[4]) {
  memcpy(out->X.words, x, 32);
  memcpy(out->Y.words, y, 32);
  memcpy(out->Z.words, z, 32);
}

// Gives in^(2^n), for example in^8 for n = 3. n must be at least 1, as the first squaring is
// unconditional.
static void p256_square_n(uint64_t out[4], const uint64_t in[4], int n) {
  fiat_p256_square(out, in);
  for (int i = 1; i < n; i++) fiat_p256_square(out, out);
}

int ec_GFp_nistp256_point_get_affine_coordinates(const EC_GROUP *group,
                                                 const EC_JACOBIAN *point, EC_FELEM *x_out,
                                                 EC_FELEM *y_out) {
  // Infinity has Z = 0, which has no inverse, so it is refused before either output is written.
  if (group->field.N.width <= 0 ||
      constant_time_declassify_int(ec_GFp_simple_is_at_infinity(group, point))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  // z^(p - 3) = z^-2 by a fixed chain: 255 squarings, 11 products.
  uint64_t z1[4], z2[4];
  memcpy(z1, point->Z.words, 32);
  uint64_t x2[4], x3[4], x6[4], x12[4], x15[4], x30[4], x32[4], ret[4];
  // Each xk holds z^(2^k - 1). Squaring xa b times and multiplying by xb gives x(a+b): for x6, 7 *
  // 8 + 7 = 63 = 2^6 - 1.
  fiat_p256_square(x2, z1);
  fiat_p256_mul(x2, x2, z1);
  fiat_p256_square(x3, x2);
  fiat_p256_mul(x3, x3, z1);
  p256_square_n(x6, x3, 3);
  fiat_p256_mul(x6, x6, x3);
  p256_square_n(x12, x6, 6);
  fiat_p256_mul(x12, x12, x6);
  p256_square_n(x15, x12, 3);
  fiat_p256_mul(x15, x15, x3);
  p256_square_n(x30, x15, 15);
  fiat_p256_mul(x30, x30, x15);
  p256_square_n(x32, x30, 2);
  fiat_p256_mul(x32, x32, x2);
  // The exponent p - 3 is assembled from the top: 32 ones, then 31 zeros and a one, 96 zeros, 94
  // ones and two final zeros. The shifts 32, 128, 32, 30 and 2 place these runs, so neither their
  // order nor their counts can change alone.
  p256_square_n(ret, x32, 32);
  fiat_p256_mul(ret, ret, z1);
  p256_square_n(ret, ret, 128);
  fiat_p256_mul(ret, ret, x32);
  p256_square_n(ret, ret, 32);
  fiat_p256_mul(ret, ret, x32);
  p256_square_n(ret, ret, 30);
  fiat_p256_mul(ret, ret, x30);
  p256_square_n(z2, ret, 2);  // z^-2
  if (x_out != nullptr) fiat_p256_mul(x_out->words, point->X.words, z2);
  if (y_out != nullptr) {
    uint64_t z4[4];
    fiat_p256_square(z4, z2);
    fiat_p256_mul(z4, z4, z1);  // z^-3
    fiat_p256_mul(y_out->words, point->Y.words, z4);
  }
  return 1;
}

// The inputs are copied first, so r may be the same object as a or b. The 0 selects the general
// addition, as b carries its own Z.
void ec_GFp_nistp256_add(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a,
                         const EC_JACOBIAN *b) {
  uint64_t x1[4], y1[4], z1[4], x2[4], y2[4], z2[4];
  p256_from_jacobian(x1, y1, z1, a);
  p256_from_jacobian(x2, y2, z2, b);
  ec_nistp_point_add(p256_methods(), x1, y1, z1, x1, y1, z1, 0, x2, y2, z2);
  p256_to_jacobian(r, x1, y1, z1);
}

void ec_GFp_nistp256_dbl(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a) {
  uint64_t x[4], y[4], z[4];
  p256_from_jacobian(x, y, z, a);
  ec_nistp_point_double(p256_methods(), x, y, z, x, y, z);
  p256_to_jacobian(r, x, y, z);
}

void ec_GFp_nistp256_point_mul(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                               const EC_SCALAR *scalar) {
  uint64_t x_in[4], y_in[4], z_in[4], x_out[4], y_out[4], z_out[4];
  p256_from_jacobian(x_in, y_in, z_in, p);
  ec_nistp_scalar_mul(p256_methods(), x_out, y_out, z_out, x_in, y_in, z_in, scalar);
  p256_to_jacobian(r, x_out, y_out, z_out);
}

void ec_GFp_nistp256_point_mul_base(const EC_GROUP *, EC_JACOBIAN *r, const EC_SCALAR *scalar) {
  uint64_t x_out[4], y_out[4], z_out[4];
  ec_nistp_scalar_mul_base(p256_methods(), x_out, y_out, z_out, scalar);
  p256_to_jacobian(r, x_out, y_out, z_out);
}

// Computes g_scalar G + p_scalar p. It is meant for public scalars, so secret ones belong in the
// other two multiplications.
void ec_GFp_nistp256_point_mul_public(const EC_GROUP *, EC_JACOBIAN *r,
                                      const EC_SCALAR *g_scalar, const EC_JACOBIAN *p,
                                      const EC_SCALAR *p_scalar) {
  uint64_t x_in[4], y_in[4], z_in[4];
  uint64_t x_out[4] = {0}, y_out[4] = {0}, z_out[4] = {0};
  p256_from_jacobian(x_in, y_in, z_in, p);
  ec_nistp_scalar_mul_public(p256_methods(), x_out, y_out, z_out, g_scalar, x_in, y_in, z_in,
                             p_scalar);
  p256_to_jacobian(r, x_out, y_out, z_out);
}

// Tests whether the affine x of p, taken mod n, equals r. With r below n and p below 2n, x can
// only be r or r + n, so two comparisons settle it.
int ec_GFp_nistp256_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p,
                                     const EC_SCALAR *r) {
  if (group->field.N.width <= 0 || ec_GFp_simple_is_at_infinity(group, p)) return 0;
  // X = r Z^2 or X = (r + n) Z^2, with r + n < p: no inversion.
  uint64_t Z2_mont[4], r_Z2[4], X[4];
  fiat_p256_mul(Z2_mont, p->Z.words, p->Z.words);
  // One plain and one Montgomery factor give a plain product, because the R in Z2_mont cancels the
  // R^-1 of the multiplication.
  fiat_p256_mul(r_Z2, r->words, Z2_mont);  // plain r Z^2
  const uint64_t one[4] = {1, 0, 0, 0};
  fiat_p256_mul(X, p->X.words, one);  // X out of Montgomery form
  // Both sides are fully reduced, so equal field values have equal bytes.
  if (CRYPTO_memcmp(r_Z2, X, sizeof(r_Z2)) == 0) return 1;
  QUZLC_CHECK(group->field.N.width == group->order.N.width);
  uint64_t r_plus_n[4];
  BN_ULONG carry = bn_add_words(r_plus_n, r->words, group->order.N.d, 4);
  // A sum that overflows four words or reaches p cannot be an affine x, so there is no second
  // candidate.
  if (carry != 0 || bn_cmp_words_consttime(r_plus_n, 4, group->field.N.d, 4) >= 0) return 0;
  fiat_p256_mul(r_Z2, r_plus_n, Z2_mont);
  return CRYPTO_memcmp(r_Z2, X, sizeof(r_Z2)) == 0;
}

// The static object starts zeroed, so slots not assigned here, such as mul_batch and init_precomp,
// stay null.
static const EC_METHOD *ec_p256_method_build() {
  static EC_METHOD meth;
  meth.point_get_affine_coordinates = ec_GFp_nistp256_point_get_affine_coordinates;
  meth.add = ec_GFp_nistp256_add;
  meth.dbl = ec_GFp_nistp256_dbl;
  meth.mul = ec_GFp_nistp256_point_mul;
  meth.mul_base = ec_GFp_nistp256_point_mul_base;
  meth.mul_public = ec_GFp_nistp256_point_mul_public;
  meth.felem_mul = ec_GFp_mont_felem_mul;
  meth.felem_sqr = ec_GFp_mont_felem_sqr;
  meth.felem_to_bytes = ec_GFp_mont_felem_to_bytes;
  meth.felem_from_bytes = ec_GFp_mont_felem_from_bytes;
  meth.felem_reduce = ec_GFp_mont_felem_reduce;
  meth.felem_exp = ec_GFp_mont_felem_exp;
  meth.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  meth.scalar_to_montgomery_inv_vartime = ec_simple_scalar_to_montgomery_inv_vartime;
  meth.cmp_x_coordinate = ec_GFp_nistp256_cmp_x_coordinate;
  return &meth;
}

const EC_METHOD *EC_GFp_nistp256_method(void) {
  // A function-local static is initialised once even with concurrent first calls, so the table is
  // filled before a caller gets the pointer.
  static const EC_METHOD *const meth = ec_p256_method_build();
  return meth;
}

}  // extern "C"
