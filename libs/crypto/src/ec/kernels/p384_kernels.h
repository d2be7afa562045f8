// The P-384 field kernels' C names (symbols/ec.txt): six-word elements,
// Montgomery form with R = 2^384. Forms without `_alt` need BMI2 and ADX.
#pragma once

#include <quzlc/base.h>

#include <cstdint>

extern "C" {
void bignum_add_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void bignum_sub_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void bignum_neg_p384(uint64_t z[6], const uint64_t x[6]);
void bignum_montmul_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void bignum_montmul_p384_alt(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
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
