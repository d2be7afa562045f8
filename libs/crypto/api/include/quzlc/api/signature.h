// Signature verification of the typed API: one contract for every family
// (ECDSA, Ed25519, RSA, ML-DSA). A caller holding a verification constant
// and the bytes of a public key checks a signature without knowing the
// family; every failure is `Unspecified`. `parse_public_key` decodes a key
// once for many verifications.
#pragma once

#include <stdint.h>

#include <array>
#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <quzlc/evp.h>

#include "quzlc/api/digest.h"
#include "quzlc/api/encoding.h"
#include "quzlc/api/ptr.h"
#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::signature {

namespace detail {
// The key objects own one library key each: released once, moved freely.
struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PkeyHandle = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key of a key pair: its bytes, and its own reference to the
// pair's key object (so it can outlive the pair). Reads as its bytes.
class PairPublicKey {
 public:
  PairPublicKey(PairPublicKey &&) noexcept = default;
  PairPublicKey &operator=(PairPublicKey &&) noexcept = default;
  std::span<const uint8_t> as_ref() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }
  std::vector<uint8_t>::const_iterator begin() const { return bytes_.begin(); }
  std::vector<uint8_t>::const_iterator end() const { return bytes_.end(); }
  size_t size() const { return bytes_.size(); }
  const uint8_t *data() const { return bytes_.data(); }
  const EVP_PKEY *key() const { return key_.get(); }
  // SubjectPublicKeyInfo DER.
  template <class T>
    requires std::same_as<T, encoding::PublicKeyX509Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    return spki();
  }

 protected:
  PairPublicKey(EVP_PKEY *shared, size_t len);
  ~PairPublicKey() = default;
  wuk::Result<encoding::PublicKeyX509Der, error::Unspecified> spki() const;
  std::vector<uint8_t> bytes_;
  PkeyHandle key_;
};
}  // namespace detail

using VerifyResult = wuk::Result<wuk::Ok, error::Unspecified>;

enum class Family : uint8_t { kEcdsa, kEd25519, kRsa, kMlDsa };

class ParsedPublicKey;

class VerificationAlgorithm {
 public:
  virtual std::string debug() const = 0;
  virtual Family family() const = 0;
  // The older entry point: the same as verify_sig.
  VerifyResult verify(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                      std::span<const uint8_t> sig) const {
    return verify_sig(public_key, msg, sig);
  }
  virtual VerifyResult verify_sig(std::span<const uint8_t> public_key,
                                  std::span<const uint8_t> msg,
                                  std::span<const uint8_t> sig) const = 0;
  virtual VerifyResult verify_digest_sig(std::span<const uint8_t> public_key,
                                         const digest::Digest &digest,
                                         std::span<const uint8_t> sig) const = 0;
  // The family's key decoder, with its rejection reasons (an owned key).
  virtual wuk::Result<EVP_PKEY *, error::KeyRejected> decode_public_key(
      std::span<const uint8_t> bytes) const = 0;

 protected:
  ~VerificationAlgorithm() = default;
};

class ParsedVerificationAlgorithm {
 public:
  virtual std::string debug() const = 0;
  virtual VerifyResult parsed_verify_sig(const ParsedPublicKey &key, std::span<const uint8_t> msg,
                                         std::span<const uint8_t> sig) const = 0;
  virtual VerifyResult parsed_verify_digest_sig(const ParsedPublicKey &key,
                                                const digest::Digest &digest,
                                                std::span<const uint8_t> sig) const = 0;

 protected:
  ~ParsedVerificationAlgorithm() = default;
};

// A public key decoded once; it keeps a copy of the bytes it was given.
class ParsedPublicKey {
 public:
  ParsedPublicKey(ParsedPublicKey &&other) noexcept = default;
  ParsedPublicKey &operator=(ParsedPublicKey &&other) noexcept = default;
  ParsedPublicKey(const ParsedPublicKey &) = delete;
  ParsedPublicKey &operator=(const ParsedPublicKey &) = delete;
  ~ParsedPublicKey() = default;

