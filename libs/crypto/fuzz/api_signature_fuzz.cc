// The typed API's public-key parsers and verifiers over arbitrary bytes
// (signature keys, the agreement's peer keys, RSA encryption keys).
// The first byte picks the verification constant; the rest splits into a
// key, a message and a signature. A key that parses must re-encode to a
// SubjectPublicKeyInfo that parses again, and verifying through the
// parsed key must agree with verifying from the bytes. A sanitizer report
// or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "quzlc/api/agreement.h"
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
