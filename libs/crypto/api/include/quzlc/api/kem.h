// ML-KEM key encapsulation of the typed API (ML-KEM-768 and ML-KEM-1024).
// The decapsulation key's holder publishes the encapsulation key bytes;
// the other side encapsulates to them (ciphertext and shared secret), and
// the holder decapsulates the ciphertext to the same secret. Secrets and
// owned ciphertexts are wiped when they end.
#pragma once

#include <stdint.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <quzlc/evp.h>

#include "quzlc/api/buffer.h"
#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::kem {

enum class AlgorithmId : uint8_t { MlKem512, MlKem768, MlKem1024 };

struct Algorithm {
  size_t decapsulate_key_size;
  size_t encapsulate_key_size;
  size_t ciphertext_size;
  size_t shared_secret_size;
  AlgorithmId id;

  int nid() const { return 988 | static_cast<int>(id); }
  std::string_view debug() const;
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id == b.id; }
};

extern const Algorithm ML_KEM_768;
extern const Algorithm ML_KEM_1024;

namespace tag {
struct EncapsulationKeyBytes {
  static constexpr std::string_view kName = "EncapsulationKeyBytes";
};
struct DecapsulationKeyBytes {
  static constexpr std::string_view kName = "DecapsulationKeyBytes";
};
}  // namespace tag
// The raw encapsulation and decapsulation keys, each wiped when it ends and
// printed as its type name alone (encoding::debug), never as its bytes.
using EncapsulationKeyBytes = buffer::Buffer<tag::EncapsulationKeyBytes>;
using DecapsulationKeyBytes = buffer::Buffer<tag::DecapsulationKeyBytes>;

// Bytes wiped when they end.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t len) : bytes_(len) {}
  SecretBytes(SecretBytes &&other) noexcept = default;
  SecretBytes &operator=(SecretBytes &&other) noexcept;
  ~SecretBytes();
  std::span<const uint8_t> as_ref() const { return bytes_; }
  uint8_t *data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void shrink(size_t len) {
    if (len < bytes_.size()) bytes_.resize(len);
  }

 private:
  std::vector<uint8_t> bytes_;
};

using SharedSecret = SecretBytes;

// Owned (from encapsulate) or a view of received bytes.
class Ciphertext {
 public:
  explicit Ciphertext(std::span<const uint8_t> received) : view_(received) {}
  explicit Ciphertext(SecretBytes owned) : owned_(std::move(owned)), view_(owned_.as_ref()) {}
  Ciphertext(Ciphertext &&other) noexcept
      : owned_(std::move(other.owned_)),
        view_(other.view_.data() == nullptr || owned_.size() == 0 ? other.view_ : owned_.as_ref()) {}
  std::span<const uint8_t> as_ref() const { return view_; }

 private:
  SecretBytes owned_;
  std::span<const uint8_t> view_;
};

class EncapsulationKey {
 public:
  static wuk::Result<EncapsulationKey, error::KeyRejected> create(const Algorithm &algorithm,
                                                                  std::span<const uint8_t> bytes);
  EncapsulationKey(EncapsulationKey &&other) noexcept
      : algorithm_(other.algorithm_), pkey_(std::exchange(other.pkey_, nullptr)) {}
  EncapsulationKey(const EncapsulationKey &) = delete;
  EncapsulationKey &operator=(const EncapsulationKey &) = delete;
  ~EncapsulationKey() { EVP_PKEY_free(pkey_); }

  const Algorithm &algorithm() const { return *algorithm_; }
  wuk::Result<std::pair<Ciphertext, SharedSecret>, error::Unspecified> encapsulate() const;
  wuk::Result<EncapsulationKeyBytes, error::Unspecified> key_bytes() const;

 private:
  friend class DecapsulationKey;
  EncapsulationKey(const Algorithm &algorithm, EVP_PKEY *pkey) : algorithm_(&algorithm), pkey_(pkey) {}
  const Algorithm *algorithm_;
  EVP_PKEY *pkey_;
};

class DecapsulationKey {
 public:
  static wuk::Result<DecapsulationKey, error::Unspecified> generate(const Algorithm &algorithm);
  DecapsulationKey(DecapsulationKey &&other) noexcept
      : algorithm_(other.algorithm_), pkey_(std::exchange(other.pkey_, nullptr)) {}
  DecapsulationKey(const DecapsulationKey &) = delete;
  DecapsulationKey &operator=(const DecapsulationKey &) = delete;
  ~DecapsulationKey() { EVP_PKEY_free(pkey_); }

  const Algorithm &algorithm() const { return *algorithm_; }
  wuk::Result<EncapsulationKey, error::Unspecified> encapsulation_key() const;
  // Consumes the ciphertext. A ciphertext of the right length always
  // decapsulates (a forged one to an unrelated secret); another length fails.
  wuk::Result<SharedSecret, error::Unspecified> decapsulate(Ciphertext ciphertext) const;

 private:
  DecapsulationKey(const Algorithm &algorithm, EVP_PKEY *pkey) : algorithm_(&algorithm), pkey_(pkey) {}
  const Algorithm *algorithm_;
  EVP_PKEY *pkey_;
};

}  // namespace quzlc::api::kem
