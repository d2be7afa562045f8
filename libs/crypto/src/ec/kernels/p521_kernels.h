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
