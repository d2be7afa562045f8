// P-224 on four unsaturated 56-bit limbs: products as seven 128-bit
// coefficients folded once per product (2^224 = 2^96 - 1 mod p), the final
// contraction to the unique residue, inversion by a fixed chain, Jacobian
// formulas for a = -3, and the method's constant-time multiplications
// (signed 5-bit windows for a point, a two-table comb for the generator).
// Field elements of the method are plain residues below p.
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

namespace {

typedef uint64_t p224_limb;
typedef unsigned __int128 p224_widelimb;
// Limb i weighs 2^(56i). Limbs may outgrow 56 bits between reductions; p224_fe_fold leaves the
// first three below 2^56 and the fourth at most slightly above, which is what "reduced" means
// below.
typedef p224_limb p224_fe[4];
typedef p224_widelimb p224_fe_wide[7];

#include "ec/p224_table.inc"

const p224_limb kP224Mask56 = 0x00ffffffffffffff;

void p224_fe_load(p224_fe out, const EC_FELEM *in) {
  const uint64_t *w = in->words;
  out[0] = w[0] & kP224Mask56;
  out[1] = ((w[0] >> 56) | (w[1] << 8)) & kP224Mask56;
  out[2] = ((w[1] >> 48) | (w[2] << 16)) & kP224Mask56;
  out[3] = ((w[2] >> 40) | (w[3] << 24)) & kP224Mask56;
}

// The unique residue of a reduced element.
void p224_fe_contract(p224_fe out, const p224_fe in) {
  const int64_t two56 = static_cast<int64_t>(1) << 56;
  int64_t tmp[4], a;
  for (int i = 0; i < 4; i++) tmp[i] = static_cast<int64_t>(in[i]);
  // Subtract p once when the value is at least 2^224.
  a = static_cast<int64_t>(in[3] >> 56);
  // Since 2^224 = 2^96 - 1 mod p, the overflow a is removed from limb 3 and put back as a * 2^96,
  // which is a << 40 in limb 1, less a in limb 0.
  tmp[0] -= a;
  tmp[1] += a << 40;
  tmp[3] &= 0x00ffffffffffffff;
  // a = 0 exactly when p <= value < 2^224.
  a = static_cast<int64_t>((in[3] & in[2] & (in[1] | 0x000000ffffffffff)) + 1) |
      ((static_cast<int64_t>(in[0] + (in[1] & 0x000000ffffffffff)) - 1) >> 63);
  // p is 2^224 - 2^96 + 1, so a value below 2^224 reaches p just when its top 128 bits are all
  // ones and its low 96 bits are not all zero. The first term above is then 2^56, whose low 56
  // bits vanish, and the second is 0; otherwise a stays non-zero.
  a &= 0x00ffffffffffffff;
  a = (a - 1) >> 63;
  // Subtracting p in that case means clearing the top 128 bits and taking 1 from the low 96, so p
  // itself turns into zero.
  tmp[3] &= a ^ -1;
  tmp[2] &= a ^ -1;
  tmp[1] &= (a ^ -1) | 0x000000ffffffffff;
  tmp[0] -= 1 & a;
  // A negative limb 0 borrows from limb 1, which is then non-zero.
  a = tmp[0] >> 63;
  tmp[0] += two56 & a;
  tmp[1] -= 1 & a;
  tmp[2] += tmp[1] >> 56;
  tmp[1] &= 0x00ffffffffffffff;
  tmp[3] += tmp[2] >> 56;
  tmp[2] &= 0x00ffffffffffffff;
  for (int i = 0; i < 4; i++) out[i] = static_cast<p224_limb>(tmp[i]);
}

void p224_fe_store(EC_FELEM *out, const p224_fe in) {
  p224_fe t;
  p224_fe_contract(t, in);
  out->words[0] = t[0] | (t[1] << 56);
  out->words[1] = (t[1] >> 8) | (t[2] << 48);
  out->words[2] = (t[2] >> 16) | (t[3] << 40);
  out->words[3] = t[3] >> 24;
}

// Coefficient k collects the products a[i] b[j] with i + j = k and weighs 2^(56k). At most four
// products meet in one, so limbs below 2^60 keep each below 2^122 and no carries are needed.
void p224_fe_mul_wide(p224_fe_wide out, const p224_fe a, const p224_fe b) {
  out[0] = static_cast<p224_widelimb>(a[0]) * b[0];
  out[1] = static_cast<p224_widelimb>(a[0]) * b[1] + static_cast<p224_widelimb>(a[1]) * b[0];
  out[2] = static_cast<p224_widelimb>(a[0]) * b[2] + static_cast<p224_widelimb>(a[1]) * b[1] +
           static_cast<p224_widelimb>(a[2]) * b[0];
  out[3] = static_cast<p224_widelimb>(a[0]) * b[3] + static_cast<p224_widelimb>(a[1]) * b[2] +
           static_cast<p224_widelimb>(a[2]) * b[1] + static_cast<p224_widelimb>(a[3]) * b[0];
  out[4] = static_cast<p224_widelimb>(a[1]) * b[3] + static_cast<p224_widelimb>(a[2]) * b[2] +
           static_cast<p224_widelimb>(a[3]) * b[1];
  out[5] = static_cast<p224_widelimb>(a[2]) * b[3] + static_cast<p224_widelimb>(a[3]) * b[2];
  out[6] = static_cast<p224_widelimb>(a[3]) * b[3];
}

void p224_fe_sqr_wide(p224_fe_wide out, const p224_fe a) {
  p224_limb t0 = a[0] * 2, t1 = a[1] * 2, t2 = a[2] * 2;
  out[0] = static_cast<p224_widelimb>(a[0]) * a[0];
  out[1] = static_cast<p224_widelimb>(a[0]) * t1;
  out[2] = static_cast<p224_widelimb>(a[0]) * t2 + static_cast<p224_widelimb>(a[1]) * a[1];
  out[3] = static_cast<p224_widelimb>(a[3]) * t0 + static_cast<p224_widelimb>(a[1]) * t2;
  out[4] = static_cast<p224_widelimb>(a[3]) * t1 + static_cast<p224_widelimb>(a[2]) * a[2];
  out[5] = static_cast<p224_widelimb>(a[3]) * t2;
  out[6] = static_cast<p224_widelimb>(a[3]) * a[3];
}

// Brings seven coefficients, each below 2^126, back to four limbs. Those at 2^224 and above move
// down by 2^224 = 2^96 - 1. A factor 2^96 is one limb and 40 bits, hence the low 16 bits << 40 in
// one limb and the rest >> 16 in the next; the -1 is a plain subtraction.
void p224_fe_fold(p224_fe out, const p224_fe_wide in) {
  const p224_widelimb one = 1;
  const p224_widelimb two127p15 = (one << 127) + (one << 15);
  const p224_widelimb two127m71 = (one << 127) - (one << 71);
  const p224_widelimb two127m71m55 = (one << 127) - (one << 71) - (one << 55);
  p224_widelimb o[5];
  // The three constants keep the subtractions below from going negative and add up to a multiple
  // of p: 2^127 + 2^15 + 2^56 (2^127 - 2^71 - 2^55) + 2^112 (2^127 - 2^71) = 2^239 - 2^111 + 2^15
  // = 2^15 p.
  o[0] = in[0] + two127p15;
  o[1] = in[1] + two127m71m55;
  o[2] = in[2] + two127m71;
  o[3] = in[3];
  o[4] = in[4];
  // in[6] weighs 2^336 = 2^112 * 2^224, so it becomes 2^208 - 2^112: spread over o[3] and o[4],
  // and taken from o[2]. This must come before o[4] is folded itself.
  o[4] += in[6] >> 16;
  o[3] += (in[6] & 0xffff) << 40;
  o[2] -= in[6];
  o[3] += in[5] >> 16;
  o[2] += (in[5] & 0xffff) << 40;
  o[1] -= in[5];
  o[2] += o[4] >> 16;
  o[1] += (o[4] & 0xffff) << 40;
  o[0] -= o[4];
  o[3] += o[2] >> 56;
  o[2] &= kP224Mask56;
  o[4] = o[3] >> 56;
  o[3] &= kP224Mask56;
  o[2] += o[4] >> 16;
  o[1] += (o[4] & 0xffff) << 40;
  o[0] -= o[4];
  o[1] += o[0] >> 56;
  out[0] = static_cast<p224_limb>(o[0] & kP224Mask56);
  o[2] += o[1] >> 56;
  out[1] = static_cast<p224_limb>(o[1] & kP224Mask56);
  o[3] += o[2] >> 56;
  out[2] = static_cast<p224_limb>(o[2] & kP224Mask56);
  // Limb 3 is not masked: the last carry may leave it a little above 2^56, which p224_fe_contract
  // allows for.
  out[3] = static_cast<p224_limb>(o[3]);
}

void p224_fe_add(p224_fe out, const p224_fe a, const p224_fe b) {
  for (int i = 0; i < 4; i++) out[i] = a[i] + b[i];
}

// a + 4p - b; b must be reduced.
void p224_fe_sub_4p(p224_fe out, const p224_fe a, const p224_fe b) {
  const p224_limb one = 1;
  // 4p = 2^226 - 2^98 + 4, spread so that each entry exceeds 2^57, more than a reduced limb can
  // hold, so no limb wraps below zero.
  const p224_limb k[4] = {(one << 58) + (one << 2), (one << 58) - (one << 42) - (one << 2),
                          (one << 58) - (one << 2), (one << 58) - (one << 2)};
  for (int i = 0; i < 4; i++) out[i] = a[i] + k[i] - b[i];
}

void p224_fe_scale(p224_fe out, const p224_fe a, p224_limb c) {
  for (int i = 0; i < 4; i++) out[i] = a[i] * c;
}

void p224_wide_scale(p224_fe_wide out, p224_limb c) {
  for (int i = 0; i < 7; i++) out[i] *= c;
}

// w + 256p - b on the low four coefficients.
void p224_wide_sub_fe(p224_fe_wide out, const p224_fe b) {
  const p224_widelimb one = 1;
  // These add up to 2^232 - 2^104 + 2^8 = 256p. Each entry is above 2^63, which leaves room for b
  // with limbs scaled by 8.
  const p224_widelimb m[4] = {(one << 64) + (one << 8), (one << 64) - (one << 48) - (one << 8),
                              (one << 64) - (one << 8), (one << 64) - (one << 8)};
  for (int i = 0; i < 4; i++) out[i] += m[i] - b[i];
}

// w + 2^232 p - v.
void p224_wide_sub_wide(p224_fe_wide out, const p224_fe_wide v) {
  const p224_widelimb one = 1;
  const p224_widelimb two120 = one << 120;
  const p224_widelimb two120m64 = (one << 120) - (one << 64);
  const p224_widelimb two120m104m64 = (one << 120) - (one << 104) - (one << 64);
  // Each entry is above 2^119, so the coefficients of v must stay below that; 8 times the square
  // of a reduced element, about 2^117 at most, does.
  const p224_widelimb m[7] = {two120, two120m64, two120m64, two120,
                              two120m104m64, two120m64, two120m64};
  for (int i = 0; i < 7; i++) out[i] += m[i] - v[i];
}

void p224_fe_negate(p224_fe out, const p224_fe in) {
  p224_fe_wide t = {0, 0, 0, 0, 0, 0, 0};
  p224_wide_sub_fe(t, in);
  p224_fe_fold(out, t);
}

// 1 exactly when a reduced element is 0, p or 2p.
p224_limb p224_fe_zero_test(const p224_fe in) {
  p224_limb zero = in[0] | in[1] | in[2] | in[3];
  zero = ((static_cast<int64_t>(zero) - 1) >> 63) & 1;
  // The same residue can have more than one reduced form, so p, with limbs 1, 2^56 - 2^40, 2^56 -
  // 1 and 2^56 - 1, has to count as zero too.
  p224_limb is_p = (in[0] ^ 1) | (in[1] ^ 0x00ffff0000000000) | (in[2] ^ 0x00ffffffffffffff) |
                   (in[3] ^ 0x00ffffffffffffff);
  is_p = ((static_cast<int64_t>(is_p) - 1) >> 63) & 1;
  p224_limb is_2p = (in[0] ^ 2) | (in[1] ^ 0x00fffe0000000000) | (in[2] ^ 0x00ffffffffffffff) |
                    (in[3] ^ 0x01ffffffffffffff);
  is_2p = ((static_cast<int64_t>(is_2p) - 1) >> 63) & 1;
  return zero | is_p | is_2p;
}

void p224_fe_cmov(p224_fe out, const p224_fe in, p224_limb bit) {
  const p224_limb mask = 0u - bit;
  for (int i = 0; i < 4; i++) out[i] ^= mask & (in[i] ^ out[i]);
}

void p224_fe_mul(p224_fe out, const p224_fe a, const p224_fe b) {
  p224_fe_wide t;
  p224_fe_mul_wide(t, a, b);
  p224_fe_fold(out, t);
}

void p224_fe_sqr(p224_fe out, const p224_fe a) {
  p224_fe_wide t;
  p224_fe_sqr_wide(t, a);
  p224_fe_fold(out, t);
}

// Squares n times, raising a to the power 2^n; n must be at least 1, as the first squaring is
// unconditional.
void p224_fe_sqr_n(p224_fe out, const p224_fe a, int n) {
  p224_fe_sqr(out, a);
  for (int i = 1; i < n; i++) p224_fe_sqr(out, out);
}

// a^(p - 2): 223 squarings and 11 products.
void p224_fe_invert(p224_fe out, const p224_fe a) {
  p224_fe f, t1, t6, t12, t24, t48, t96;
  p224_fe_sqr(f, a);
  p224_fe_mul(f, f, a);  // 2^2 - 1
  p224_fe_sqr(f, f);
  p224_fe_mul(t1, f, a);  // 2^3 - 1
  // The chain rests on (2^k - 1) 2^n + (2^n - 1) = 2^(k+n) - 1: n squarings and one product join
  // two runs of ones. Here 7 * 8 + 7 = 63 = 2^6 - 1. Zero in gives zero out.
  p224_fe_sqr_n(f, t1, 3);
  p224_fe_mul(t6, f, t1);  // 2^6 - 1
  p224_fe_sqr_n(f, t6, 6);
  p224_fe_mul(t12, f, t6);  // 2^12 - 1
  p224_fe_sqr_n(f, t12, 12);
  p224_fe_mul(t24, f, t12);  // 2^24 - 1
  p224_fe_sqr_n(f, t24, 24);
  p224_fe_mul(t48, f, t24);  // 2^48 - 1
  p224_fe_sqr_n(f, t48, 48);
  p224_fe_mul(t96, f, t48);  // 2^96 - 1
  p224_fe_sqr_n(f, t96, 24);
  p224_fe_mul(f, f, t24);  // 2^120 - 1
  p224_fe_sqr_n(f, f, 6);
  p224_fe_mul(f, f, t6);  // 2^126 - 1
  p224_fe_sqr(f, f);
  p224_fe_mul(f, f, a);  // 2^127 - 1
  // The exponent p - 2 is 127 ones, a zero and 96 ones in binary: 97 squarings make room for the
  // zero and the last run, which t96 fills.
  p224_fe_sqr_n(f, f, 97);
  p224_fe_mul(out, f, t96);  // 2^224 - 2^96 - 1
  ZIDUVUD_cleanse(f, sizeof(f));
  ZIDUVUD_cleanse(t1, sizeof(t1));
  ZIDUVUD_cleanse(t6, sizeof(t6));
  ZIDUVUD_cleanse(t12, sizeof(t12));
  ZIDUVUD_cleanse(t24, sizeof(t24));
  ZIDUVUD_cleanse(t48, sizeof(t48));
  ZIDUVUD_cleanse(t96, sizeof(t96));
}

void p224_point_double(p224_fe x_out, p224_fe y_out, p224_fe z_out, const p224_fe x_in,
                       const p224_fe y_in, const p224_fe z_in) {
  p224_fe_wide tmp, tmp2;
  p224_fe delta, gamma, beta, alpha, ftmp, ftmp2;
  p224_fe_sqr(delta, z_in);
  p224_fe_sqr(gamma, y_in);
  p224_fe_mul(beta, x_in, gamma);
  p224_fe_sub_4p(ftmp, x_in, delta);
  p224_fe_add(ftmp2, x_in, delta);
  p224_fe_scale(ftmp2, ftmp2, 3);
  p224_fe_mul(alpha, ftmp, ftmp2);
  // y + z before any output (which may alias an input) is written.
  p224_fe y_plus_z;
  p224_fe_add(y_plus_z, y_in, z_in);
  p224_fe_sqr_wide(tmp, alpha);
  p224_fe_scale(ftmp, beta, 8);
  p224_wide_sub_fe(tmp, ftmp);
  p224_fe_fold(x_out, tmp);
  p224_fe_add(delta, gamma, delta);
  p224_fe_sqr_wide(tmp, y_plus_z);
  p224_wide_sub_fe(tmp, delta);
  p224_fe_fold(z_out, tmp);
  p224_fe_scale(beta, beta, 4);
  p224_fe_sub_4p(ftmp, beta, x_out);
  p224_fe_mul_wide(tmp, alpha, ftmp);
  p224_fe_sqr_wide(tmp2, gamma);
  p224_wide_scale(tmp2, 8);
  p224_wide_sub_wide(tmp, tmp2);
  p224_fe_fold(y_out, tmp);
}

// second_affine: point 2 has Z = 1 or is the all-zero point.
void p224_point_add(p224_fe x3, p224_fe y3, p224_fe z3, const p224_fe x1, const p224_fe y1,
                    const p224_fe z1, const int second_affine, const p224_fe x2,
                    const p224_fe y2, const p224_fe z2) {
  p224_fe ftmp, ftmp2, ftmp3, ftmp4, ftmp5, x_out, y_out, z_out;
  p224_fe_wide tmp, tmp2;
  if (!second_affine) {
    p224_fe_sqr(ftmp2, z2);         // z2^2
    p224_fe_mul(ftmp4, ftmp2, z2);  // z2^3
    p224_fe_mul(ftmp4, ftmp4, y1);  // s1 = y1 z2^3
    p224_fe_mul(ftmp2, ftmp2, x1);  // u1 = x1 z2^2
  } else {
    // For Z2 = 1 the scaling by z2^2 and z2^3 is the identity. For the all-zero point these values
    // are meaningless, but the moves at the end then replace the result by point 1.
    memcpy(ftmp4, y1, sizeof(p224_fe));
    memcpy(ftmp2, x1, sizeof(p224_fe));
  }
  p224_fe_sqr(ftmp, z1);          // z1^2
  p224_fe_mul(ftmp3, ftmp, z1);   // z1^3
  p224_fe_mul_wide(tmp, ftmp3, y2);
  p224_wide_sub_fe(tmp, ftmp4);
  p224_fe_fold(ftmp3, tmp);       // r = y2 z1^3 - s1
  p224_fe_mul_wide(tmp, ftmp, x2);
  p224_wide_sub_fe(tmp, ftmp2);
  p224_fe_fold(ftmp, tmp);        // h = x2 z1^2 - u1
  // h and r come straight from a fold; z1 and z2 must be reduced as well, or the test can miss a
  // zero.
  const p224_limb x_equal = p224_fe_zero_test(ftmp);
  const p224_limb y_equal = p224_fe_zero_test(ftmp3);
  const p224_limb z1_is_zero = p224_fe_zero_test(z1);
  const p224_limb z2_is_zero = p224_fe_zero_test(z2);
  // The one branch on point values: the same affine point twice.
  if (constant_time_declassify_int((x_equal & y_equal & (1 ^ z1_is_zero) & (1 ^ z2_is_zero)) !=
                                   0)) {
    // h = r = 0 would turn the formulas below into (0, 0, 0), infinity, instead of the double.
    // Opposite points have h = 0 alone, and z3 = h z1 z2 = 0 is the right answer for them.
    p224_point_double(x3, y3, z3, x1, y1, z1);
    return;
  }
  if (!second_affine) {
    p224_fe_mul(ftmp5, z1, z2);
  } else {
    memcpy(ftmp5, z1, sizeof(p224_fe));
  }
  p224_fe_mul(z_out, ftmp, ftmp5);  // z3 = h z1 z2
  memcpy(ftmp5, ftmp, sizeof(p224_fe));
  p224_fe_sqr(ftmp, ftmp);            // h^2
  p224_fe_mul(ftmp5, ftmp, ftmp5);    // h^3
  p224_fe_mul(ftmp2, ftmp2, ftmp);    // v = u1 h^2
  p224_fe_mul_wide(tmp, ftmp4, ftmp5);  // s1 h^3
  p224_fe_sqr_wide(tmp2, ftmp3);        // r^2
  p224_wide_sub_fe(tmp2, ftmp5);
  p224_fe_scale(ftmp5, ftmp2, 2);
  p224_wide_sub_fe(tmp2, ftmp5);
  p224_fe_fold(x_out, tmp2);  // r^2 - h^3 - 2v
  p224_fe_sub_4p(ftmp2, ftmp2, x_out);
  p224_fe_mul_wide(tmp2, ftmp3, ftmp2);
  p224_wide_sub_wide(tmp2, tmp);
  p224_fe_fold(y_out, tmp2);  // r (v - x3) - s1 h^3
  // Point 2 replaces the result if z1 is zero, then point 1 if z2 is zero; with both zero, point 1
  // stays and z3 is zero.
  p224_fe_cmov(x_out, x2, z1_is_zero);
  p224_fe_cmov(x_out, x1, z2_is_zero);
  p224_fe_cmov(y_out, y2, z1_is_zero);
  p224_fe_cmov(y_out, y1, z2_is_zero);
  p224_fe_cmov(z_out, z2, z1_is_zero);
  p224_fe_cmov(z_out, z1, z2_is_zero);
  memcpy(x3, x_out, sizeof(p224_fe));
  memcpy(y3, y_out, sizeof(p224_fe));
  memcpy(z3, z_out, sizeof(p224_fe));
}

// out = table[index] for index < size, else the all-zero point; every entry
// is read.
void p224_select_point(const uint64_t index, size_t size, const p224_fe pre_comp[][3],
                       p224_fe out[3]) {
  p224_limb *outlimbs = &out[0][0];
  memset(outlimbs, 0, 3 * sizeof(p224_fe));
  for (size_t i = 0; i < size; i++) {
    const p224_limb *inlimbs = &pre_comp[i][0][0];
    const p224_limb mask = constant_time_eq_w(i, index);
    for (size_t j = 0; j < 4 * 3; j++) outlimbs[j] |= inlimbs[j] & mask;
  }
}

crypto_word_t p224_scalar_bit(const EC_SCALAR *in, size_t i) {
  // Windows reach past the top, bit 224 at i = 220, and read zero there; the test depends on the
  // position, not on the scalar's value.
  if (i >= 224) return 0;
  return (in->words[i >> 6] >> (i & 63)) & 1;
}

// Fills out[j] = jP for j = 0..16, with out[0] the all-zero infinity so that digit 0 needs no
// special case. Even entries double out[j / 2] and odd ones add P to out[j - 1]: 13P is 12P + P,
// and 12P is twice 6P.
void p224_make_precomp(p224_fe out[17][3], const EC_JACOBIAN *p) {
  memset(out[0], 0, sizeof(p224_fe) * 3);
  p224_fe_load(out[1][0], &p->X);
  p224_fe_load(out[1][1], &p->Y);
  p224_fe_load(out[1][2], &p->Z);
  for (size_t j = 2; j <= 16; j++) {
    if (j & 1) {
      p224_point_add(out[j][0], out[j][1], out[j][2], out[1][0], out[1][1], out[1][2], 0,
                     out[j - 1][0], out[j - 1][1], out[j - 1][2]);
    } else {
      p224_point_double(out[j][0], out[j][1], out[j][2], out[j / 2][0], out[j / 2][1],
                        out[j / 2][2]);
    }
  }
}

// Six bits, i + 4 down to i - 1; the lowest belongs to the window below and makes up for that
// window's negative top bit. Scalar 29 gives 58 at i = 0, recoded to -3, and 1 at i = 5, recoded
// to 1: 32 - 3 = 29.
crypto_word_t p224_window(const EC_SCALAR *scalar, size_t i) {
  crypto_word_t bits = p224_scalar_bit(scalar, i + 4) << 5;
  bits |= p224_scalar_bit(scalar, i + 3) << 4;
  bits |= p224_scalar_bit(scalar, i + 2) << 3;
  bits |= p224_scalar_bit(scalar, i + 1) << 2;
  bits |= p224_scalar_bit(scalar, i) << 1;
  bits |= i == 0 ? 0 : p224_scalar_bit(scalar, i - 1);
  return bits;
}

void p224_store_point(EC_JACOBIAN *r, const p224_fe nq[3]) {
  p224_fe_store(&r->X, nq[0]);
  p224_fe_store(&r->Y, nq[1]);
  p224_fe_store(&r->Z, nq[2]);
}

}  // namespace

