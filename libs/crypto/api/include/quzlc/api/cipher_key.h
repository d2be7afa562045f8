// Expanded symmetric keys shared by QUIC header protection and the
// unauthenticated ciphers: AES keys hold both schedules (expanded once, when
// the key is made), ChaCha20 keys their 32 bytes. Wiped when they end.
#pragma once

#include <stdint.h>

#include <array>
#include <span>
#include <variant>

#include <quzlc/aes.h>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::cipher {

// The two AES schedules of one key.
struct AesKeys {
  AES_KEY enc;
  AES_KEY dec;
  AesKeys() = default;
  AesKeys(const AesKeys &) = default;
  AesKeys &operator=(const AesKeys &) = default;
  ~AesKeys();
};

struct ChaCha20Key {
  std::array<uint8_t, 32> bytes;
  ChaCha20Key() = default;
  ChaCha20Key(const ChaCha20Key &) = default;
  ChaCha20Key &operator=(const ChaCha20Key &) = default;
  ~ChaCha20Key();
};

class SymmetricCipherKey {
 public:
  enum class Kind : uint8_t { Aes128 = 0, Aes192 = 1, Aes256 = 2, ChaCha20 = 3 };
  using Result = wuk::Result<SymmetricCipherKey, error::Unspecified>;

  static Result aes128(std::span<const uint8_t> key);
  static Result aes192(std::span<const uint8_t> key);
  static Result aes256(std::span<const uint8_t> key);
  static Result chacha20(std::span<const uint8_t> key);

  Kind kind() const { return kind_; }
  bool is_aes() const { return kind_ != Kind::ChaCha20; }
  // The schedules of an AES key; asking a ChaCha20 key is a programming fault.
  const AES_KEY &aes_encrypt_key() const;
  const AES_KEY &aes_decrypt_key() const;
  const ChaCha20Key &chacha20_key() const;

 private:
  SymmetricCipherKey(Kind kind, std::variant<AesKeys, ChaCha20Key> key) : kind_(kind), key_(std::move(key)) {}
  static Result aes(Kind kind, std::span<const uint8_t> key, size_t want);
  Kind kind_;
  std::variant<AesKeys, ChaCha20Key> key_;
};

namespace aes {
// One block encrypted in place with an encryption schedule.
void aes_ecb_encrypt(const AES_KEY &key, std::span<uint8_t, 16> block);
}  // namespace aes

}  // namespace quzlc::api::cipher
