// The P-256 method over the nistz256 kernels (src/ec/kernels/): points move
// between EC_JACOBIAN and the kernels' 12-word layout; the generator is
// multiplied by a 7-bit signed comb over a 37 x 64 table with no doublings,
// other points by the constant-time scalar-multiplication kernel, and the
// public two-scalar product by the comb for the generator and signed odd
// digits (variable time: both scalars are public) for the other point.
// The field slots keep the generic Montgomery representation (R = 2^256),
// their products on the kernels.
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "core/cpucap.h"
#include "core/internal.h"
#include "ec/internal.h"
#include "ec/kernels/p256_kernels.h"

extern "C" {
// Entry j of row i: (j + 1) 2^(7 i) G, affine, Montgomery form.
extern const uint64_t ecp_nistz256_precomputed[37][64 * 8];
alignas(4096) const uint64_t ecp_nistz256_precomputed[37][64 * 8] = {
#include "ec/p256_nistz_table.inc"
};
}

namespace {

constexpr uint64_t kNistzOne[4] = {1, 0xffffffff00000000ull, 0xffffffffffffffffull,
                                   0x00000000fffffffeull};

struct alignas(64) NistzPoint {
  uint64_t w[12];
};
struct alignas(64) NistzAffine {
  uint64_t w[8];
};
struct alignas(64) NistzOddTable {
  uint64_t w[8][12];
};

void nistz_from_jacobian(uint64_t out[12], const EC_JACOBIAN *p) {
  memcpy(out, p->X.words, 32);
  memcpy(out + 4, p->Y.words, 32);
  memcpy(out + 8, p->Z.words, 32);
}

void nistz_to_jacobian(EC_JACOBIAN *r, const uint64_t in[12]) {
  memcpy(r->X.words, in, 32);
  memcpy(r->Y.words, in + 4, 32);
  memcpy(r->Z.words, in + 8, 32);
}

// y = -y when mask is all ones.
void nistz_cond_neg_y(uint64_t y[4], uint64_t mask) {
  uint64_t ny[4];
  ecp_nistz256_neg(ny, y);
  for (int i = 0; i < 4; i++) y[i] = (ny[i] & mask) | (y[i] & ~mask);
}

// The 7-bit window i of the 33-byte scalar (bits 7i - 1 .. 7i + 6), recoded
// into (sign, digit 0..64).
void nistz_window7(const uint8_t s[33], int i, uint64_t *sign, uint64_t *digit) {
  uint64_t w;
  if (i == 0) {
    w = (static_cast<uint64_t>(s[0]) << 1) & 0xff;
  } else {
    const int off = 7 * i - 1;
    const uint64_t v = s[off / 8] | (static_cast<uint64_t>(s[off / 8 + 1]) << 8);
    w = (v >> (off % 8)) & 0xff;
  }
  const uint64_t sg = w >> 7;
  const uint64_t m = 0 - sg;
  const uint64_t d = ((255 - w) & m) | (w & ~m);
  *sign = sg;
  *digit = d - (d >> 1);
}

void nistz_scalar_bytes(uint8_t out[33], const EC_SCALAR *s) {
  memcpy(out, s->words, 32);
  out[32] = 0;
}

int ecp_nistz256_get_affine(const EC_GROUP *group, const EC_JACOBIAN *point, EC_FELEM *x,
                            EC_FELEM *y) {
  // Whether the point is infinity is public (a signature over it fails).
  if (group->field.N.width <= 0 ||
      constant_time_declassify_int(ec_GFp_simple_is_at_infinity(group, point))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  QUZLC_CHECK(group->field.N.width == 4);
  uint64_t z2[4], zinv2[4];
  ecp_nistz256_sqr_mont(z2, point->Z.words);
  bignum_montinv_p256(zinv2, z2);
  if (x != nullptr) ecp_nistz256_mul_mont(x->words, point->X.words, zinv2);
  if (y != nullptr) {
    uint64_t zinv4[4];
    ecp_nistz256_sqr_mont(zinv4, zinv2);
    ecp_nistz256_mul_mont(y->words, point->Y.words, point->Z.words);
    ecp_nistz256_mul_mont(y->words, y->words, zinv4);
  }
  return 1;
}

void ecp_nistz256_add(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a,
                      const EC_JACOBIAN *b) {
  NistzPoint A, B;
  nistz_from_jacobian(A.w, a);
  nistz_from_jacobian(B.w, b);
  ecp_nistz256_point_add(A.w, A.w, B.w);
  nistz_to_jacobian(r, A.w);
}

void ecp_nistz256_dbl(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a) {
  NistzPoint A;
  nistz_from_jacobian(A.w, a);
  ecp_nistz256_point_double(A.w, A.w);
  nistz_to_jacobian(r, A.w);
}

void ecp_nistz256_point_mul(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                            const EC_SCALAR *scalar) {
  NistzPoint P, out;
  nistz_from_jacobian(P.w, p);
  if ((cpucap_word(2) & 0x80100u) == 0x80100u) {
    p256_montjscalarmul(out.w, scalar->words, P.w);
  } else {
    p256_montjscalarmul_alt(out.w, scalar->words, P.w);
  }
  nistz_to_jacobian(r, out.w);
  ZIDUVUD_cleanse(&out, sizeof(out));
}

void ecp_nistz256_point_mul_base(const EC_GROUP *group, EC_JACOBIAN *r,
                                 const EC_SCALAR *scalar) {
  uint8_t s[33];
  nistz_scalar_bytes(s, scalar);
  NistzPoint P;
  NistzAffine t;
  uint64_t sign, digit;
  nistz_window7(s, 0, &sign, &digit);
  ecp_nistz256_select_w7(t.w, ecp_nistz256_precomputed[0], static_cast<int>(digit));
  nistz_cond_neg_y(t.w + 4, 0 - sign);
  memcpy(P.w, t.w, 64);
  const uint64_t nz = 0 - ((digit | (0 - digit)) >> 63);
  for (int i = 0; i < 4; i++) P.w[8 + i] = kNistzOne[i] & nz;
  for (int i = 1; i < 37; i++) {
    nistz_window7(s, i, &sign, &digit);
    ecp_nistz256_select_w7(t.w, ecp_nistz256_precomputed[i], static_cast<int>(digit));
    nistz_cond_neg_y(t.w + 4, 0 - sign);
    ecp_nistz256_point_add_affine(P.w, P.w, t.w);
  }
  QUZLC_CHECK(group->field.N.width == 4);
  nistz_to_jacobian(r, P.w);
  ZIDUVUD_cleanse(s, sizeof(s));
  ZIDUVUD_cleanse(&P, sizeof(P));
  ZIDUVUD_cleanse(&t, sizeof(t));
  ZIDUVUD_cleanse(&sign, sizeof(sign));
  ZIDUVUD_cleanse(&digit, sizeof(digit));
}

void ecp_nistz256_points_mul_public(const EC_GROUP *group, EC_JACOBIAN *r,
                                    const EC_SCALAR *g_scalar, const EC_JACOBIAN *p_,
                                    const EC_SCALAR *p_scalar) {
  QUZLC_CHECK(p_ != nullptr && p_scalar != nullptr && g_scalar != nullptr);
  uint8_t s[33];
  nistz_scalar_bytes(s, g_scalar);
  NistzPoint P;
  NistzAffine t;
  uint64_t sign, digit;
  nistz_window7(s, 0, &sign, &digit);
  if (digit != 0) {
    memcpy(P.w, ecp_nistz256_precomputed[0] + 8 * (digit - 1), 64);
    if (sign) ecp_nistz256_neg(P.w + 4, P.w + 4);
    memcpy(P.w + 8, kNistzOne, 32);
  } else {
    memset(P.w, 0, 96);
  }
  for (int i = 1; i < 37; i++) {
    nistz_window7(s, i, &sign, &digit);
    if (digit == 0) continue;
    memcpy(t.w, ecp_nistz256_precomputed[i] + 8 * (digit - 1), 64);
    if (sign) ecp_nistz256_neg(t.w + 4, t.w + 4);
    ecp_nistz256_point_add_affine(P.w, P.w, t.w);
  }
  // The point's part: both scalars are public here, so a variable-time
  // signed-digit form (odd digits below 16 in magnitude, about one digit in
  // six nonzero) over a table of the eight odd multiples, adding only
  // where a digit is set.
  int8_t wnaf[257];
  ec_compute_wNAF(group, wnaf, p_scalar, 256, 4);
  NistzOddTable odd;  // odd.w[i] = (2 i + 1) P for i < 8
  nistz_from_jacobian(odd.w[0], p_);
  {
    NistzPoint twice;
    ecp_nistz256_point_double(twice.w, odd.w[0]);
    for (int i = 1; i < 8; i++) ecp_nistz256_point_add(odd.w[i], odd.w[i - 1], twice.w);
  }
  NistzPoint Q, e;
  bool q_inf = true;
  for (int i = 256; i >= 0; i--) {
    if (!q_inf) ecp_nistz256_point_double(Q.w, Q.w);
    const int d = wnaf[i];
    if (d == 0) continue;
    memcpy(e.w, odd.w[((d < 0 ? -d : d) - 1) / 2], 96);
    if (d < 0) ecp_nistz256_neg(e.w + 4, e.w + 4);
    if (q_inf) {
      memcpy(Q.w, e.w, 96);
      q_inf = false;
    } else {
      ecp_nistz256_point_add(Q.w, Q.w, e.w);
    }
  }
  if (q_inf) memset(Q.w, 0, 96);
  ecp_nistz256_point_add(P.w, P.w, Q.w);
  QUZLC_CHECK(group->field.N.width == 4);
  nistz_to_jacobian(r, P.w);
}

// in^(n - 2) by the addition chain of squarings and products (constant
// time); 0 gives 0.
void ecp_nistz256_inv0_mod_ord(const EC_GROUP *, EC_SCALAR *out, const EC_SCALAR *in) {
  uint64_t t[14][4];
  const uint64_t *x = in->words;
  memcpy(t[0], x, 32);
  ecp_nistz256_ord_sqr_mont(t[1], t[0], 1);
  ecp_nistz256_ord_mul_mont(t[2], t[0], t[1]);
  ecp_nistz256_ord_mul_mont(t[3], t[2], t[1]);
  ecp_nistz256_ord_mul_mont(t[4], t[3], t[1]);
  ecp_nistz256_ord_sqr_mont(t[5], t[3], 1);
  ecp_nistz256_ord_mul_mont(t[6], t[5], t[3]);
  ecp_nistz256_ord_sqr_mont(t[7], t[5], 1);
  ecp_nistz256_ord_mul_mont(t[7], t[7], t[0]);
  ecp_nistz256_ord_sqr_mont(t[8], t[7], 1);
  ecp_nistz256_ord_mul_mont(t[9], t[8], t[3]);
  ecp_nistz256_ord_mul_mont(t[10], t[8], t[7]);
  ecp_nistz256_ord_sqr_mont(t[11], t[10], 2);
  ecp_nistz256_ord_mul_mont(t[11], t[11], t[2]);
  ecp_nistz256_ord_sqr_mont(t[12], t[11], 8);
  ecp_nistz256_ord_mul_mont(t[12], t[12], t[11]);
  ecp_nistz256_ord_sqr_mont(t[13], t[12], 16);
  ecp_nistz256_ord_mul_mont(t[13], t[13], t[12]);
  uint64_t r[4];
  ecp_nistz256_ord_sqr_mont(r, t[13], 64);
  ecp_nistz256_ord_mul_mont(r, r, t[13]);
  static const uint8_t kChain[27][2] = {
      {32, 13}, {6, 9}, {5, 4}, {4, 2}, {5, 6}, {5, 7}, {4, 3}, {3, 3}, {3, 3},
      {5, 4},   {9, 9}, {6, 6}, {2, 0}, {5, 0}, {6, 6}, {5, 4}, {4, 4}, {5, 4},
      {5, 3},   {3, 2}, {10, 9}, {2, 2}, {5, 2}, {5, 2}, {3, 0}, {7, 7}, {6, 6}};
  for (const auto &step : kChain) {
    ecp_nistz256_ord_sqr_mont(r, r, step[0]);
    ecp_nistz256_ord_mul_mont(r, r, t[step[1]]);
  }
  memset(out->words, 0, sizeof(out->words));
  memcpy(out->words, r, 32);
  ZIDUVUD_cleanse(t, sizeof(t));
  ZIDUVUD_cleanse(r, sizeof(r));
}

int ecp_nistz256_scalar_to_montgomery_inv_vartime(const EC_GROUP *group, EC_SCALAR *out,
                                                  const EC_SCALAR *in) {
  if (!cpu_has_avx()) return ec_simple_scalar_to_montgomery_inv_vartime(group, out, in);
  QUZLC_CHECK(group->order.N.width == 4);
  if (!beeu_mod_inverse_vartime(out->words, in->words, group->order.N.d)) return 0;
  bn_to_montgomery_small(out->words, out->words, 4, &group->order);
  return 1;
}

int ecp_nistz256_cmp_x_coordinate(const EC_GROUP *group, const EC_JACOBIAN *p,
                                  const EC_SCALAR *r) {
  if (group->field.N.width <= 0 || ec_GFp_simple_is_at_infinity(group, p)) return 0;
  QUZLC_CHECK(group->order.N.width == 4);
  QUZLC_CHECK(group->field.N.width == 4);
  uint64_t Z2[4], t[4], X[4];
  ecp_nistz256_mul_mont(Z2, p->Z.words, p->Z.words);
  ecp_nistz256_mul_mont(t, r->words, Z2);
  const uint64_t one[4] = {1, 0, 0, 0};
  ecp_nistz256_mul_mont(X, p->X.words, one);
  if (CRYPTO_memcmp(t, X, 32) == 0) return 1;
  uint64_t rn[4];
  if (bn_add_words(rn, r->words, group->order.N.d, 4) != 0) return 0;
  if (bn_cmp_words_consttime(rn, 4, group->field.N.d, 4) >= 0) return 0;
  ecp_nistz256_mul_mont(t, rn, Z2);
  return CRYPTO_memcmp(t, X, 32) == 0;
}

// The field slots' products on the kernels (the same R = 2^256 Montgomery
// form as the generic slots, reduced inputs give reduced outputs): the
// on-curve check of every peer point runs through them.
void nistz_felem_mul(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b) {
  ecp_nistz256_mul_mont(r->words, a->words, b->words);
}

void nistz_felem_sqr(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a) {
  ecp_nistz256_sqr_mont(r->words, a->words);
}

const EC_METHOD *nistz_method_build() {
  static EC_METHOD meth;
  meth.point_get_affine_coordinates = ecp_nistz256_get_affine;
  meth.add = ecp_nistz256_add;
  meth.dbl = ecp_nistz256_dbl;
  meth.mul = ecp_nistz256_point_mul;
  meth.mul_base = ecp_nistz256_point_mul_base;
  meth.mul_public = ecp_nistz256_points_mul_public;
  meth.felem_mul = nistz_felem_mul;
  meth.felem_sqr = nistz_felem_sqr;
  meth.felem_to_bytes = ec_GFp_mont_felem_to_bytes;
  meth.felem_from_bytes = ec_GFp_mont_felem_from_bytes;
  meth.felem_reduce = ec_GFp_mont_felem_reduce;
  meth.felem_exp = ec_GFp_mont_felem_exp;
  meth.scalar_inv0_montgomery = ecp_nistz256_inv0_mod_ord;
  meth.scalar_to_montgomery_inv_vartime = ecp_nistz256_scalar_to_montgomery_inv_vartime;
  meth.cmp_x_coordinate = ecp_nistz256_cmp_x_coordinate;
  return &meth;
}

}  // namespace

extern "C" const EC_METHOD *EC_GFp_nistz256_method(void) {
  static const EC_METHOD *const meth = nistz_method_build();
  return meth;
}
