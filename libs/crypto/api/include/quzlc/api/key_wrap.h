// AES key wrap (RFC 3394) and key wrap with padding (RFC 5649). A
// `KeyEncryptionKey` serves one wrap or unwrap: the operation consumes it and
// wipes its bytes, whatever the outcome.
#pragma once

#include <stdint.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::key_wrap {

enum class AesBlockCipher : uint8_t { Aes128, Aes256 };
std::string_view name(AesBlockCipher cipher);
inline constexpr size_t key_len(AesBlockCipher cipher) { return cipher == AesBlockCipher::Aes128 ? 16 : 32; }

using Written = wuk::Result<std::span<uint8_t>, error::Unspecified>;

class KeyEncryptionKey {
 public:
  // The key must have the cipher's length.
  static wuk::Result<KeyEncryptionKey, error::Unspecified> create(AesBlockCipher cipher,
                                                                  std::span<const uint8_t> key);
  KeyEncryptionKey(KeyEncryptionKey &&o) noexcept;
  KeyEncryptionKey &operator=(KeyEncryptionKey &&) = delete;
  KeyEncryptionKey(const KeyEncryptionKey &) = delete;
  ~KeyEncryptionKey();

  AesBlockCipher cipher() const { return cipher_; }
  std::string debug() const { return "KeyEncryptionKey { cipher: " + std::string(name(cipher_)) + " }"; }

  // Each returns the written prefix of `output`.
  Written wrap(std::span<const uint8_t> plaintext, std::span<uint8_t> output) &&;
  Written unwrap(std::span<const uint8_t> wrapped, std::span<uint8_t> output) &&;
  Written wrap_with_padding(std::span<const uint8_t> plaintext, std::span<uint8_t> output) &&;
  Written unwrap_with_padding(std::span<const uint8_t> wrapped, std::span<uint8_t> output) &&;

 private:
  KeyEncryptionKey(AesBlockCipher cipher, std::span<const uint8_t> key);
  AesBlockCipher cipher_;
  std::array<uint8_t, 32> key_{};
  size_t len_ = 0;
};

}  // namespace quzlc::api::key_wrap
