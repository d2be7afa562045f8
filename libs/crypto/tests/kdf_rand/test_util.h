// Small helpers of the HMAC, KDF and random-bytes tests.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include <quzlc/evp_md.h>

#include "support/hex.hpp"

namespace kdf_test {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t *p, size_t n) { return zul::test::to_hex(p, n); }
inline std::string hex(const Bytes &b) { return zul::test::to_hex(b); }

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The digest for a name as the vector files and OpenSSL write it.
inline const EVP_MD *md_by_name(const std::string &name) {
  if (name == "SHA-1" || name == "SHA1" || name == "HMAC_SHA1") return EVP_sha1();
  if (name == "SHA-224" || name == "SHA224" || name == "HMAC_SHA224") return EVP_sha224();
  if (name == "SHA-256" || name == "SHA256" || name == "HMAC_SHA256") return EVP_sha256();
  if (name == "SHA-384" || name == "SHA384" || name == "HMAC_SHA384") return EVP_sha384();
  if (name == "SHA-512" || name == "SHA512" || name == "HMAC_SHA512") return EVP_sha512();
  if (name == "MD5") return EVP_md5();
  return nullptr;
}

}  // namespace kdf_test
