// HKDF (RFC 5869) in two steps: extract (`Salt` -> `Prk`) and expand (`Prk`
// -> `Okm` -> bytes or a typed key). Secrets are held in storage that is
// zeroed when its last holder ends.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quzlc/api/digest.h"
#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::hkdf {

struct Algorithm {
  const digest::Algorithm *digest;

  // HashLen: the length of an Okm whose length type is this algorithm.
  size_t len() const { return digest->output_len; }
  const digest::Algorithm &digest_algorithm() const { return *digest; }
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return *a.digest == *b.digest; }
};

inline constexpr Algorithm kHkdfSha1{&digest::kSha1};
inline constexpr Algorithm kHkdfSha256{&digest::kSha256};
inline constexpr Algorithm kHkdfSha384{&digest::kSha384};
inline constexpr Algorithm kHkdfSha512{&digest::kSha512};

// Owned bytes, zeroed when the last holder ends.
using ZeroizeBoxSlice = std::shared_ptr<const std::vector<uint8_t>>;
ZeroizeBoxSlice make_zeroize_box(std::span<const uint8_t> bytes);

class Prk;

class Salt {
 public:
  Salt(const Algorithm &algorithm, std::span<const uint8_t> salt);
  // The RFC's default salt (HashLen zero bytes), chosen inside the library.
  static Salt none(const Algorithm &algorithm) { return Salt(algorithm, {}); }
  Prk extract(std::span<const uint8_t> secret) const;
  const Algorithm &algorithm() const { return algorithm_; }
  std::string debug() const;

 private:
  Algorithm algorithm_;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// The PRK itself (at most 64 bytes, zeroed on release).
struct ExpandMode {
  struct Bytes {
    std::array<uint8_t, 64> value{};
    size_t len = 0;
    ~Bytes();
  };
  std::shared_ptr<const Bytes> prk;
};
// The input secret and the salt: extract and expand run in one call.
struct ExtractExpandMode {
  ZeroizeBoxSlice secret;
  std::shared_ptr<const std::vector<uint8_t>> salt;
};
using PrkMode = std::variant<ExpandMode, ExtractExpandMode>;

// One library call: output, digest, the mode's key material, joined info.
wuk::Result<wuk::Ok, error::Unspecified> fill_prk_mode(const PrkMode &mode, const Algorithm &algorithm,
                                                       std::span<uint8_t> out, std::span<const uint8_t> info);

template <class L>
class Okm;

class Prk {
 public:
  // Bytes that already are a PRK; more than 64 are a programming fault.
  static Prk new_less_safe(const Algorithm &algorithm, std::span<const uint8_t> prk);

  // Refused above 255 x HashLen. The info pieces are kept by reference: they
  // must outlive the Okm.
  template <class L>
  wuk::Result<Okm<L>, error::Unspecified> expand(std::vector<std::span<const uint8_t>> info, L len) const;

  const Algorithm &algorithm() const { return algorithm_; }
  const PrkMode &mode() const { return mode_; }
  // "hkdf::Prk { algorithm: SHA256, mode: Expand { .. } }": no key material.
  std::string debug() const;

 private:
  friend class Salt;
  Prk(const Algorithm &algorithm, PrkMode mode) : algorithm_(algorithm), mode_(std::move(mode)) {}
  Algorithm algorithm_;
  PrkMode mode_;
};

// Joins the info pieces (in an 80-byte stack buffer when they fit).
wuk::Result<wuk::Ok, error::Unspecified> fill_okm(const Prk &prk, std::span<const std::span<const uint8_t>> info,
                                                  size_t len, std::span<uint8_t> out);

template <class L>
class Okm {
 public:
  const L &len() const { return len_; }
  // The output must be exactly the requested length; otherwise nothing is
  // written.
  wuk::Result<wuk::Ok, error::Unspecified> fill(std::span<uint8_t> out) const {
    return fill_okm(prk_, info_, len_.len(), out);
  }

 private:
  friend class Prk;
  Okm(const Prk &prk, std::vector<std::span<const uint8_t>> info, L len)
      : prk_(prk), info_(std::move(info)), len_(std::move(len)) {}
  // A share of the Prk (its secrets are reference-counted), so that an Okm
  // may outlive the Prk value it came from.
  Prk prk_;
  std::vector<std::span<const uint8_t>> info_;
  L len_;
};

template <class L>
wuk::Result<Okm<L>, error::Unspecified> Prk::expand(std::vector<std::span<const uint8_t>> info, L len) const {
  if (len.len() > 255 * algorithm_.len()) return wuk::err(error::Unspecified{});
  return Okm<L>(*this, std::move(info), std::move(len));
}

// A plain length, for callers that want bytes.
struct Len {
  size_t n;
  size_t len() const { return n; }
};

// The next-step values from HashLen bytes of an Okm whose length type is an
// HKDF algorithm.
Prk prk_from(const Okm<Algorithm> &okm);
Salt salt_from(const Okm<Algorithm> &okm);

}  // namespace quzlc::api::hkdf