  const VerificationAlgorithm &algorithm() const { return *algorithm_; }
  const ParsedVerificationAlgorithm &parsed_algorithm() const { return *parsed_algorithm_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  const EVP_PKEY *key() const { return key_.get(); }
  // SubjectPublicKeyInfo DER of the key, whatever form it was given in.
  wuk::Result<std::vector<uint8_t>, error::Unspecified> as_der() const;
  template <class T>
    requires std::same_as<T, encoding::PublicKeyX509Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    auto der = as_der();
    if (!der) return wuk::err(der.error());
    return encoding::take<encoding::tag::PublicKeyX509Der>(der.value());
  }
  // "ParsedPublicKey { algorithm: ..., bytes: <hex> }".
  std::string debug() const;

 private:
  friend wuk::Result<ParsedPublicKey, error::KeyRejected> parse_public_key(
      std::span<const uint8_t>, const VerificationAlgorithm &);
  ParsedPublicKey(const VerificationAlgorithm &algorithm,
                  const ParsedVerificationAlgorithm &parsed, std::vector<uint8_t> bytes,
                  EVP_PKEY *key)
      : algorithm_(&algorithm), parsed_algorithm_(&parsed), bytes_(std::move(bytes)), key_(key) {}

  const VerificationAlgorithm *algorithm_;
  const ParsedVerificationAlgorithm *parsed_algorithm_;
  std::vector<uint8_t> bytes_;
  detail::PkeyHandle key_;
};

wuk::Result<ParsedPublicKey, error::KeyRejected> parse_public_key(
    std::span<const uint8_t> bytes, const VerificationAlgorithm &algorithm);

// The value signing key pairs return: up to 4627 bytes (the largest
// signature, ML-DSA-87) held inline.
class Signature {
 public:
  static constexpr size_t kMaxLen = 4627;
  std::span<const uint8_t> as_ref() const { return {bytes_.data(), len_}; }

 private:
  friend class Ed25519KeyPair;
  friend class EcdsaKeyPair;
  std::array<uint8_t, kMaxLen> bytes_{};
  size_t len_ = 0;
};

// --- ECDSA. ------------------------------------------------------------------------

enum class EcdsaCurve : uint8_t { ECDSA_P256, ECDSA_P384, ECDSA_P521, ECDSA_P256K1 };
enum class EcdsaSignatureFormat : uint8_t { ASN1, Fixed };

class EcdsaVerificationAlgorithm final : public VerificationAlgorithm,
                                         public ParsedVerificationAlgorithm {
 public:
  constexpr EcdsaVerificationAlgorithm(EcdsaCurve curve, const digest::Algorithm &digest,
                                       EcdsaSignatureFormat format)
      : id(curve), digest(&digest), sig_format(format) {}
  std::string debug() const override;
  Family family() const override { return Family::kEcdsa; }
  VerifyResult verify_sig(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                          std::span<const uint8_t> sig) const override;
  VerifyResult verify_digest_sig(std::span<const uint8_t> public_key, const digest::Digest &digest,
                                 std::span<const uint8_t> sig) const override;
  wuk::Result<EVP_PKEY *, error::KeyRejected> decode_public_key(
      std::span<const uint8_t> bytes) const override;
  VerifyResult parsed_verify_sig(const ParsedPublicKey &key, std::span<const uint8_t> msg,
                                 std::span<const uint8_t> sig) const override;
  VerifyResult parsed_verify_digest_sig(const ParsedPublicKey &key, const digest::Digest &digest,
                                        std::span<const uint8_t> sig) const override;

  EcdsaCurve id;
  const digest::Algorithm *digest;
  EcdsaSignatureFormat sig_format;
};

// The DER ECDSA-Sig-Value of a fixed-width signature (r then s, each the
// curve's scalar width); Unspecified unless it is exactly twice that width.
wuk::Result<std::vector<uint8_t>, error::Unspecified> convert_fixed_signature(
    EcdsaCurve curve, std::span<const uint8_t> sig);

extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA384_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA512_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA256_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA512_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA256_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA384_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P256K1_SHA256_ASN1;

// Signing uses the curve, digest and format of its verification twin.
struct EcdsaSigningAlgorithm {
  const EcdsaVerificationAlgorithm *verification;
};

