// OpenSSL 3 as the RSA oracle. Its headers clash with ours, so it is reached
// only through these plain functions (openssl_oracle.cc). Keys travel as
// PKCS#1 RSAPrivateKey DER.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace rsa_oracle {

using Bytes = std::vector<uint8_t>;

enum class Pad { kPkcs1, kPss, kOaep, kNone };

struct Options {
  Pad pad = Pad::kPkcs1;
  std::string md = "SHA256";    // signature digest / OAEP digest
  std::string mgf1 = "SHA256";  // PSS and OAEP mask digest
  int salt_len = 32;            // PSS: -1 digest length, -2 maximum (sign) / any (verify)
  Bytes label;                  // OAEP
};

Bytes generate_key(int bits, unsigned long e);
bool sign(const Bytes &key_der, const Options &o, const Bytes &digest, Bytes *sig);
bool verify(const Bytes &key_der, const Options &o, const Bytes &digest, const Bytes &sig);
bool encrypt(const Bytes &key_der, const Options &o, const Bytes &msg, Bytes *ct);
bool decrypt(const Bytes &key_der, const Options &o, const Bytes &ct, Bytes *msg);
// RSA_check_key of OpenSSL.
bool check_key(const Bytes &key_der);

}  // namespace rsa_oracle
