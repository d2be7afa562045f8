// OpenSSL 3 as the EC oracle, reached only through these plain functions
// (openssl_oracle.cc). Keys travel as ECPrivateKey DER (with the named
// curve), public points and signatures as bytes.
#pragma once

#include <stdint.h>

#include <vector>

namespace ec_oracle {

using Bytes = std::vector<uint8_t>;

// NIDs of the curves OpenSSL knows among ours.
bool has_curve(int nid);
// A fresh key of the curve as ECPrivateKey DER.
bool generate(int nid, Bytes *key_der);
bool sign(const Bytes &key_der, const Bytes &digest, Bytes *sig);
bool verify(const Bytes &key_der, const Bytes &digest, const Bytes &sig);
// The uncompressed public point of a private key.
bool public_point(const Bytes &key_der, Bytes *point);
// The shared x-coordinate of our key with a peer point.
bool derive(const Bytes &key_der, const Bytes &peer_point, Bytes *secret);

}  // namespace ec_oracle