extern const EcdsaSigningAlgorithm ECDSA_P256_SHA256_ASN1_SIGNING;
extern const EcdsaSigningAlgorithm ECDSA_P384_SHA384_ASN1_SIGNING;
extern const EcdsaSigningAlgorithm ECDSA_P521_SHA256_ASN1_SIGNING;
extern const EcdsaSigningAlgorithm ECDSA_P521_SHA384_ASN1_SIGNING;
extern const EcdsaSigningAlgorithm ECDSA_P521_SHA512_ASN1_SIGNING;
extern const EcdsaSigningAlgorithm ECDSA_P256_SHA256_FIXED_SIGNING;
extern const EcdsaSigningAlgorithm ECDSA_P384_SHA384_FIXED_SIGNING;
extern const EcdsaSigningAlgorithm ECDSA_P521_SHA512_FIXED_SIGNING;

// The public key of an ECDSA key pair: the uncompressed SEC 1 point.
class EcdsaPublicKey final : public detail::PairPublicKey {
 public:
  using detail::PairPublicKey::as_der;
  template <class T>
    requires std::same_as<T, encoding::EcPublicKeyUncompressedBin> ||
             std::same_as<T, encoding::EcPublicKeyCompressedBin>
  wuk::Result<T, error::Unspecified> as_be_bytes() const {
    if constexpr (std::same_as<T, encoding::EcPublicKeyUncompressedBin>) {
      return T::copy_of(bytes_);
    } else {
      return compressed();
    }
  }
  // "EcdsaPublicKey(<hex>)".
  std::string debug() const;

 private:
  friend class EcdsaKeyPair;
  explicit EcdsaPublicKey(EVP_PKEY *shared) : PairPublicKey(shared, 0) {}
  wuk::Result<encoding::EcPublicKeyCompressedBin, error::Unspecified> compressed() const;
};

// A view of an ECDSA key pair's private key, for its encodings.
class EcdsaPrivateKey {
 public:
  // The scalar, big-endian, padded to the curve's width.
  template <class T>
    requires std::same_as<T, encoding::EcPrivateKeyBin>
  wuk::Result<T, error::Unspecified> as_be_bytes() const {
    return sec1();
  }
  // RFC 5915 ECPrivateKey.
  template <class T>
    requires std::same_as<T, encoding::EcPrivateKeyRfc5915Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    return rfc5915();
  }
  // "EcdsaPrivateKey(<curve>)"; the scalar is never shown.
  std::string debug() const;

 private:
  friend class EcdsaKeyPair;
  EcdsaPrivateKey(const EVP_PKEY *key, EcdsaCurve curve) : key_(key), curve_(curve) {}
  wuk::Result<encoding::EcPrivateKeyBin, error::Unspecified> sec1() const;
  wuk::Result<encoding::EcPrivateKeyRfc5915Der, error::Unspecified> rfc5915() const;
  const EVP_PKEY *key_;
  EcdsaCurve curve_;
};

// An ECDSA signing key; its public key is the uncompressed SEC 1 point.
class EcdsaKeyPair {
 public:
  static wuk::Result<EcdsaKeyPair, error::Unspecified> generate(const EcdsaSigningAlgorithm &alg);
  // A new key as a PKCS#8 version 1 document.
  static wuk::Result<std::vector<uint8_t>, error::Unspecified> generate_pkcs8(
      const EcdsaSigningAlgorithm &alg);
  static wuk::Result<EcdsaKeyPair, error::KeyRejected> from_pkcs8(const EcdsaSigningAlgorithm &alg,
                                                                  std::span<const uint8_t> bytes);
  // PKCS#8, else an RFC 5915 ECPrivateKey on the algorithm's curve.
  static wuk::Result<EcdsaKeyPair, error::KeyRejected> from_private_key_der(
      const EcdsaSigningAlgorithm &alg, std::span<const uint8_t> bytes);
  // A big-endian scalar and the SEC 1 point that must belong to it.
  static wuk::Result<EcdsaKeyPair, error::KeyRejected> from_private_key_and_public_key(
      const EcdsaSigningAlgorithm &alg, std::span<const uint8_t> private_key,
      std::span<const uint8_t> public_key);

  EcdsaKeyPair(EcdsaKeyPair &&other) noexcept = default;
  EcdsaKeyPair &operator=(EcdsaKeyPair &&other) noexcept = default;
  EcdsaKeyPair(const EcdsaKeyPair &) = delete;
  EcdsaKeyPair &operator=(const EcdsaKeyPair &) = delete;
  ~EcdsaKeyPair() = default;

