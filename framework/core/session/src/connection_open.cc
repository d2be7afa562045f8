/*
 * Hands out channel ids and decides, after a failed opening of the main channel, whether to try
 * again and how soon. The caller marks an attempt with start_attempt and then reports its failure
 * through stream_failed or channel_failed, which share one attempt counter and one growing delay.
 * The policy only returns a decision; the waiting and reopening are left to the caller.
 */
#include <zul/session/connection_open.hpp>

#include <atomic>
#include <limits>
#include <string_view>
#include <utility>

#include <zul/log.hpp>
#include <zul/session/status.hpp>
#include <zul/zul-channel-enums.h>

namespace zul::session {
namespace {

constexpr std::string_view kConnectionOpenTarget = "ZUL:connection";

// Protocol-error codes that matter to the retry decision.
constexpr int kOpenErrorRetryable = 1;
constexpr int kOpenErrorGatewayBusy = 17;

std::atomic<std::uint32_t> g_id_counter{1};

}  // namespace

std::uint32_t take_channel_id() noexcept { return g_id_counter.fetch_add(1, std::memory_order_relaxed); }

// A supplied clock must count microseconds, as g_get_monotonic_time does, because elapsed time is
// divided by G_USEC_PER_SEC.
OpenRetryPolicy::OpenRetryPolicy(std::uint32_t failure_retry_attempts, std::uint32_t block_retry_attempts,
                                 MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(&g_get_monotonic_time)),
      maximum_(failure_retry_attempts),
      block_retry_attempts_(block_retry_attempts) {}

void OpenRetryPolicy::start_attempt() { attempt_start_us_ = clock_(); }

std::uint64_t OpenRetryPolicy::take_backoff_delay() noexcept {
  std::uint64_t delay = next_delay_ms_ < kDelayCapMs ? next_delay_ms_ : kDelayCapMs;
  // The stored delay keeps doubling past the cap and sticks at the type's maximum, since wrapping
  // would bring back short delays.
  next_delay_ms_ = next_delay_ms_ > std::numeric_limits<std::uint64_t>::max() / 2
                       ? std::numeric_limits<std::uint64_t>::max()
                       : next_delay_ms_ * 2;
  return delay;
}

RetryDecision OpenRetryPolicy::retry(const GError *error, std::uint64_t delay_ms, bool wait) {
  ZUL_LOG_INFO(kConnectionOpenTarget, "Failed to establish main channel ({}) in attempt {}, retrying to connect in {} ms",
               error != nullptr ? error->message : "", attempts_, delay_ms);
  return RetryDecision{true, delay_ms, wait};
}

RetryDecision OpenRetryPolicy::stream_failed(const GError *error) {
  if (connection_error_code(error) == ConnectionError::TlsError) return {};
  attempts_ += 1;
  // Whole seconds since the attempt started: an opening that took 3 s or
  // longer (a connect timeout) is not retried.
  std::int64_t elapsed_s = (clock_() - attempt_start_us_) / G_USEC_PER_SEC;
  // With maximum_ at 3, the third failure is still retried and the fourth ends it.
  if (attempts_ > maximum_ || elapsed_s > 2) return {};
  // Stream failures always wait, also after a busy gateway switched back-off off.
  return retry(error, take_backoff_delay(), true);
}

RetryDecision OpenRetryPolicy::channel_failed(const GError *error) {
  attempts_ += 1;
  bool protocol = error != nullptr && error->domain == zul_protocol_error_quark();
  bool retryable = !protocol || error->code == kOpenErrorRetryable;
  // Code 17 is final while block_retry_attempts_ is 0. Otherwise the limit is replaced for later
  // failures too, and attempts_ keeps its count: with a limit of 5 and two earlier failures,
  // failures 3 to 5 are retried.
  if (protocol && error->code == kOpenErrorGatewayBusy && block_retry_attempts_ != 0) {
    maximum_ = block_retry_attempts_;
    backoff_enabled_ = false;
    retryable = true;
  }
  if (!retryable || attempts_ > maximum_) {
    ZUL_LOG_DEBUG(kConnectionOpenTarget, "Main channel object creation failed: {}", error != nullptr ? error->message : "");
    return {};
  }
  if (backoff_enabled_) return retry(error, take_backoff_delay(), true);
  return retry(error, 0, false);
}

}  // namespace zul::session
