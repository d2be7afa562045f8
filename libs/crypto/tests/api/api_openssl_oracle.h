// OpenSSL 3 as an oracle for the typed API's tests, reached through plain
// functions: its headers clash with the library's (api_openssl_oracle.cc).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace api_oracle {

using Bytes = std::vector<uint8_t>;

// One AES block (16-, 24- or 32-byte key) encrypted with ECB.
Bytes aes_block(const Bytes &key, const Bytes &block);
// ChaCha20 key stream XOR `in` from block `counter` of a 12-byte nonce.
Bytes chacha20(const Bytes &key, uint32_t counter, const Bytes &nonce, const Bytes &in);
// The named EVP cipher ("aes-128-cfb1" and the like) without padding.
Bytes cipher(const std::string &name, const Bytes &key, const Bytes &iv, const Bytes &in);
// An EVP AEAD seal ("aes-128-gcm", "aes-256-gcm", "chacha20-poly1305"):
// ciphertext followed by the 16-byte tag.
Bytes aead_seal(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &pt);

// EVP_KDF derivations of `len` bytes; `md` is "SHA256" and the like.
Bytes tls1_prf(const std::string &md, const Bytes &secret, const Bytes &label_and_seed, size_t len);
Bytes sskdf_digest(const std::string &md, const Bytes &secret, const Bytes &info, size_t len);
Bytes sskdf_hmac(const std::string &md, const Bytes &secret, const Bytes &info, const Bytes &salt, size_t len);
// HKDF extract and expand (RFC 5869) of `len` bytes.
Bytes hkdf(const std::string &md, const Bytes &secret, const Bytes &salt, const Bytes &info, size_t len);
// Counter mode, 32-bit counter before the fixed input, which is `info` alone.
Bytes kbkdf_ctr_hmac(const std::string &md, const Bytes &secret, const Bytes &info, size_t len);

}  // namespace api_oracle