  const EcdsaSigningAlgorithm &algorithm() const { return *algorithm_; }
  const EcdsaPublicKey &public_key() const { return public_key_; }
  EcdsaPrivateKey private_key() const { return {pkey_.get(), algorithm_->verification->id}; }
  wuk::Result<std::vector<uint8_t>, error::Unspecified> to_pkcs8v1() const;
  // In the algorithm's format (DER or fixed-width r || s).
  wuk::Result<Signature, error::Unspecified> sign(std::span<const uint8_t> msg) const;
  // "EcdsaKeyPair { public_key: EcdsaPublicKey(<hex>) }".
  std::string debug() const;

 private:
  static wuk::Result<EcdsaKeyPair, error::KeyRejected> from_key(const EcdsaSigningAlgorithm &alg,
                                                                EVP_PKEY *pkey);
  EcdsaKeyPair(const EcdsaSigningAlgorithm &alg, EVP_PKEY *pkey)
      : algorithm_(&alg), pkey_(pkey), public_key_(pkey) {}
  const EcdsaSigningAlgorithm *algorithm_;
  detail::PkeyHandle pkey_;
  EcdsaPublicKey public_key_;
};

// --- Ed25519. ----------------------------------------------------------------------

class EdDSAParameters final : public VerificationAlgorithm, public ParsedVerificationAlgorithm {
 public:
  constexpr EdDSAParameters() = default;
  std::string debug() const override { return "EdDSAParameters"; }
  Family family() const override { return Family::kEd25519; }
  VerifyResult verify_sig(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                          std::span<const uint8_t> sig) const override;
  VerifyResult verify_digest_sig(std::span<const uint8_t>, const digest::Digest &,
                                 std::span<const uint8_t>) const override {
    return wuk::err(error::Unspecified{});
  }
  wuk::Result<EVP_PKEY *, error::KeyRejected> decode_public_key(
      std::span<const uint8_t> bytes) const override;
  VerifyResult parsed_verify_sig(const ParsedPublicKey &key, std::span<const uint8_t> msg,
                                 std::span<const uint8_t> sig) const override;
  VerifyResult parsed_verify_digest_sig(const ParsedPublicKey &, const digest::Digest &,
                                        std::span<const uint8_t>) const override {
    return wuk::err(error::Unspecified{});
  }
};

extern const EdDSAParameters ED25519;

// The 32-byte public key of an Ed25519 key pair.
class Ed25519PublicKey final : public detail::PairPublicKey {
 public:
  using detail::PairPublicKey::as_der;
  // "PublicKey(<hex>)".
  std::string debug() const;

 private:
  friend class Ed25519KeyPair;
  explicit Ed25519PublicKey(EVP_PKEY *shared) : PairPublicKey(shared, 32) {}
};

// The 32-byte private seed of an Ed25519 key pair, wiped when it ends.
class Ed25519Seed {
 public:
  std::span<const uint8_t> as_ref() const { return bytes_.as_ref(); }
  template <class T>
    requires std::same_as<T, encoding::Curve25519SeedBin>
  wuk::Result<T, error::Unspecified> as_be_bytes() const {
    return T::copy_of(bytes_.as_ref());
  }
  // The bytes are never shown.
  std::string debug() const { return "Ed25519Seed()"; }

 private:
  friend class Ed25519KeyPair;
  explicit Ed25519Seed(std::span<uint8_t> bytes)
      : bytes_(buffer::Buffer<Ed25519Seed>::take_from_slice(bytes)) {}
  buffer::Buffer<Ed25519Seed> bytes_;
};

// An Ed25519 signing key (RFC 8032, pure EdDSA).
class Ed25519KeyPair {
 public:
  static constexpr size_t kSeedLen = 32, kPublicKeyLen = 32, kSignatureLen = 64;

