// A span of time as whole seconds plus nanoseconds, wide enough for every
// duration a peer can announce (milliseconds up to 2^64 - 1) without overflow.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace wuk::wire {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1,000,000,000

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1000000, static_cast<std::uint32_t>((us % 1000000) * 1000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
  }
  static constexpr Duration max() { return {UINT64_MAX, 999999999}; }

  // Whole milliseconds, saturating at 2^64 - 1.
  std::uint64_t as_millis_saturating() const;
  // Whole microseconds, saturating at 2^64 - 1.
  std::uint64_t as_micros_saturating() const;
  Duration saturating_add(Duration other) const;
  double as_secs_f64() const { return double(secs) + double(nanos) / 1e9; }

  friend constexpr auto operator<=>(const Duration &, const Duration &) = default;

  // The usual short form: "500ms", "1.5s", "12.5ms", "3µs", "0ns".
  std::string debug_text() const;
};

}  // namespace wuk::wire
