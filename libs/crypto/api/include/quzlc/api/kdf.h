// The one-step key derivations of NIST SP 800-56C (digest and HMAC forms)
// and the counter-mode HMAC derivation of SP 800-108. The output length is
// the length of the caller's span.
#pragma once

#include <stdint.h>

#include <span>
#include <string>

#include "quzlc/api/digest.h"
#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::kdf {

// "Sha224", "Sha256", "Sha384" or "Sha512".
struct KdfDigest {
  digest::AlgorithmID id;
  std::string debug() const;
  friend bool operator==(const KdfDigest &a, const KdfDigest &b) { return a.id == b.id; }
};
using SskdfDigestAlgorithm = KdfDigest;
using SskdfHmacAlgorithm = KdfDigest;
using KbkdfCtrHmacAlgorithm = KdfDigest;

inline constexpr KdfDigest kSha224{digest::AlgorithmID::SHA224};
inline constexpr KdfDigest kSha256{digest::AlgorithmID::SHA256};
inline constexpr KdfDigest kSha384{digest::AlgorithmID::SHA384};
inline constexpr KdfDigest kSha512{digest::AlgorithmID::SHA512};

using KdfResult = wuk::Result<wuk::Ok, error::Unspecified>;

KdfResult sskdf_digest(const SskdfDigestAlgorithm &algorithm, std::span<const uint8_t> secret,
                       std::span<const uint8_t> info, std::span<uint8_t> output);
KdfResult sskdf_hmac(const SskdfHmacAlgorithm &algorithm, std::span<const uint8_t> secret,
                     std::span<const uint8_t> info, std::span<const uint8_t> salt, std::span<uint8_t> output);
KdfResult kbkdf_ctr_hmac(const KbkdfCtrHmacAlgorithm &algorithm, std::span<const uint8_t> secret,
                         std::span<const uint8_t> info, std::span<uint8_t> output);

}  // namespace quzlc::api::kdf