  static wuk::Result<Ed25519KeyPair, error::Unspecified> generate();
  // A new key as PKCS#8 version 2 (with the public key) or version 1.
  static wuk::Result<std::vector<uint8_t>, error::Unspecified> generate_pkcs8();
  static wuk::Result<std::vector<uint8_t>, error::Unspecified> generate_pkcs8v1();
  // PKCS#8 version 1 or 2; a version-2 public key is checked on reading.
  static wuk::Result<Ed25519KeyPair, error::KeyRejected> from_pkcs8_maybe_unchecked(
      std::span<const uint8_t> bytes);
  // A seed shorter than 32 bytes is InconsistentComponents, a longer one
  // Unspecified.
  static wuk::Result<Ed25519KeyPair, error::KeyRejected> from_seed_unchecked(
      std::span<const uint8_t> seed);
  static wuk::Result<Ed25519KeyPair, error::KeyRejected> from_seed_and_public_key(
      std::span<const uint8_t> seed, std::span<const uint8_t> public_key);

  Ed25519KeyPair(Ed25519KeyPair &&other) noexcept = default;
  Ed25519KeyPair &operator=(Ed25519KeyPair &&other) noexcept = default;
  Ed25519KeyPair(const Ed25519KeyPair &) = delete;
  Ed25519KeyPair &operator=(const Ed25519KeyPair &) = delete;
  ~Ed25519KeyPair() = default;

  const Ed25519PublicKey &public_key() const { return public_key_; }
  // The 32-byte private seed.
  wuk::Result<Ed25519Seed, error::Unspecified> seed() const;
  // PKCS#8 version 1, or version 2 with the public key.
  template <class T>
    requires std::same_as<T, encoding::Pkcs8V1Der> || std::same_as<T, encoding::Pkcs8V2Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    auto der = std::same_as<T, encoding::Pkcs8V2Der> ? to_pkcs8() : to_pkcs8v1();
    if (!der) return wuk::err(der.error());
    return buffer::Buffer<typename T::Tag>::take_from_slice(std::span<uint8_t>(der.value()));
  }
  wuk::Result<std::vector<uint8_t>, error::Unspecified> to_pkcs8() const;
  wuk::Result<std::vector<uint8_t>, error::Unspecified> to_pkcs8v1() const;
  Signature sign(std::span<const uint8_t> msg) const;
  // "Ed25519KeyPair { public_key: PublicKey(<hex>) }"; the seed is never shown.
  std::string debug() const;

 private:
  explicit Ed25519KeyPair(EVP_PKEY *pkey);
  // Reads the public key's bytes from the key object.
  bool read_public_key();
  detail::PkeyHandle pkey_;
  Ed25519PublicKey public_key_;
};

// --- RSA. --------------------------------------------------------------------------

enum class RsaPadding : uint8_t { PKCS1, PSS };

struct RsaPssSaltLength {
  enum class Tag : uint16_t { Digest, Max, Custom };
  Tag tag;
  uint16_t value;
};

enum class RsaVerificationAlgorithmId : uint8_t {
  RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY,
  RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY,
  RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY,
  RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY,
  RSA_PKCS1_2048_8192_SHA256,
  RSA_PKCS1_2048_8192_SHA384,
  RSA_PKCS1_2048_8192_SHA512,
  RSA_PKCS1_3072_8192_SHA384,
  RSA_PSS_2048_8192_SHA256,
  RSA_PSS_2048_8192_SHA384,
  RSA_PSS_2048_8192_SHA512,
};

class RsaParameters final : public VerificationAlgorithm, public ParsedVerificationAlgorithm {
 public:
  constexpr RsaParameters(const digest::Algorithm &digest, RsaPadding padding, uint32_t min_bits,
                          uint32_t max_bits, RsaVerificationAlgorithmId id)
      : digest(&digest),
        padding(padding),
        min_bits(min_bits),
        max_bits(max_bits),
        id(id),
        salt_length{RsaPssSaltLength::Tag::Digest, 0} {}
  std::string debug() const override;
  Family family() const override { return Family::kRsa; }
  VerifyResult verify_sig(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                          std::span<const uint8_t> sig) const override;
  VerifyResult verify_digest_sig(std::span<const uint8_t> public_key, const digest::Digest &digest,
                                 std::span<const uint8_t> sig) const override;
  wuk::Result<EVP_PKEY *, error::KeyRejected> decode_public_key(
      std::span<const uint8_t> bytes) const override;
  VerifyResult parsed_verify_sig(const ParsedPublicKey &key, std::span<const uint8_t> msg,
                                 std::span<const uint8_t> sig) const override;
  VerifyResult parsed_verify_digest_sig(const ParsedPublicKey &key, const digest::Digest &digest,
                                        std::span<const uint8_t> sig) const override;
  // The modulus size in bits (not bytes) of a PKCS#1 RSAPublicKey.
  static wuk::Result<uint32_t, error::Unspecified> public_modulus_len(
      std::span<const uint8_t> public_key);

