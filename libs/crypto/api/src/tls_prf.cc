/*
 * Derives key material with the TLS PRF and keeps it in Secret, a move-only style owner that wipes
 * its bytes when destroyed or overwritten. Secret::create copies in the initial secret, and both
 * derive methods pass it to prf, which returns the output as a new Secret. Deriving uses up the
 * source object, so chained steps leave no earlier secret behind in it.
 */
#include "quzlc/api/tls_prf.h"

#include <quzlc/kdf.h>
#include <quzlc/mem.h>

namespace quzlc::api::tls_prf {

std::string Algorithm::debug() const {
  switch (id) {
    case digest::AlgorithmID::SHA1: return "SHA1";
    case digest::AlgorithmID::SHA224: return "SHA224";
    case digest::AlgorithmID::SHA256: return "SHA256";
    case digest::AlgorithmID::SHA384: return "SHA384";
    case digest::AlgorithmID::SHA512: return "SHA512";
    default: return "?";
  }
}

wuk::Result<Secret, error::Unspecified> Secret::create(const Algorithm &algorithm, std::span<const uint8_t> secret) {
  if (secret.empty()) return wuk::err(error::Unspecified{});
  return Secret(algorithm, std::vector<uint8_t>(secret.begin(), secret.end()));
}

void Secret::wipe() {
  // The whole allocation, spare capacity included.
  if (bytes_.capacity() != 0) ZIDUVUD_cleanse(bytes_.data(), bytes_.capacity());
  // Must follow the cleanse: clear resets the size but leaves the old contents in the allocation.
  bytes_.clear();
}

Secret::Secret(Secret &&o) noexcept : algorithm_(o.algorithm_), bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
Secret &Secret::operator=(Secret &&o) noexcept {
  if (this != &o) {
    // The old bytes have to be wiped first, because the vector's move assignment may release their
    // buffer without erasing it.
    wipe();
    algorithm_ = o.algorithm_;
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}
Secret::~Secret() { wipe(); }

wuk::Result<Secret, error::Unspecified> prf(const Algorithm &algorithm, std::span<const uint8_t> secret,
                                            std::span<const uint8_t> label, std::span<const uint8_t> seed1,
                                            std::optional<std::span<const uint8_t>> seed2, size_t len) {
  if (len == 0) return wuk::err(error::Unspecified{});
  std::vector<uint8_t> out(len, 0);
  // An absent seed2 becomes a null pointer with length 0, so prf treats it like an empty one.
  const uint8_t *s2 = seed2 ? seed2->data() : nullptr;
  const size_t s2_len = seed2 ? seed2->size() : 0;
  if (CRYPTO_tls1_prf(digest::match_digest_type(algorithm.id), out.data(), out.size(), secret.data(), secret.size(),
                      reinterpret_cast<const char *>(label.data()), label.size(), seed1.data(), seed1.size(), s2,
                      s2_len) != 1) {
    // The buffer may hold partial output on failure, and a plain vector would free it unwiped.
    ZIDUVUD_cleanse(out.data(), out.size());
    return wuk::err(error::Unspecified{});
  }
  return Secret(algorithm, std::move(out));
}

wuk::Result<Secret, error::Unspecified> Secret::derive(std::span<const uint8_t> label, std::span<const uint8_t> seed,
                                                       size_t len) && {
  // Taking the bytes into a local ties their lifetime to this call: its destructor wipes them
  // after prf returns, whether or not prf succeeded, and *this is left empty.
  Secret consumed(std::move(*this));
  return prf(consumed.algorithm_, consumed.bytes_, label, seed, std::nullopt, len);
}

wuk::Result<Secret, error::Unspecified> Secret::derive_with_seed_concatination(std::span<const uint8_t> label,
                                                                               std::span<const uint8_t> seed1,
                                                                               std::span<const uint8_t> seed2,
                                                                               size_t len) && {
  Secret consumed(std::move(*this));
  // The two seeds go to prf separately, so no joined copy is built here.
  return prf(consumed.algorithm_, consumed.bytes_, label, seed1, seed2, len);
}

}  // namespace quzlc::api::tls_prf
