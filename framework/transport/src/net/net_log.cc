/*
 * Formats a duration in the largest unit that leaves a whole part of at least one, treating
 * negative values as zero.
 */
#include "wuk/net/net_log.h"

namespace wuk::net::detail {

std::string duration_debug(std::chrono::nanoseconds d) {
  auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
  auto fmt_unit = [](unsigned long long whole, unsigned long long frac, int digits, const char *unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // The remainder needs its leading zeros before trailing ones are cut: 1050000 ns is 1 and
      // 50000, padded to 050000, giving "1.05ms".
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1000000000ull) return fmt_unit(ns / 1000000000ull, ns % 1000000000ull, 9, "s");
  if (ns >= 1000000ull) return fmt_unit(ns / 1000000ull, ns % 1000000ull, 6, "ms");
  if (ns >= 1000ull) return fmt_unit(ns / 1000ull, ns % 1000ull, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

}  // namespace wuk::net::detail