  const digest::Algorithm *digest;
  RsaPadding padding;
  uint32_t min_bits, max_bits;
  RsaVerificationAlgorithmId id;
  RsaPssSaltLength salt_length;
};

std::string_view name(RsaVerificationAlgorithmId id);

enum class RsaSigningAlgorithmId : uint8_t {
  RSA_PSS_SHA256, RSA_PSS_SHA384, RSA_PSS_SHA512, RSA_PKCS1_SHA256, RSA_PKCS1_SHA384, RSA_PKCS1_SHA512,
};

struct RsaSignatureEncoding {
  const digest::Algorithm *digest;
  RsaPadding padding;
  RsaSigningAlgorithmId id;
  RsaPssSaltLength salt_length;
  // "{ RSA_PSS_SHA256 }", with the salt length when it is not the digest's.
  std::string debug() const;
};

extern const RsaSignatureEncoding RSA_PSS_SHA256;
extern const RsaSignatureEncoding RSA_PSS_SHA384;
extern const RsaSignatureEncoding RSA_PSS_SHA512;
extern const RsaSignatureEncoding RSA_PKCS1_SHA256;
extern const RsaSignatureEncoding RSA_PKCS1_SHA384;
extern const RsaSignatureEncoding RSA_PKCS1_SHA512;

enum class RsaKeySize : uint16_t { Rsa2048 = 2048, Rsa3072 = 3072, Rsa4096 = 4096, Rsa8192 = 8192 };

// The big-endian modulus n and exponent e of an RSA public key, copied out
// of it.
struct RsaPublicKeyComponents {
  std::vector<uint8_t> n, e;
};

// An RSA public key: its PKCS#1 RSAPublicKey DER, with n and e big-endian
// (minimal length); all three are wiped when the key ends.
class RsaPublicKey final : public detail::PairPublicKey {
 public:
  // PKCS#1 RSAPublicKey DER, or a SubjectPublicKeyInfo of rsaEncryption or
  // RSASSA-PSS; anything else is "InvalidEncoding" or "WrongAlgorithm".
  static wuk::Result<RsaPublicKey, error::KeyRejected> from_der(std::span<const uint8_t> bytes);
  RsaPublicKey(RsaPublicKey &&) noexcept = default;
  RsaPublicKey &operator=(RsaPublicKey &&) noexcept = default;
  ~RsaPublicKey();
  using detail::PairPublicKey::as_der;
  std::span<const uint8_t> modulus() const { return modulus_; }
  std::span<const uint8_t> exponent() const { return exponent_; }
  RsaPublicKeyComponents components() const { return {modulus_, exponent_}; }
  // "RsaPublicKey(<hex>)".
  std::string debug() const;

 private:
  friend class RsaKeyPair;
  explicit RsaPublicKey(EVP_PKEY *shared) : PairPublicKey(shared, 0) {}
  // The DER, n and e of the RSA key held.
  wuk::Result<wuk::Ok, error::KeyRejected> fill();
  std::vector<uint8_t> modulus_, exponent_;
};

namespace detail {
// One public component (n or e) as a number: empty bytes or a leading zero
// byte are "InvalidEncoding".
wuk::Result<ptr::ManagedPointer<BIGNUM>, error::KeyRejected> rsa_public_component_to_bn(
    std::span<const uint8_t> bytes);
}  // namespace detail

// An RSA signing key of 2048 to 8192 bits.
class RsaKeyPair {
 public:
  static wuk::Result<RsaKeyPair, error::KeyRejected> from_pkcs8(std::span<const uint8_t> bytes);
  // PKCS#1 RSAPrivateKey.
  static wuk::Result<RsaKeyPair, error::KeyRejected> from_der(std::span<const uint8_t> bytes);
  static wuk::Result<RsaKeyPair, error::Unspecified> generate(RsaKeySize size);

