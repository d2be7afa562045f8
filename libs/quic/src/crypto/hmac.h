// HMAC-SHA256 for the address tokens, over the crypto library's typed API.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace quzlc::api::hmac {
class Key;
}  // namespace quzlc::api::hmac

namespace quic::crypto::lc::hmac {

// An HMAC-SHA256 key: the library context after the key, copied for each
// tag. The key bytes are wiped when it goes away; it cannot be printed.
class Sha256Key {
 public:
  static constexpr size_t TAG_LEN = 32;
  // Takes a copy of `key` (the caller wipes its own).
  explicit Sha256Key(std::span<const uint8_t> key);
  Sha256Key(const Sha256Key &) = delete;
  Sha256Key &operator=(const Sha256Key &) = delete;
  ~Sha256Key();
  // The tag over the parts, in order.
  std::array<uint8_t, TAG_LEN> sign(std::initializer_list<std::span<const uint8_t>> parts) const;

 private:
  std::unique_ptr<quzlc::api::hmac::Key> key_;
};

}  // namespace quic::crypto::lc::hmac
