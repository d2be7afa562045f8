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
}  // namespace openssl_side