extern "C" {

void ec_GFp_nistp224_felem_mul(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a,
                               const EC_FELEM *b) {
  p224_fe fa, fb, fr;
  p224_fe_load(fa, a);
  p224_fe_load(fb, b);
  p224_fe_mul(fr, fa, fb);
  p224_fe_store(r, fr);
}

void ec_GFp_nistp224_felem_sqr(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a) {
  p224_fe fa, fr;
  p224_fe_load(fa, a);
  p224_fe_sqr(fr, fa);
  p224_fe_store(r, fr);
}

int ec_GFp_nistp224_point_get_affine_coordinates(const EC_GROUP *group,
                                                 const EC_JACOBIAN *point, EC_FELEM *x,
                                                 EC_FELEM *y) {
  if (constant_time_declassify_int(ec_GFp_simple_is_at_infinity(group, point))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  p224_fe z1, z2;
  p224_fe_load(z1, &point->Z);
  p224_fe_invert(z2, z1);
  p224_fe_sqr(z1, z2);
  if (x != nullptr) {
    p224_fe x_in, x_out;
    p224_fe_load(x_in, &point->X);
    p224_fe_mul(x_out, x_in, z1);
    p224_fe_store(x, x_out);
  }
  if (y != nullptr) {
    p224_fe y_in, y_out;
    p224_fe_load(y_in, &point->Y);
    // z1 turns from Z^-2 into Z^-3 here, so x has to be finished before it.
    p224_fe_mul(z1, z1, z2);
    p224_fe_mul(y_out, y_in, z1);
    p224_fe_store(y, y_out);
  }
  ZIDUVUD_cleanse(z1, sizeof(z1));
  ZIDUVUD_cleanse(z2, sizeof(z2));
  return 1;
}

void ec_GFp_nistp224_add(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a,
                         const EC_JACOBIAN *b) {
  p224_fe x1, y1, z1, x2, y2, z2;
  p224_fe_load(x1, &a->X);
  p224_fe_load(y1, &a->Y);
  p224_fe_load(z1, &a->Z);
  p224_fe_load(x2, &b->X);
  p224_fe_load(y2, &b->Y);
  p224_fe_load(z2, &b->Z);
  p224_point_add(x1, y1, z1, x1, y1, z1, 0, x2, y2, z2);
  p224_fe_store(&r->X, x1);
  p224_fe_store(&r->Y, y1);
  p224_fe_store(&r->Z, z1);
}

void ec_GFp_nistp224_dbl(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *a) {
  p224_fe x, y, z;
  p224_fe_load(x, &a->X);
  p224_fe_load(y, &a->Y);
  p224_fe_load(z, &a->Z);
  p224_point_double(x, y, z, x, y, z);
  p224_fe_store(&r->X, x);
  p224_fe_store(&r->Y, y);
  p224_fe_store(&r->Z, z);
}

void ec_GFp_nistp224_point_mul(const EC_GROUP *, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                               const EC_SCALAR *scalar) {
  p224_fe p_pre_comp[17][3];
  p224_make_precomp(p_pre_comp, p);
  p224_fe nq[3], tmp[4];
  memset(nq, 0, sizeof(nq));
  int skip = 1;  // a property of the loop, not of the values
  // Runs from 220 down to 0 and ends when i wraps. The 45 windows sit at the multiples of 5, and
  // the top one includes bit 224, a zero, so its digit is not negative.
  for (size_t i = 220; i < 221; i--) {
    if (!skip) p224_point_double(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2]);
    if (i % 5 == 0) {
      crypto_word_t sign, digit;
      ec_GFp_nistp_recode_scalar_bits(&sign, &digit, p224_window(scalar, i));
      p224_select_point(digit, 17, p_pre_comp, tmp);
      // The negation is done for both signs, into the spare fourth slot of tmp, and moved in by
      // the sign bit, so the sign shows in no branch. For digit 0, Z = 0 and y does not matter.
      p224_fe_negate(tmp[3], tmp[1]);
      p224_fe_cmov(tmp[1], tmp[3], sign);
      if (!skip) {
        p224_point_add(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2], 0, tmp[0], tmp[1], tmp[2]);
      } else {
        memcpy(nq, tmp, 3 * sizeof(p224_fe));
        skip = 0;
      }
    }
  }
  p224_store_point(r, nq);
  ZIDUVUD_cleanse(p_pre_comp, sizeof(p_pre_comp));
  ZIDUVUD_cleanse(nq, sizeof(nq));
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
}

