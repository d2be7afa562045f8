// OpenSSL 3.0 as the reference of the random-bytes benchmark (its headers
// stay in openssl_reference.cc).
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace openssl_reference {
bool rand_bytes(uint8_t *out, size_t len);
bool tls13_expand_label(uint8_t *out, size_t out_len, const uint8_t *secret, size_t secret_len);
}  // namespace openssl_reference
