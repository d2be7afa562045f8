// The P-256 kernels' C names (symbols/ec.txt) and the forms the tests call
// directly.
#pragma once

#include <quzlc/base.h>

#include <cstdint>

extern "C" {
// Montgomery product and square modulo p (R = 2^256): any 4-word inputs,
// a result congruent to a b 2^-256 and fully reduced whenever a b < p 2^256;
// res may be any input. Form chosen at each call. Constant time.
void ecp_nistz256_mul_mont(uint64_t res[4], const uint64_t a[4], const uint64_t b[4]);
void ecp_nistz256_sqr_mont(uint64_t res[4], const uint64_t a[4]);
// -a mod p for a <= p (0 for 0 and p).
void ecp_nistz256_neg(uint64_t res[4], const uint64_t a[4]);
// x^-1 2^512 mod p (the Montgomery form of the inverse of a Montgomery-form
// element), fully reduced; 0 for x = 0 mod p; any 4-word x; z may be x.
// Constant time (divsteps).
void bignum_montinv_p256(uint64_t z[4], const uint64_t x[4]);

// Montgomery product modulo the group order n (R = 2^256), and rep >= 1
// squarings in turn; any 4-word inputs, results below n whenever one
// operand is. Form chosen at each call. Constant time.
void ecp_nistz256_ord_mul_mont(uint64_t res[4], const uint64_t a[4], const uint64_t b[4]);
void ecp_nistz256_ord_sqr_mont(uint64_t res[4], const uint64_t a[4], uint64_t rep);
// a^-1 mod n (plain integers, n odd): 1 and out in [1, n - 1], or 0 with out
// untouched exactly when gcd(a, n) != 1. Variable time: public values only.
int beeu_mod_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t n[4]);

// Jacobian points (x, y, z: 12 words, Montgomery form, fully reduced; z = 0
// is infinity) and affine points (8 words; all zero is infinity). r may be
// any input. Doubling and mixed addition have no branch on the values;
// addition branches once, for equal or opposite finite inputs (doubling or
// zeros). The mixed addition gives zeros for equal finite inputs: callers
// double instead.
void ecp_nistz256_point_double(uint64_t r[12], const uint64_t a[12]);
void ecp_nistz256_point_add(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]);
void ecp_nistz256_point_add_affine(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]);
// Entry index - 1 of 16 Jacobian points / 64 affine points (zeros for 0 or
// beyond); the table starts on a 64-byte boundary. Constant time.
void ecp_nistz256_select_w5(uint64_t val[12], const uint64_t in_t[16 * 12], int index);
void ecp_nistz256_select_w7(uint64_t val[8], const uint64_t in_t[64 * 8], int index);

// scalar point for any 256-bit scalar and a point on the curve (or z = 0),
// not normalised; 12 zero words for infinity. res may be either input. The
// first form needs BMI2 and ADX (callers check), the second does not; equal
// words. Constant time.
void p256_montjscalarmul(uint64_t res[12], const uint64_t scalar[4], const uint64_t point[12]);
void p256_montjscalarmul_alt(uint64_t res[12], const uint64_t scalar[4],
                             const uint64_t point[12]);
}

namespace quzlc::p256f {
// The two forms, for the tests (the MULX ones only where BMI2 and ADX are).
void mul_mont_x(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void mul_mont_base(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void sqr_mont_x(uint64_t r[4], const uint64_t a[4]);
void sqr_mont_base(uint64_t r[4], const uint64_t a[4]);
void ord_mul_mont_x(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void ord_mul_mont_base(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void ord_sqr_mont_x(uint64_t r[4], const uint64_t a[4], uint64_t rep);
void ord_sqr_mont_base(uint64_t r[4], const uint64_t a[4], uint64_t rep);
bool use_mulx();
void point_double_x(uint64_t r[12], const uint64_t a[12]);
void point_double_base(uint64_t r[12], const uint64_t a[12]);
void point_add_x(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]);
void point_add_base(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]);
void point_add_affine_x(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]);
void point_add_affine_base(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]);
void select_w5_sse2(uint64_t val[12], const uint64_t *table, int index);
void select_w7_sse2(uint64_t val[8], const uint64_t *table, int index);
void select_w5_avx2(uint64_t val[12], const uint64_t *table, int index);
void select_w7_avx2(uint64_t val[8], const uint64_t *table, int index);
}  // namespace quzlc::p256f