// A comb of 28 steps: each takes eight scalar bits 28 apart, four through each table, with one
// doubling between steps. Entry k of table0 must be the sum of 2^(56j) G over the set bits j of k,
// and table1 the same times 2^28. Scalar bit 100 is read at i = 16 as bit 1 of the table1 index:
// 16 doublings follow, and 2^16 * 2^84 = 2^100.
void ec_GFp_nistp224_point_mul_base(const EC_GROUP *, EC_JACOBIAN *r, const EC_SCALAR *scalar) {
  p224_fe nq[3], tmp[3];
  memset(nq, 0, sizeof(nq));
  const p224_fe(*table0)[3] = reinterpret_cast<const p224_fe(*)[3]>(g_p224_pre_comp[0]);
  const p224_fe(*table1)[3] = reinterpret_cast<const p224_fe(*)[3]>(g_p224_pre_comp[1]);
  int skip = 1;
  for (size_t i = 27; i < 28; i--) {
    if (!skip) p224_point_double(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2]);
    crypto_word_t bits = p224_scalar_bit(scalar, i + 196) << 3;
    bits |= p224_scalar_bit(scalar, i + 140) << 2;
    bits |= p224_scalar_bit(scalar, i + 84) << 1;
    bits |= p224_scalar_bit(scalar, i + 28);
    p224_select_point(bits, 16, table1, tmp);
    if (!skip) {
      // A zero index yields the all-zero point, for which the addition keeps nq; other entries
      // need Z = 1 for the mixed form.
      p224_point_add(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2], 1, tmp[0], tmp[1], tmp[2]);
    } else {
      memcpy(nq, tmp, 3 * sizeof(p224_fe));
      skip = 0;
    }
    bits = p224_scalar_bit(scalar, i + 168) << 3;
    bits |= p224_scalar_bit(scalar, i + 112) << 2;
    bits |= p224_scalar_bit(scalar, i + 56) << 1;
    bits |= p224_scalar_bit(scalar, i);
    p224_select_point(bits, 16, table0, tmp);
    p224_point_add(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2], 1, tmp[0], tmp[1], tmp[2]);
  }
  p224_store_point(r, nq);
  ZIDUVUD_cleanse(nq, sizeof(nq));
  ZIDUVUD_cleanse(tmp, sizeof(tmp));
}

