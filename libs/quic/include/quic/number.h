// Saturating arithmetic on the counters the library keeps.
#pragma once

#include <cstdint>
#include <limits>

namespace quic::number {

inline constexpr uint16_t saturating_mul(uint16_t a, uint16_t b) {
  const uint32_t p = uint32_t{a} * b;
  return p > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(p);
}

inline constexpr void saturating_add_assign(uint32_t &a, uint32_t b) {
  a = b > UINT32_MAX - a ? UINT32_MAX : a + b;
}

inline constexpr void saturating_sub_assign(uint32_t &a, uint32_t b) { a = b > a ? 0 : a - b; }

}  // namespace quic::number
