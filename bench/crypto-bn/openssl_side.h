// OpenSSL's constant-time exponentiation behind a small interface, so that
// its headers (whose type names clash with ours) stay in their own unit.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace openssl_side {
struct Exp;
// Big-endian modulus, base and exponent; the Montgomery context is built once.
Exp *exp_new(const uint8_t *m, const uint8_t *a, const uint8_t *p, size_t len);
// One BN_mod_exp_mont_consttime; false on failure.
bool exp_run(Exp *e);
// The last result, big-endian, len bytes.
bool exp_result(Exp *e, uint8_t *out, size_t len);
void exp_free(Exp *e);

// Two exponentiations at once through BN_mod_exp_mont_consttime_x2 (same
// length for all six numbers).
struct Exp2;
Exp2 *exp2_new(const uint8_t *m1, const uint8_t *a1, const uint8_t *p1, const uint8_t *m2,
               const uint8_t *a2, const uint8_t *p2, size_t len);
bool exp2_run(Exp2 *e);
void exp2_free(Exp2 *e);
}  // namespace openssl_side
