// Admission control for incoming connections: a token bucket that limits how
// fast new connections are accepted, and a per-user connection count against
// a fixed maximum. The caller asks before accepting; nothing here acts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace zul::throttler {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

class ThrottlerInner {
 public:
  // rate: tokens per second (0 = no rate limit); capacity: bucket size;
  // max_user_connections: per user (0 = no limit, nothing counted).
  ThrottlerInner(std::uint32_t rate, std::uint64_t capacity, std::uint64_t max_user_connections,
                 Now now = {});

  bool is_incoming_connection_allowed();
  bool is_user_connection_allowed(const std::string &user);
  bool add_user_connection(const std::string &user);
  bool remove_user_connection(const std::string &user);

  std::uint64_t available_tokens() const { return available_tokens_; }
  std::size_t users() const { return user_connections_.size(); }

 private:
  Now now_;
  Clock::time_point last_refill_;
  std::unordered_map<std::string, std::uint64_t> user_connections_;
  std::uint64_t capacity_;
  std::uint64_t max_user_connections_;
  std::uint64_t available_tokens_;
  std::uint32_t rate_;
};

}  // namespace zul::throttler
