/*
 * Gives the curve25519 tests a byte vector type, hex conversion in both directions and the
 * declarations of the OpenSSL and libsodium oracles. The oracle functions exchange only Bytes, so
 * a test can call them without including either library's headers.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/hex.hpp"

namespace c25519_test {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time. The bound i + 1 < size drops an odd last digit, so "abc" gives the
// single byte 0xab, and an empty string gives an empty vector. std::stoi throws on a pair such as
// "zz".
inline Bytes hex(const std::string &s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}
inline std::string to_hex(const uint8_t *p, size_t n) { return zul::test::to_hex(p, n); }
inline std::string to_hex(const Bytes &b) { return zul::test::to_hex(b); }

}  // namespace c25519_test

// OpenSSL 3 and libsodium as oracles (their own translation units).
namespace c25519_oracle {
using c25519_test::Bytes;
bool openssl_x25519(const Bytes &priv, const Bytes &peer, Bytes *out);
bool openssl_x25519_public(const Bytes &priv, Bytes *out);
bool openssl_ed25519_public(const Bytes &seed, Bytes *out);
bool openssl_ed25519_sign(const Bytes &seed, const Bytes &msg, Bytes *sig);
bool openssl_ed25519_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig);

bool sodium_x25519(const Bytes &priv, const Bytes &peer, Bytes *out);  // false on all-zero
void sodium_x25519_base(const Bytes &priv, Bytes *out);
void sodium_ed25519_keypair(const Bytes &seed, Bytes *pub, Bytes *priv64);
void sodium_ed25519_sign(const Bytes &priv64, const Bytes &msg, Bytes *sig);
bool sodium_ed25519_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig);
bool sodium_ed25519ph_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig);
}  // namespace c25519_oracle
