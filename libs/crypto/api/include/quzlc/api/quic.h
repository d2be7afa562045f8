// QUIC header protection: the 5-byte mask of a 16-byte ciphertext sample,
// from one AES block encryption or the first ChaCha20 key-stream bytes of
// the block the sample names.
#pragma once

#include <stdint.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "quzlc/api/cipher_key.h"
#include "quzlc/api/error.h"
#include "quzlc/api/hkdf.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::aead::quic {

inline constexpr size_t kSampleLen = 16;
using Mask = std::array<uint8_t, 5>;

enum class AlgorithmId : uint8_t { Aes128 = 0, Aes256 = 1, ChaCha20 = 2 };

struct Algorithm {
  cipher::SymmetricCipherKey::Result (*init)(std::span<const uint8_t> key);
  size_t key_len_;
  AlgorithmId id_;

  size_t key_len() const { return key_len_; }
  // The key length of an HKDF output whose length type is this algorithm.
  size_t len() const { return key_len_; }
  size_t sample_len() const { return kSampleLen; }
  AlgorithmId id() const { return id_; }
  std::string_view name() const;
  std::string debug() const { return std::string(name()); }
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id_ == b.id_; }
};

inline constexpr Algorithm kAes128{&cipher::SymmetricCipherKey::aes128, 16, AlgorithmId::Aes128};
inline constexpr Algorithm kAes256{&cipher::SymmetricCipherKey::aes256, 32, AlgorithmId::Aes256};
inline constexpr Algorithm kChaCha20{&cipher::SymmetricCipherKey::chacha20, 32, AlgorithmId::ChaCha20};

class HeaderProtectionKey {
 public:
  static wuk::Result<HeaderProtectionKey, error::Unspecified> create(const Algorithm &algorithm,
                                                                     std::span<const uint8_t> key);
  // The algorithm's key length of HKDF output.
  static HeaderProtectionKey from_okm(const hkdf::Okm<Algorithm> &okm);

  // Fails unless the sample is exactly 16 bytes.
  wuk::Result<Mask, error::Unspecified> header_mask(std::span<const uint8_t> sample) const;
  const Algorithm &algorithm() const { return *algorithm_; }
  // The key itself, for callers that encrypt single AES blocks with it.
  const cipher::SymmetricCipherKey &key() const { return key_; }
  std::string debug() const { return "HeaderProtectionKey { algorithm: " + algorithm_->debug() + " }"; }

 private:
  HeaderProtectionKey(const Algorithm &algorithm, cipher::SymmetricCipherKey key)
      : algorithm_(&algorithm), key_(std::move(key)) {}
  const Algorithm *algorithm_;
  cipher::SymmetricCipherKey key_;
};

}  // namespace quzlc::api::aead::quic
