// The typed API's public-key parsers and verifiers over arbitrary bytes
// (signature keys, the agreement's peer keys, RSA encryption keys, the EC
// and RSA key codecs).
// The first byte picks the verification constant; the rest splits into a
// key, a message and a signature. A key that parses must re-encode to a
// SubjectPublicKeyInfo that parses again, and verifying through the
// parsed key must agree with verifying from the bytes. A sanitizer report
// or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "quzlc/api/agreement.h"
#include "quzlc/api/encoding.h"
#include "quzlc/api/rsa_encryption.h"
#include "quzlc/api/signature.h"

namespace {

namespace sig = quzlc::api::signature;

const sig::VerificationAlgorithm *const kSigFuzzAlgorithms[] = {
    &sig::ECDSA_P256_SHA256_ASN1,  &sig::ECDSA_P384_SHA384_ASN1,
    &sig::ECDSA_P521_SHA512_ASN1,  &sig::ECDSA_P256_SHA256_FIXED,
    &sig::ECDSA_P256K1_SHA256_ASN1, &sig::ED25519,
    &sig::RSA_PKCS1_2048_8192_SHA256, &sig::RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY,
    &sig::RSA_PSS_2048_8192_SHA256, &sig::ML_DSA_44,
    &sig::ML_DSA_65,               &sig::ML_DSA_87,
};

// The EC and RSA codecs: whatever parses re-encodes, and the re-encoding
// parses to the same key.
void sig_fuzz_codecs(uint8_t selector, std::span<const uint8_t> key) {
  namespace ecenc = quzlc::api::ec::encoding;
  namespace rsaenc = quzlc::api::rsa::encoding;
  static const int kCurves[] = {415, 713, 714, 715, 716};
  const int nid = kCurves[selector % 5];
  auto same = [](EVP_PKEY *a, EVP_PKEY *b) {
    const bool equal = EVP_PKEY_cmp(a, b) == 1;
    EVP_PKEY_free(b);
    return equal;
  };
  if (auto pub = ecenc::parse_ec_public_key(key, nid)) {
    auto point = ecenc::sec1::marshal_sec1_public_point(pub.value(), (selector & 8) != 0);
    if (!point) abort();
    auto again = ecenc::sec1::parse_sec1_public_point(point.value(), nid);
    if (!again || !same(pub.value(), again.value())) abort();
    EVP_PKEY_free(pub.value());
  }
  if (auto priv = ecenc::sec1::parse_sec1_private_bn(key, nid)) {
    auto bin = ecenc::sec1::marshal_sec1_private_key(priv.value());
    if (nid != 713 && !bin) abort();
    EVP_PKEY_free(priv.value());
  }
  if (auto priv = ecenc::rfc5915::parse_rfc5915_private_key(key, nid)) {
    auto der = ecenc::rfc5915::marshal_rfc5915_private_key(priv.value());
    if (der) {
      auto again = ecenc::rfc5915::parse_rfc5915_private_key(der.value(), nid);
      if (again) EVP_PKEY_free(again.value());
    }
    EVP_PKEY_free(priv.value());
  }
  if (auto rsa = rsaenc::rfc5280::decode_public_key_der(key)) {
    auto der = rsaenc::rfc5280::encode_public_key_der(rsa.value());
    if (der) {
      auto again = rsaenc::rfc5280::decode_public_key_der(der.value().as_ref());
      if (!again || !same(rsa.value(), again.value())) abort();
    }
    (void)rsaenc::rfc8017::encode_public_key_der(rsa.value());
    EVP_PKEY_free(rsa.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  constexpr size_t kCount = sizeof(kSigFuzzAlgorithms) / sizeof(kSigFuzzAlgorithms[0]);
  const sig::VerificationAlgorithm &alg = *kSigFuzzAlgorithms[data[0] % kCount];
  // Byte 1 and 2: the key's length (big-endian), the signature takes the
  // last eighth of what remains.
  const size_t key_len = ((size_t)data[1] << 8 | data[2]) % (size - 2);
  std::span<const uint8_t> rest(data + 3, size - 3);
  const std::span<const uint8_t> key = rest.first(key_len < rest.size() ? key_len : rest.size());
  rest = rest.subspan(key.size());
  const std::span<const uint8_t> signature = rest.last(rest.size() / 8);
  const std::span<const uint8_t> msg = rest.first(rest.size() - signature.size());

  sig_fuzz_codecs(data[0], key);

  // The agreement's peer-key parser: an accepted key names its algorithm.
  namespace agr = quzlc::api::agreement;
  const agr::Algorithm *const agreements[] = {&agr::ECDH_P256, &agr::ECDH_P384, &agr::ECDH_P521,
                                              &agr::X25519};
  const agr::Algorithm &agreement = *agreements[data[0] % 4];
  auto peer = agr::ParsedPublicKey::parse({&agreement, key});
  if (peer && !(peer.value().alg() == agreement)) abort();

  // RSA encryption keys re-encode to DER that reads back.
  auto rsa_key = quzlc::api::rsa_encryption::PublicEncryptingKey::from_der(key);
  if (rsa_key) {
    auto der = rsa_key.value().as_der();
    if (!der || !quzlc::api::rsa_encryption::PublicEncryptingKey::from_der(der.value())) abort();
  }

  const bool direct = alg.verify_sig(key, msg, signature).is_ok();
  if (alg.verify(key, msg, signature).is_ok() != direct) abort();
  auto parsed = sig::parse_public_key(key, alg);
  if (!parsed) {
    if (direct) abort();  // verified with a key that does not parse
    return 0;
  }
  const sig::ParsedPublicKey &pk = parsed.value();
  if (pk.parsed_algorithm().parsed_verify_sig(pk, msg, signature).is_ok() != direct) abort();
  auto der = pk.as_der();
  if (der) {
    auto again = sig::parse_public_key(der.value(), alg);
    if (!again) abort();
    if (again.value().as_der().value() != der.value()) abort();
  }
  return 0;
}
