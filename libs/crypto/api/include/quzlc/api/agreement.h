// Key agreement of the typed API: X25519 (RFC 7748) and ECDH over P-256,
// P-384 and P-521. Private keys are generated or imported, their public
// keys are in the wire form of TLS 1.3 key shares (raw for X25519, the
// uncompressed point otherwise), and `agree` hands the shared secret to the
// caller's routine and wipes it afterwards.
#pragma once

#include <stdint.h>

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <vector>

#include <quzlc/evp.h>
#include <quzlc/mem.h>

#include "quzlc/api/encoding.h"
#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::agreement {

enum class AlgorithmID : uint8_t { ECDH_P256, ECDH_P384, ECDH_P521, X25519 };

struct Algorithm {
  AlgorithmID id;
  // "Algorithm { curve: P256 }" and so on.
  std::string debug() const;
  size_t private_key_len() const;
  size_t public_key_len() const;
  int nid() const;
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id == b.id; }
};

extern const Algorithm ECDH_P256;
extern const Algorithm ECDH_P384;
extern const Algorithm ECDH_P521;
extern const Algorithm X25519;

// A shared reference to a library key object.
class KeyRef {
 public:
  KeyRef() = default;
  explicit KeyRef(EVP_PKEY *owned) : pkey_(owned) {}
  KeyRef(const KeyRef &other);
  KeyRef &operator=(const KeyRef &other);
  KeyRef(KeyRef &&other) noexcept : pkey_(other.pkey_) { other.pkey_ = nullptr; }
  KeyRef &operator=(KeyRef &&other) noexcept;
  ~KeyRef() { EVP_PKEY_free(pkey_); }
  EVP_PKEY *get() const { return pkey_; }

 private:
  EVP_PKEY *pkey_ = nullptr;
};

class PublicKey {
 public:
  const Algorithm &algorithm() const { return *algorithm_; }
  std::span<const uint8_t> as_ref() const { return {bytes_.data(), len_}; }
  // SubjectPublicKeyInfo DER.
  wuk::Result<std::vector<uint8_t>, error::Unspecified> as_der() const;
  template <class T>
    requires std::same_as<T, encoding::PublicKeyX509Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    auto der = as_der();
    if (!der) return wuk::err(der.error());
    return encoding::take<encoding::tag::PublicKeyX509Der>(der.value());
  }
  // The SEC 1 points of the NIST curves (X25519 keys have none).
  template <class T>
    requires std::same_as<T, encoding::EcPublicKeyUncompressedBin> ||
             std::same_as<T, encoding::EcPublicKeyCompressedBin>
  wuk::Result<T, error::Unspecified> as_be_bytes() const {
    return sec1_point<T>(std::same_as<T, encoding::EcPublicKeyCompressedBin>);
  }
  std::string debug() const;

 private:
  friend class PrivateKey;
  template <class T>
  wuk::Result<T, error::Unspecified> sec1_point(bool compressed) const {
    auto bytes = sec1_bytes(compressed);
    if (!bytes) return wuk::err(bytes.error());
    return encoding::take<typename T::Tag>(bytes.value());
  }
  wuk::Result<std::vector<uint8_t>, error::Unspecified> sec1_bytes(bool compressed) const;
  PublicKey(const Algorithm &algorithm, KeyRef key) : algorithm_(&algorithm), key_(std::move(key)) {}
  const Algorithm *algorithm_;
  KeyRef key_;
  std::array<uint8_t, 133> bytes_{};
  size_t len_ = 0;
};

class PrivateKey {
 public:
  static wuk::Result<PrivateKey, error::Unspecified> generate(const Algorithm &algorithm);
  // The raw key: X25519's 32 bytes, or the big-endian scalar of the curve's
  // width.
  static wuk::Result<PrivateKey, error::KeyRejected> from_private_key(const Algorithm &algorithm,
                                                                      std::span<const uint8_t> key);
  // PKCS#8 or RFC 5915 ECPrivateKey (NIST curves only).
  static wuk::Result<PrivateKey, error::KeyRejected> from_private_key_der(
      const Algorithm &algorithm, std::span<const uint8_t> der);

