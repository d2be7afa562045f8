// Limiting the rate at which the server side accepts connections: a token
// bucket refilled on a fixed grid, and the throttler that spends one token
// per accepted connection, either at once (`try_accept`) or by waiting
// inside an asynchronous operation (`poll_accept`). One owner polls it from
// one task at a time; owners that share it between threads lock it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task_util.h"

namespace wuk::net {

class TokenBucket {
 public:
  // A full bucket. A rate that is not positive and finite, or a burst of 0,
  // is a programming error of the caller (a panic); the builder refuses them.
  TokenBucket(std::uint64_t burst, double rate_hz);
  TokenBucket(TokenBucket &&) = default;
  TokenBucket &operator=(TokenBucket &&) = default;

  // Refills, then takes a token if there is one. Never waits.
  bool try_consume() { return try_consume_at(rt::Clock::now()); }
  bool try_consume_at(rt::Instant now);
  // Ready once a token was taken; pending until the runtime's timer wakes
  // the task at the next grid point.
  rt::Poll<void> poll_consume(rt::Context &cx);

  std::uint64_t tokens() const noexcept { return tokens_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::chrono::nanoseconds refill_interval() const noexcept { return interval_; }
  rt::Instant last_token_time() const noexcept { return last_; }
  // The wait slot is allocated once and re-armed in place (for tests).
  const void *sleep_slot() const noexcept { return sleep_->block(); }
  // 'TokenBucket { capacity: 5, refill_interval: 100ms, tokens: 5 }'.
  std::string debug() const;
  // Test hook: moves the last-token time.
  void set_last_token_time_for_testing(rt::Instant t) noexcept { last_ = t; }
  void set_tokens_for_testing(std::uint64_t n) noexcept { tokens_ = n; }

 private:
  void refill(rt::Instant now);
  std::uint64_t tokens_;
  std::uint64_t capacity_;
  std::unique_ptr<ReusableFuture<void>> sleep_;
  bool sleep_armed_ = false;
  std::chrono::nanoseconds interval_;
  rt::Instant last_;
};

class Throttler {
 public:
  explicit Throttler(TokenBucket b) : bucket_(std::move(b)) {}
  Throttler(Throttler &&) = default;
  Throttler &operator=(Throttler &&) = default;
  bool try_accept() { return bucket_.try_consume(); }
  rt::Poll<void> poll_accept(rt::Context &cx) { return bucket_.poll_consume(cx); }
  const TokenBucket &bucket() const noexcept { return bucket_; }
  TokenBucket &bucket() noexcept { return bucket_; }
  std::string debug() const { return "Throttler { bucket: " + bucket_.debug() + " }"; }

 private:
  TokenBucket bucket_;
};

struct InvalidThrottlerConfig {
  std::string display() const { return "invalid throttler: rate_hz must be positive and finite, burst must be >= 1"; }
};

// ThrottlerBuilder().with_rate_hz(r).with_burst(b).build()
class ThrottlerBuilder {
 public:
  class Ready {
   public:
    Result<Throttler, InvalidThrottlerConfig> build() const;
    double rate_hz() const noexcept { return rate_; }
    std::uint64_t burst() const noexcept { return burst_; }

   private:
    friend class ThrottlerBuilder;
    Ready(double r, std::uint64_t b) : rate_(r), burst_(b) {}
    double rate_;
    std::uint64_t burst_;
  };
  class WantsBurst {
   public:
    Ready with_burst(std::uint64_t burst) const { return Ready(rate_, burst); }

   private:
    friend class ThrottlerBuilder;
    explicit WantsBurst(double r) : rate_(r) {}
    double rate_;
  };
  WantsBurst with_rate_hz(double rate_hz) const { return WantsBurst(rate_hz); }
};

}  // namespace wuk::net
