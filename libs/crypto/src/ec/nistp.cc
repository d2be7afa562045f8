// Point routines shared by the NIST prime curves, written against a table of
// the curve's field operations (ec_nistp_meth): doubling for a = -3, full
// and mixed addition, constant-time multiplication of a point and of the
// generator by regular signed 5-bit digits, and the variable-time double
// multiplication of verification. Nothing here fails or allocates.
#include "ec/internal.h"

#define NISTP_MAX_LIMBS 9
#define NISTP_TABLE_POINTS 16
#define NISTP_TABLE_LIMBS (NISTP_TABLE_POINTS * 3 * NISTP_MAX_LIMBS)

namespace {

void nistp_copy(uint64_t *out, const uint64_t *in, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = in[i];
}

// Takes a where mask is all ones and b where it is zero; a mask of mixed bits would blend the two.
// Each limb is read before it is written, so out may be a or b itself.
void nistp_select_limbs(uint64_t *out, uint64_t mask, const uint64_t *a, const uint64_t *b,
                        size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

crypto_word_t nistp_scalar_bit(const EC_SCALAR *s, size_t i) {
  return (s->words[i / 64] >> (i % 64)) & 1;
}

// Every buffer here is sized for nine limbs; a method with more would write
// past them, so each multiplication stops the process first.
void nistp_check_limbs(const ec_nistp_meth *ctx) {
  QUZLC_CHECK(NISTP_TABLE_LIMBS >= NISTP_TABLE_POINTS * 3 * ctx->felem_num_limbs);
}

// The 16 odd multiples P, 3P, ..., 31P as packed projective points.
void nistp_generate_table(const ec_nistp_meth *ctx, uint64_t *table, const uint64_t *x_in,
                          const uint64_t *y_in, const uint64_t *z_in) {
  const size_t n = ctx->felem_num_limbs;
  uint64_t x2[NISTP_MAX_LIMBS], y2[NISTP_MAX_LIMBS], z2[NISTP_MAX_LIMBS];
  ec_nistp_coordinates_to_point(table, x_in, y_in, z_in, n);
  // Entry i is entry i - 1 plus 2P, starting from P, so it holds (2i + 1)P and a digit d finds
  // |d|P at index |d| >> 1.
  ctx->point_dbl(x2, y2, z2, x_in, y_in, z_in);
  for (size_t i = 1; i < NISTP_TABLE_POINTS; i++) {
    const uint64_t *prev = table + (i - 1) * 3 * n;
    uint64_t *cur = table + i * 3 * n;
    ctx->point_add(cur, cur + n, cur + 2 * n, prev, prev + n, prev + 2 * n, 0, x2, y2, z2);
  }
}

// Entry idx of a table of 16 points of point_limbs limbs, reading every entry.
void nistp_select_point(uint64_t *out, size_t idx, const uint64_t *table, size_t point_limbs) {
  for (size_t i = 0; i < point_limbs; i++) out[i] = 0;
  for (size_t i = 0; i < NISTP_TABLE_POINTS; i++) {
    uint64_t mask = constant_time_eq_w(i, idx);
    for (size_t j = 0; j < point_limbs; j++) out[j] |= table[i * point_limbs + j] & mask;
  }
}

// |d| >> 1 and the sign of an odd digit, without branches.
void nistp_digit_index(int16_t d, size_t *idx, uint64_t *neg_mask) {
  int16_t is_neg = static_cast<int16_t>((d >> 15) & 1);
  // With is_neg = 1 this is the two's complement negation, with 0 it changes nothing. For d = -7:
  // -7 ^ -1 = 6, plus 1 is 7, and 7 >> 1 = 3, the entry holding 7P.
  int16_t abs_d = static_cast<int16_t>((d ^ -is_neg) + is_neg);
  *idx = static_cast<size_t>(abs_d >> 1);
  *neg_mask = 0u - static_cast<uint64_t>(is_neg);
}

}  // namespace

extern "C" {

void ec_nistp_point_to_coordinates(uint64_t *x_out, uint64_t *y_out, uint64_t *z_out,
                                   const uint64_t *in, size_t n) {
  nistp_copy(x_out, in, n);
  nistp_copy(y_out, in + n, n);
  nistp_copy(z_out, in + 2 * n, n);
}

void ec_nistp_coordinates_to_point(uint64_t *out, const uint64_t *x_in, const uint64_t *y_in,
                                   const uint64_t *z_in, size_t n) {
  nistp_copy(out, x_in, n);
  nistp_copy(out + n, y_in, n);
  nistp_copy(out + 2 * n, z_in, n);
}

// Turns a 6-bit window, five scalar bits above one overlap bit, into a sign and a digit in 0..16.
// The five bits count -16, 8, 4, 2 and 1, and the overlap bit adds 1. For in = 38 (100110), s is
// all ones, d = 64 - 38 - 1 = 25 and 12 + 1 = 13, so the result is -13 = -16 + 2 + 1. in must be
// below 64.
void ec_GFp_nistp_recode_scalar_bits(crypto_word_t *sign, crypto_word_t *digit,
                                     crypto_word_t in) {
  crypto_word_t s, d;
  s = ~((in >> 5) - 1); /* sets all bits to MSB(in), 'in' seen as 6-bit value */
  d = (1 << 6) - in - 1;
  d = (d & s) | (in & ~s);
  d = (d >> 1) + (d & 1);
  *sign = s & 1;
  *digit = d;
}

// Computes alpha = 3(x - z^2)(x + z^2), beta = x y^2, x3 = alpha^2 - 8 beta, z3 = (y + z)^2 - y^2
// - z^2 and y3 = alpha(4 beta - x3) - 8 y^4. The factored alpha relies on a = -3. For z = 0 the z3
// expression is zero, so infinity doubles to infinity.
void ec_nistp_point_double(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                           uint64_t *z_out, const uint64_t *x_in, const uint64_t *y_in,
                           const uint64_t *z_in) {
  uint64_t delta[NISTP_MAX_LIMBS], gamma[NISTP_MAX_LIMBS], beta[NISTP_MAX_LIMBS],
      ftmp[NISTP_MAX_LIMBS], ftmp2[NISTP_MAX_LIMBS], tmptmp[NISTP_MAX_LIMBS],
      alpha[NISTP_MAX_LIMBS], fourbeta[NISTP_MAX_LIMBS];
  ctx->felem_sqr(delta, z_in);
  ctx->felem_sqr(gamma, y_in);
  ctx->felem_mul(beta, x_in, gamma);
  ctx->felem_sub(ftmp, x_in, delta);
  ctx->felem_add(ftmp2, x_in, delta);
  ctx->felem_add(tmptmp, ftmp2, ftmp2);
  ctx->felem_add(ftmp2, ftmp2, tmptmp);
  ctx->felem_mul(alpha, ftmp, ftmp2);
  // y + z is needed before z_out (which may alias z_in or y_in) is written.
  ctx->felem_add(ftmp, y_in, z_in);
  ctx->felem_sqr(x_out, alpha);
  ctx->felem_add(fourbeta, beta, beta);
  ctx->felem_add(fourbeta, fourbeta, fourbeta);
  ctx->felem_add(tmptmp, fourbeta, fourbeta);
  ctx->felem_sub(x_out, x_out, tmptmp);
  ctx->felem_sqr(z_out, ftmp);
  ctx->felem_sub(z_out, z_out, gamma);
  ctx->felem_sub(z_out, z_out, delta);
  ctx->felem_sub(y_out, fourbeta, x_out);
  ctx->felem_add(gamma, gamma, gamma);
  ctx->felem_sqr(gamma, gamma);
  ctx->felem_mul(y_out, alpha, y_out);
  ctx->felem_add(gamma, gamma, gamma);
  ctx->felem_sub(y_out, y_out, gamma);
}

void ec_nistp_point_add(const ec_nistp_meth *ctx, uint64_t *x3, uint64_t *y3, uint64_t *z3,
                        const uint64_t *x1, const uint64_t *y1, const uint64_t *z1,
                        const int mixed, const uint64_t *x2, const uint64_t *y2,
                        const uint64_t *z2) {
  const size_t n = ctx->felem_num_limbs;
  // Results go to locals because the selects at the end still read both inputs, and callers pass
  // the same buffers for point 1 and the output.
  uint64_t x_out[NISTP_MAX_LIMBS], y_out[NISTP_MAX_LIMBS], z_out[NISTP_MAX_LIMBS];
  uint64_t z1nz = ctx->felem_nz(z1);
  uint64_t z2nz = ctx->felem_nz(z2);
  // Masks from the non-zero words.
  z1nz = ~constant_time_is_zero_w(z1nz);
  z2nz = ~constant_time_is_zero_w(z2nz);
  uint64_t z1z1[NISTP_MAX_LIMBS];
  ctx->felem_sqr(z1z1, z1);
  uint64_t u1[NISTP_MAX_LIMBS], s1[NISTP_MAX_LIMBS], two_z1z2[NISTP_MAX_LIMBS];
  if (!mixed) {
    uint64_t z2z2[NISTP_MAX_LIMBS];
    ctx->felem_sqr(z2z2, z2);
    ctx->felem_mul(u1, x1, z2z2);
    ctx->felem_add(two_z1z2, z1, z2);
    ctx->felem_sqr(two_z1z2, two_z1z2);
    ctx->felem_sub(two_z1z2, two_z1z2, z1z1);
    ctx->felem_sub(two_z1z2, two_z1z2, z2z2);
    ctx->felem_mul(s1, z2, z2z2);
    ctx->felem_mul(s1, s1, y1);
  } else {
    // With Z2 = 1 the factors z2^2 and z2^3 drop out. z2 must still be passed as one, since the
    // infinity mask and the final select read it.
    nistp_copy(u1, x1, n);
    ctx->felem_add(two_z1z2, z1, z1);
    nistp_copy(s1, y1, n);
  }
  uint64_t u2[NISTP_MAX_LIMBS], h[NISTP_MAX_LIMBS];
  ctx->felem_mul(u2, x2, z1z1);
  ctx->felem_sub(h, u2, u1);
  uint64_t xneq = ~constant_time_is_zero_w(ctx->felem_nz(h));
  // For opposite points h is zero while r is not, so z3 becomes zero, which is infinity; that case
  // needs no branch.
  ctx->felem_mul(z_out, h, two_z1z2);
  uint64_t z1z1z1[NISTP_MAX_LIMBS], s2[NISTP_MAX_LIMBS], r[NISTP_MAX_LIMBS];
  ctx->felem_mul(z1z1z1, z1, z1z1);
  ctx->felem_mul(s2, y2, z1z1z1);
  ctx->felem_sub(r, s2, s1);
  ctx->felem_add(r, r, r);
  uint64_t yneq = ~constant_time_is_zero_w(ctx->felem_nz(r));
  // The one branch on point values: the same finite point twice.
  if (constant_time_declassify_int((~xneq & ~yneq & z1nz & z2nz) != 0)) {
    // With h and r both zero the formulas below would give (0, 0, 0), infinity instead of 2P. The
    // z masks keep out points at infinity, whose h and r can also vanish.
    ec_nistp_point_double(ctx, x3, y3, z3, x1, y1, z1);
    return;
  }
  uint64_t i[NISTP_MAX_LIMBS], j[NISTP_MAX_LIMBS], v[NISTP_MAX_LIMBS], s1j[NISTP_MAX_LIMBS];
  ctx->felem_add(i, h, h);
  ctx->felem_sqr(i, i);
  ctx->felem_mul(j, h, i);
  ctx->felem_mul(v, u1, i);
  ctx->felem_sqr(x_out, r);
  ctx->felem_sub(x_out, x_out, j);
  ctx->felem_sub(x_out, x_out, v);
  ctx->felem_sub(x_out, x_out, v);
  ctx->felem_sub(y_out, v, x_out);
  ctx->felem_mul(y_out, y_out, r);
  ctx->felem_mul(s1j, s1, j);
  ctx->felem_sub(y_out, y_out, s1j);
  ctx->felem_sub(y_out, y_out, s1j);
  // If point 1 is infinity the result becomes point 2; then, if point 2 is infinity, it becomes
  // point 1. With both at infinity the second select wins and z3 = z1 = 0.
  nistp_select_limbs(x_out, z1nz, x_out, x2, n);
  nistp_select_limbs(x3, z2nz, x_out, x1, n);
  nistp_select_limbs(y_out, z1nz, y_out, y2, n);
  nistp_select_limbs(y3, z2nz, y_out, y1, n);
  nistp_select_limbs(z_out, z1nz, z_out, z2, n);
  nistp_select_limbs(z3, z2nz, z_out, z1, n);
}

// Writes the scalar, with bit 0 forced to one, as odd digits between -(2^w - 1) and 2^w - 1,
// lowest first. No digit is zero, so callers can do the same work for each. With w = 5, 15 bits
// and scalar 38 the window starts at 39, the first digit is 39 - 32 = 7, and the digits are 7,
// -31, 1: 7 - 992 + 1024 = 39.
void scalar_rwnaf(int16_t *out, size_t window_size, const EC_SCALAR *scalar,
                  size_t scalar_bit_size) {
  QUZLC_CHECK(window_size < 14);
  const int16_t window_mask = static_cast<int16_t>((1 << (window_size + 1)) - 1);
  const int16_t window_size_pow = static_cast<int16_t>(1 << window_size);
  int16_t window = static_cast<int16_t>(scalar->words[0] & static_cast<uint64_t>(window_mask));
  window |= 1;
  const size_t num_windows = (scalar_bit_size + window_size - 1) / window_size;
  for (size_t i = 0; i < num_windows - 1; i++) {
    int16_t d = static_cast<int16_t>((window & window_mask) - window_size_pow);
    out[i] = d;
    // window - d is exactly 2^w, so the shift leaves 1, which keeps the next digit odd. Bit (i +
    // 1) * w is already counted in d, which is why the loop below starts at j = 1.
    window = static_cast<int16_t>((window - d) >> window_size);
    for (size_t j = 1; j <= window_size; j++) {
      size_t idx = (i + 1) * window_size + j;
      if (idx < scalar_bit_size) {
        window |= static_cast<int16_t>(nistp_scalar_bit(scalar, idx) << j);
      }
    }
  }
  // The last digit is stored without subtracting 2^w, so it is positive and odd;
  // ec_nistp_scalar_mul indexes with it without looking at a sign.
  out[num_windows - 1] = window;
}

void ec_nistp_scalar_mul(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                         uint64_t *z_out, const uint64_t *x_in, const uint64_t *y_in,
                         const uint64_t *z_in, const EC_SCALAR *scalar) {
  nistp_check_limbs(ctx);
  const size_t n = ctx->felem_num_limbs;
  uint64_t table[NISTP_TABLE_LIMBS];
  nistp_generate_table(ctx, table, x_in, y_in, z_in);
  int16_t rnaf[106] = {0};
  const size_t num_windows = (ctx->felem_num_bits + 4) / 5;
  scalar_rwnaf(rnaf, 5, scalar, ctx->felem_num_bits);
  uint64_t res[3 * NISTP_MAX_LIMBS], tmp[3 * NISTP_MAX_LIMBS];
  uint64_t *rx = res, *ry = res + n, *rz = res + 2 * n;
  nistp_select_point(res, static_cast<size_t>(rnaf[num_windows - 1] >> 1), table, 3 * n);
  // i is unsigned: after 0 it wraps to a huge value and fails i < num_windows, which ends the
  // loop.
  for (size_t i = num_windows - 2; i < num_windows; i--) {
    for (int k = 0; k < 5; k++) ctx->point_dbl(rx, ry, rz, rx, ry, rz);
    size_t idx;
    uint64_t neg;
    nistp_digit_index(rnaf[i], &idx, &neg);
    nistp_select_point(tmp, idx, table, 3 * n);
    uint64_t neg_y[NISTP_MAX_LIMBS];
    ctx->felem_neg(neg_y, tmp + n);
    nistp_select_limbs(tmp + n, neg, neg_y, tmp + n, n);
    ctx->point_add(rx, ry, rz, rx, ry, rz, 0, tmp, tmp + n, tmp + 2 * n);
  }
  // The digits stand for the scalar with bit 0 set: subtract P when it was clear.
  uint64_t *t0 = table;
  // Overwrites y of table entry 0, which is P, so this has to follow the last lookup. For scalar 6
  // the digits add up to 7 and the result is 7P - P = 6P; for scalar 0 it is P - P, infinity.
  ctx->felem_neg(t0 + n, t0 + n);
  ctx->point_add(tmp, tmp + n, tmp + 2 * n, rx, ry, rz, 0, t0, t0 + n, t0 + 2 * n);
  uint64_t keep = 0u - nistp_scalar_bit(scalar, 0);
  nistp_select_limbs(x_out, keep, rx, tmp, n);
  nistp_select_limbs(y_out, keep, ry, tmp + n, n);
  nistp_select_limbs(z_out, keep, rz, tmp + 2 * n, n);
  ZIDUVUD_cleanse(rnaf, sizeof(rnaf));
  ZIDUVUD_cleanse(table, sizeof(table));
  ZIDUVUD_cleanse(res, sizeof(res));
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
}

// Handles the digits in four passes by index modulo 4, with 15 doublings in all. Digit j weighs
// 2^(5j) = 2^(5g) * 2^(20(j / 4)) with g = j % 4: the doublings supply the first factor, and
// subtable j / 4 must hold the odd multiples of 2^(20(j / 4)) G. Digit 6 is added in pass 2 from
// subtable 1: 2^10 * 2^20 = 2^30.
void ec_nistp_scalar_mul_base(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                              uint64_t *z_out, const EC_SCALAR *scalar) {
  nistp_check_limbs(ctx);
  const size_t n = ctx->felem_num_limbs;
  int16_t rnaf[106] = {0};
  const size_t num_windows = (ctx->felem_num_bits + 4) / 5;
  scalar_rwnaf(rnaf, 5, scalar, ctx->felem_num_bits);
  // The accumulator starts as all zeros, infinity, so the first addition yields the table point
  // through the selects in the addition.
  uint64_t res[3 * NISTP_MAX_LIMBS] = {0}, tmp[2 * NISTP_MAX_LIMBS];
  uint64_t *rx = res, *ry = res + n, *rz = res + 2 * n;
  const size_t subtable_limbs = NISTP_TABLE_POINTS * 2 * n;
  for (int g = 3; g >= 0; g--) {
    if (g != 3) {
      for (int k = 0; k < 5; k++) ctx->point_dbl(rx, ry, rz, rx, ry, rz);
    }
    size_t top = num_windows - 1;
    while (top % 4 != static_cast<size_t>(g)) top--;
    for (size_t j = top; j < num_windows && j >= static_cast<size_t>(g); j -= 4) {
      const uint64_t *subtable = ctx->scalar_mul_base_table + (j / 4) * subtable_limbs;
      size_t idx;
      uint64_t neg;
      nistp_digit_index(rnaf[j], &idx, &neg);
      nistp_select_point(tmp, idx, subtable, 2 * n);
      uint64_t neg_y[NISTP_MAX_LIMBS];
      ctx->felem_neg(neg_y, tmp + n);
      nistp_select_limbs(tmp + n, neg, neg_y, tmp + n, n);
      ctx->point_add(rx, ry, rz, rx, ry, rz, 1, tmp, tmp + n, ctx->felem_one);
      if (j < 4) break;
    }
  }
  // res - G when bit 0 of the scalar was clear.
  uint64_t neg_gy[NISTP_MAX_LIMBS], corr[3 * NISTP_MAX_LIMBS];
  const uint64_t *g0 = ctx->scalar_mul_base_table;
  ctx->felem_neg(neg_gy, g0 + n);
  ctx->point_add(corr, corr + n, corr + 2 * n, rx, ry, rz, 1, g0, neg_gy, ctx->felem_one);
  uint64_t keep = 0u - nistp_scalar_bit(scalar, 0);
  nistp_select_limbs(x_out, keep, rx, corr, n);
  nistp_select_limbs(y_out, keep, ry, corr + n, n);
  nistp_select_limbs(z_out, keep, rz, corr + 2 * n, n);
  ZIDUVUD_cleanse(rnaf, sizeof(rnaf));
  ZIDUVUD_cleanse(res, sizeof(res));
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
  ZIDUVUD_cleanse(corr, sizeof(corr));
}

void ec_nistp_scalar_mul_public(const ec_nistp_meth *ctx, uint64_t *x_out, uint64_t *y_out,
                                uint64_t *z_out, const EC_SCALAR *g_scalar,
                                const uint64_t *x_p, const uint64_t *y_p, const uint64_t *z_p,
                                const EC_SCALAR *p_scalar) {
  nistp_check_limbs(ctx);
  const size_t n = ctx->felem_num_limbs;
  uint64_t p_table[NISTP_TABLE_LIMBS];
  nistp_generate_table(ctx, p_table, x_p, y_p, z_p);
  const uint64_t *g_table = ctx->scalar_mul_base_table;
  int8_t p_wnaf[522] = {0}, g_wnaf[522] = {0};
  const size_t bits = ctx->felem_num_bits;
  // Window 5 must give odd digits of at most 31 in size to match 16 table entries; lookups use
  // index (|d| - 1) / 2, so d = -5 takes entry 2, 5P, with y negated.
  ec_compute_wNAF(nullptr, p_wnaf, p_scalar, bits, 5);
  ec_compute_wNAF(nullptr, g_wnaf, g_scalar, bits, 5);
  bool res_is_inf = true;
  uint64_t tmp[NISTP_MAX_LIMBS];
  for (size_t i = bits; i <= bits; i--) {
    if (!res_is_inf) ctx->point_dbl(x_out, y_out, z_out, x_out, y_out, z_out);
    int d = p_wnaf[i];
    if (d != 0) {
      const uint64_t *e = p_table + static_cast<size_t>((d < 0 ? -d : d) - 1) / 2 * 3 * n;
      const uint64_t *ey = e + n;
      if (d < 0) {
        ctx->felem_neg(tmp, e + n);
        ey = tmp;
      }
      if (res_is_inf) {
        nistp_copy(x_out, e, n);
        nistp_copy(y_out, ey, n);
        nistp_copy(z_out, e + 2 * n, n);
        res_is_inf = false;
      } else {
        ctx->point_add(x_out, y_out, z_out, x_out, y_out, z_out, 0, e, ey, e + 2 * n);
      }
    }
    d = g_wnaf[i];
    if (d != 0) {
      // Generator entries are affine, two coordinates each, and only the first subtable, the odd
      // multiples of G itself, is used here.
      const uint64_t *e = g_table + static_cast<size_t>((d < 0 ? -d : d) - 1) / 2 * 2 * n;
      const uint64_t *ey = e + n;
      if (d < 0) {
        ctx->felem_neg(tmp, e + n);
        ey = tmp;
      }
      if (res_is_inf) {
        nistp_copy(x_out, e, n);
        nistp_copy(y_out, ey, n);
        nistp_copy(z_out, ctx->felem_one, n);
        res_is_inf = false;
      } else {
        ctx->point_add(x_out, y_out, z_out, x_out, y_out, z_out, 1, e, ey, ctx->felem_one);
      }
    }
  }
}

}  // extern "C"
