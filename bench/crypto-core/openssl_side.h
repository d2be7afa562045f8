// OpenSSL's helpers, reached through plain functions (its headers clash with
// ours).
#pragma once

#include <stddef.h>

namespace openssl_side {
int memcmp_ct(const void *a, const void *b, size_t len);
void put_and_clear_error();
}  // namespace openssl_side
