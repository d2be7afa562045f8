// HMAC-SHA256 for the address tokens, beside the packet-protection seam: the
// crypto library's HMAC calls are made only here.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace quic::crypto::lc::hmac {

// An HMAC-SHA256 key. The key bytes are wiped when it goes away; it cannot
// be printed.
class Sha256Key {
 public:
  static constexpr size_t TAG_LEN = 32;
  // Takes a copy of `key` (the caller wipes its own).
  explicit Sha256Key(std::span<const uint8_t> key);
  Sha256Key(const Sha256Key &) = delete;
  Sha256Key &operator=(const Sha256Key &) = delete;
  ~Sha256Key();
  // The tag over the parts, in order. A failing crypto library is a broken
  // invariant (a panic).
  std::array<uint8_t, TAG_LEN> sign(std::initializer_list<std::span<const uint8_t>> parts) const;

 private:
  std::array<uint8_t, 64> key_{};
  size_t len_ = 0;
};

}  // namespace quic::crypto::lc::hmac
