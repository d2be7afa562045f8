// Retries of opening a connection's main channel: the process-wide channel
// id counter and the retry state of one opening (attempt budget, back-off
// delays, the rule that a stream opening that took 3 s or longer is never
// retried). The clock is injected so the 3 s rule can be tested without
// waiting.
#pragma once

#include <cstdint>
#include <functional>

#include <glib.h>

namespace zul::session {

// Takes the next channel id of the process (the first is 1). Every channel
// object takes one; retries of one opening keep theirs.
std::uint32_t take_channel_id() noexcept;

// Monotonic time in microseconds (g_get_monotonic_time by default).
using MonotonicClock = std::function<std::int64_t()>;

struct RetryDecision {
  bool retry = false;
  // Delay before the next attempt in milliseconds (0 when the server asked
  // to retry at once).
  std::uint64_t delay_ms = 0;
  // Whether to wait for the delay with a main-context timeout; false means
  // the next attempt starts immediately.
  bool wait = false;
};

class OpenRetryPolicy {
 public:
  static constexpr std::uint64_t kFirstDelayMs = 20;
  static constexpr std::uint64_t kDelayCapMs = 2560;

  OpenRetryPolicy(std::uint32_t failure_retry_attempts, std::uint32_t block_retry_attempts,
                  MonotonicClock clock = {});

  // Records the start of an attempt (before its stream is opened).
  void start_attempt();

  // A stream opening failed. A TLS failure is never retried; any other is
  // retried while the budget allows and the attempt took less than 3 s.
  RetryDecision stream_failed(const GError *error);

  // The main channel's initialisation failed. Errors outside the
  // protocol-error domain and protocol-error code 1 are retried with back-off;
  // a busy-gateway refusal (code 17) switches to the block budget and is
  // retried at once; other protocol errors (refusals) end the opening.
  RetryDecision channel_failed(const GError *error);

  std::uint32_t attempts() const noexcept { return attempts_; }
  std::uint32_t maximum() const noexcept { return maximum_; }
  bool backoff_enabled() const noexcept { return backoff_enabled_; }

 private:
  std::uint64_t take_backoff_delay() noexcept;
  RetryDecision retry(const GError *error, std::uint64_t delay_ms, bool wait);

  MonotonicClock clock_;
  std::int64_t attempt_start_us_ = 0;
  std::uint64_t next_delay_ms_ = kFirstDelayMs;
  std::uint32_t attempts_ = 0;
  std::uint32_t maximum_;
  std::uint32_t block_retry_attempts_;
  bool backoff_enabled_ = true;
};

}  // namespace zul::session
