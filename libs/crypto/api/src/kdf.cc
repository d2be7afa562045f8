/*
 * Derives key material through the library's single-step and counter-mode functions. Each wrapper
 * maps the algorithm's id to a message digest, and the size of the output span sets how much is
 * derived. kdf_result then turns the library's return code into the shared result type.
 */
#include "quzlc/api/kdf.h"

#include <quzlc/kdf.h>

namespace quzlc::api::kdf {

std::string KdfDigest::debug() const {
  switch (id) {
    case digest::AlgorithmID::SHA224: return "Sha224";
    case digest::AlgorithmID::SHA256: return "Sha256";
    case digest::AlgorithmID::SHA384: return "Sha384";
    case digest::AlgorithmID::SHA512: return "Sha512";
    // Ids not listed above print as a question mark instead of failing.
    default: return "?";
  }
}

namespace {
KdfResult kdf_result(int rc) {
  // Only 1 counts as success; after an error the output must not be used as a key.
  if (rc != 1) return wuk::err(error::Unspecified{});
  return wuk::ok;
}
}  // namespace

KdfResult sskdf_digest(const SskdfDigestAlgorithm &algorithm, std::span<const uint8_t> secret,
                       std::span<const uint8_t> info, std::span<uint8_t> output) {
  return kdf_result(SSKDF_digest(output.data(), output.size(), digest::match_digest_type(algorithm.id), secret.data(),
                                 secret.size(), info.data(), info.size()));
}

KdfResult sskdf_hmac(const SskdfHmacAlgorithm &algorithm, std::span<const uint8_t> secret,
                     std::span<const uint8_t> info, std::span<const uint8_t> salt, std::span<uint8_t> output) {
  // Info precedes salt in this call; both are plain byte spans, so swapping them would compile and
  // silently derive different keys.
  return kdf_result(SSKDF_hmac(output.data(), output.size(), digest::match_digest_type(algorithm.id), secret.data(),
                               secret.size(), info.data(), info.size(), salt.data(), salt.size()));
}

KdfResult kbkdf_ctr_hmac(const KbkdfCtrHmacAlgorithm &algorithm, std::span<const uint8_t> secret,
                         std::span<const uint8_t> info, std::span<uint8_t> output) {
  return kdf_result(KBKDF_ctr_hmac(output.data(), output.size(), digest::match_digest_type(algorithm.id),
                                   secret.data(), secret.size(), info.data(), info.size()));
}

}  // namespace quzlc::api::kdf