  RsaKeyPair(RsaKeyPair &&other) noexcept = default;
  RsaKeyPair &operator=(RsaKeyPair &&other) noexcept = default;
  RsaKeyPair(const RsaKeyPair &) = delete;
  RsaKeyPair &operator=(const RsaKeyPair &) = delete;
  ~RsaKeyPair() = default;

  // The PKCS#1 RSAPublicKey DER (SubjectPublicKeyInfo through its
  // `as_der`), and n and e big-endian.
  const RsaPublicKey &public_key() const { return public_key_; }
  std::span<const uint8_t> modulus() const { return public_key_.modulus(); }
  std::span<const uint8_t> exponent() const { return public_key_.exponent(); }
  // The modulus length in bytes.
  size_t public_modulus_len() const;
  wuk::Result<std::vector<uint8_t>, error::Unspecified> to_pkcs8v1() const;
  template <class T>
    requires std::same_as<T, encoding::Pkcs8V1Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    auto der = to_pkcs8v1();
    if (!der) return wuk::err(der.error());
    return encoding::take<encoding::tag::Pkcs8V1Der>(der.value());
  }
  // out must be exactly public_modulus_len() bytes; anything else fails
  // with Unspecified and nothing is written.
  wuk::Result<wuk::Ok, error::Unspecified> sign(const RsaSignatureEncoding &encoding,
                                                std::span<const uint8_t> msg,
                                                std::span<uint8_t> out) const;
  wuk::Result<wuk::Ok, error::Unspecified> sign_digest(const RsaSignatureEncoding &encoding,
                                                       const digest::Digest &digest,
                                                       std::span<uint8_t> out) const;
  std::string debug() const;

 private:
  static wuk::Result<RsaKeyPair, error::KeyRejected> from_key(EVP_PKEY *pkey);
  explicit RsaKeyPair(EVP_PKEY *pkey) : pkey_(pkey), public_key_(pkey) {}
  detail::PkeyHandle pkey_;
  RsaPublicKey public_key_;
};

extern const RsaParameters RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA256;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA384;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA512;
extern const RsaParameters RSA_PKCS1_3072_8192_SHA384;
extern const RsaParameters RSA_PSS_2048_8192_SHA256;
extern const RsaParameters RSA_PSS_2048_8192_SHA384;
extern const RsaParameters RSA_PSS_2048_8192_SHA512;

// --- ML-DSA. -----------------------------------------------------------------------

enum class PqdsaId : uint8_t { ML_DSA_44, ML_DSA_65, ML_DSA_87 };

class PqdsaVerificationAlgorithm final : public VerificationAlgorithm,
                                         public ParsedVerificationAlgorithm {
 public:
  constexpr explicit PqdsaVerificationAlgorithm(PqdsaId id) : id(id) {}
  std::string debug() const override;
  Family family() const override { return Family::kMlDsa; }
  VerifyResult verify_sig(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                          std::span<const uint8_t> sig) const override;
  VerifyResult verify_digest_sig(std::span<const uint8_t>, const digest::Digest &,
                                 std::span<const uint8_t>) const override {
    return wuk::err(error::Unspecified{});
  }
  wuk::Result<EVP_PKEY *, error::KeyRejected> decode_public_key(
      std::span<const uint8_t> bytes) const override;
  VerifyResult parsed_verify_sig(const ParsedPublicKey &key, std::span<const uint8_t> msg,
                                 std::span<const uint8_t> sig) const override;
  VerifyResult parsed_verify_digest_sig(const ParsedPublicKey &, const digest::Digest &,
                                        std::span<const uint8_t>) const override {
    return wuk::err(error::Unspecified{});
  }

  PqdsaId id;
};

extern const PqdsaVerificationAlgorithm ML_DSA_44;
extern const PqdsaVerificationAlgorithm ML_DSA_65;
extern const PqdsaVerificationAlgorithm ML_DSA_87;

struct PqdsaSigningAlgorithm {
  const PqdsaVerificationAlgorithm *verification;
};

extern const PqdsaSigningAlgorithm ML_DSA_44_SIGNING;
extern const PqdsaSigningAlgorithm ML_DSA_65_SIGNING;
extern const PqdsaSigningAlgorithm ML_DSA_87_SIGNING;

