// OpenSSL's helpers, reached through plain functions (its headers clash with
// ours).
#pragma once

#include <stddef.h>

namespace openssl_side {
int memcmp_ct(const void *a, const void *b, size_t len);
// OpenSSL's CRYPTO_memcmp itself, called through the pointer as ours is in
// the paired loop (no wrapper call on either side).
using memcmp_fn = int (*)(const void *, const void *, size_t);
memcmp_fn memcmp_ct_fn();
void put_and_clear_error();
}  // namespace openssl_side
