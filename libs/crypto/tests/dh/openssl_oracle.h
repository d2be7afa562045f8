// OpenSSL 3 as the Diffie-Hellman oracle, reached only through these plain
// functions (openssl_oracle.cc): numbers travel as big-endian bytes.
#pragma once

#include <stdint.h>

#include <vector>

namespace dh_oracle {

using Bytes = std::vector<uint8_t>;

// p of OpenSSL's ffdhe group of this size (2048, 3072, 4096, 6144, 8192).
Bytes ffdhe_prime(int bits);
// A key pair of OpenSSL over (p, g): private and public values.
bool generate(const Bytes &p, const Bytes &g, Bytes *priv, Bytes *pub);
// The shared value of OpenSSL's key (priv) with the peer's public value,
// padded to the size of p.
bool derive(const Bytes &p, const Bytes &g, const Bytes &priv, const Bytes &peer, Bytes *out);

}  // namespace dh_oracle
