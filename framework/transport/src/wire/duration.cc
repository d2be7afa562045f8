/*
 * Duration arithmetic that clamps at the largest value instead of wrapping, plus a short text form
 * in the largest unit that fits.
 */
#include "wuk/wire/duration.h"

namespace wuk::wire {

std::uint64_t Duration::as_millis_saturating() const {
  const std::uint64_t extra = nanos / 1000000;
  // Tested by division because the product itself could wrap. With `extra` at 0, 18446744073709551
  // seconds still fits and one more saturates.
  if (secs > (UINT64_MAX - extra) / 1000) return UINT64_MAX;
  return secs * 1000 + extra;
}

std::uint64_t Duration::as_micros_saturating() const {
  const std::uint64_t extra = nanos / 1000;
  if (secs > (UINT64_MAX - extra) / 1000000) return UINT64_MAX;
  return secs * 1000000 + extra;
}

Duration Duration::saturating_add(Duration other) const {
  std::uint64_t s = secs + other.secs;
  // An unsigned sum that wrapped is smaller than either operand.
  if (s < secs) return max();
  // With both parts below one second the sum stays under 2,000,000,000, which fits 32 bits and
  // needs at most one carry.
  std::uint32_t n = nanos + other.nanos;
  if (n >= 1000000000) {
    n -= 1000000000;
    if (s == UINT64_MAX) return max();
    ++s;
  }
  return {s, n};
}

namespace {

// Integer part, then the fraction without trailing zeros.
std::string decimal(std::uint64_t integer, std::uint32_t fraction, std::uint32_t digits) {
  std::string out = std::to_string(integer);
  if (fraction == 0) return out;
  std::string frac = std::to_string(fraction);
  // Restores leading zeros: 1,050,000 ns arrives as 1 and 50000 with 6 digits, becomes "050000"
  // and prints as 1.05ms.
  frac.insert(0, digits - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

}  // namespace

std::string Duration::debug_text() const {
  if (secs > 0) return decimal(secs, nanos, 9) + "s";
  if (nanos >= 1000000) return decimal(nanos / 1000000, nanos % 1000000, 6) + "ms";
  if (nanos >= 1000) return decimal(nanos / 1000, nanos % 1000, 3) + "\xC2\xB5s";
  return std::to_string(nanos) + "ns";
}

}  // namespace wuk::wire
