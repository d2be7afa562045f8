// RSA encryption of the typed API: RSAES-OAEP with four digest choices and
// RSAES-PKCS1-v1_5, keys of 2048 to 8192 bits. Every failure is
// `Unspecified`. PKCS#1 v1.5 decryption exists for the package's interface
// only: it must never face a network peer (its padding check is the kind
// of oracle that lets a peer decrypt by asking); no component uses it.
#pragma once

#include <stdint.h>

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quzlc/evp.h>

#include "quzlc/api/encoding.h"
#include "quzlc/api/error.h"
#include "quzlc/api/signature.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::rsa_encryption {

enum class OaepAlgorithmId : uint8_t {
  OaepSha1Mgf1sha1, OaepSha256Mgf1sha256, OaepSha384Mgf1sha384, OaepSha512Mgf1sha512,
};

struct OaepAlgorithm {
  OaepAlgorithmId id;
  const EVP_MD *oaep_digest() const;
  const EVP_MD *mgf1_digest() const;
  size_t overhead() const;  // 2 * digest length + 2
  std::string_view debug() const;
};

extern const OaepAlgorithm OAEP_SHA1_MGF1SHA1;
extern const OaepAlgorithm OAEP_SHA256_MGF1SHA256;
extern const OaepAlgorithm OAEP_SHA384_MGF1SHA384;
extern const OaepAlgorithm OAEP_SHA512_MGF1SHA512;

using Output = wuk::Result<std::span<uint8_t>, error::Unspecified>;

class PublicEncryptingKey {
 public:
  // SubjectPublicKeyInfo (rsaEncryption or RSASSA-PSS).
  static wuk::Result<PublicEncryptingKey, error::KeyRejected> from_der(std::span<const uint8_t> der);
  PublicEncryptingKey(const PublicEncryptingKey &other);
  PublicEncryptingKey(PublicEncryptingKey &&other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
  PublicEncryptingKey &operator=(const PublicEncryptingKey &) = delete;
  ~PublicEncryptingKey() { EVP_PKEY_free(pkey_); }
  size_t key_size_bits() const { return evp_pkey::key_size_bits(pkey_); }
  size_t key_size_bytes() const { return evp_pkey::signature_size_bytes(pkey_); }
  wuk::Result<std::vector<uint8_t>, error::Unspecified> as_der() const;
  template <class T>
    requires std::same_as<T, encoding::PublicKeyX509Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    auto der = as_der();
    if (!der) return wuk::err(der.error());
    return encoding::take<encoding::tag::PublicKeyX509Der>(der.value());
  }
  EVP_PKEY *key() const { return pkey_; }
  // The type's name alone: nothing of the key.
  std::string debug() const { return "PublicEncryptingKey"; }

 private:
  friend class PrivateDecryptingKey;
  explicit PublicEncryptingKey(EVP_PKEY *pkey) : pkey_(pkey) {}
  EVP_PKEY *pkey_;
};

class PrivateDecryptingKey {
 public:
  static wuk::Result<PrivateDecryptingKey, error::KeyRejected> from_pkcs8(std::span<const uint8_t> der);
  static wuk::Result<PrivateDecryptingKey, error::Unspecified> generate(signature::RsaKeySize size);
  PrivateDecryptingKey(PrivateDecryptingKey &&other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
  PrivateDecryptingKey(const PrivateDecryptingKey &) = delete;
  PrivateDecryptingKey &operator=(const PrivateDecryptingKey &) = delete;
  ~PrivateDecryptingKey() { EVP_PKEY_free(pkey_); }
  PublicEncryptingKey public_key() const;
  size_t key_size_bits() const { return evp_pkey::key_size_bits(pkey_); }
  size_t key_size_bytes() const { return evp_pkey::signature_size_bytes(pkey_); }
  wuk::Result<std::vector<uint8_t>, error::Unspecified> to_pkcs8v1() const;
  template <class T>
    requires std::same_as<T, encoding::Pkcs8V1Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    auto der = to_pkcs8v1();
    if (!der) return wuk::err(der.error());
    return encoding::take<encoding::tag::Pkcs8V1Der>(der.value());
  }
  EVP_PKEY *key() const { return pkey_; }
  std::string debug() const { return "PrivateDecryptingKey"; }

 private:
  explicit PrivateDecryptingKey(EVP_PKEY *pkey) : pkey_(pkey) {}
  EVP_PKEY *pkey_;
};

class OaepPublicEncryptingKey {
 public:
  // The type's name and an elided field list.
  std::string debug() const { return "OaepPublicEncryptingKey { .. }"; }
  explicit OaepPublicEncryptingKey(PublicEncryptingKey key) : key_(std::move(key)) {}
  // The ciphertext: the written prefix of out.
  Output encrypt(const OaepAlgorithm &alg, std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                 std::optional<std::span<const uint8_t>> label = std::nullopt) const;
  size_t max_plaintext_size(const OaepAlgorithm &alg) const {
    return key_.key_size_bytes() - alg.overhead();
  }
  size_t ciphertext_size() const { return key_.key_size_bytes(); }

 private:
  PublicEncryptingKey key_;
};

class OaepPrivateDecryptingKey {
 public:
  // The type's name and an elided field list.
  std::string debug() const { return "OaepPrivateDecryptingKey { .. }"; }
  explicit OaepPrivateDecryptingKey(PrivateDecryptingKey key) : key_(std::move(key)) {}
  Output decrypt(const OaepAlgorithm &alg, std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                 std::optional<std::span<const uint8_t>> label = std::nullopt) const;
  size_t min_output_size() const { return key_.key_size_bytes(); }
  size_t key_size_bits() const { return key_.key_size_bits(); }

 private:
  PrivateDecryptingKey key_;
};

class Pkcs1PublicEncryptingKey {
 public:
  // The type's name and an elided field list.
  std::string debug() const { return "Pkcs1PublicEncryptingKey { .. }"; }
  explicit Pkcs1PublicEncryptingKey(PublicEncryptingKey key) : key_(std::move(key)) {}
  Output encrypt(std::span<const uint8_t> plaintext, std::span<uint8_t> out) const;
  size_t max_plaintext_size() const { return key_.key_size_bytes() - 11; }

 private:
  PublicEncryptingKey key_;
};

// Never to be used on ciphertexts a network peer can choose.
class Pkcs1PrivateDecryptingKey {
 public:
  // The type's name and an elided field list.
  std::string debug() const { return "Pkcs1PrivateDecryptingKey { .. }"; }
  explicit Pkcs1PrivateDecryptingKey(PrivateDecryptingKey key) : key_(std::move(key)) {}
  Output decrypt(std::span<const uint8_t> ciphertext, std::span<uint8_t> out) const;
  size_t min_output_size() const { return key_.key_size_bytes(); }
  size_t key_size_bits() const { return key_.key_size_bits(); }

 private:
  PrivateDecryptingKey key_;
};

}  // namespace quzlc::api::rsa_encryption
