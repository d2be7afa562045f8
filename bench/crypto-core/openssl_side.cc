/*
 * Forwards to OpenSSL's constant-time comparison and error queue, clearing the queue after each
 * push so nothing accumulates.
 */
#include "openssl_side.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace openssl_side {
int memcmp_ct(const void *a, const void *b, size_t len) { return CRYPTO_memcmp(a, b, len); }
memcmp_fn memcmp_ct_fn() { return &CRYPTO_memcmp; }
void put_and_clear_error() {
  ERR_raise(ERR_LIB_EVP, 100);
  ERR_clear_error();
}
}  // namespace openssl_side
