// Fixed-length initialisation vectors and nonces: exactly N bytes, wiped
// when the value ends (a moved-from value is wiped at once).
#pragma once

#include <stdint.h>
#include <string.h>

#include <array>
#include <span>

#include <quzlc/mem.h>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::iv {

// Inline, so that wiping a nonce costs a store or two: the barrier keeps the
// zeros from being dropped as dead stores.
inline void wipe_bytes(void *p, size_t n) {
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

template <size_t N>
class FixedLength {
 public:
  explicit FixedLength(const std::array<uint8_t, N> &bytes) : bytes_(bytes) {}
  static wuk::Result<FixedLength, error::Unspecified> try_from(std::span<const uint8_t> bytes) {
    if (bytes.size() != N) return wuk::err(error::Unspecified{});
    FixedLength v;
    memcpy(v.bytes_.data(), bytes.data(), N);
    return v;
  }
  FixedLength(const FixedLength &) = default;
  FixedLength &operator=(const FixedLength &) = default;
  FixedLength(FixedLength &&o) noexcept : bytes_(o.bytes_) { wipe_bytes(o.bytes_.data(), N); }
  FixedLength &operator=(FixedLength &&o) noexcept {
    bytes_ = o.bytes_;
    wipe_bytes(o.bytes_.data(), N);
    return *this;
  }
  ~FixedLength() { wipe_bytes(bytes_.data(), N); }

  static constexpr size_t size() { return N; }
  const std::array<uint8_t, N> &as_array() const { return bytes_; }
  std::span<const uint8_t, N> as_ref() const { return bytes_; }
  const uint8_t *data() const { return bytes_.data(); }

 private:
  FixedLength() = default;
  std::array<uint8_t, N> bytes_{};
};

using Iv128 = FixedLength<16>;
using Iv96 = FixedLength<12>;

// 16 bytes from the library's generator.
wuk::Result<Iv128, error::Unspecified> new_iv128();

}  // namespace quzlc::api::iv
