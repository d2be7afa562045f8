/*
 * Counts events in a ring of ten 100 ms buckets and reports when their sum reaches the limit. The
 * C functions wrap one limiter and feed it GLib's monotonic clock. Nothing here locks, so calls on
 * one limiter must not overlap.
 */
#include "rate_limiter.hpp"

#include <glib.h>

#include <numeric>

#include "zul/core/fatal.hpp"
#include "zul/log.hpp"

namespace zul::features::extensions {

namespace {
constexpr std::string_view kLimiterTarget = "ZUL:extensions-rate-limiter";
// One bucket's width in microseconds; it must agree with the 100 and 1000 ms limits in is_over.
constexpr std::int64_t kSlotUs = 100'000;
}  // namespace

// clock_ is declared before window_start_, so it is already set when the initializer calls it.
RateLimiter::RateLimiter(std::string name, std::uint32_t max_per_second, Clock clock)
    : name_(std::move(name)), clock_(std::move(clock)), window_start_(clock_()), max_per_second_(max_per_second) {
  if (max_per_second_ == 0) zul::fatal("max_per_second > 0");
}

bool RateLimiter::is_over() {
  const std::int64_t now = clock_();
  const std::int64_t elapsed_ms = (now - window_start_) / 1000;
  if (elapsed_ms >= 1000) {
    buckets_.fill(0);
    current_bucket_ = 0;
    window_start_ = now;
  } else if (elapsed_ms >= 100) {
    const auto r = static_cast<std::size_t>(elapsed_ms / 100);
    // At 250 ms r is 2: the next two buckets are cleared, the second becomes current and the
    // window start moves by 200 ms, so 50 ms carry over.
    for (std::size_t i = 1; i <= r; ++i) buckets_[(current_bucket_ + i) % buckets_.size()] = 0;
    current_bucket_ = (current_bucket_ + r) % buckets_.size();
    window_start_ += static_cast<std::int64_t>(r) * kSlotUs;
  }
  // The event counts even when the answer is true; with a limit of 3, the third event is already
  // over.
  ++buckets_[current_bucket_];
  const std::uint64_t total = std::accumulate(buckets_.begin(), buckets_.end(), std::uint64_t{0});
  ZUL_LOG_DEBUG(kLimiterTarget, "{} in last second: {}", name_, total);
  return total >= max_per_second_;
}

}  // namespace zul::features::extensions

namespace {

std::string utf8_lossy(const char *s) {
  char *valid = g_utf8_make_valid(s, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace

ZulExtensionsRateLimiter *zul_extensions_rate_limiter_new(const char *category, const char *logged_id,
                                                          guint32 max_per_second) {
  ZUL_REQUIRE_NON_NULL(category);
  ZUL_REQUIRE_NON_NULL(logged_id);
  return new ZulExtensionsRateLimiter{zul::features::extensions::RateLimiter(
      utf8_lossy(logged_id) + " - " + utf8_lossy(category), max_per_second, [] { return g_get_monotonic_time(); })};
}

gboolean zul_extensions_rate_limiter_is_over(ZulExtensionsRateLimiter *limiter) {
  ZUL_REQUIRE_THIS(limiter);
  return limiter->limiter.is_over();
}

void zul_extensions_rate_limiter_free(ZulExtensionsRateLimiter *limiter) { delete limiter; }
