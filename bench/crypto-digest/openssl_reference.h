// OpenSSL's digests, behind a small interface so that its headers stay in
// their own translation unit.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace openssl_reference {
enum class Algo { kSha256, kSha384, kSha512, kSha3_256, kShake128 };
// One digest of data with EVP_Digest (SHAKE128: EVP_DigestFinalXOF of
// out_len bytes). Returns false on failure.
bool digest(Algo algo, const uint8_t *data, size_t len, uint8_t *out, size_t out_len);
}  // namespace openssl_reference
