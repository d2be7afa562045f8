/*
 * Decides whether a new connection may be accepted, by a token bucket for the overall rate and by
 * a count of connections per user. No timer refills the bucket: each question first credits the
 * time passed since the last refill, then takes a token. A connection counted by
 * add_user_connection has to be given back through remove_user_connection, while
 * is_user_connection_allowed only looks. Nothing here locks, so callers must serialise their
 * calls.
 */
#include "throttler/throttler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include <zul/log.hpp>

namespace zul::throttler {

namespace {

constexpr std::string_view kTarget = "ZUL:throttler";
constexpr std::string_view kModule = "zulcore::throttler";

}  // namespace

// The initialiser of last_refill_ calls now_, so now_ must stay declared before it in the class.
// The bucket starts full, which lets a burst of `capacity` connections through at once.
ThrottlerInner::ThrottlerInner(std::uint32_t rate, std::uint64_t capacity, std::uint64_t max_user_connections,
                               Now now)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      last_refill_(now_()),
      capacity_(capacity),
      max_user_connections_(max_user_connections),
      available_tokens_(capacity),
      rate_(rate) {}

bool ThrottlerInner::is_incoming_connection_allowed() {
  if (rate_ == 0) return true;
  ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kModule, "Available tokens {}", available_tokens_);
  // The time one token takes, rounded down to whole nanoseconds: a rate of 3 gives 333333333.
  const std::chrono::nanoseconds interval =
      rate_ == 1 ? std::chrono::nanoseconds(std::chrono::seconds(1))
                 : std::chrono::nanoseconds(1000000000LL / static_cast<std::int64_t>(rate_));
  const Clock::time_point now = now_();
  if (now < last_refill_) {
    ZUL_LOG_AT(::zul::log::Level::Warn, kTarget, kModule,
               "Last token added time is later than now - resetting to recover");
    available_tokens_ = capacity_;
    last_refill_ = now;
  } else {
    const auto elapsed = now - last_refill_;
    if (elapsed >= interval) {
      // With a rate of 10 and 250 ms elapsed this is 2.5: two tokens are added, last_refill_ moves
      // on by 200 ms and the other 50 ms count next time. The clamp keeps the cast below in range.
      double tokens = std::chrono::duration<double>(elapsed).count() * static_cast<double>(rate_);
      tokens = std::clamp(tokens, 0.0, 4294967295.0);
      // May truncate to 0: at a rate of 3, 333333333 ns make just under one token. The step is
      // then 0 too, so that time is kept for the next call.
      const std::uint64_t added = static_cast<std::uint64_t>(tokens);
      // Saturating: a huge capacity never wraps around.
      const std::uint64_t sum =
          available_tokens_ > UINT64_MAX - added ? UINT64_MAX : available_tokens_ + added;
      available_tokens_ = std::min(sum, capacity_);
      ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kModule, "Adding tokens, new available tokens number is {}",
                 available_tokens_);
      if (interval.count() == 0) {
        // Above a billion tokens a second the interval rounds to zero; the
        // whole elapsed time has been credited, so it must not be credited
        // again.
        last_refill_ = now;
      } else {
        // Carry over the part of an interval not yet credited; never move
        // past now.
        const long double advance = static_cast<long double>(added) * static_cast<long double>(interval.count());
        const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const auto step = advance >= static_cast<long double>(limit) ? limit : static_cast<std::int64_t>(advance);
        last_refill_ += std::chrono::nanoseconds(step);
      }
    }
  }
  // With a nonzero rate and a capacity of 0 the bucket stays empty and each connection is refused.
  if (available_tokens_ == 0) return false;
  --available_tokens_;
  return true;
}

bool ThrottlerInner::add_user_connection(const std::string &user) {
  if (max_user_connections_ == 0) return true;
  // A new user's entry starts at 0 and, as the maximum is at least 1 here, is raised to 1 at once;
  // no zero count stays in the map.
  auto &count = user_connections_[user];
  if (count < max_user_connections_) {
    ++count;
    ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kModule, "New connection for user {} added, now {} of {}", user,
               count, max_user_connections_);
    return true;
  }
  ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kModule,
             "New connection for user {} rejected because maximum number of allowed connections ({}) has "
             "been reached",
             user, max_user_connections_);
  return false;
}

bool ThrottlerInner::is_user_connection_allowed(const std::string &user) {
  if (max_user_connections_ == 0 || user_connections_.empty()) return true;
  auto it = user_connections_.find(user);
  if (it != user_connections_.end() && it->second >= max_user_connections_) {
    ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kModule,
               "New connection for user {} rejected because maximum number of allowed connections ({}) "
               "has been reached",
               user, max_user_connections_);
    return false;
  }
  return true;
}

bool ThrottlerInner::remove_user_connection(const std::string &user) {
  if (max_user_connections_ == 0) return true;
  auto it = user_connections_.find(user);
  if (it == user_connections_.end()) {
    ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kModule, "Connection for username {} not found", user);
    return false;
  }
  // Dropping the entry with its last connection limits the map to users who have one. Stored
  // counts are therefore at least 1, and the decrement below cannot wrap.
  if (it->second == 1) {
    user_connections_.erase(it);
    return true;
  }
  --it->second;
  ZUL_LOG_AT(::zul::log::Level::Debug, kTarget, kModule, "Connection for user {} removed, remaining {} of {}", user,
             it->second, max_user_connections_);
  return true;
}

}  // namespace zul::throttler
