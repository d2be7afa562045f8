// Key encodings of the typed API: byte containers named by what they hold
// (PKCS#8, SubjectPublicKeyInfo, SEC 1 scalars and points, RFC 5915,
// Curve25519 seeds, raw ML-DSA keys), the three conversion interfaces key
// types export themselves through (`AsDer`, `AsBigEndian`, `AsRawBytes`),
// the PKCS#8 `Document`, and the EC and RSA codecs between these forms and
// library key objects. Every container is wiped, spare capacity included,
// when it ends; its printable form is its type name alone.
#pragma once

#include <stdint.h>

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quzlc/evp.h>

#include "quzlc/api/buffer.h"
#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::encoding {

namespace tag {
#define QUZLC_API_ENCODING_TAG(Name) \
  struct Name {                      \
    static constexpr std::string_view kName = #Name; \
  };
QUZLC_API_ENCODING_TAG(Pkcs8V1Der)
QUZLC_API_ENCODING_TAG(Pkcs8V2Der)
QUZLC_API_ENCODING_TAG(PublicKeyX509Der)
QUZLC_API_ENCODING_TAG(EcPrivateKeyRfc5915Der)
QUZLC_API_ENCODING_TAG(EcPrivateKeyBin)
QUZLC_API_ENCODING_TAG(EcPublicKeyUncompressedBin)
QUZLC_API_ENCODING_TAG(EcPublicKeyCompressedBin)
QUZLC_API_ENCODING_TAG(Curve25519SeedBin)
QUZLC_API_ENCODING_TAG(PqdsaPrivateKeyRaw)
QUZLC_API_ENCODING_TAG(PqdsaSeedRaw)
#undef QUZLC_API_ENCODING_TAG
}  // namespace tag

// PKCS#8 PrivateKeyInfo (version 1, RFC 5208) and OneAsymmetricKey with the
// public key (version 2, RFC 5958).
using Pkcs8V1Der = buffer::Buffer<tag::Pkcs8V1Der>;
using Pkcs8V2Der = buffer::Buffer<tag::Pkcs8V2Der>;
// X.509 SubjectPublicKeyInfo (RFC 5280).
using PublicKeyX509Der = buffer::Buffer<tag::PublicKeyX509Der>;
// RFC 5915 ECPrivateKey.
using EcPrivateKeyRfc5915Der = buffer::Buffer<tag::EcPrivateKeyRfc5915Der>;
// The private scalar big-endian, left-padded to the curve's width (32, 48, 66).
using EcPrivateKeyBin = buffer::Buffer<tag::EcPrivateKeyBin>;
// SEC 1 points: 0x04 || x || y, and 0x02/0x03 || x.
using EcPublicKeyUncompressedBin = buffer::Buffer<tag::EcPublicKeyUncompressedBin>;
using EcPublicKeyCompressedBin = buffer::Buffer<tag::EcPublicKeyCompressedBin>;
// The 32-byte Ed25519 seed or X25519 private key.
using Curve25519SeedBin = buffer::Buffer<tag::Curve25519SeedBin>;
// The raw ML-DSA private key (2560, 4032, 4896 bytes) and its 32-byte seed.
using PqdsaPrivateKeyRaw = buffer::Buffer<tag::PqdsaPrivateKeyRaw>;
using PqdsaSeedRaw = buffer::Buffer<tag::PqdsaSeedRaw>;

// The printable form: the type name, never the bytes.
template <class T>
std::string debug(const buffer::Buffer<T> &) {
  return std::string(T::kName);
}

// The conversion interfaces: a key type K exports itself as T when it has
// the matching member template (`k.as_der<T>()` and so on).
template <class K, class T>
concept AsDer = requires(const K &k) {
  { k.template as_der<T>() } -> std::same_as<wuk::Result<T, error::Unspecified>>;
};
template <class K, class T>
concept AsBigEndian = requires(const K &k) {
  { k.template as_be_bytes<T>() } -> std::same_as<wuk::Result<T, error::Unspecified>>;
};
template <class K, class T>
concept AsRawBytes = requires(const K &k) {
  { k.template as_raw_bytes<T>() } -> std::same_as<wuk::Result<T, error::Unspecified>>;
};

// Wraps owned bytes (which are wiped) into an encoding value.
template <class T>
buffer::Buffer<T> take(std::vector<uint8_t> &bytes) {
  return buffer::Buffer<T>::take_from_slice(std::span<uint8_t>(bytes));
}

}  // namespace quzlc::api::encoding

