// OpenSSL 3.0 as an oracle for the AEAD tests. Its headers clash with ours, so
// it is reached only through these plain functions (openssl_oracle.cc).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace aead_oracle {

using Bytes = std::vector<uint8_t>;

// Seals with the named EVP AEAD cipher ("aes-128-gcm", "aes-256-gcm",
// "chacha20-poly1305"): ciphertext followed by a tag of tag_len bytes.
bool seal(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &ad,
          const Bytes &pt, size_t tag_len, Bytes *out);

// Opens ciphertext || tag; false when the tag does not verify.
bool open(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &ad,
          const Bytes &ct_and_tag, size_t tag_len, Bytes *out);

// AES-CCM ("aes-128-ccm", "aes-192-ccm", "aes-256-ccm") with the nonce
// length giving L: ciphertext || tag of tag_len bytes.
bool ccm_seal(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &ad,
              const Bytes &pt, size_t tag_len, Bytes *out);

// Raw ChaCha20 keystream XOR starting at the given block counter.
bool chacha20(const Bytes &key, const Bytes &nonce, uint32_t counter, const Bytes &in, Bytes *out);

// One-shot Poly1305 tag.
bool poly1305(const Bytes &key, const Bytes &msg, Bytes *tag);

}  // namespace aead_oracle
