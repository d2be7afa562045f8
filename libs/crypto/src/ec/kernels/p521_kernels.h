// The P-521 field kernels' C names (symbols/ec.txt): nine-word elements held
// plainly, p = 2^521 - 1; words 0..7 hold bits 0..511 and word 8 the rest.
// The forms without `_alt` run the row product compiled for BMI2 and ADX
// (callers check); the `_alt` forms use base instructions only. Equal words.
#pragma once

#include <quzlc/base.h>

#include <cstdint>

extern "C" {
// x, y < p; z < p. z may be x or y.
void bignum_add_p521(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
void bignum_sub_p521(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
// x <= p; 0 and p give 0.
void bignum_neg_p521(uint64_t z[9], const uint64_t x[9]);
void bignum_mul_p521(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
void bignum_mul_p521_alt(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
void bignum_sqr_p521(uint64_t z[9], const uint64_t x[9]);
void bignum_sqr_p521_alt(uint64_t z[9], const uint64_t x[9]);
// 66 little-endian bytes into nine words (not reduced, word 8 below 2^16),
// and the 66 low bytes of nine words out (bytes 66 and up untouched).
void bignum_fromlebytes_p521(uint64_t z[9], const uint8_t x[66]);
void bignum_tolebytes_p521(uint8_t z[66], const uint64_t x[9]);
// z x = 1 (mod p) for any nine-word x, z < p; 0 for multiples of p.
// Constant time.
void bignum_inv_p521(uint64_t z[9], const uint64_t x[9]);
}

extern "C" {
// Jacobian points of 27 words (x, y, z below p; z = 0 is infinity).
// Doubling: out = 2 in, not normalised (z3 = 2 y z); out may be in.
// Scalar multiplication: res = scalar point for any nine-word scalar
// (reduced mod n) and any nine-word coordinates (reduced mod p); the result's
// coordinates are below p, 27 zero words for a multiple of n; res may be
// either input. Forms without `_alt` need BMI2 and ADX (callers check);
// equal words. Constant time.
void p521_jdouble(uint64_t p3[27], const uint64_t p1[27]);
void p521_jdouble_alt(uint64_t p3[27], const uint64_t p1[27]);
void p521_jscalarmul(uint64_t res[27], const uint64_t scalar[9], const uint64_t point[27]);
void p521_jscalarmul_alt(uint64_t res[27], const uint64_t scalar[9], const uint64_t point[27]);
}

namespace quzlc::p521f {
// The scalar multiplication's private addition, reductions and doubling in
// each form, for the tests (the MULX ones only where BMI2 and ADX are).
void scalarmul_jadd(uint64_t p3[27], const uint64_t p1[27], const uint64_t p2[27]);
void scalarmul_jadd_alt(uint64_t p3[27], const uint64_t p1[27], const uint64_t p2[27]);
void scalarmul_mod_n(uint64_t z[9], const uint64_t x[9]);
void scalarmul_mod_p(uint64_t z[9], const uint64_t x[9]);
// The walk's limb arithmetic (`p521_limbs.h`), for the tests: the product
// and square in the MULX (where BMI2 and ADX are) or base build, the linear
// form k1 a - k2 b, nine reduced words to limbs and limbs (each below 2^63)
// to fully reduced words, and the mask of a value that is 0 mod p.
void limbs_mul(uint64_t z[9], const uint64_t a[9], const uint64_t b[9], bool mulx);
void limbs_sqr(uint64_t z[9], const uint64_t a[9], bool mulx);
void limbs_linear(uint64_t z[9], uint64_t k1, const uint64_t a[9], uint64_t k2,
                  const uint64_t b[9]);
void limbs_from_words(uint64_t l[9], const uint64_t w[9]);
void limbs_to_words(uint64_t w[9], const uint64_t l[9]);
uint64_t limbs_zero_mask(const uint64_t l[9]);
} // namespace quzlc::p521f
