// OpenSSL 3.0 as an oracle for the cipher tests. Its headers clash with ours,
// so it is reached only through these plain functions (openssl_oracle.cc).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace openssl_oracle {

using Bytes = std::vector<uint8_t>;

// One-shot encryption or decryption with the named EVP cipher ("aes-128-cbc",
// "aes-256-ctr", ...); padding applies to block modes. False on failure.
bool cipher(const std::string &name, bool enc, const Bytes &key, const Bytes &iv,
            const Bytes &in, bool padding, Bytes *out);

// AES-GCM seal: ciphertext and a tag of tag_len bytes.
bool gcm_seal(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt,
              size_t tag_len, Bytes *ct, Bytes *tag);

// CMAC with the named CBC cipher ("aes-128-cbc", "des-ede3-cbc").
bool cmac(const std::string &cipher_name, const Bytes &key, const Bytes &msg, Bytes *tag);

}  // namespace openssl_oracle
