// A (major, minor) protocol version, ordered major first.
#pragma once

#include <compare>
#include <cstdint>

namespace zul {

struct ProtocolVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  friend auto operator<=>(const ProtocolVersion &, const ProtocolVersion &) = default;
  bool is_at_least(std::uint32_t major_, std::uint32_t minor_) const noexcept {
    return *this >= ProtocolVersion{major_, minor_};
  }
};

}  // namespace zul
