// OpenSSL 3 as the DSA oracle, reached only through these plain functions
// (openssl_oracle.cc). Keys travel as DSAPrivateKey DER, signatures as DER.
#pragma once

#include <stdint.h>

#include <vector>

namespace dsa_oracle {

using Bytes = std::vector<uint8_t>;

bool sign(const Bytes &key_der, const Bytes &digest, Bytes *sig);
bool verify(const Bytes &key_der, const Bytes &digest, const Bytes &sig);

}  // namespace dsa_oracle
