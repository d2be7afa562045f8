/*
 * Limits a rate with a token bucket that is refilled lazily from the clock, not by a background
 * task. Both ways of taking a token call refill() first; poll_consume() also sleeps until the next
 * token is due.
 */
#include "wuk/net/throttle.h"

#include <cmath>
#include <limits>

#include "wuk/net/net_log.h"

namespace wuk::net {

namespace {

using ns = std::chrono::nanoseconds;

// Seconds as a double to a duration, rounded to the nearest nanosecond and
// kept within what a duration can hold.
ns from_secs(double s) {
  double n = std::round(s * 1e9);
  // The negated comparison also catches NaN, which fails every comparison.
  if (!(n > 0)) return ns(0);
  if (n >= 4e18) return ns(4000000000000000000LL);
  return ns(static_cast<std::int64_t>(n));
}

std::uint64_t to_u64_saturating(double v) {
  if (!(v > 0)) return 0;  // negative or not a number
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

TokenBucket::TokenBucket(std::uint64_t burst, double rate_hz)
    : tokens_(burst), capacity_(burst), sleep_(std::make_unique<ReusableFuture<void>>()), last_(rt::Clock::now()) {
  if (!(rate_hz > 0.0 && std::isfinite(rate_hz))) panic("assertion failed: rate_hz > 0.0 && rate_hz.is_finite()");
  if (burst == 0) panic("assertion failed: burst >= 1");
  interval_ = from_secs(1.0 / rate_hz);
}

void TokenBucket::refill(rt::Instant now) {
  ns elapsed = now > last_ ? std::chrono::duration_cast<ns>(now - last_) : ns(0);
  std::uint64_t periods =
      to_u64_saturating(static_cast<double>(elapsed.count()) / static_cast<double>(interval_.count()));
  if (periods == 0) return;
  // Unsigned addition that wraps ends up below tokens_; the sum then saturates before capacity_
  // caps it.
  std::uint64_t sum = tokens_ + periods < tokens_ ? std::numeric_limits<std::uint64_t>::max() : tokens_ + periods;
  tokens_ = std::min(sum, capacity_);
  // Advances by whole periods only, to keep the fraction: with a 100 ms interval and 250 ms
  // elapsed, two tokens are added and 50 ms still count towards the next.
  last_ += from_secs(static_cast<double>(interval_.count()) / 1e9 * static_cast<double>(periods));
}

bool TokenBucket::try_consume_at(rt::Instant now) {
  refill(now);
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

rt::Poll<void> TokenBucket::poll_consume(rt::Context &cx) {
  for (;;) {
    auto now = rt::Clock::now();
    refill(now);
    if (tokens_ > 0) {
      --tokens_;
      return rt::ready();
    }
    // An unfinished sleep is kept across polls instead of being restarted. If it fires too early,
    // the loop refills, finds no token and arms a new one.
    if (!sleep_armed_ || sleep_->is_terminated()) {
      ns since = now > last_ ? std::chrono::duration_cast<ns>(now - last_) : ns(0);
      ns wait = interval_ > since ? interval_ - since : ns(0);
      sleep_->set(rt::sleep(wait));
      sleep_armed_ = true;
    }
    if (sleep_->poll(cx).is_pending()) return rt::pending;
  }
}

std::string TokenBucket::debug() const {
  return "TokenBucket { capacity: " + std::to_string(capacity_) +
         ", refill_interval: " + detail::duration_debug(interval_) + ", tokens: " + std::to_string(tokens_) + " }";
}

Result<Throttler, InvalidThrottlerConfig> ThrottlerBuilder::Ready::build() const {
  // Applies the same conditions as the TokenBucket constructor, so bad settings become an error
  // here instead of a panic there.
  if (!(rate_ > 0.0 && std::isfinite(rate_)) || burst_ < 1) return err(InvalidThrottlerConfig{});
  return Throttler(TokenBucket(burst_, rate_));
}

}  // namespace wuk::net