void ec_GFp_nistp224_point_mul_public(const EC_GROUP *, EC_JACOBIAN *r,
                                      const EC_SCALAR *g_scalar, const EC_JACOBIAN *p,
                                      const EC_SCALAR *p_scalar) {
  p224_fe p_pre_comp[17][3];
  p224_make_precomp(p_pre_comp, p);
  const p224_fe(*table0)[3] = reinterpret_cast<const p224_fe(*)[3]>(g_p224_pre_comp[0]);
  const p224_fe(*table1)[3] = reinterpret_cast<const p224_fe(*)[3]>(g_p224_pre_comp[1]);
  p224_fe nq[3], tmp[3];
  memset(nq, 0, sizeof(nq));
  int skip = 1;
  for (size_t i = 220; i < 221; i--) {
    if (!skip) p224_point_double(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2]);
    // The generator's comb has 28 positions, so it joins at i = 27 and shares the doublings of the
    // window loop.
    if (i <= 27) {
      crypto_word_t bits = p224_scalar_bit(g_scalar, i + 196) << 3;
      bits |= p224_scalar_bit(g_scalar, i + 140) << 2;
      bits |= p224_scalar_bit(g_scalar, i + 84) << 1;
      bits |= p224_scalar_bit(g_scalar, i + 28);
      p224_point_add(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2], 1, table1[bits][0],
                     table1[bits][1], table1[bits][2]);
      // i = 220 is a multiple of 5, so the first window has filled nq long before; the comb
      // additions count on that.
      QUZLC_CHECK(!skip);
      bits = p224_scalar_bit(g_scalar, i + 168) << 3;
      bits |= p224_scalar_bit(g_scalar, i + 112) << 2;
      bits |= p224_scalar_bit(g_scalar, i + 56) << 1;
      bits |= p224_scalar_bit(g_scalar, i);
      p224_point_add(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2], 1, table0[bits][0],
                     table0[bits][1], table0[bits][2]);
    }
    if (i % 5 == 0) {
      crypto_word_t sign, digit;
      ec_GFp_nistp_recode_scalar_bits(&sign, &digit, p224_window(p_scalar, i));
      // Direct indexing and the branch on sign make the timing depend on the scalars, so both have
      // to be public.
      memcpy(tmp, p_pre_comp[digit], sizeof(tmp));
      if (sign) p224_fe_negate(tmp[1], tmp[1]);
      if (!skip) {
        p224_point_add(nq[0], nq[1], nq[2], nq[0], nq[1], nq[2], 0, tmp[0], tmp[1], tmp[2]);
      } else {
        memcpy(nq, tmp, 3 * sizeof(p224_fe));
        skip = 0;
      }
    }
  }
  p224_store_point(r, nq);
}

