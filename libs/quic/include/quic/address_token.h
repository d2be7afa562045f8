// The server's default address tokens (what a Retry carries and the next
// Initial must echo) and its default endpoint limiter.
//
// A token is 86 bytes: a header byte (0x40, bit 5 the key number), the
// original Destination Connection ID's length and the ID padded to 20 bytes,
// a 32-byte nonce and an HMAC-SHA256 tag over the ID, the nonce, the
// client's Source Connection ID, address and port. Two keys alternate every
// rotation period; a key's secret lives twice that and is renewed on its
// first use after it expired, and each secret accepts a token at most once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>

#include "quic/connection.h"
#include "quic/inet.h"
#include "quic/packet.h"
#include "quic/siphash.h"
#include "quic/time.h"

namespace quic::crypto::lc::hmac {
class Sha256Key;
}

namespace quic::address_token {

inline constexpr size_t TOKEN_LEN = 86;
// Tags accepted under one secret before every further token is refused.
inline constexpr size_t MAX_ACCEPTED = 16384;

// What a token is bound to, and where its randomness comes from.
struct Context {
  const SocketAddress &remote;
  // The Source Connection ID of the client's Initial.
  Bytes peer_connection_id;
  random::Generator &random;
};

class Format {
 public:
  ~Format();
  Format(Format &&) noexcept;
  Format &operator=(Format &&) noexcept;
  // Writes a token for a Retry answering an Initial with destination
  // `original_dcid` (at most 20 bytes) into the first 86 bytes of `out`;
  // false when no token can be made (no Retry is sent then).
  bool generate_retry_token(Context &cx, Bytes original_dcid, std::span<uint8_t> out);
  // The original Destination Connection ID a valid token carries, or none.
  // A token is valid once per secret, from the address, port and Source
  // Connection ID it was made for, within its key's lifetime.
  std::optional<InitialId> validate_token(Context &cx, Bytes token);

 private:
  friend class Provider;
  struct BaseKey;
  Format(Duration period, const quic::Clock &clock);
  std::optional<std::array<uint8_t, 32>> tag(Context &cx, BaseKey &key, std::span<const uint8_t> token);
  Duration period_;
  const quic::Clock *clock_;
  std::unique_ptr<BaseKey> keys_[2];
  Timestamp next_change_;
  uint8_t current_ = 0;
};

class Provider {
 public:
  explicit Provider(Duration rotation_period = Duration::from_secs(1)) : period_(rotation_period) {}
  // The format reads `clock` (the process's monotonic clock by default).
  Format start() const;
  Format start(const quic::Clock &clock) const;

 private:
  Duration period_;
};

}  // namespace quic::address_token

namespace quic::endpoint_limits {

enum class Outcome : uint8_t { Allow, Retry, Drop, Close };
const char *outcome_name(Outcome o);

// Decides on each connection attempt of a server.
class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual Outcome on_connection_attempt(const ConnectionAttempt &attempt) = 0;
};

// At most `limit` attempts per window, the window starting with the first
// attempt and again with the first one past the limit after it ended.
struct BasicRateLimiter {
  std::optional<Timestamp> window_start;
  uint64_t count = 0;
  bool should_throttle(uint64_t limit, Duration window, Timestamp now);
};

// The default limiter: drops attempts from ports no QUIC client sends from
// (services a spoofed source would reflect off), throttles ports of
// discovery and cache protocols to 10 attempts a second each, and sends
// clients through a Retry while too many handshakes are in flight.
class Limits final : public Limiter {
 public:
  Limits() = default;
  explicit Limits(std::optional<uint64_t> inflight_handshake_limit) : inflight_limit_(inflight_handshake_limit) {}
  Outcome on_connection_attempt(const ConnectionAttempt &attempt) override;

 private:
  std::optional<uint64_t> inflight_limit_;
  BasicRateLimiter rate_limited_[5];
};

}  // namespace quic::endpoint_limits