// The public key of an ML-DSA key pair.
class PqdsaPublicKey final : public detail::PairPublicKey {
 public:
  using detail::PairPublicKey::as_der;
  std::string debug() const;

 private:
  friend class PqdsaKeyPair;
  explicit PqdsaPublicKey(EVP_PKEY *shared) : PairPublicKey(shared, 0) {}
};

// A view of an ML-DSA key pair's private key, for its encodings.
class PqdsaPrivateKey {
 public:
  // PKCS#8 version 1 (the seed form; a key imported without its seed has
  // none and fails).
  template <class T>
    requires std::same_as<T, encoding::Pkcs8V1Der>
  wuk::Result<T, error::Unspecified> as_der() const {
    return pkcs8();
  }
  // The raw FIPS 204 private key.
  template <class T>
    requires std::same_as<T, encoding::PqdsaPrivateKeyRaw>
  wuk::Result<T, error::Unspecified> as_raw_bytes() const {
    return raw();
  }
  // The 32-byte seed the key was generated from, when it was kept.
  wuk::Result<encoding::PqdsaSeedRaw, error::Unspecified> seed() const;
  // "PqdsaPrivateKey(<parameter set>)"; the key bytes are never shown.
  std::string debug() const;

 private:
  friend class PqdsaKeyPair;
  PqdsaPrivateKey(const EVP_PKEY *key, PqdsaId id) : key_(key), id_(id) {}
  wuk::Result<encoding::Pkcs8V1Der, error::Unspecified> pkcs8() const;
  wuk::Result<encoding::PqdsaPrivateKeyRaw, error::Unspecified> raw() const;
  const EVP_PKEY *key_;
  PqdsaId id_;
};

// An ML-DSA signing key of one parameter set.
class PqdsaKeyPair {
 public:
  static wuk::Result<PqdsaKeyPair, error::Unspecified> generate(const PqdsaSigningAlgorithm &alg);
  static wuk::Result<PqdsaKeyPair, error::KeyRejected> from_pkcs8(const PqdsaSigningAlgorithm &alg,
                                                                  std::span<const uint8_t> bytes);
  // The raw private key of FIPS 204; its length names the parameter set.
  static wuk::Result<PqdsaKeyPair, error::KeyRejected> from_raw_private_key(
      const PqdsaSigningAlgorithm &alg, std::span<const uint8_t> bytes);
  // The 32-byte key-generation seed.
  static wuk::Result<PqdsaKeyPair, error::KeyRejected> from_seed(const PqdsaSigningAlgorithm &alg,
                                                                 std::span<const uint8_t> seed);

  PqdsaKeyPair(PqdsaKeyPair &&other) noexcept = default;
  PqdsaKeyPair &operator=(PqdsaKeyPair &&other) noexcept = default;
  PqdsaKeyPair(const PqdsaKeyPair &) = delete;
  PqdsaKeyPair &operator=(const PqdsaKeyPair &) = delete;
  ~PqdsaKeyPair() = default;

  const PqdsaSigningAlgorithm &algorithm() const { return *algorithm_; }
  const PqdsaPublicKey &public_key() const { return public_key_; }
  PqdsaPrivateKey private_key() const {
    return PqdsaPrivateKey(pkey_.get(), algorithm_->verification->id);
  }
  wuk::Result<std::vector<uint8_t>, error::Unspecified> to_pkcs8v1() const;
  // Writes the signature at the start of out; its length, or Unspecified
  // (a buffer shorter than the parameter set's signature fails at once).
  wuk::Result<size_t, error::Unspecified> sign(std::span<const uint8_t> msg,
                                               std::span<uint8_t> out) const;
  std::string debug() const;

 private:
  static wuk::Result<PqdsaKeyPair, error::KeyRejected> from_key(const PqdsaSigningAlgorithm &alg,
                                                                EVP_PKEY *pkey);
  PqdsaKeyPair(const PqdsaSigningAlgorithm &alg, EVP_PKEY *pkey)
      : algorithm_(&alg), pkey_(pkey), public_key_(pkey) {}
  const PqdsaSigningAlgorithm *algorithm_;
  detail::PkeyHandle pkey_;
  PqdsaPublicKey public_key_;
};

}  // namespace quzlc::api::signature