  const Algorithm &algorithm() const { return *algorithm_; }
  wuk::Result<PublicKey, error::Unspecified> compute_public_key() const;
  EVP_PKEY *key() const { return key_.get(); }
  // PKCS#8 version 1 (NIST curves only).
  template <class T>
    requires std::same_as<T, encoding::Pkcs8V1Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    auto der = export_bytes(0);
    if (!der) return wuk::err(der.error());
    return encoding::take<encoding::tag::Pkcs8V1Der>(der.value());
  }
  // The padded scalar (NIST curves) or the 32-byte X25519 key.
  template <class T>
    requires std::same_as<T, encoding::EcPrivateKeyBin> ||
             std::same_as<T, encoding::Curve25519SeedBin>
  wuk::Result<T, error::Unspecified> as_be_bytes() const {
    auto bytes = export_bytes(std::same_as<T, encoding::EcPrivateKeyBin> ? 1 : 2);
    if (!bytes) return wuk::err(bytes.error());
    return encoding::take<typename T::Tag>(bytes.value());
  }
  std::string debug() const { return "PrivateKey { algorithm: " + algorithm_->debug() + " }"; }

 private:
  friend class EphemeralPrivateKey;
  // 0: PKCS#8, 1: the SEC 1 scalar, 2: the raw X25519 key; each only for
  // the curves that have it.
  wuk::Result<std::vector<uint8_t>, error::Unspecified> export_bytes(int form) const;
  PrivateKey(const Algorithm &algorithm, KeyRef key) : algorithm_(&algorithm), key_(std::move(key)) {}
  const Algorithm *algorithm_;
  KeyRef key_;
};

// A key for one agreement: `agree_ephemeral` consumes it.
class EphemeralPrivateKey {
 public:
  static wuk::Result<EphemeralPrivateKey, error::Unspecified> generate(const Algorithm &algorithm) {
    auto key = PrivateKey::generate(algorithm);
    if (!key) return wuk::err(key.error());
    return EphemeralPrivateKey(std::move(key.value()));
  }
  const Algorithm &algorithm() const { return key_.algorithm(); }
  wuk::Result<PublicKey, error::Unspecified> compute_public_key() const {
    return key_.compute_public_key();
  }
  const PrivateKey &as_private_key() const { return key_; }
  std::string debug() const {
    return "EphemeralPrivateKey { algorithm: " + key_.algorithm().debug() + " }";
  }

 private:
  explicit EphemeralPrivateKey(PrivateKey key) : key_(std::move(key)) {}
  PrivateKey key_;
};

// A peer's public key as received, for the given algorithm.
struct UnparsedPublicKey {
  const Algorithm *algorithm;
  std::span<const uint8_t> bytes;
};

// A peer's key after parsing: SubjectPublicKeyInfo, or the raw X25519 key,
// or a SEC 1 point (compressed or not).
class ParsedPublicKey {
 public:
  static wuk::Result<ParsedPublicKey, error::KeyRejected> parse(const UnparsedPublicKey &key);
  const Algorithm &alg() const;
  std::span<const uint8_t> bytes() const { return bytes_; }
  EVP_PKEY *key() const { return key_.get(); }

 private:
  ParsedPublicKey(std::vector<uint8_t> bytes, KeyRef key, int nid)
      : bytes_(std::move(bytes)), key_(std::move(key)), nid_(nid) {}
  std::vector<uint8_t> bytes_;
  KeyRef key_;
  int nid_;
};

// The shared secret of the two keys, or empty (and nothing derived).
std::vector<uint8_t> derive_secret(const PrivateKey &own, const UnparsedPublicKey &peer);

// Runs kdf on the shared secret, which is wiped afterwards; any failure
// before it returns `error`.
template <typename E, typename F>
auto agree(const PrivateKey &own, const UnparsedPublicKey &peer, E error, F kdf)
    -> decltype(kdf(std::span<const uint8_t>())) {
  std::vector<uint8_t> secret = derive_secret(own, peer);
  if (secret.empty()) return wuk::err(std::move(error));
  auto result = kdf(std::span<const uint8_t>(secret));
  ZIDUVUD_cleanse(secret.data(), secret.size());
  return result;
}

// The same as agree, consuming the ephemeral key (released afterwards).
template <typename E, typename F>
auto agree_ephemeral(EphemeralPrivateKey own, const UnparsedPublicKey &peer, E error, F kdf)
    -> decltype(kdf(std::span<const uint8_t>())) {
  return agree(own.as_private_key(), peer, std::move(error), std::move(kdf));
}

}  // namespace quzlc::api::agreement
