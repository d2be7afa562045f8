// OpenSSL's EVP_KDF and EVP_MAC as the differential oracle (implemented in a
// translation unit of its own, the only one that sees OpenSSL's headers).
// Digests are named as OpenSSL names them ("SHA256", "SHA1", "MD5-SHA1").
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace ossl {

using Bytes = std::vector<uint8_t>;

Bytes hmac(const std::string &md, const Bytes &key, const Bytes &data);
Bytes hkdf(const std::string &md, const Bytes &secret, const Bytes &salt, const Bytes &info, size_t len);
Bytes pbkdf2(const std::string &md, const Bytes &pass, const Bytes &salt, uint32_t iter, size_t len);
Bytes kbkdf_ctr_hmac(const std::string &md, const Bytes &secret, const Bytes &info, size_t len);
Bytes sskdf_digest(const std::string &md, const Bytes &secret, const Bytes &info, size_t len);
Bytes sskdf_hmac(const std::string &md, const Bytes &secret, const Bytes &info, const Bytes &salt, size_t len);
Bytes sshkdf(const std::string &md, const Bytes &key, const Bytes &xcghash, const Bytes &session_id, char type,
             size_t len);
Bytes tls1_prf(const std::string &md, const Bytes &secret, const Bytes &seed, size_t len);
Bytes tls13_expand_label(const std::string &md, const Bytes &secret, const Bytes &label, const Bytes &context,
                         size_t len);
int rand_bytes(uint8_t *out, int len);

}  // namespace ossl