namespace quzlc::api::pkcs8 {

// One PKCS#8 DER document, wiped when it ends.
class Document {
 public:
  // A copy of the bytes, which are then wiped.
  static Document take(std::vector<uint8_t> &bytes) { return Document(bytes); }
  std::span<const uint8_t> as_ref() const { return bytes_.as_ref(); }
  std::string debug() const { return "Document"; }

 private:
  explicit Document(std::vector<uint8_t> &bytes)
      : bytes_(buffer::Buffer<Document>::take_from_slice(std::span<uint8_t>(bytes))) {}
  buffer::Buffer<Document> bytes_;
};

}  // namespace quzlc::api::pkcs8

// Codecs between EC keys and their encodings. Curves by library identifier:
// 415 P-256, 713 P-224, 714 secp256k1, 715 P-384, 716 P-521; any other is
// rejected with "Unspecified". Returned key objects are owned by the caller.
namespace quzlc::api::ec::encoding {

// SubjectPublicKeyInfo of an EC key, else a SEC 1 point; the key must be on
// the curve `nid` and pass the library's key check.
wuk::Result<EVP_PKEY *, error::KeyRejected> parse_ec_public_key(std::span<const uint8_t> bytes,
                                                                int nid);

namespace sec1 {
wuk::Result<EVP_PKEY *, error::KeyRejected> parse_sec1_public_point(std::span<const uint8_t> bytes,
                                                                    int nid);
// A big-endian scalar of any length; the public point is computed.
wuk::Result<EVP_PKEY *, error::KeyRejected> parse_sec1_private_bn(std::span<const uint8_t> bytes,
                                                                  int nid);
// The scalar padded to the curve's width (P-224 has no such form).
wuk::Result<std::vector<uint8_t>, error::Unspecified> marshal_sec1_private_key(const EVP_PKEY *key);
wuk::Result<std::vector<uint8_t>, error::Unspecified> marshal_sec1_public_point(const EVP_PKEY *key,
                                                                               bool compressed);
// Into the caller's buffer: the number of bytes written.
wuk::Result<size_t, error::Unspecified> marshal_sec1_public_point_into_buffer(
    std::span<uint8_t> buffer, const EVP_PKEY *key, bool compressed);
}  // namespace sec1

namespace rfc5915 {
wuk::Result<EVP_PKEY *, error::KeyRejected> parse_rfc5915_private_key(std::span<const uint8_t> bytes,
                                                                      int nid);
// With the optional parts the key's encoding flags ask for.
wuk::Result<std::vector<uint8_t>, error::Unspecified> marshal_rfc5915_private_key(const EVP_PKEY *key);
}  // namespace rfc5915

}  // namespace quzlc::api::ec::encoding

namespace quzlc::api::rsa::encoding {

namespace rfc8017 {
// The PKCS#1 RSAPublicKey DER of an RSA key; empty when it is none.
std::vector<uint8_t> encode_public_key_der(const EVP_PKEY *key);
}  // namespace rfc8017

namespace rfc5280 {
// SubjectPublicKeyInfo of an RSA or RSASSA-PSS key.
wuk::Result<EVP_PKEY *, error::KeyRejected> decode_public_key_der(std::span<const uint8_t> bytes);
wuk::Result<quzlc::api::encoding::PublicKeyX509Der, error::Unspecified> encode_public_key_der(
    const EVP_PKEY *key);
}  // namespace rfc5280

}  // namespace quzlc::api::rsa::encoding

namespace quzlc::api::evp_pkey {

// SubjectPublicKeyInfo and PKCS#8 (version 1 or 2) of a key object.
wuk::Result<std::vector<uint8_t>, error::Unspecified> marshal_rfc5280_public_key(const EVP_PKEY *key);
wuk::Result<std::vector<uint8_t>, error::Unspecified> marshal_rfc5208_private_key(const EVP_PKEY *key,
                                                                                 int version);
// The raw forms: the length asked first, then a zeroed buffer filled.
wuk::Result<std::vector<uint8_t>, error::Unspecified> marshal_raw_private_key(const EVP_PKEY *key);
wuk::Result<std::vector<uint8_t>, error::Unspecified> marshal_raw_public_key(const EVP_PKEY *key);

// The key's size in bits and the largest output of its operation in bytes.
// The library never reports a negative size; one would be a fault in it,
// not in any input, so the process stops with a message.
size_t key_size_bits(const EVP_PKEY *key);
size_t signature_size_bytes(const EVP_PKEY *key);

}  // namespace quzlc::api::evp_pkey
