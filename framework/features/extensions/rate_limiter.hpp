#pragma once

// The limiter that guards an extension's pipe: events of the current 100 ms
// slot and the nine before it (between 900 ms and 1 s of history).

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "zul/zul-extension-info.h"

namespace zul::features::extensions {

class RateLimiter {
 public:
  // Monotonic time in microseconds.
  using Clock = std::function<std::int64_t()>;

  RateLimiter(std::string name, std::uint32_t max_per_second, Clock clock);

  // Counts one event; true when the total of the last second reaches the maximum.
  bool is_over();
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  Clock clock_;
  std::int64_t window_start_;
  std::array<std::uint32_t, 10> buckets_{};
  std::size_t current_bucket_ = 0;
  std::uint32_t max_per_second_;
};

}  // namespace zul::features::extensions

struct _ZulExtensionsRateLimiter {
  zul::features::extensions::RateLimiter limiter;
};
