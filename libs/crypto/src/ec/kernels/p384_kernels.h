// The P-384 field kernels' C names (symbols/ec.txt): six-word elements,
// Montgomery form with R = 2^384. Forms without `_alt` need BMI2 and ADX.
#pragma once

#include <quzlc/base.h>

#include <cstdint>

extern "C" {
void bignum_add_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void bignum_sub_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void bignum_neg_p384(uint64_t z[6], const uint64_t x[6]);
void bignum_montmul_p384(uint64_t z[6], const uint64_t x[6],
                         const uint64_t y[6]);
void bignum_montmul_p384_alt(uint64_t z[6], const uint64_t x[6],
                             const uint64_t y[6]);
void bignum_montsqr_p384(uint64_t z[6], const uint64_t x[6]);
void bignum_montsqr_p384_alt(uint64_t z[6], const uint64_t x[6]);
void bignum_tomont_p384(uint64_t z[6], const uint64_t x[6]);
void bignum_tomont_p384_alt(uint64_t z[6], const uint64_t x[6]);
void bignum_deamont_p384(uint64_t z[6], const uint64_t x[6]);
void bignum_deamont_p384_alt(uint64_t z[6], const uint64_t x[6]);
void bignum_littleendian_6(uint64_t z[6], const uint64_t x[6]);
void bignum_fromlebytes_6(uint64_t z[6], const uint64_t x[6]);
void bignum_tolebytes_6(uint64_t z[6], const uint64_t x[6]);
uint64_t bignum_nonzero_6(const uint64_t x[6]);
// x^-1 2^768 mod p, fully reduced; 0 for multiples of p. Constant time.
void bignum_montinv_p384(uint64_t z[6], const uint64_t x[6]);
}

extern "C" {
// Jacobian points of 18 words (x, y, z, Montgomery form, below p; z = 0 is
// infinity). Doubling: 2 in, not normalised (z3 = 2 y z); out may be in.
// Scalar multiplication: scalar (any 384-bit value, reduced mod n) times a
// point on the curve or with z = 0; 18 zero words for infinity; res may be
// either input. Forms without `_alt` need BMI2 and ADX (callers check);
// equal words. Constant time.
void p384_montjdouble(uint64_t out[18], const uint64_t in[18]);
void p384_montjdouble_alt(uint64_t out[18], const uint64_t in[18]);
void p384_montjscalarmul(uint64_t res[18], const uint64_t scalar[6],
                         const uint64_t point[18]);
void p384_montjscalarmul_alt(uint64_t res[18], const uint64_t scalar[6],
                             const uint64_t point[18]);
}

namespace quzlc::p384f {
// The scalar multiplication's local addition in each form, for the tests
// (the MULX one only where BMI2 and ADX are).
void scalarmul_add_x(uint64_t out[18], const uint64_t in1[18],
                     const uint64_t in2[18]);
void scalarmul_add_alt(uint64_t out[18], const uint64_t in1[18],
                       const uint64_t in2[18]);
} // namespace quzlc::p384f
