// The TLS 1.2 pseudorandom function (P_hash of the chosen digest). A
// `Secret` owns its bytes and wipes them when it ends; each derivation
// consumes one and gives a new one.
#pragma once

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quzlc/api/digest.h"
#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::tls_prf {

struct Algorithm {
  digest::AlgorithmID id;
  std::string debug() const;
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id == b.id; }
};

inline constexpr Algorithm kPrfSha256{digest::AlgorithmID::SHA256};
inline constexpr Algorithm kPrfSha384{digest::AlgorithmID::SHA384};
inline constexpr Algorithm kPrfSha512{digest::AlgorithmID::SHA512};

class Secret {
 public:
  // An empty secret is refused.
  static wuk::Result<Secret, error::Unspecified> create(const Algorithm &algorithm, std::span<const uint8_t> secret);
  Secret(Secret &&o) noexcept;
  Secret &operator=(Secret &&o) noexcept;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret();

  // `len` bytes of P_hash(secret, label || seed); 0 is refused.
  wuk::Result<Secret, error::Unspecified> derive(std::span<const uint8_t> label, std::span<const uint8_t> seed,
                                                 size_t len) &&;
  // The same with the seed given in two pieces, used as if joined.
  wuk::Result<Secret, error::Unspecified> derive_with_seed_concatination(std::span<const uint8_t> label,
                                                                         std::span<const uint8_t> seed1,
                                                                         std::span<const uint8_t> seed2,
                                                                         size_t len) &&;

  const Algorithm &algorithm() const { return algorithm_; }
  std::span<const uint8_t> as_ref() const { return bytes_; }
  std::string debug() const { return "Secret { algorithm: " + algorithm_.debug() + " }"; }

 private:
  friend wuk::Result<Secret, error::Unspecified> prf(const Algorithm &, std::span<const uint8_t>,
                                                     std::span<const uint8_t>, std::span<const uint8_t>,
                                                     std::optional<std::span<const uint8_t>>, size_t);
  Secret(const Algorithm &algorithm, std::vector<uint8_t> bytes) : algorithm_(algorithm), bytes_(std::move(bytes)) {}
  void wipe();
  Algorithm algorithm_;
  std::vector<uint8_t> bytes_;
};

// One library call; the result owns `len` bytes.
wuk::Result<Secret, error::Unspecified> prf(const Algorithm &algorithm, std::span<const uint8_t> secret,
                                            std::span<const uint8_t> label, std::span<const uint8_t> seed1,
                                            std::optional<std::span<const uint8_t>> seed2, size_t len);

}  // namespace quzlc::api::tls_prf