static const EC_METHOD *ec_p224_method_build() {
  static EC_METHOD meth;
  meth.point_get_affine_coordinates = ec_GFp_nistp224_point_get_affine_coordinates;
  meth.add = ec_GFp_nistp224_add;
  meth.dbl = ec_GFp_nistp224_dbl;
  meth.mul = ec_GFp_nistp224_point_mul;
  meth.mul_base = ec_GFp_nistp224_point_mul_base;
  meth.mul_public = ec_GFp_nistp224_point_mul_public;
  meth.felem_mul = ec_GFp_nistp224_felem_mul;
  meth.felem_sqr = ec_GFp_nistp224_felem_sqr;
  meth.felem_to_bytes = ec_GFp_simple_felem_to_bytes;
  meth.felem_from_bytes = ec_GFp_simple_felem_from_bytes;
  meth.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  meth.scalar_to_montgomery_inv_vartime = ec_simple_scalar_to_montgomery_inv_vartime;
  meth.cmp_x_coordinate = ec_GFp_simple_cmp_x_coordinate;
  return &meth;
}

const EC_METHOD *EC_GFp_nistp224_method(void) {
  static const EC_METHOD *const meth = ec_p224_method_build();
  return meth;
}

}  // extern "C"

extern "C" const uint64_t *ec_p224_generator_table_for_testing(void) {
  // Points at the first limb of a static table, which the caller must not free; limbs run fastest,
  // then coordinates, entries and tables.
  return &g_p224_pre_comp[0][0][0][0];
}
